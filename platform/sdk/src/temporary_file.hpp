// A file made beside the output, to be renamed over it once complete, and
// private until then. Where the file system allows it the file has no name
// while it is written (O_TMPFILE), so no one else can open it and a run
// killed at any moment before the rename leaves nothing behind. Elsewhere it
// is made under a fresh random name with mode 0600, and removed again unless
// it was renamed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "file_descriptor.hpp"

namespace qor_platform_sdk {

class TemporaryFile {
public:
    // An unnamed file is made with `unnamed_mode` as open(2) takes it (less
    // the umask, or as the directory's default ACL says), since no one else
    // can open it; a named one is made 0600 whatever `unnamed_mode` is. The
    // error is the errno of the last failed attempt.
    static std::expected<TemporaryFile, int> create(int directory, mode_t unnamed_mode);

    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile& operator=(TemporaryFile&&) = delete;

    FileDescriptor& file() { return file_; }
    // Whether it has a name in the directory: a named one from the start, an
    // unnamed one once linked in.
    bool has_name() const { return !name_.empty(); }
    // Gives a file without a name one in the directory, through its still
    // open descriptor; the name is short and fixed in length, so it fits
    // wherever the output's name does. 0, or -1 with errno set.
    int link_in();
    // renameat(2) onto `name` in the same directory, after link_in(); 0, or
    // -1 with errno set.
    int rename_onto(const std::string& name);

private:
    TemporaryFile(int directory, std::string name, FileDescriptor file);

    int directory_;
    std::string name_;  // empty while it has none, and once renamed
    FileDescriptor file_;
};

}  // namespace qor_platform_sdk
