#include "mount_places.hpp"

#include <qor/host_e2e/file_descriptor.hpp>

#include <charconv>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

// The "mnt_id:" line of the descriptor's entry in /proc/self/fdinfo (Linux
// 3.15 on); nothing where /proc is not there, or is not proc.
std::optional<std::uint64_t> mount_id_in_fdinfo(int descriptor) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(descriptor);
  const FileDescriptor info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct statfs file_system {};
  if (!info.is_open() || ::fstatfs(info.get(), &file_system) != 0 || file_system.f_type != PROC_SUPER_MAGIC) {
    return std::nullopt;
  }
  // A few short lines ("pos:", "flags:", "mnt_id:", "ino:"), read at once.
  char text[1024];
  const ssize_t length = ::read(info.get(), text, sizeof text);
  if (length <= 0) return std::nullopt;
  const std::string_view lines(text, static_cast<std::size_t>(length));
  constexpr std::string_view key = "\nmnt_id:\t";
  const auto at = lines.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = lines.data() + at + key.size();
  const char* last = lines.data() + lines.size();
  std::uint64_t mount = 0;
  const auto [end, error] = std::from_chars(first, last, mount);
  if (error != std::errc() || end == first || end == last || *end != '\n') return std::nullopt;
  return mount;
}

}  // namespace

std::optional<std::uint64_t> mount_id(int descriptor) {
  struct statx extended {};
  if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) == 0 && (extended.stx_mask & STATX_MNT_ID) != 0) {
    return extended.stx_mnt_id;
  }
  return mount_id_in_fdinfo(descriptor);
}

// A thread with a working directory of its own goes there and asks its path:
// the kernel says "/" only for the process's root itself, and a longer path
// for the same directory mounted anywhere else.
bool is_process_root(int directory) {
  bool root = false;
  try {
    std::thread([&] {
      char path[2];
      root = ::unshare(CLONE_FS) == 0 && ::fchdir(directory) == 0 &&
             ::syscall(SYS_getcwd, path, sizeof path) == static_cast<long>(sizeof path) && path[0] == '/';
    }).join();
  } catch (const std::system_error&) {
    return false;
  }
  return root;
}

}  // namespace qor_host_e2e
