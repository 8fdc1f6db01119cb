// A file made beside the output, to take the output's name once complete,
// and private until then. Where the file system allows it the file has no
// name while it is written (O_TMPFILE), so no one else can open it and a run
// killed at any moment before it is linked in leaves nothing behind.
// Elsewhere it is made under a fresh random name with mode 0600, and removed
// again unless it was renamed. While it has a name of its own, the signals
// that end a process from outside are held (held_signals.hpp), so that only
// SIGKILL can leave it behind.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "file_descriptor.hpp"
#include "held_signals.hpp"

namespace qor_platform_sdk {

class TemporaryFile {
public:
    // An unnamed file is made with `unnamed_mode` as open(2) takes it (less
    // the umask, or as the directory's default ACL says), since no one else
    // can open it; a named one is made 0600 whatever `unnamed_mode` is. Its
    // names start with `prefix` (".sorc-"), which must outlive it. The error
    // is the errno of the last failed attempt.
    static std::expected<TemporaryFile, int> create(int directory, mode_t unnamed_mode, std::string_view prefix);

    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile& operator=(TemporaryFile&&) = delete;

    FileDescriptor& file() { return file_; }
    // Whether it has a name in the directory: a named one from the start, an
    // unnamed one once linked in.
    bool has_name() const { return !name_.empty(); }
    // Closes the descriptor it was written through, with close(2)'s result:
    // some file systems report a failed write only there. A file without a
    // name stays open through a duplicate, to be linked in later (every
    // close, not only the last, reports such a failure); where no descriptor
    // is left for one, it is linked in first instead.
    int finish_writing();
    // Gives a file without a name `name` itself, through its still open
    // descriptor, never in place of anything: EEXIST if something already has
    // the name. The name is then the output's, not this file's own. 0, or -1
    // with errno set.
    int link_as(const std::string& name);
    // Gives a file without a name a name of its own in the directory,
    // through its still open descriptor; the name is short and fixed in
    // length, so it fits wherever the output's name does. 0, or -1 with
    // errno set.
    int link_in();
    // renameat(2) onto `name` in the same directory, after link_in(); 0, or
    // -1 with errno set.
    int rename_onto(const std::string& name);

private:
    TemporaryFile(int directory, std::string_view prefix, std::string name, FileDescriptor file,
                  std::optional<HeldSignals> held);

    int directory_;
    std::string_view prefix_;
    std::string name_;  // empty while it has none, and once renamed
    FileDescriptor file_;
    std::optional<HeldSignals> held_;  // while it has a name; let go after the name is gone
};

}  // namespace qor_platform_sdk
