// Where sorc's output goes: one row per kind of path a user may name, each
// in a scratch directory of its own. Device nodes, FIFOs, sockets and
// another user's files and links are made here (a row tries the power it
// needs first); nothing in /dev or /proc is made or changed, and standard
// output is reached through a scratch link to /proc/self/fd/1.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>

#include <qor/testing/refused_calls.hpp>

#include "output_support.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;

// Every run in this file assembles this one source, so a reference run of sorc gives the exact
// bytes each case expects to find wherever the output lands.
const char* const source_text = "        .text\n        nop\n";

// Someone who can write the output directory guesses the temporary names
// sorc could use and points them at a file of theirs.
TEST(OutputPaths, TemporaryFileIsNeverOpenedThroughAPlantedLink) {
    // Both output forms are tried: true makes sorc_arguments add the executable option, and the
    // reference run uses the same flag so that the bytes compare.
    for (const bool executable : {false, true}) {
        ScratchDir dir;
        const fs::path source = dir.write("ok.S", source_text);
        // The reference is made before anything is planted; reference_output removes its file
        // again, so it does not count in the listing checked at the end.
        const std::vector<std::uint8_t> expected = reference_output(dir, source, executable);
        const fs::path victim = dir.write("victim", "not sorc's file\n");
        const fs::path output = dir.path() / "out.gp";
        const ToolResult result = run_tool(sorc_arguments(source, output, executable), [&] {
            // This runs in the child just before sorc starts, so getpid() here is the process id
            // sorc runs with, and the guess becomes out.gp.tmp.<that pid>.
            const std::string guess = output.string() + ".tmp." + std::to_string(getpid());
            // _exit ends the child without running this test process's exit handlers; status 126
            // makes the exit-code check below fail instead of passing with no link planted.
            if (symlink(victim.c_str(), guess.c_str()) != 0) _exit(126);
        });
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        EXPECT_EQ(text_of(victim), "not sorc's file\n") << "sorc wrote through a link it did not create";
        // symlink_status does not follow a link, so this fails if the output itself is left a link
        // rather than the new regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
        EXPECT_EQ(read_file(output), expected);
        // the source, the victim, the planted link and the output
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 4) << "a temporary file was left behind";
    }
}

// What `path` itself is, for messages: "regular file", "fifo",
// "character device 1:3" and so on.
std::string kind_of(const fs::path& path) {
    struct stat status {};
    // lstat reports a link itself, so an output that is a symbolic link gives "symbolic link" even
    // when its target exists; a path that cannot be examined at all gives "missing".
    if (lstat(path.c_str(), &status) != 0) return "missing";
    switch (status.st_mode & S_IFMT) {
        case S_IFREG: return "regular file";
        case S_IFLNK: return "symbolic link";
        case S_IFIFO: return "fifo";
        case S_IFSOCK: return "socket";
        case S_IFDIR: return "directory";
        case S_IFCHR:
            // For example, a node made with makedev(1, 7) reads "character device 1:7", which
            // matches the rows' after column.
            return "character device " + std::to_string(major(status.st_rdev)) + ":" +
                   std::to_string(minor(status.st_rdev));
        default: return "other";
    }
}

// A row's scratch directory: the source, the output path and, where the row
// makes a FIFO, its read end, opened before sorc runs so that sorc's open
// finds a reader; sorc's few hundred bytes wait in the pipe.
struct Scene {
    // dir is declared first, so it is constructed before the initializers of source and output use
    // it; moving it below them would call write on a ScratchDir not yet built.
    ScratchDir dir;
    fs::path source = dir.write("ok.S", source_text);
    fs::path output = dir.path() / "out.gp";
    // -1 means the row made no FIFO; the destructor closes only descriptors that were opened.
    int reader = -1;
    int held = -1;  // a file this test process holds open

    ~Scene() {
        if (reader >= 0) close(reader);
        if (held >= 0) close(held);
    }
    fs::path at(const std::string& name) const { return dir.path() / name; }
    void make_fifo(const std::string& name) {
        ASSERT_EQ(mkfifo(at(name).c_str(), 0600), 0);
        // O_NONBLOCK lets this read end open at once although no writer exists yet. With it open,
        // sorc's open for writing finds a reader, and the test's later read returns at once even
        // when the pipe is empty.
        reader = open(at(name).c_str(), O_RDONLY | O_NONBLOCK);
    }
    // Moves the output into "shared", a sticky directory everyone may write
    // as /tmp is; returns the directory.
    fs::path share_output() {
        const fs::path shared = at("shared");
        fs::create_directory(shared);
        // The mode given when the directory is created is reduced by the umask, so chmod sets
        // 01777 exactly: sticky, and writable by all.
        chmod(shared.c_str(), 01777);
        // Only the output name moves; share_output does not create the file.
        output = shared / "app.gp";
        return shared;
    }
};

