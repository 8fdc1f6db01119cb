#include "output_place.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "kernel_file_systems.hpp"
#include "user_namespace.hpp"

namespace qor_platform_sdk {
namespace {

// As many links as the kernel follows in one path.
constexpr int max_links = 40;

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

// A descriptor name names the descriptor itself: with a slash or "/." after
// it, it asks for a directory, and the kernel says ENOTDIR.
std::optional<int> named_descriptor(std::string_view path) {
    if (!path.starts_with('/') || path.ends_with('/') || path.ends_with("/.")) return std::nullopt;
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

// Where the walk stands: a directory held open and the path text that
// reached it, which ends in '/' unless it is empty.
struct Directory {
    FileDescriptor handle;
    struct stat status;
    std::string path;
};

std::expected<Directory, OutputError> held_directory(FileDescriptor handle, std::string path) {
    struct stat status {};
    if (!handle.valid() || ::fstat(handle.get(), &status) != 0) return system_error();
    return Directory{std::move(handle), status, std::move(path)};
}

// The walk starts at the root for an absolute path, else at the current directory.
std::expected<Directory, OutputError> starting_directory(std::string_view path) {
    const char* start = path.starts_with('/') ? "/" : ".";
    return held_directory(FileDescriptor(::open(start, O_PATH | O_DIRECTORY | O_CLOEXEC)), "");
}

// A link in /proc (/proc/<pid>/fd/N, /proc/<pid>/cwd) stands for an open
// file or directory; its text is only a description, which may name another
// file or none at all ("pipe:[1234]", a path in another mount namespace).
// Where the file system cannot be told, the link is followed by neither.
std::expected<bool, OutputError> in_proc(int directory) {
    struct statfs file_system {};
    if (::fstatfs(directory, &file_system) != 0) return system_error();
    return file_system.f_type == PROC_SUPER_MAGIC;
}

// How a link met on the way is followed, or why it is not: the one link
// rule, for every step of the path. A link in /proc is the kernel's own (no
// one can plant one there): on the way to a directory the kernel follows it
// to what it stands for; as the last name it is refused, as its text only
// describes an open file.
enum class Follow { by_text, by_kernel };

std::expected<Follow, OutputError> how_to_follow(const struct stat& link, const Directory& directory,
                                                 const std::string& path, bool last, const OutputVoice& voice) {
    if (planted_by_another_user(link, directory.status)) {
        return std::unexpected(planted_refusal("following the link", path, voice));
    }
    const auto proc = in_proc(directory.handle.get());
    if (!proc) return std::unexpected(proc.error());
    if (!*proc) return Follow::by_text;
    if (!last) return Follow::by_kernel;
    return std::unexpected(fmt::format("not following {}: a link in /proc stands for a process's open file, and "
                                       "{} writes only through its own descriptors",
                                       voice.shown(path), voice.writer));
}

std::expected<std::string, OutputError> link_target(int link) {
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
    if (!shared_directory(directory) || entry.st_uid == ::geteuid()) return false;
    // the uid every unmapped user shows as is not the directory's owner alone
    return entry.st_uid != directory.st_uid || stands_for_unmapped_owners(entry.st_uid);
}

std::string planted_refusal(std::string_view action, const std::filesystem::path& path, const OutputVoice& voice) {
    return fmt::format("not {} {}: it belongs to another user and lies in a sticky directory that everyone may write",
                       action, voice.shown(path.string()));
}

// The path is walked one name at a time from a directory held open, each
// name opened without following a link, so every link on the way, not only
// the last, meets the link rule before it is followed; the kernel follows
// none by itself.
std::expected<OutputPlace, OutputError> find_output_place(const std::filesystem::path& path,
                                                          const OutputVoice& voice) {
    std::string rest = path.string();
    if (rest.empty()) return system_error(ENOENT);
    if (auto descriptor = named_descriptor(rest)) return NamedDescriptor{rest, *descriptor};
    auto directory = starting_directory(rest);
    if (!directory) return std::unexpected(directory.error());
    for (int links = 0;;) {
        const std::size_t start = rest.find_first_not_of('/');
        directory->path += rest.substr(0, start);
        // "dir/" stands for the directory itself
        if (start == std::string::npos) {
            struct stat status = directory->status;
            // the entry is the directory, judged as such
            return FinalEntry{std::move(directory->handle), status, ".", directory->path, status, std::nullopt};
        }
        rest.erase(0, start);
        const std::size_t slash = rest.find('/');
        const bool last = slash == std::string::npos;
        const std::string name = rest.substr(0, slash);
        rest.erase(0, last ? rest.size() : slash);
        const std::string shown = directory->path + name;

        // O_PATH opens neither a FIFO nor a device: nothing waits or wakes
        FileDescriptor entry(::openat(directory->handle.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid() && !(last && errno == ENOENT)) return system_error();
        struct stat status {};
        if (entry.valid() && ::fstat(entry.get(), &status) != 0) return system_error();
        if (!entry.valid() || !S_ISLNK(status.st_mode)) {
            if (last) {
                std::optional<struct stat> found;
                std::optional<std::string_view> kernel_files;
                if (entry.valid()) {
                    found = status;
                    const auto file_system = kernel_interface_file_system(entry.get());
                    if (!file_system) return system_error(file_system.error());
                    kernel_files = *file_system;
                }
                return FinalEntry{std::move(directory->handle), directory->status, name, shown, found, kernel_files};
            }
            if (!S_ISDIR(status.st_mode)) return system_error(ENOTDIR);
            directory = Directory{std::move(entry), status, shown};
            continue;
        }

        const auto follow = how_to_follow(status, *directory, shown, last, voice);
        if (!follow) return std::unexpected(follow.error());
        if (++links > max_links) return system_error(ELOOP);
        if (*follow == Follow::by_kernel) {
            FileDescriptor reached(::openat(directory->handle.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            directory = held_directory(std::move(reached), shown);
            if (!directory) return std::unexpected(directory.error());
            continue;
        }
        auto target = link_target(entry.get());
        if (!target) return std::unexpected(target.error());
        rest.insert(0, *target);
        if (rest.starts_with('/')) {
            if (auto descriptor = named_descriptor(rest)) return NamedDescriptor{rest, *descriptor};
            directory = starting_directory(rest);
            if (!directory) return std::unexpected(directory.error());
        }
    }
}

}  // namespace qor_platform_sdk
