#include "temporary_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace qor_platform_sdk {

std::expected<TemporaryFile, int> TemporaryFile::create(int directory, mode_t mode) {
    // O_EXCL with O_NOFOLLOW: never a file or link that was there before
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    constexpr int attempts = 16;
    int error = EEXIST;
    for (int attempt = 0; attempt < attempts && error == EEXIST; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return std::unexpected(errno);
        }
        std::string name = fmt::format(".sorc-{:016x}", random);
        FileDescriptor file(::openat(directory, name.c_str(), flags, mode));
        if (file.valid()) return TemporaryFile(directory, std::move(name), std::move(file));
        error = errno;
    }
    return std::unexpected(error);
}

TemporaryFile::TemporaryFile(int directory, std::string name, FileDescriptor file)
    : directory_(directory), name_(std::move(name)), file_(std::move(file)) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : directory_(other.directory_), name_(std::exchange(other.name_, {})), file_(std::move(other.file_)) {}

TemporaryFile::~TemporaryFile() {
    if (!name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
}

int TemporaryFile::rename_onto(const std::string& name) {
    if (::renameat(directory_, name_.c_str(), directory_, name.c_str()) != 0) return -1;
    name_.clear();
    return 0;
}

}  // namespace qor_platform_sdk
