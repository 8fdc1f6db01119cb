#include "qor/sdk/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_descriptor.hpp"
#include "kernel_file_systems.hpp"
#include "output_place.hpp"
#include "qor/sdk/token_text.hpp"
#include "temporary_file.hpp"

namespace qor_platform_sdk {
namespace {

using Written = std::expected<void, std::string>;

// What one look at the output's place came to: the bytes are there, or a
// name appeared where nothing stood when it was looked at.
enum class Outcome { written, name_appeared };
using Attempt = std::expected<Outcome, std::string>;

Attempt attempted(Written written) {
    if (!written) return std::unexpected(written.error());
    return Outcome::written;
}

std::unexpected<std::string> system_error(int error = errno) {
    return std::unexpected(std::string(std::strerror(error)));
}

std::unexpected<std::string> changed(const FinalEntry& entry) {
    return std::unexpected(fmt::format("{} changed while it was being written; it was left as it was",
                                       shown_path(entry.path.string())));
}

Written write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_error();
        }
        done += static_cast<std::size_t>(written);
    }
    return {};
}

// A failed close is a failed write: some file systems report errors only there.
Written closed(FileDescriptor& file, Written written) {
    if (file.close() != 0 && written) written = system_error();
    return written;
}

Written write_and_close(FileDescriptor& file, std::span<const std::uint8_t> bytes) {
    return closed(file, write_all(file.get(), bytes));
}

// An empty regular file written from its start holds exactly what was
// written, unless its file system kept less without a word or another
// writer cut or grew it meanwhile.
Written written_from_start(int fd, const FinalEntry& entry, std::span<const std::uint8_t> bytes) {
    if (Written written = write_all(fd, bytes); !written) return written;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return system_error();
    if (static_cast<std::uint64_t>(status.st_size) == bytes.size()) return {};
    return std::unexpected(fmt::format("{} holds {} bytes after the write, not the object's {}",
                                       shown_path(entry.path.string()), status.st_size, bytes.size()));
}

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

Written write_to_descriptor(const NamedDescriptor& named, std::span<const std::uint8_t> bytes) {
    // from the descriptor's own offset: whoever opened it chose where output goes
    FileDescriptor file(::fcntl(named.descriptor, F_DUPFD_CLOEXEC, 0));
    if (!file.valid() && errno == EBADF) {
        return std::unexpected(
            fmt::format("{} stands for descriptor {}, which is not open", shown_path(named.path), named.descriptor));
    }
    if (!file.valid()) return system_error();
    return write_and_close(file, bytes);
}

// The mode a new file asks open(2) for; it gets this less the umask.
constexpr mode_t new_file_mode = 0666;

mode_t less_the_umask(mode_t mode) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

// The final permission bits, given before the file has a name anyone else
// may open: the replaced file's bits, owner and group; or a new file's bits,
// which an unnamed file took when it was made (the directory's default ACL
// included) and a named one, made private, takes now. Only a privileged
// process may give a file away: elsewhere the owner and group stay this
// process's.
Written take_final_attributes(TemporaryFile& temporary, const std::optional<struct stat>& old) {
    const int fd = temporary.file().get();
    if (!old && !temporary.has_name()) return {};
    if (!old) return ::fchmod(fd, less_the_umask(new_file_mode)) == 0 ? Written() : system_error();
    if (::fchown(fd, old->st_uid, old->st_gid) != 0 && errno != EPERM) return system_error();
    if (::fchmod(fd, old->st_mode & 07777) != 0) return system_error();
    return {};
}

// Complete or absent: `entry` is only ever linked or renamed onto, never
// opened. A file without a name that replaces nothing is linked in under the
// entry's name itself, so that it never has a name of its own.
Attempt replace(const FinalEntry& entry, TemporaryFile temporary, std::span<const std::uint8_t> bytes) {
    if (Written written = written_from_start(temporary.file().get(), entry, bytes); !written) {
        return attempted(written);
    }
    if (Written taken = take_final_attributes(temporary, entry.status); !taken) return attempted(taken);
    if (temporary.finish_writing() != 0) return system_error();  // a failed close is a failed write
    if (!entry.status && !temporary.has_name()) {
        if (temporary.link_as(entry.name) == 0) return Outcome::written;
        if (errno == EEXIST) return Outcome::name_appeared;
        return system_error();
    }
    if (temporary.link_in() != 0) return system_error();
    switch (since_the_check(entry)) {
        case Since::unchanged: break;
        case Since::name_appeared: return Outcome::name_appeared;
        case Since::changed: return changed(entry);
    }
    if (temporary.rename_onto(entry.name) != 0) return system_error();
    return Outcome::written;
}