// Makes what the row needs; returns why the row cannot run here, or "".
using Prepare = std::string (*)(Scene& scene);
// Runs in sorc's process just before sorc starts, after the umask is set to 022.
using InChild = void (*)(const Scene& scene);

std::string make_device(Scene& scene, dev_t device) {
    // MissingPower holds a reason when this process cannot make device nodes; the row is then
    // skipped with that reason rather than failed.
    if (const qor_testing::MissingPower missing = qor_testing::missing_power_to_make_device_nodes()) return *missing;
    // ASSERT_ cannot be used in a function that returns a value, so a failed mknod is recorded
    // with EXPECT and the row goes on to fail its checks.
    EXPECT_EQ(mknod(scene.output.c_str(), S_IFCHR | 0600, device), 0) << std::strerror(errno);
    return "";
}

std::string make_old_output(Scene& scene) {
    // write takes a name inside the scratch directory, so the output path is made relative; this
    // also serves outputs below subdirectories such as "locked/out.gp" or "shared/app.gp". "old\n"
    // is what the unchanged-file checks compare against.
    scene.dir.write(scene.output.lexically_relative(scene.dir.path()), "old\n");
    return "";
}

std::string give_to_other_user(const fs::path& path) {
    if (const qor_testing::MissingPower missing = qor_testing::missing_power_to_give_files_to(other_user())) {
        return *missing;
    }
    // lchown changes the link itself, not what it leads to, so rows can hand over a planted link
    // while its target stays this user's. The same id is used for user and group.
    EXPECT_EQ(lchown(path.c_str(), other_user(), other_user()), 0) << path << ": " << std::strerror(errno);
    return "";
}

// Ends sorc by SIGKILL as its first write into the output's directory is
// done: from the outside, a run killed while it writes. (A file-size limit
// no longer serves: sorc ignores SIGXFSZ.)
void killed_mid_write(const Scene& scene) {
    // The watch is set in the child before sorc starts, and its descriptor has no close-on-exec,
    // so it covers sorc's own writes. DN_MODIFY fires on a change to a file in that directory, and
    // SIGKILL cannot be caught.
    signal_on_directory_event(scene.output.parent_path(), DN_MODIFY, SIGKILL);
}

const std::string no_directory_events = "this kernel signals no directory events";

std::string killed_while_writing_a_new_file(Scene&) {
    // Rows that need the kill are skipped, not failed, where F_NOTIFY is not available.
    return directory_events_signalled() ? "" : no_directory_events;
}

std::string killed_while_replacing(Scene& scene) {
    // The old output is made only when the row will actually run.
    return directory_events_signalled() ? make_old_output(scene) : no_directory_events;
}

