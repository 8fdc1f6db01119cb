// What an output path names, found before anything is opened for writing.
// A descriptor name (/dev/stdout, /proc/self/fd/3) stands for one of the
// process's open descriptors and is never looked up in /dev or /proc. Any
// other path is walked here one name at a time through descriptors of the
// directories on the way, every link on it, not only the last, followed by
// hand under one rule, so that what is later opened or renamed is the very
// entry that was checked.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "file_descriptor.hpp"
#include "qor/sdk/output_voice.hpp"

namespace qor_platform_sdk {

struct NamedDescriptor {
    std::string path;  // the name that stood for it, for messages
    int descriptor;
};

// An entry that is not a link, or a name with nothing behind it yet.
struct FinalEntry {
    FileDescriptor directory;  // opened O_PATH; every later step is relative to it
    struct stat directory_status;
    std::string name;
    std::filesystem::path path;         // for messages
    std::optional<struct stat> status;  // empty when nothing is there
    // The kernel interface file system the entry itself lies on, judged
    // through the descriptor its status came from: a kernel file may be
    // bind-mounted onto a name in an ordinary directory.
    std::optional<std::string_view> kernel_files;
};

using OutputPlace = std::variant<NamedDescriptor, FinalEntry>;

std::expected<OutputPlace, OutputError> find_output_place(const std::filesystem::path& path,
                                                          const OutputVoice& voice);

// In a sticky directory that everyone may write (/tmp), an entry belonging
// to neither this user nor the directory's owner may have been put there to
// catch our output: the kernel's protected-symlinks and protected-regular
// rules, applied whether or not the machine has them switched on. In a user
// namespace that leaves host users unmapped, an entry of the overflow uid
// may be any of theirs, so it never counts as the directory owner's.
bool planted_by_another_user(const struct stat& entry, const struct stat& directory);

// The error for such an entry: "not writing /tmp/out.gp: it belongs to ...",
// wherever in a path it stands.
std::string planted_refusal(std::string_view action, const std::filesystem::path& path, const OutputVoice& voice);

// Sticky and writable by everyone: anyone may add entries, no one may
// replace another's.
bool shared_directory(const struct stat& directory);

}  // namespace qor_platform_sdk
