#include "output_place.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace qor_platform_sdk {
namespace {

// As many links as the kernel follows in one path.
constexpr int max_links = 40;

std::unexpected<std::string> system_error(int error = errno) {
    return std::unexpected(std::string(std::strerror(error)));
}

// The kernel's own spelling of a descriptor number: digits, no leading zero.
std::optional<int> descriptor_number(std::string_view text) {
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    int number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

// The components of `path` without empty and "." ones; ".." is kept, as
// only the kernel knows where it leads.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return parts;
}

std::optional<int> named_descriptor(std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    const std::vector<std::string_view> parts = components(path);
    if (parts.size() == 2 && parts[0] == "dev") {
        if (parts[1] == "stdout") return STDOUT_FILENO;
        if (parts[1] == "stderr") return STDERR_FILENO;
    }
    if (parts.size() == 3 && parts[0] == "dev" && parts[1] == "fd") return descriptor_number(parts[2]);
    const bool this_process = parts.size() == 4 && parts[0] == "proc" && parts[2] == "fd" &&
                              (parts[1] == "self" || parts[1] == "thread-self" ||
                               parts[1] == std::to_string(::getpid()));
    if (this_process) return descriptor_number(parts[3]);
    return std::nullopt;
}

// "dir/name" as the directory to open and the name in it; "dir/" is the
// directory itself.
std::pair<std::string, std::string> directory_and_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    if (slash + 1 == path.size()) return {path, "."};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A link in /proc (/proc/<pid>/fd/N, /proc/<pid>/cwd) stands for an open
// file or directory; its text is only a description, which may name another
// file or none at all ("pipe:[1234]", a path in another mount namespace).
bool in_proc(int directory) {
    struct statfs file_system {};
    return ::fstatfs(directory, &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC;
}

// Why the link at `path` is not followed, if it is not.
std::optional<std::string> refusal_to_follow(const struct stat& link, const struct stat& directory_status,
                                             int directory, const std::filesystem::path& path) {
    if (planted_by_another_user(link, directory_status)) return planted_refusal("following the link", path);
    if (in_proc(directory)) {
        return fmt::format("not following {}: a link in /proc stands for a process's open file, and sorc writes "
                           "only through its own descriptors",
                           path.string());
    }
    return std::nullopt;
}

std::expected<std::string, std::string> link_target(int link) {
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(link, "", target, sizeof target);
    if (length < 0) return system_error();
    if (static_cast<std::size_t>(length) == sizeof target) return system_error(ENAMETOOLONG);
    return std::string(target, static_cast<std::size_t>(length));
}

}  // namespace

bool shared_directory(const struct stat& directory) {
    return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

bool planted_by_another_user(const struct stat& entry, const struct stat& directory) {
    return shared_directory(directory) && entry.st_uid != ::geteuid() && entry.st_uid != directory.st_uid;
}

std::string planted_refusal(std::string_view action, const std::filesystem::path& path) {
    return fmt::format("not {} {}: it belongs to another user and lies in a sticky directory that everyone may write",
                       action, path.string());
}

std::expected<OutputPlace, std::string> find_output_place(const std::filesystem::path& path) {
    std::string text = path.string();
    std::filesystem::path shown = path;
    FileDescriptor link_directory(-1);  // what a relative link target is relative to
    for (int links = 0;; ++links) {
        if (auto descriptor = named_descriptor(text)) return NamedDescriptor{shown.string(), *descriptor};
        const auto [directory_path, name] = directory_and_name(text);
        if (name.empty()) return system_error(ENOENT);
        const int base = link_directory.valid() ? link_directory.get() : AT_FDCWD;
        FileDescriptor directory(::openat(base, directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat directory_status {};
        if (!directory.valid() || ::fstat(directory.get(), &directory_status) != 0) return system_error();
        // O_PATH opens neither a FIFO nor a device: nothing waits or wakes
        const FileDescriptor entry(::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid() && errno != ENOENT) return system_error();
        struct stat status {};
        if (entry.valid() && ::fstat(entry.get(), &status) != 0) return system_error();
        if (!entry.valid() || !S_ISLNK(status.st_mode)) {
            std::optional<struct stat> found;
            if (entry.valid()) found = status;
            return FinalEntry{std::move(directory), directory_status, name, shown, found};
        }
        if (auto refused = refusal_to_follow(status, directory_status, directory.get(), shown)) {
            return std::unexpected(*refused);
        }
        if (links == max_links) return system_error(ELOOP);
        auto target = link_target(entry.get());
        if (!target) return std::unexpected(target.error());
        shown = target->starts_with('/') ? std::filesystem::path(*target) : shown.parent_path() / *target;
        text = std::move(*target);
        link_directory = std::move(directory);
    }
}

}  // namespace qor_platform_sdk