// Leaves sorc the standard descriptors and room for two more: the output's
// directory and its temporary file, and none to spare.
void with_no_descriptor_to_spare(const Scene&) {
    // Five slots: descriptors 0, 1 and 2, plus the two named above.
    const rlimit limit{5, 5};
    // close_range from 3 to the largest number drops every inherited descriptor first, so none of
    // them takes a slot. Exit 125 makes the row's exit-code check fail if the limit could not be
    // set.
    if (close_range(3, ~0U, 0) != 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
}

// In the scene's sticky shared directory, a link "out" of another user
// leading to the directory "victim" beside it; the output goes through it.
std::string plant_directory_link(Scene& scene) {
    fs::create_directory(scene.at("victim"));
    scene.share_output();
    // The link text is relative to "shared", so it resolves to the scene's "victim" directory
    // beside it, and the output path runs through the link.
    fs::create_symlink("../victim", scene.at("shared/out"));
    scene.output = scene.at("shared/out/app.gp");
    // Only the link is given away; "shared" and "victim" stay this user's. A returned reason skips
    // the row.
    return give_to_other_user(scene.at("shared/out"));
}

// A directory whose default ACL gives new files rw for everyone: open(2)
// then ignores the umask.
std::string make_directory_with_open_default_acl(Scene& scene) {
    fs::create_directory(scene.at("acl"));
    scene.output = scene.at("acl/app.gp");
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    // The attribute's value is a version word followed by packed entries, each holding a tag,
    // permission bits and an id. Entry has no padding, so three entries make 24 bytes and the
    // whole value 28.
    constexpr std::uint32_t version = 2, no_id = 0xFFFFFFFF;
    constexpr std::uint16_t owner = 0x01, group = 0x04, others = 0x20, read_write = 6;
    const Entry entries[] = {{owner, read_write, no_id}, {group, read_write, no_id}, {others, read_write, no_id}};
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    // A file system that refuses the attribute skips the row rather than failing it.
    if (setxattr(scene.at("acl").c_str(), "system.posix_acl_default", value.data(), value.size(), 0) == 0) return "";
    return "the file system keeps no default ACLs";
}

// Shared by two rows. It names the planted link under SCRATCH, not the output, because each of
// those rows reaches the link by a different output path.
constexpr const char* planted_directory_link_refused =
    "cannot write the output: not following the link SCRATCH/shared/out: it belongs to another user and lies in "
    "a sticky directory that everyone may write";

void drop_to_other_user(const Scene&) {
    // setgroups needs the privilege that setuid gives up, and setgid must come before setuid for
    // the same reason. A failure exits 125, so the row's exit-code check fails.
    if (setgroups(0, nullptr) != 0 || setgid(other_user()) != 0 || setuid(other_user()) != 0) _exit(125);
}

struct OutputRow {
    // Also names the test instance, through the generator at the end of the instantiation.
    const char* name;
    Prepare prepare;
    InChild in_child;  // null: none
    // Compared with kind_of of the output path after the run.
    const char* after;     // what the output path is afterwards
    const char* receiver;  // what holds the bytes: a path in the scene, "stdout", "fifo", or "" for nothing
    const char* head;      // what the receiver keeps before the bytes
    mode_t mode;           // the receiver's permission bits; 0: not checked
    bool in_place;         // the receiver keeps its inode
    // Rows whose run is killed by a signal expect -1.
    int exit_code;
    const char* message;  // after "<output>: error: "; see expected_message
};

// GoogleTest calls this to print a parameter in messages and test listings, so a row shows as its
// name instead of a dump of its bytes.
void PrintTo(const OutputRow& row, std::ostream* out) { *out << row.name; }

// Every name under `root`, with the regular files' contents.
std::map<fs::path, std::string> tree_of(const fs::path& root) {
    std::map<fs::path, std::string> tree;
    // recursive_directory_iterator does not descend into directory links by default, so a file
    // reached through "builds" or "shared/out" appears only under its real path.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file follows links, so the is_symlink test keeps a link to a file at "" and
        // records contents only at the target. FIFOs, sockets and devices are never read, since
        // reading them could block or fail.
        tree[entry.path()] = entry.is_regular_file() && !entry.is_symlink() ? text_of(entry.path()) : "";
    }
    return tree;
}

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    // stat follows links, so this is the inode of what the path leads to; 0 stands for a path that
    // does not exist yet.
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::vector<std::uint8_t> concatenated(const std::string& head, const std::vector<std::uint8_t>& bytes) {
    // For example, head "head\n" and the reference bytes give "head\n" followed by those bytes,
    // which is what the log row expects in its file.
    std::vector<std::uint8_t> all(head.begin(), head.end());
    all.insert(all.end(), bytes.begin(), bytes.end());
    return all;
}

// The message with OUTPUT, SCRATCH, PARENT and HELD standing for the output
// path, the scene's directory, this process's id and the descriptor it holds.
std::string expected_message(std::string message, const Scene& scene) {
    const std::pair<std::string, std::string> names[] = {{"OUTPUT", scene.output.string()},
                                                         {"SCRATCH", scene.dir.path().string()},
                                                         {"PARENT", std::to_string(getpid())},
                                                         {"HELD", std::to_string(scene.held)}};
    // Each placeholder is replaced at its first place only; no row's message uses one twice. HELD
    // stays -1 in rows that hold nothing.
    for (const auto& [name, value] : names) {
        if (const auto at = message.find(name); at != std::string::npos) message.replace(at, name.size(), value);
    }
    return message;
}

class OutputPaths : public testing::TestWithParam<OutputRow> {};