// A file, device or FIFO written where it is: it keeps its inode, links,
// owner and mode. The descriptor is checked against what was looked at, so
// a swap in between is never written.
Written write_in_place(const FinalEntry& entry, std::span<const std::uint8_t> bytes) {
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;  // neither created nor truncated here
    FileDescriptor file(::openat(entry.directory.get(), entry.name.c_str(), flags));
    if (!file.valid()) return errno == ELOOP ? changed(entry) : system_error();
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return system_error();
    if (!same_file(opened, *entry.status)) return changed(entry);
    if (!S_ISREG(opened.st_mode)) return write_and_close(file, bytes);
    if (::ftruncate(file.get(), 0) != 0) return system_error();
    return closed(file, written_from_start(file.get(), entry, bytes));
}

// Where the temporary file cannot be made for want of rights, the file
// itself may still be writable.
bool rights_refused(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The kernel's interface files take commands, not storage: the directory and
// the entry itself are judged before anything is opened for writing, and
// nothing is written where the directory's file system cannot be told.
Written not_a_kernel_interface(const FinalEntry& entry) {
    const auto directory = kernel_interface_file_system(entry.directory.get());
    if (!directory) return system_error(directory.error());
    const std::optional<std::string_view> kernel_files = *directory ? *directory : entry.kernel_files;
    if (!kernel_files) return {};
    return std::unexpected(
        fmt::format("not writing {}: it lies on {}, whose files are the kernel's interfaces, not storage",
                    shown_path(entry.path.string()), *kernel_files));
}

Attempt write_entry(const FinalEntry& entry, std::span<const std::uint8_t> bytes) {
    if (entry.status && S_ISDIR(entry.status->st_mode)) return system_error(EISDIR);
    if (Written refused = not_a_kernel_interface(entry); !refused) return attempted(refused);
    if (!entry.status) {
        auto temporary = TemporaryFile::create(entry.directory.get(), new_file_mode);
        if (!temporary) return system_error(temporary.error());
        return replace(entry, std::move(*temporary), bytes);
    }
    const struct stat& status = *entry.status;
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode) &&
        !S_ISBLK(status.st_mode)) {
        return std::unexpected(
            fmt::format("{} is neither a regular file, a device nor a FIFO", shown_path(entry.path.string())));
    }
    if (planted_by_another_user(status, entry.directory_status)) {
        return std::unexpected(planted_refusal("writing", entry.path));
    }
    // Another link to the file is written too, unless the link may have been
    // planted in a shared directory: there the name alone is replaced.
    const bool replaceable = S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                             (status.st_nlink == 1 || shared_directory(entry.directory_status));
    if (replaceable) {
        // private until it takes the old file's bits
        auto temporary = TemporaryFile::create(entry.directory.get(), 0600);
        if (temporary) return replace(entry, std::move(*temporary), bytes);
        if (!rights_refused(temporary.error())) return system_error(temporary.error());
    }
    return attempted(write_in_place(entry, bytes));
}

// How often the output's place is looked for while names keep appearing
// there, which someone could keep up forever.
constexpr int looks_at_the_place = 4;

}  // namespace

// A name that appeared where nothing stood is decided on as if it had stood
// there from the start.
Written write_output_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    for (int look = 1;; ++look) {
        auto place = find_output_place(path);
        if (!place) return std::unexpected(place.error());
        if (const auto* named = std::get_if<NamedDescriptor>(&*place)) return write_to_descriptor(*named, bytes);
        const FinalEntry& entry = std::get<FinalEntry>(*place);
        const Attempt attempt = write_entry(entry, bytes);
        if (!attempt) return std::unexpected(attempt.error());
        if (*attempt == Outcome::written) return {};
        if (look == looks_at_the_place) return changed(entry);
    }
}

Written write_standard_output(std::span<const std::uint8_t> bytes) { return write_all(STDOUT_FILENO, bytes); }

void write_standard_error(std::string_view text) {
    // nowhere is left to report a failure to
    (void)write_all(STDERR_FILENO, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace qor_platform_sdk
