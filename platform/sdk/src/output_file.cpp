#include "qor/sdk/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_descriptor.hpp"

namespace qor_platform_sdk {
namespace {

using Written = std::expected<void, std::string>;

std::unexpected<std::string> system_error() { return std::unexpected(std::string(std::strerror(errno))); }

Written write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_error();
        }
        done += static_cast<std::size_t>(written);
    }
    return {};
}

bool written_in_place(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode); }

// Whether `path` is written in place; the open descriptor when it is. A
// path that stops being a device or FIFO between the look and the open
// (someone swapped it) is replaced instead: the descriptor is checked, and
// nothing was truncated by opening it.
std::expected<FileDescriptor, std::string> open_in_place(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !written_in_place(status.st_mode)) return FileDescriptor(-1);
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return system_error();
    if (::fstat(file.get(), &status) != 0) return system_error();
    if (!written_in_place(status.st_mode)) return FileDescriptor(-1);
    return file;
}

// A name beside `path` that no one can guess: the output name, ".tmp." and
// 64 random bits.
std::expected<std::filesystem::path, std::string> temporary_name(const std::filesystem::path& path) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return system_error();
    std::filesystem::path temporary = path;
    temporary += fmt::format(".tmp.{:016x}", random);
    return temporary;
}

Written replace(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // O_EXCL with O_NOFOLLOW: never a file or link that was there before
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    constexpr int attempts = 16;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto temporary = temporary_name(path);
        if (!temporary) return std::unexpected(temporary.error());
        FileDescriptor file(::open(temporary->c_str(), flags, 0666));
        if (!file.valid() && errno == EEXIST) continue;
        if (!file.valid()) return system_error();
        Written written = write_all(file.get(), bytes);
        if (file.close() != 0 && written) written = system_error();
        // rename replaces a link at `path` itself, never what it points to
        if (written && ::rename(temporary->c_str(), path.c_str()) != 0) written = system_error();
        if (!written) ::unlink(temporary->c_str());
        return written;
    }
    return std::unexpected(fmt::format("no free temporary name beside it after {} attempts", attempts));
}

}  // namespace

Written write_output_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto in_place = open_in_place(path);
    if (!in_place) return std::unexpected(in_place.error());
    if (!in_place->valid()) return replace(path, bytes);
    Written written = write_all(in_place->get(), bytes);
    if (in_place->close() != 0 && written) written = system_error();
    return written;
}

Written write_standard_output(std::span<const std::uint8_t> bytes) { return write_all(STDOUT_FILENO, bytes); }

}  // namespace qor_platform_sdk