TEST_P(OutputPaths, EachKindOfPathIsWrittenWhereTheUserPointed) {
    const OutputRow& row = GetParam();
    Scene scene;
    // Built before prepare, so nothing the row plants can change it, and its file is gone again
    // before the snapshot below.
    const std::vector<std::uint8_t> expected = reference_output(scene.dir, scene.source, false);
    // A non-empty reason skips the row, for example when this process lacks the power to make
    // device nodes.
    if (const std::string reason = row.prepare(scene); !reason.empty()) GTEST_SKIP() << reason;
    // Taken after prepare and before sorc, so only sorc's own changes count in the checks at the
    // end.
    const std::map<fs::path, std::string> before = tree_of(scene.dir.path());
    // *row.receiver is false for "", which means the row expects the bytes nowhere.
    const bool named_receiver = *row.receiver && row.receiver != std::string("stdout") &&
                                row.receiver != std::string("fifo");
    const fs::path receiver = named_receiver ? scene.at(row.receiver) : fs::path();
    // Taken before the run for the in_place check; it is 0 when the receiver does not exist yet.
    const ino_t old_inode = named_receiver ? inode_of(receiver) : 0;

    const ToolResult result = run_tool(sorc_arguments(scene.source, scene.output, false), [&] {
        // The umask is set first so that a row's in_child can still change it, as missing_umask_0
        // does.
        umask(022);
        if (row.in_child) row.in_child(scene);
    });

    EXPECT_EQ(result.exit_code, row.exit_code) << result.errors;
    // A row with a message expects exactly one line, "<output>: error: <message>"; a row without
    // one expects no error output at all.
    EXPECT_EQ(result.errors,
              *row.message ? scene.output.string() + ": error: " + expected_message(row.message, scene) + "\n" : "");
    EXPECT_EQ(kind_of(scene.output), row.after);
    // Standard output must stay empty unless the row routes the bytes there.
    EXPECT_EQ(result.output, row.receiver == std::string("stdout") ? expected : std::vector<std::uint8_t>());
    if (scene.reader >= 0) {
        std::vector<std::uint8_t> received(65536);
        // The read end is non-blocking: an empty pipe gives -1, counted below as nothing received,
        // so a row that must not reach its FIFO does not hang the test.
        const ssize_t got = read(scene.reader, received.data(), received.size());
        received.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        EXPECT_EQ(received, row.receiver == std::string("fifo") ? expected : std::vector<std::uint8_t>());
    }
    if (named_receiver) {
        // read_file follows links, so a receiver reached through a link is read at its target.
        EXPECT_EQ(read_file(receiver), concatenated(row.head, expected));
        struct stat status {};
        ASSERT_EQ(stat(receiver.c_str(), &status), 0);
        if (row.mode != 0) {
            // 07777 keeps the permission, set-id and sticky bits and drops the file type.
            EXPECT_EQ(status.st_mode & 07777, row.mode);
        }
        if (row.in_place) {
            // A new file put in the receiver's place has a new inode, even when its contents
            // match.
            EXPECT_EQ(status.st_ino, old_inode) << "the file was replaced, not written";
        }
    }
    // nothing else was written, removed or left behind; a failed run leaves the output as it was too
    const std::map<fs::path, std::string> after = tree_of(scene.dir.path());
    const auto written = [&](const fs::path& path) {
        // The receiver may change, and the output name may change only on success. For a failed or
        // killed run, the receiver is the only path allowed to differ.
        return path == receiver || (path == scene.output && row.exit_code == 0);
    };
    for (const auto& [path, contents] : before) {
        if (written(path)) continue;
        // A name that existed before and then vanished or changed contents fails here, for example
        // a second hard link or "victim".
        EXPECT_TRUE(after.contains(path) && after.at(path) == contents) << path << " changed";
    }
    for (const auto& [path, contents] : after) {
        // Any other new name fails here, such as a temporary file left behind.
        EXPECT_TRUE(before.contains(path) || written(path)) << path << " appeared";
    }
}

// 255 bytes is the usual limit for one name on Linux file systems, so no temporary name made by
// adding to this one would fit.
const std::string long_name(255, 'n');

