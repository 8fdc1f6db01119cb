#include "temporary_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

// Tries short random hidden names until `make` meets no existing one. Returns
// the name, or the system's error code.
template <class Make>
std::expected<std::string, int> under_random_name(const Make& make) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".qorpkg-";
    for (int i = 0; i < 8; ++i) name += letters[pick(random)];
    if (make(name.c_str())) return name;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

bool link_by(LinkWay way, int file, int directory, const char* name) {
  if (way == LinkWay::EmptyPath) return ::linkat(file, "", directory, name, AT_EMPTY_PATH) == 0;
  const std::string descriptor_name = "/proc/self/fd/" + std::to_string(file);
  return ::linkat(AT_FDCWD, descriptor_name.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0;
}

// Linking by the descriptor alone needs CAP_DAC_READ_SEARCH on kernels before
// 6.10; linking by its /proc name needs /proc. The kernel refuses a way before
// it looks at the new name, so linking onto "." tells whether a way works
// without making anything: EEXIST where it does.
std::optional<LinkWay> working_link_way(int file, int directory) {
  for (const LinkWay way : {LinkWay::EmptyPath, LinkWay::ProcessDescriptorName}) {
    if (!link_by(way, file, directory, ".") && errno == EEXIST) return way;
  }
  return std::nullopt;
}

// What O_TMPFILE gives where the file system (or the kernel) has no unnamed files.
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

std::expected<TemporaryFile, int> create_temporary(int directory) {
  FileDescriptor unnamed(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (unnamed.is_open()) {
    if (const auto way = working_link_way(unnamed.get(), directory)) return TemporaryFile{std::move(unnamed), {}, *way};
  } else if (!no_unnamed_files(errno)) {
    return std::unexpected(errno);
  }
  TemporaryFile named;
  const auto name = under_random_name([&](const char* candidate) {
    named.file = FileDescriptor(::openat(directory, candidate,
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    return named.file.is_open();
  });
  if (!name) return std::unexpected(name.error());
  named.name = *name;
  return named;
}

int link_temporary(const TemporaryFile& temporary, int directory, const char* name) {
  return link_by(temporary.link_way, temporary.file.get(), directory, name) ? 0 : errno;
}

int name_temporary(TemporaryFile& temporary, int directory) {
  const auto name = under_random_name(
      [&](const char* candidate) { return link_by(temporary.link_way, temporary.file.get(), directory, candidate); });
  if (!name) return name.error();
  temporary.name = *name;
  return 0;
}

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

EndingSignalsHeld::EndingSignalsHeld() {
  sigset_t ending;
  ::sigemptyset(&ending);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                           SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR}) {
    ::sigaddset(&ending, signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) ::sigaddset(&ending, signal);
  ::sigprocmask(SIG_BLOCK, &ending, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace qor_host_e2e
