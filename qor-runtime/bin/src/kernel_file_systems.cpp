#include "kernel_file_systems.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace qor_host_e2e {
namespace {

struct KernelFileSystem {
  decltype(statfs::f_type) magic;
  std::string_view name;
};

constexpr KernelFileSystem kernel_file_systems[] = {
    {PROC_SUPER_MAGIC, "procfs"},      {SYSFS_MAGIC, "sysfs"},           {CGROUP_SUPER_MAGIC, "cgroupfs"},
    {CGROUP2_SUPER_MAGIC, "cgroup2fs"}, {DEBUGFS_MAGIC, "debugfs"},      {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},  {EFIVARFS_MAGIC, "efivarfs"},     {PSTOREFS_MAGIC, "pstorefs"},
    {BPF_FS_MAGIC, "bpffs"},
};

}  // namespace

std::optional<std::string_view> kernel_interface_file_system(int directory) {
  struct statfs file_system {};
  if (::fstatfs(directory, &file_system) != 0) return std::nullopt;
  for (const auto& known : kernel_file_systems) {
    if (file_system.f_type == known.magic) return known.name;
  }
  return std::nullopt;
}

}  // namespace qor_host_e2e