// Without unnamed files the temporary file has a name from its first byte:
// it is made 0600 and takes its final mode only once complete, so no one
// else can open it before. A run killed while it writes leaves it behind.
TEST(OutputPaths, WithoutUnnamedFilesTheNamedTemporaryIsPrivateUntilComplete) {
    // Hiding unnamed files needs the system call filter, and the kill needs directory
    // notification; without either, the test is skipped.
    if (!unnamed_files_can_be_hidden()) GTEST_SKIP() << "no system call filter for this architecture";
    if (!directory_events_signalled()) GTEST_SKIP() << no_directory_events;
    struct Row {
        const char* name;
        std::optional<mode_t> old_mode;  // the mode of the file replaced, if any
        mode_t final_mode;
    };
    // "missing" ends at 0644, which is 0666 less the umask 022. The replaced files keep their own
    // modes, even 0666, which is wider than the umask allows.
    const Row rows[] = {{"missing", std::nullopt, 0644}, {"own file", 0640, 0640}, {"own open file", 0666, 0666}};
    for (const Row& row : rows) {
        for (const bool killed : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (killed ? ", killed while writing" : ", complete"));
            Scene scene;
            const std::vector<std::uint8_t> expected = reference_output(scene.dir, scene.source, false);
            if (row.old_mode) {
                make_old_output(scene);
                chmod(scene.output.c_str(), *row.old_mode);
            }
            const ToolResult result = run_tool(sorc_arguments(scene.source, scene.output, false), [&] {
                umask(022);
                // Opens asking for an unnamed file are refused, so sorc has to use a named
                // temporary.
                without_unnamed_files();
                // The kill comes with sorc's first write in the output's directory, while the
                // temporary is being written.
                if (killed) killed_mid_write(scene);
            });
            EXPECT_EQ(result.exit_code, killed ? -1 : 0) << result.errors;
            const std::vector<fs::path> temporaries = temporaries_in(scene.dir.path());
            if (killed) {
                // Exactly one: the kill must come while the temporary exists.
                ASSERT_EQ(temporaries.size(), 1u) << "the run was not ended while it wrote its temporary file";
                struct stat status {};
                ASSERT_EQ(stat(temporaries[0].c_str(), &status), 0);
                // Checked for the 0666 row too: the temporary stays 0600 whatever final mode it
                // will get.
                EXPECT_EQ(status.st_mode & 07777, 0600u) << "others could open the temporary file while it was written";
                // The kill leaves the output path as it was: either absent, or the old file with
                // "old\n".
                EXPECT_EQ(kind_of(scene.output), row.old_mode ? "regular file" : "missing");
                if (row.old_mode) {
                    EXPECT_EQ(text_of(scene.output), "old\n");
                }
            } else {
                EXPECT_TRUE(temporaries.empty());
                EXPECT_EQ(read_file(scene.output), expected);
                struct stat status {};
                ASSERT_EQ(stat(scene.output.c_str(), &status), 0);
                EXPECT_EQ(status.st_mode & 07777, row.final_mode);
            }
        }
    }
}

