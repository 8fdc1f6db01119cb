#include "temporary_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace qor_platform_sdk {
namespace {

// Calls `make` with fresh random names that start with `prefix` until it
// succeeds or fails other than with EEXIST; the name it took, or the errno
// of its last failure.
template <typename Make>
std::expected<std::string, int> under_fresh_name(std::string_view prefix, Make make) {
    constexpr int attempts = 16;
    int error = EEXIST;
    for (int attempt = 0; attempt < attempts && error == EEXIST; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return std::unexpected(errno);
        }
        std::string name = fmt::format("{}{:016x}", prefix, random);
        if (make(name)) return name;
        error = errno;
    }
    return std::unexpected(error);
}

// An unnamed file is linked in through /proc/self/fd/N, which a process
// without /proc (a bare chroot or sandbox) does not have.
std::string descriptor_link(int file) { return fmt::format("/proc/self/fd/{}", file); }

bool linkable(int file) {
    struct stat status {};
    return ::fstatat(AT_FDCWD, descriptor_link(file).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The file system or kernel has no unnamed files.
bool unnamed_files_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR; }

}  // namespace

std::expected<TemporaryFile, int> TemporaryFile::create(int directory, mode_t unnamed_mode,
                                                        std::string_view prefix) {
    // without O_EXCL, so that it may be given a name
    FileDescriptor unnamed(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, unnamed_mode));
    if (!unnamed.valid() && !unnamed_files_unsupported(errno)) return std::unexpected(errno);
    if (unnamed.valid() && linkable(unnamed.get())) {
        return TemporaryFile(directory, prefix, {}, std::move(unnamed), std::nullopt);
    }

    // O_EXCL with O_NOFOLLOW: never a file or link that was there before
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    HeldSignals held;  // from before the name exists
    FileDescriptor file(-1);
    auto name = under_fresh_name(prefix, [&](const std::string& candidate) {
        file = FileDescriptor(::openat(directory, candidate.c_str(), flags, 0600));
        return file.valid();
    });
    if (!name) return std::unexpected(name.error());
    return TemporaryFile(directory, prefix, std::move(*name), std::move(file), std::move(held));
}

TemporaryFile::TemporaryFile(int directory, std::string_view prefix, std::string name, FileDescriptor file,
                             std::optional<HeldSignals> held)
    : directory_(directory),
      prefix_(prefix),
      name_(std::move(name)),
      file_(std::move(file)),
      held_(std::move(held)) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : directory_(other.directory_),
      prefix_(other.prefix_),
      name_(std::exchange(other.name_, {})),
      file_(std::move(other.file_)),
      held_(std::move(other.held_)) {
    other.held_.reset();
}

TemporaryFile::~TemporaryFile() {
    if (!name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
    held_.reset();  // only once the name is gone
}

int TemporaryFile::finish_writing() {
    if (name_.empty()) {
        // never on a standard descriptor, where a message could still go
        FileDescriptor still_open(::fcntl(file_.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (still_open.valid()) {
            const int closed = file_.close();
            file_ = std::move(still_open);
            return closed;
        }
        // with no descriptor to spare, a name of its own keeps it instead
        if (errno != EMFILE || link_in() != 0) return -1;
    }
    return file_.close();
}

int TemporaryFile::link_as(const std::string& name) {
    // linkat(2) never replaces a name, and AT_SYMLINK_FOLLOW follows only the /proc link
    return ::linkat(AT_FDCWD, descriptor_link(file_.get()).c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW);
}

int TemporaryFile::link_in() {
    if (!name_.empty()) return 0;
    const std::string from = descriptor_link(file_.get());
    held_.emplace();
    auto name = under_fresh_name(prefix_, [&](const std::string& candidate) {
        return ::linkat(AT_FDCWD, from.c_str(), directory_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
    if (!name) {
        held_.reset();
        errno = name.error();
        return -1;
    }
    name_ = std::move(*name);
    return 0;
}

int TemporaryFile::rename_onto(const std::string& name) {
    if (::renameat(directory_, name_.c_str(), directory_, name.c_str()) != 0) return -1;
    name_.clear();
    held_.reset();
    return 0;
}

}  // namespace qor_platform_sdk
