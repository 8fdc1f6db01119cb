/*
 * Opens the descriptor that a program's output goes through, and hands it to the caller as a bare
 * number. at_output_place resolves the path and calls one of two handlers. A descriptor name is
 * duplicated. A final entry is judged, then either made anew, replaced by a temporary file given
 * to rename_onto_entry, or opened where it stands. Both handlers fill the one FileDescriptor they
 * share by reference, which is then lifted above the standard descriptors and released.
 */
#include "qor/sdk/output_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_descriptor.hpp"
#include "output_entry.hpp"

namespace qor_platform_sdk {
namespace {

// Made under the entry's name, never in place of anything: a name that
// appeared meanwhile is looked at again.
Attempt created(const FinalEntry& entry, FileDescriptor& stream) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    FileDescriptor file(::openat(entry.directory.get(), entry.name.c_str(), flags, new_file_mode));
    if (!file.valid()) return errno == EEXIST ? Attempt(Outcome::name_appeared) : system_error();
    stream = std::move(file);
    return Outcome::done;
}

Attempt replaced(const FinalEntry& entry, TemporaryFile& temporary, const OutputVoice& voice,
                 FileDescriptor& stream) {
    if (Written taken = take_final_attributes(temporary, entry.status); !taken) {
        return std::unexpected(taken.error());
    }
    const Attempt renamed = rename_onto_entry(entry, temporary, voice);
    // Only a completed rename gives the stream the temporary's descriptor; any other outcome is
    // returned with the stream left empty.
    if (renamed && *renamed == Outcome::done) stream = std::move(temporary.file());
    return renamed;
}

// Opened without waiting for a FIFO's reader, then made blocking again, so
// that no line is lost to a full pipe.
Written opened_in_place(const FinalEntry& entry, const OutputVoice& voice, FileDescriptor& stream) {
    auto file = open_in_place(entry, O_NONBLOCK, voice);
    if (!file) return std::unexpected(file.error());
    const int flags = ::fcntl(file->get(), F_GETFL);
    if (flags < 0 || ::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return system_error();
    // Only a regular file is cut to zero, since ftruncate fails on a FIFO or device; entry.status
    // is dereferenced, so the entry must already exist here.
    if (S_ISREG(entry.status->st_mode) && ::ftruncate(file->get(), 0) != 0) return system_error();
    stream = std::move(*file);
    return {};
}

Attempt opened_entry(const FinalEntry& entry, const OutputVoice& voice, FileDescriptor& stream) {
    const auto way = judge_entry(entry, voice);
    if (!way) return std::unexpected(way.error());
    if (*way == EntryWay::create) return created(entry, stream);
    if (*way == EntryWay::replace) {
        auto temporary = replacement_for(entry, voice);
        if (!temporary) return std::unexpected(temporary.error());
        // A result with no error and no temporary falls through to opening the existing entry in
        // place.
        if (*temporary) return replaced(entry, **temporary, voice, stream);
    }
    if (Written opened = opened_in_place(entry, voice, stream); !opened) return std::unexpected(opened.error());
    return Outcome::done;
}

// Never on a standard descriptor, where the program's own messages could
// still go.
constexpr int lowest_descriptor = STDERR_FILENO + 1;

}  // namespace

std::expected<int, OutputError> open_output_stream(const std::filesystem::path& path, const OutputVoice& voice) {
    FileDescriptor stream(-1);
    const Written opened = at_output_place(
        path, voice,
        [&](const NamedDescriptor& named) -> Written {
            auto file = duplicated(named, lowest_descriptor, voice);
            if (!file) return std::unexpected(file.error());
            stream = std::move(*file);
            return {};
        },
        [&](const FinalEntry& entry) { return opened_entry(entry, voice, stream); });
    if (!opened) return std::unexpected(opened.error());
    if (stream.get() < lowest_descriptor) {
        // A process started with a standard descriptor closed can get 0, 1 or 2 back;
        // F_DUPFD_CLOEXEC takes the lowest free number from 3 up.
        FileDescriptor moved(::fcntl(stream.get(), F_DUPFD_CLOEXEC, lowest_descriptor));
        if (!moved.valid()) return system_error();
        stream = std::move(moved);
    }
    // release() gives up ownership, so the caller must close the number.
    return stream.release();
}

}  // namespace qor_platform_sdk
