// How the entry an output path leads to is written, judged before anything
// is opened for writing. sorc's whole files (output_file.cpp) and outputs
// written as they go (output_stream.cpp) differ only in when the bytes come:
// which entries are refused, which are replaced and which are written in
// place is decided here, once for both.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <optional>

#include "file_descriptor.hpp"
#include "output_place.hpp"
#include "qor/sdk/output_voice.hpp"
#include "temporary_file.hpp"

namespace qor_platform_sdk {

using Written = std::expected<void, OutputError>;

// The mode a new file asks open(2) for; it gets this less the umask.
constexpr mode_t new_file_mode = 0666;

enum class EntryWay {
    create,    // nothing there: a new file takes the name
    replace,   // a regular file of this user's with one link, or any in a sticky directory everyone may
               // write: a new file takes its name and its attributes, and another link is never written
    in_place,  // any other file, a device or a FIFO: written where it is, neither created nor replaced
};

// A directory, a file of the kernel's interface file systems, an entry
// that holds no output (a socket) and another user's entry in a sticky
// directory that everyone may write are refused; everything else has a way.
std::expected<EntryWay, OutputError> judge_entry(const FinalEntry& entry, const OutputVoice& voice);

// What one look at the output's place came to: done, or a name appeared
// where nothing stood when it was looked at.
enum class Outcome { done, name_appeared };
using Attempt = std::expected<Outcome, OutputError>;

// Finds the output's place and hands it to `to_descriptor` or `to_entry`. A
// name that appeared where nothing stood is decided on as if it had stood
// there from the start: the place is looked for again, a few times, since
// someone could keep that up forever.
Written at_output_place(const std::filesystem::path& path, const OutputVoice& voice,
                        const std::function<Written(const NamedDescriptor&)>& to_descriptor,
                        const std::function<Attempt(const FinalEntry&)>& to_entry);

// A descriptor name's descriptor, duplicated at `lowest` or above, to be
// written from its own offset: whoever opened it chose where output goes.
std::expected<FileDescriptor, OutputError> duplicated(const NamedDescriptor& named, int lowest,
                                                      const OutputVoice& voice);

// "{path} changed while it was being written; it was left as it was".
OutputError changed(const FinalEntry& entry, const OutputVoice& voice);

// The file that is to take a replaced entry's name, private until it takes
// the old file's bits; none where the directory takes no new file for want
// of rights, as the entry itself may still be writable in place.
std::expected<std::optional<TemporaryFile>, OutputError> replacement_for(const FinalEntry& entry,
                                                                         const OutputVoice& voice);

// The final permission bits, given before the file has a name anyone else
// may open: the replaced file's (`old`) bits, owner and group, or a new
// file's bits.
Written take_final_attributes(TemporaryFile& temporary, const std::optional<struct stat>& old);

// Renames the temporary file, which has its final attributes, onto the
// entry, unless the entry changed since it was checked; `entry` is never
// opened.
Attempt rename_onto_entry(const FinalEntry& entry, TemporaryFile& temporary, const OutputVoice& voice);

// The entry opened for writing where it is with `extra_flags`, neither
// created nor truncated, and checked against what was looked at, so that a
// swap in between is never written.
std::expected<FileDescriptor, OutputError> open_in_place(const FinalEntry& entry, int extra_flags,
                                                         const OutputVoice& voice);

}  // namespace qor_platform_sdk