// The last argument names each instance after its row, so every name must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutputPaths,
    testing::Values(
        OutputRow{"missing_umask_022", [](Scene&) { return std::string(); }, nullptr, "regular file", "out.gp", "",
                  0644, false, 0, ""},
        OutputRow{"missing_umask_0", [](Scene&) { return std::string(); }, [](const Scene&) { umask(0); },
                  "regular file", "out.gp", "", 0666, false, 0, ""},
        OutputRow{"missing_with_255_byte_name",
                  [](Scene& scene) {
                      // The output sits directly in the scratch directory under a 255-byte name,
                      // with no file there yet.
                      scene.output = scene.at(long_name);
                      return std::string();
                  },
                  nullptr, "regular file", long_name.c_str(), "", 0644, false, 0, ""},
        OutputRow{"own_file_with_255_byte_name",
                  [](Scene& scene) {
                      // Same name, but with an old file of this user's to replace.
                      scene.output = scene.at(long_name);
                      return make_old_output(scene);
                  },
                  nullptr, "regular file", long_name.c_str(), "", 0644, false, 0, ""},
        // guards: a file without a name is linked in as before when no descriptor is left to keep it open
        OutputRow{"missing_with_no_descriptor_to_spare", [](Scene&) { return std::string(); },
                  with_no_descriptor_to_spare, "regular file", "out.gp", "", 0644, false, 0, ""},
        OutputRow{"own_file_with_no_descriptor_to_spare", make_old_output, with_no_descriptor_to_spare,
                  "regular file", "out.gp", "", 0644, false, 0, ""},
        OutputRow{"own_private_file_keeps_its_mode",
                  [](Scene& scene) {
                      make_old_output(scene);
                      // The expected mode stays 0600, although a new file would get 0644 under
                      // umask 022.
                      chmod(scene.output.c_str(), 0600);
                      return std::string();
                  },
                  nullptr, "regular file", "out.gp", "", 0600, false, 0, ""},
        OutputRow{"second_hard_link_sees_the_bytes",
                  [](Scene& scene) {
                      make_old_output(scene);
                      // The receiver is "second", the other name, and in_place requires its inode
                      // to be unchanged: the bytes go into the shared file, not into a new one.
                      fs::create_hard_link(scene.output, scene.at("second"));
                      return std::string();
                  },
                  nullptr, "regular file", "second", "", 0, true, 0, ""},
        OutputRow{"other_users_file_is_written_in_place",
                  [](Scene& scene) {
                      make_old_output(scene);
                      // The file is written first and then handed over; without the power to do
                      // so, the row is skipped.
                      return give_to_other_user(scene.output);
                  },
                  nullptr, "regular file", "out.gp", "", 0644, true, 0, ""},
        OutputRow{"writable_file_in_a_directory_the_user_cannot_write",
                  [](Scene& scene) {
                      // The child becomes the other user, so this process must have the power to
                      // do that; otherwise the row is skipped.
                      if (const auto missing = qor_testing::missing_power_to_become(other_user())) return *missing;
                      // These modes let the other user pass through the scratch directory and read
                      // the source.
                      chmod(scene.dir.path().c_str(), 0755);
                      chmod(scene.source.c_str(), 0644);
                      // A reason comes back when the other user still cannot reach the scratch
                      // directory or the sorc binary, and the row is then skipped.
                      if (const auto missing = sorc_out_of_reach_for(other_user(), scene.dir.path())) return *missing;
                      fs::create_directory(scene.at("locked"));
                      // "locked" stays this user's at 0755, so the other user can search it but
                      // cannot add or remove names there; only the existing file, handed over
                      // below, can take the bytes.
                      chmod(scene.at("locked").c_str(), 0755);
                      scene.output = scene.at("locked/out.gp");
                      make_old_output(scene);
                      return give_to_other_user(scene.output);
                  },
                  drop_to_other_user, "regular file", "locked/out.gp", "", 0644, true, 0, ""},
        OutputRow{"own_link_stays_a_link_and_its_target_gets_the_bytes",
                  [](Scene& scene) {
                      fs::create_directory(scene.at("builds"));
                      scene.dir.write("builds/today.gp", "old\n");
                      // The link text is relative to the scratch directory where the link lies, so
                      // it leads to builds/today.gp.
                      fs::create_symlink("builds/today.gp", scene.output);
                      return std::string();
                  },
                  nullptr, "symbolic link", "builds/today.gp", "", 0644, false, 0, ""},
        OutputRow{"own_link_to_nothing_yet_creates_its_target",
                  [](Scene& scene) {
                      // The link leads to a name that does not exist yet; "new.gp" is the
                      // receiver, so it may appear after the run.
                      fs::create_symlink("new.gp", scene.output);
                      return std::string();
                  },
                  nullptr, "symbolic link", "new.gp", "", 0644, false, 0, ""},
        OutputRow{"link_to_standard_output_writes_through_the_descriptor",
                  [](Scene& scene) {
                      // In sorc's process "self" is sorc, so the link leads to sorc's own standard
                      // output, which run_tool captures in result.output.
                      fs::create_symlink("/proc/self/fd/1", scene.output);
                      return std::string();
                  },
                  nullptr, "symbolic link", "stdout", "", 0, false, 0, ""},
        OutputRow{"link_to_own_pid_descriptor_writes_at_its_offset",
                  [](Scene& scene) {
                      scene.dir.write("log", "head\n");
                      return std::string();
                  },
                  [](const Scene& scene) {
                      // Opened in the child, moved to the end so that its offset is 5 (just after
                      // "head\n"), and given number 3. dup2 leaves close-on-exec clear, so sorc
                      // starts with it open.
                      const int log = open(scene.at("log").c_str(), O_WRONLY);
                      if (log < 0 || lseek(log, 0, SEEK_END) < 0 || dup2(log, 3) != 3) _exit(125);
                      // The link is made here because its text needs sorc's process id; since the
                      // row succeeds, the output name may appear in the after snapshot.
                      const std::string name = "/proc/" + std::to_string(getpid()) + "/fd/3";
                      if (symlink(name.c_str(), scene.output.c_str()) != 0) _exit(125);
                  },
                  "symbolic link", "log", "head\n", 0, true, 0, ""},
        OutputRow{"link_to_a_descriptor_that_is_not_open",
                  [](Scene& scene) {
                      // The link names a descriptor that the child closes below, so sorc starts
                      // without it whatever the test process had open.
                      fs::create_symlink("/proc/self/fd/9", scene.output);
                      return std::string();
                  },
                  [](const Scene&) { close(9); }, "symbolic link", "", "", 0, false, 1,
                  "cannot write the output: /proc/self/fd/9 stands for descriptor 9, which is not open"},
        // the link's text names a file, but only the kernel knows the open file it stands for
        OutputRow{"link_to_another_process_descriptor_is_refused",
                  [](Scene& scene) {
                      // held is opened by the test process, not the child. The link names this
                      // process's id and that descriptor, which the message gives as PARENT and
                      // HELD.
                      scene.held = open(scene.dir.write("held", "old\n").c_str(), O_WRONLY);
                      const std::string pid = std::to_string(getpid());
                      // The after snapshot must still show "held" containing "old\n".
                      fs::create_symlink("/proc/" + pid + "/fd/" + std::to_string(scene.held), scene.output);
                      return std::string();
                  },
                  nullptr, "symbolic link", "", "", 0, false, 1,
                  "cannot write the output: not following /proc/PARENT/fd/HELD: a link in /proc stands for a "
                  "process's open file, and sorc writes only through its own descriptors"},
        // where the file system cannot be told, nothing tells the link for one in /proc: it is not followed
        OutputRow{"another_process_descriptor_is_refused_where_statfs_fails",
                  [](Scene& scene) {
                      // The fstatfs refusal needs the system call filter; without it, the row is
                      // skipped.
                      if (!qor_testing::calls_can_be_refused()) {
                          return std::string("no system call filter for this architecture");
                      }
                      scene.held = open(scene.dir.write("held", "old\n").c_str(), O_WRONLY);
                      // The output path is the /proc name itself, with no link in the scratch
                      // directory. without_statfs makes fstatfs fail with ENOSYS, whose text the
                      // row's message expects.
                      scene.output = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(scene.held);
                      return std::string();
                  },
                  [](const Scene&) { without_statfs(); }, "symbolic link", "", "", 0, false, 1,
                  "cannot write the output: Function not implemented"},
        OutputRow{"fifo",
                  [](Scene& scene) {
                      // The read end stays open in the scene, and the test reads the bytes back
                      // from it.
                      scene.make_fifo("out.gp");
                      return std::string();
                  },
                  nullptr, "fifo", "fifo", "", 0, false, 0, ""},
        OutputRow{"null_like_device", [](Scene& scene) { return make_device(scene, makedev(1, 3)); }, nullptr,
                  "character device 1:3", "", "", 0, false, 0, ""},
        OutputRow{"full_like_device", [](Scene& scene) { return make_device(scene, makedev(1, 7)); }, nullptr,
                  "character device 1:7", "", "", 0, false, 1, "cannot write the output: No space left on device"},
        OutputRow{"other_users_link_in_a_sticky_directory_is_refused",
                  [](Scene& scene) {
                      // "victim" is a FIFO with its reader open, so any bytes written through the
                      // link would be read back; the row expects none.
                      scene.make_fifo("victim");
                      scene.share_output();
                      // The link "shared/app.gp" leads to "victim", one level up, and is then
                      // given to the other user.
                      fs::create_symlink("../victim", scene.output);
                      return give_to_other_user(scene.output);
                  },
                  nullptr, "symbolic link", "", "", 0, false, 1,
                  "cannot write the output: not following the link OUTPUT: it belongs to another user and lies in a "
                  "sticky directory that everyone may write"},
        OutputRow{"own_link_in_a_sticky_directory_is_followed",
                  [](Scene& scene) {
                      scene.dir.write("target", "old\n");
                      scene.share_output();
                      // This is this user's own link, so it is followed although the directory is
                      // sticky and open to all; "target" receives the bytes.
                      fs::create_symlink("../target", scene.output);
                      return std::string();
                  },
                  nullptr, "symbolic link", "target", "", 0644, false, 0, ""},
        OutputRow{"link_of_the_sticky_directorys_owner_is_followed",
                  [](Scene& scene) {
                      scene.dir.write("target", "old\n");
                      const fs::path shared = scene.share_output();
                      fs::create_symlink("../target", scene.output);
                      // Both the directory and the link go to the other user, so the link's owner
                      // is the directory's owner. The first reason, if any, skips the row.
                      const std::string reason = give_to_other_user(shared);
                      return reason.empty() ? give_to_other_user(scene.output) : reason;
                  },
                  nullptr, "symbolic link", "target", "", 0644, false, 0, ""},
        OutputRow{"other_users_file_in_a_sticky_directory_is_refused",
                  [](Scene& scene) {
                      scene.share_output();
                      // The file is written first and then handed over; the row expects the run
                      // refused and the file unchanged, still holding "old\n".
                      make_old_output(scene);
                      return give_to_other_user(scene.output);
                  },
                  nullptr, "regular file", "", "", 0, false, 1,
                  "cannot write the output: not writing OUTPUT: it belongs to another user and lies in a sticky "
                  "directory that everyone may write"},
        OutputRow{"second_hard_link_in_a_sticky_directory_is_replaced",
                  [](Scene& scene) {
                      scene.dir.write("mine", "old\n");
                      scene.share_output();
                      // "mine" and "shared/app.gp" name one file. The receiver is the shared name
                      // and in_place is false, while "mine" must keep "old\n" in the snapshot
                      // check.
                      fs::create_hard_link(scene.at("mine"), scene.output);
                      return std::string();
                  },
                  nullptr, "regular file", "shared/app.gp", "", 0644, false, 0, ""},
        OutputRow{"other_users_directory_link_on_the_way_is_refused",
                  plant_directory_link,
                  nullptr, "missing", "", "", 0, false, 1,
                  planted_directory_link_refused},
        OutputRow{"own_link_leading_through_another_users_directory_link_is_refused",
                  [](Scene& scene) {
                      const std::string reason = plant_directory_link(scene);
                      // "mine" is this user's link to "shared/out", so the path runs on through
                      // the other user's link; the message still names SCRATCH/shared/out.
                      fs::create_directory_symlink("shared/out", scene.at("mine"));
                      scene.output = scene.at("mine/sub/app.gp");
                      // victim/sub exists, so the path is complete and only the planted link
                      // stands in the way.
                      fs::create_directory(scene.at("victim/sub"));
                      // The reason from plant_directory_link is returned after the rest is built;
                      // a non-empty one skips the row.
                      return reason;
                  },
                  nullptr, "missing", "", "", 0, false, 1,
                  planted_directory_link_refused},
        OutputRow{"missing_in_a_directory_with_a_default_acl", make_directory_with_open_default_acl, nullptr,
                  "regular file", "acl/app.gp", "", 0666, false, 0, ""},
        OutputRow{"own_directory_link_on_the_way_is_followed",
                  [](Scene& scene) {
                      fs::create_directory(scene.at("real"));
                      // This is this user's own directory link, and the bytes land in real/app.gp.
                      fs::create_directory_symlink("real", scene.at("builds"));
                      scene.output = scene.at("builds/app.gp");
                      return std::string();
                  },
                  nullptr, "regular file", "real/app.gp", "", 0644, false, 0, ""},
        OutputRow{"sticky_directory_owners_directory_link_on_the_way_is_followed",
                  [](Scene& scene) {
                      const std::string reason = plant_directory_link(scene);
                      // Giving "shared" away too makes the link's owner the sticky directory's
                      // owner, and the row expects the link to be followed into victim.
                      return reason.empty() ? give_to_other_user(scene.at("shared")) : reason;
                  },
                  nullptr, "regular file", "victim/app.gp", "", 0644, false, 0, ""},
        OutputRow{"standard_output_with_a_trailing_slash_is_not_a_directory",
                  [](Scene& scene) {
                      // A trailing slash asks for a directory. The path lies outside the scratch
                      // directory and lstat fails on it, so kind_of reports "missing".
                      scene.output = "/dev/stdout/";
                      return std::string();
                  },
                  nullptr, "missing", "", "", 0, false, 1, "cannot write the output: Not a directory"},
        OutputRow{"descriptor_with_a_trailing_slash_is_not_a_directory",
                  [](Scene& scene) {
                      // Same as above, through the /proc name of descriptor 1.
                      scene.output = "/proc/self/fd/1/";
                      return std::string();
                  },
                  nullptr, "missing", "", "", 0, false, 1, "cannot write the output: Not a directory"},
        OutputRow{"killed_while_writing_leaves_nothing", killed_while_writing_a_new_file, killed_mid_write,
                  "missing", "", "", 0, false, -1, ""},
        OutputRow{"killed_while_replacing_leaves_the_old_file", killed_while_replacing, killed_mid_write,
                  "regular file", "", "", 0, false, -1, ""},
        OutputRow{"directory",
                  [](Scene& scene) {
                      // The output name itself is a directory.
                      fs::create_directory(scene.output);
                      return std::string();
                  },
                  nullptr, "directory", "", "", 0, false, 1, "cannot write the output: Is a directory"},
        OutputRow{"socket",
                  [](Scene& scene) {
                      const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
                      sockaddr_un address{};
                      address.sun_family = AF_UNIX;
                      const std::string path = scene.output.string();
                      // sun_path has fixed room and needs a terminator, so a longer scratch path
                      // skips the row.
                      if (path.size() >= sizeof address.sun_path) return std::string("the scratch path is too long");
                      // copy writes no terminator; the zeroed address{} supplies it.
                      path.copy(address.sun_path, path.size());
                      EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
                          << std::strerror(errno);
                      // Closing the listener leaves the socket file in place at the output path.
                      close(listener);
                      return std::string();
                  },
                  nullptr, "socket", "", "", 0, false, 1,
                  "cannot write the output: OUTPUT is neither a regular file, a device nor a FIFO"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor_sdk_test
