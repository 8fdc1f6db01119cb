#include "output_entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "kernel_file_systems.hpp"

namespace qor_platform_sdk {
namespace {

// How often the output's place is looked for while names keep appearing
// there.
constexpr int looks_at_the_place = 4;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// What the entry's name leads to now, against what was checked.
enum class Since { unchanged, name_appeared, changed };

Since since_the_check(const FinalEntry& entry) {
    struct stat now {};
    if (::fstatat(entry.directory.get(), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT && !entry.status ? Since::unchanged : Since::changed;
    }
    if (!entry.status) return Since::name_appeared;
    return same_file(now, *entry.status) ? Since::unchanged : Since::changed;
}

// The kernel's interface files take commands, not storage: the directory and
// the entry itself are judged before anything is opened for writing, and
// nothing is written where the directory's file system cannot be told.
std::expected<std::optional<std::string_view>, int> kernel_files_at(const FinalEntry& entry) {
    const auto directory = kernel_interface_file_system(entry.directory.get());
    if (!directory || *directory) return directory;
    return entry.kernel_files;
}

// Where the temporary file cannot be made for want of rights, the file
// itself may still be writable.
bool rights_refused(int error) { return error == EACCES || error == EPERM || error == EROFS; }

mode_t less_the_umask(mode_t mode) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

}  // namespace

std::expected<EntryWay, OutputError> judge_entry(const FinalEntry& entry, const OutputVoice& voice) {
    if (entry.status && S_ISDIR(entry.status->st_mode)) return system_error(EISDIR);
    const auto kernel_files = kernel_files_at(entry);
    if (!kernel_files) return system_error(kernel_files.error());
    if (*kernel_files) {
        return std::unexpected(
            fmt::format("not writing {}: it lies on {}, whose files are the kernel's interfaces, not storage",
                        voice.shown(entry.path.string()), **kernel_files));
    }
    if (!entry.status) return EntryWay::create;
    const struct stat& status = *entry.status;
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode) &&
        !S_ISBLK(status.st_mode)) {
        return std::unexpected(
            fmt::format("{} is neither a regular file, a device nor a FIFO", voice.shown(entry.path.string())));
    }
    if (planted_by_another_user(status, entry.directory_status)) {
        return std::unexpected(planted_refusal("writing", entry.path, voice));
    }
    // Another link to the file is written too, unless the link may have been
    // planted in a shared directory: there the name alone is replaced.
    const bool replaceable = S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                             (status.st_nlink == 1 || shared_directory(entry.directory_status));
    return replaceable ? EntryWay::replace : EntryWay::in_place;
}

Written at_output_place(const std::filesystem::path& path, const OutputVoice& voice,
                        const std::function<Written(const NamedDescriptor&)>& to_descriptor,
                        const std::function<Attempt(const FinalEntry&)>& to_entry) {
    for (int look = 1;; ++look) {
        auto place = find_output_place(path, voice);
        if (!place) return std::unexpected(place.error());
        if (const auto* named = std::get_if<NamedDescriptor>(&*place)) return to_descriptor(*named);
        const FinalEntry& entry = std::get<FinalEntry>(*place);
        const Attempt attempt = to_entry(entry);
        if (!attempt) return std::unexpected(attempt.error());
        if (*attempt == Outcome::done) return {};
        if (look == looks_at_the_place) return std::unexpected(changed(entry, voice));
    }
}

std::expected<FileDescriptor, OutputError> duplicated(const NamedDescriptor& named, int lowest,
                                                      const OutputVoice& voice) {
    FileDescriptor file(::fcntl(named.descriptor, F_DUPFD_CLOEXEC, lowest));
    if (file.valid()) return file;
    if (errno != EBADF) return system_error();
    return std::unexpected(
        fmt::format("{} stands for descriptor {}, which is not open", voice.shown(named.path), named.descriptor));
}

OutputError changed(const FinalEntry& entry, const OutputVoice& voice) {
    return fmt::format("{} changed while it was being written; it was left as it was",
                       voice.shown(entry.path.string()));
}

std::expected<std::optional<TemporaryFile>, OutputError> replacement_for(const FinalEntry& entry,
                                                                         const OutputVoice& voice) {
    auto temporary = TemporaryFile::create(entry.directory.get(), 0600, voice.temporary_prefix);
    if (temporary) return std::move(*temporary);
    if (rights_refused(temporary.error())) return std::nullopt;
    return system_error(temporary.error());
}

// A new file's bits: an unnamed file took them when it was made (the
// directory's default ACL included), a named one, made private, takes them
// now. Only a privileged process may give a file away: elsewhere the owner
// and group stay this process's.
Written take_final_attributes(TemporaryFile& temporary, const std::optional<struct stat>& old) {
    const int fd = temporary.file().get();
    if (!old && !temporary.has_name()) return {};
    if (!old) return ::fchmod(fd, less_the_umask(new_file_mode)) == 0 ? Written() : system_error();
    if (::fchown(fd, old->st_uid, old->st_gid) != 0 && errno != EPERM) return system_error();
    if (::fchmod(fd, old->st_mode & 07777) != 0) return system_error();
    return {};
}

Attempt rename_onto_entry(const FinalEntry& entry, TemporaryFile& temporary, const OutputVoice& voice) {
    if (temporary.link_in() != 0) return system_error();
    switch (since_the_check(entry)) {
        case Since::unchanged: break;
        case Since::name_appeared: return Outcome::name_appeared;
        case Since::changed: return std::unexpected(changed(entry, voice));
    }
    if (temporary.rename_onto(entry.name) != 0) return system_error();
    return Outcome::done;
}

std::expected<FileDescriptor, OutputError> open_in_place(const FinalEntry& entry, int extra_flags,
                                                         const OutputVoice& voice) {
    const int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | extra_flags;
    FileDescriptor file(::openat(entry.directory.get(), entry.name.c_str(), flags));
    if (!file.valid()) return errno == ELOOP ? std::unexpected(changed(entry, voice)) : system_error();
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return system_error();
    if (!same_file(opened, *entry.status)) return std::unexpected(changed(entry, voice));
    return file;
}

}  // namespace qor_platform_sdk
