// A file made under a fresh random name in a directory, to be renamed over
// the output once complete; removed again unless it was.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "file_descriptor.hpp"

namespace qor_platform_sdk {

class TemporaryFile {
public:
    // The error is the errno of the last failed attempt. The name is short
    // and fixed in length, so it fits wherever the output's name does.
    static std::expected<TemporaryFile, int> create(int directory, mode_t mode);

    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile& operator=(TemporaryFile&&) = delete;

    FileDescriptor& file() { return file_; }
    // renameat(2) onto `name` in the same directory; 0, or -1 with errno set.
    int rename_onto(const std::string& name);

private:
    TemporaryFile(int directory, std::string name, FileDescriptor file);

    int directory_;
    std::string name_;  // empty once renamed
    FileDescriptor file_;
};

}  // namespace qor_platform_sdk
