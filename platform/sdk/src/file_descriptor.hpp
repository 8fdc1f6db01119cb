// An open file descriptor, closed when it goes out of scope; close() is for
// the one close whose failure counts (the last one of a written file).
#pragma once

#include <unistd.h>

#include <utility>

namespace qor_platform_sdk {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // 0, or -1 with errno set, as close(2).
    int close() { return ::close(std::exchange(fd_, -1)); }
    // The descriptor, no longer closed here.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace qor_platform_sdk
