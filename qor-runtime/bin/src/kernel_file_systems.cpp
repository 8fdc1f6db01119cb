/*
 * Reports whether a descriptor's file lies on one of the kernel's interface file systems. It asks
 * fstatfs for the file system's type number and looks that number up in a fixed table of numbers
 * and names. A match gives the name, no match gives none, and a failed fstatfs gives its errno.
 */
#include "kernel_file_systems.hpp"

#include <cerrno>
#include <linux/magic.h>
#include <sys/vfs.h>

namespace qor_host_e2e {
namespace {

// Two that <linux/magic.h> leaves out; the kernel defines them beside the
// file systems themselves.
constexpr decltype(statfs::f_type) configfs_magic = 0x62656570;
constexpr decltype(statfs::f_type) fusectl_magic = 0x65735543;

struct KernelFileSystem {
  decltype(statfs::f_type) magic;
  std::string_view name;
};

// A type missing from this table counts as no kernel interface, so a kernel file system left out
// here would pass as storage.
constexpr KernelFileSystem kernel_file_systems[] = {
    {PROC_SUPER_MAGIC, "procfs"},
    {SYSFS_MAGIC, "sysfs"},
    {CGROUP_SUPER_MAGIC, "cgroupfs"},
    {CGROUP2_SUPER_MAGIC, "cgroup2fs"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {PSTOREFS_MAGIC, "pstorefs"},
    {BPF_FS_MAGIC, "bpffs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {configfs_magic, "configfs"},
    {fusectl_magic, "fusectl"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {AAFS_MAGIC, "apparmorfs"},
    {RDTGROUP_SUPER_MAGIC, "resctrl"},
    {XENFS_SUPER_MAGIC, "xenfs"},
    {OPENPROM_SUPER_MAGIC, "openpromfs"},
    {USBDEVICE_SUPER_MAGIC, "usbfs"},
    {BINDERFS_SUPER_MAGIC, "binderfs"},
    {NSFS_MAGIC, "nsfs"},
};

}  // namespace

std::expected<std::optional<std::string_view>, int> kernel_interface_file_system(int descriptor) {
  struct statfs file_system {};
  // errno is returned straight after the failed call, because the caller cannot then know which
  // file system the file is on.
  if (::fstatfs(descriptor, &file_system) != 0) return std::unexpected(errno);
  for (const auto& known : kernel_file_systems) {
    if (file_system.f_type == known.magic) return known.name;
  }
  return std::nullopt;
}

}  // namespace qor_host_e2e
