#include <qor/host_e2e/descriptors_at_start.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qor_host_e2e {
namespace {

// The record, sorted.
std::vector<int> descriptors_at_start;

// The entries of /proc/self/fd, but for the one that lists them; none when
// /proc cannot be read.
std::optional<std::vector<int>> listed_descriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  std::vector<int> open;
  while (const dirent* entry = ::readdir(listing)) {
    int descriptor = -1;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, descriptor).ptr == end && descriptor != ::dirfd(listing)) {
      open.push_back(descriptor);
    }
  }
  ::closedir(listing);
  return open;
}

// Without /proc, every number below the limit is asked in turn.
std::vector<int> probed_descriptors() {
  std::vector<int> open;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long descriptor = 0; descriptor < limit; ++descriptor) {
    if (::fcntl(static_cast<int>(descriptor), F_GETFD) >= 0) open.push_back(static_cast<int>(descriptor));
  }
  return open;
}

// An O_PATH descriptor cannot be read or written (EBADF), as a closed one
// cannot.
void hold_closed_standard_descriptors() {
  for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
    if (open_at_start(standard)) continue;
    // The lowest free number: this one, unless a lower placeholder failed.
    const int placeholder = ::open("/", O_PATH | O_CLOEXEC);
    if (placeholder >= 0 && placeholder != standard) {
      ::dup3(placeholder, standard, O_CLOEXEC);
      ::close(placeholder);
    }
  }
}

}  // namespace

void take_descriptors_at_start() {
  auto listed = listed_descriptors();
  descriptors_at_start = listed ? std::move(*listed) : probed_descriptors();
  std::ranges::sort(descriptors_at_start);
  hold_closed_standard_descriptors();
}

bool open_at_start(int descriptor) { return std::ranges::binary_search(descriptors_at_start, descriptor); }

}  // namespace qor_host_e2e
