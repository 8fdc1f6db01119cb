#include "qor/sdk/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_descriptor.hpp"
#include "output_entry.hpp"
#include "qor/sdk/token_text.hpp"

namespace qor_platform_sdk {
namespace {

constexpr OutputVoice sorc_voice{"sorc", shown_path, ".sorc-"};

Attempt attempted(Written written) {
    if (!written) return std::unexpected(written.error());
    return Outcome::done;
}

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

// A failed close is a failed write: some file systems report errors only there.
Written closed(FileDescriptor& file, Written written) {
    if (file.close() != 0 && written) written = system_error();
    return written;
}

Written write_and_close(FileDescriptor& file, std::span<const std::uint8_t> bytes) {
    return closed(file, write_all(file.get(), bytes));
}

// An empty regular file written from its start holds exactly what was
// written, unless its file system kept less without a word or another
// writer cut or grew it meanwhile.
Written written_from_start(int fd, const FinalEntry& entry, std::span<const std::uint8_t> bytes) {
    if (Written written = write_all(fd, bytes); !written) return written;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return system_error();
    if (static_cast<std::uint64_t>(status.st_size) == bytes.size()) return {};
    return std::unexpected(fmt::format("{} holds {} bytes after the write, not the object's {}",
                                       shown_path(entry.path.string()), status.st_size, bytes.size()));
}

Written write_to_descriptor(const NamedDescriptor& named, std::span<const std::uint8_t> bytes) {
    auto file = duplicated(named, 0, sorc_voice);
    if (!file) return std::unexpected(file.error());
    return write_and_close(*file, bytes);
}

// Complete or absent: `entry` is only ever linked or renamed onto, never
// opened. A file without a name that replaces nothing is linked in under the
// entry's name itself, so that it never has a name of its own.
Attempt replace(const FinalEntry& entry, TemporaryFile temporary, std::span<const std::uint8_t> bytes) {
    if (Written written = written_from_start(temporary.file().get(), entry, bytes); !written) {
        return attempted(written);
    }
    if (Written taken = take_final_attributes(temporary, entry.status); !taken) return attempted(taken);
    if (temporary.finish_writing() != 0) return system_error();  // a failed close is a failed write
    if (!entry.status && !temporary.has_name()) {
        if (temporary.link_as(entry.name) == 0) return Outcome::done;
        if (errno == EEXIST) return Outcome::name_appeared;
        return system_error();
    }
    return rename_onto_entry(entry, temporary, sorc_voice);
}

// A file, device or FIFO written where it is: it keeps its inode, links,
// owner and mode; a regular file is written from its start.
Written write_in_place(const FinalEntry& entry, std::span<const std::uint8_t> bytes) {
    auto file = open_in_place(entry, 0, sorc_voice);
    if (!file) return std::unexpected(file.error());
    if (!S_ISREG(entry.status->st_mode)) return write_and_close(*file, bytes);
    if (::ftruncate(file->get(), 0) != 0) return system_error();
    return closed(*file, written_from_start(file->get(), entry, bytes));
}

Attempt write_entry(const FinalEntry& entry, std::span<const std::uint8_t> bytes) {
    const auto way = judge_entry(entry, sorc_voice);
    if (!way) return std::unexpected(way.error());
    if (*way == EntryWay::create) {
        auto temporary = TemporaryFile::create(entry.directory.get(), new_file_mode, sorc_voice.temporary_prefix);
        if (!temporary) return system_error(temporary.error());
        return replace(entry, std::move(*temporary), bytes);
    }
    if (*way == EntryWay::replace) {
        auto temporary = replacement_for(entry, sorc_voice);
        if (!temporary) return std::unexpected(temporary.error());
        if (*temporary) return replace(entry, std::move(**temporary), bytes);
    }
    return attempted(write_in_place(entry, bytes));
}

}  // namespace

std::expected<void, std::string> write_output_file(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
    const Written written = at_output_place(
        path, sorc_voice, [&](const NamedDescriptor& named) { return write_to_descriptor(named, bytes); },
        [&](const FinalEntry& entry) { return write_entry(entry, bytes); });
    if (!written) return std::unexpected(written.error().text);
    return {};
}

std::expected<void, std::string> write_standard_output(std::span<const std::uint8_t> bytes) {
    const Written written = write_all(STDOUT_FILENO, bytes);
    if (!written) return std::unexpected(written.error().text);
    return {};
}

void write_standard_error(std::string_view text) {
    // nowhere is left to report a failure to
    (void)write_all(STDERR_FILENO, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace qor_platform_sdk
