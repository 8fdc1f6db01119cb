/*
 * Reads a whole file into memory, refusing it once it holds more than `limit` bytes. The
 * descriptor is opened and closed through FileDescriptor. A regular file's size is checked before
 * any read, and the loop then reads until end of file or until one byte past the limit has
 * arrived. Each failure comes back as text: the errno message, the limit message or "out of
 * memory".
 */
#include "qor/sdk/input_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "file_descriptor.hpp"

namespace qor_platform_sdk {
namespace {

std::string system_reason() { return std::strerror(errno); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_bounded_file(const std::filesystem::path& path,
                                                                        std::size_t limit, std::string_view what) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return std::unexpected(system_reason());
    const auto too_large = [&] {
        return std::unexpected(fmt::format("larger than {:#x} bytes, the limit for {}", limit, what));
    };
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(system_reason());
    const bool regular = S_ISREG(status.st_mode);
    // Only a regular file's st_size is used here; a pipe or device is judged by the bytes the loop
    // actually gets.
    if (regular && static_cast<std::uint64_t>(status.st_size) > limit) return too_large();
    try {
        std::vector<std::uint8_t> bytes;
        // Room for one byte past what a regular file holds now (it may grow)
        // or past the limit, so the bytes are never copied into a larger
        // buffer; untouched room costs no memory.
        bytes.reserve(regular ? static_cast<std::size_t>(status.st_size) + 1 : limit + 1);
        std::uint8_t buffer[65536];
        while (bytes.size() <= limit) {
            // Never asks for more than one byte beyond the limit in all: with limit 10 and 10
            // bytes held, wanted is 1, and getting that byte ends the loop in too_large.
            const std::size_t wanted = std::min(sizeof buffer, limit + 1 - bytes.size());
            const ssize_t got = ::read(file.get(), buffer, wanted);
            // A read interrupted by a signal is simply retried.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(system_reason());
            if (got == 0) return bytes;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return too_large();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory"));
    }
}

}  // namespace qor_platform_sdk
