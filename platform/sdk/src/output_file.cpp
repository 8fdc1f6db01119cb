#include "qor/sdk/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qor_platform_sdk {
namespace {

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) written = std::unexpected(std::string(std::strerror(errno)));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = std::unexpected(std::string(std::strerror(errno)));
    }
    if (!written) ::unlink(temporary.c_str());
    return written;
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return std::unexpected(reason);
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return bytes;
}

std::expected<void, std::string> write_standard_output(std::span<const std::uint8_t> bytes) {
    return write_all(STDOUT_FILENO, bytes);
}

}  // namespace qor_platform_sdk
