// A file swapped for another between the look at the path and its opening is
// never written: the seam between the two stands in for the other user. A
// path is followed one name at a time, and a link another user planted is
// refused wherever it stands. What the writer makes beside the target is
// private until it holds its final mode, and a run that ends while it writes
// leaves nothing behind; the writer's own callback looks at the directory, or
// ends the run, while the package is being written.
#include <qor/host_e2e/descriptors_at_start.hpp>
#include <qor/host_e2e/file_descriptor.hpp>
#include <qor/host_e2e/package_file.hpp>
#include <qor/testing/sanitizer_runtime.hpp>
#include <qor/testing/refused_calls.hpp>

#include <qor/testing/powers.hpp>

#include "child_run.hpp"
#include "file_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

Outcome<void> write_new_bytes(std::ostream& output) {
  output << "new package";
  return {};
}

struct Swap {
  const char* label;
  // Makes "out" as the user had it, and "swapped" beside it.
  void (*prepare)(const fs::path& directory);
  // What ends up at "out" between the check and the open.
  void (*swap)(const fs::path& directory);
  const char* message;
};

void PrintTo(const Swap& c, std::ostream* out) { *out << c.label; }

void own_file(const fs::path& directory) { write_file(directory / "out", "old"); }
void hard_linked_file(const fs::path& directory) {
  write_file(directory / "out", "old");
  fs::create_hard_link(directory / "out", directory / "other-name");
}
void fifo(const fs::path& directory) { ASSERT_EQ(::mkfifo((directory / "out").c_str(), 0600), 0); }

void file_renamed_over(const fs::path& directory) {
  write_file(directory / "swapped", "swapped in");
  fs::rename(directory / "swapped", directory / "out");
}
void link_to_victim(const fs::path& directory) {
  fs::create_symlink("victim", directory / "swapped");
  fs::rename(directory / "swapped", directory / "out");
}

class ScratchDirectory {
 protected:
  ScratchDirectory() {
    directory_ = fs::temp_directory_path() / ("qor-package-file-test-" + std::to_string(::getpid()));
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  ~ScratchDirectory() { fs::remove_all(directory_); }

  fs::path directory_;
};

class SwappedOutputs : public ScratchDirectory, public ::testing::TestWithParam<Swap> {
 protected:
  void SetUp() override { write_file(directory_ / "victim", "victim"); }
};

TEST_P(SwappedOutputs, AreNeverWritten) {
  GetParam().prepare(directory_);
  // The swap may put a file where there was none.
  const bool out_stood = fs::exists(fs::symlink_status(directory_ / "out"));
  const auto entries_after_swap =
      std::distance(fs::directory_iterator(directory_), fs::directory_iterator()) + (out_stood ? 0 : 1);
  const auto written = write_package_stream(directory_ / "out", write_new_bytes,
                                            [&] { GetParam().swap(directory_); });
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find(GetParam().message), std::string::npos) << written.error().message;
  EXPECT_EQ(read_file(directory_ / "victim"), "victim");
  if (fs::is_regular_file(fs::symlink_status(directory_ / "out"))) {
    EXPECT_EQ(read_file(directory_ / "out"), "swapped in");
  }
  if (fs::exists(directory_ / "other-name")) {
    EXPECT_EQ(read_file(directory_ / "other-name"), "old");
  }
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), entries_after_swap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwappedOutputs,
    ::testing::Values(
        Swap{"OwnFileReplacedByAnother", own_file, file_renamed_over, "it was swapped for another file"},
        Swap{"OwnFileReplacedByALink", own_file, link_to_victim, "it was swapped for another file"},
        Swap{"HardLinkedFileReplacedByAnother", hard_linked_file, file_renamed_over, "it was swapped for another file"},
        Swap{"HardLinkedFileReplacedByALink", hard_linked_file, link_to_victim, "ELOOP"},
        Swap{"FifoReplacedByAFile", fifo, file_renamed_over, "it was swapped for another file"}),
    [](const auto& info) { return std::string(info.param.label); });

// A file written in place that holds other than what was written once the
// write is done (a file system that kept less, another writer that cut it)
// fails the write, naming both sizes. The second name cuts it here.
TEST(InPlaceWrites, FailWhenTheFileHoldsOtherThanWasWritten) {
  const fs::path directory = fs::temp_directory_path() / ("qor-in-place-test-" + std::to_string(::getpid()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  write_file(directory / "out", "old");
  fs::create_hard_link(directory / "out", directory / "second-name");
  const auto written = write_package_stream(directory / "out", [&](std::ostream& output) -> Outcome<void> {
    output << "new package" << std::flush;
    fs::resize_file(directory / "second-name", 5);
    return {};
  });
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("\": it holds 5 bytes after the write, not the package's 11"),
            std::string::npos)
      << written.error().message;
  fs::remove_all(directory);
}

// A name that comes between the look at a missing file and the link-in (another
// run writing the same new path at the same instant) is met as if it had stood
// there at the look. Everything is made in "shared" (1777).
struct AppearedName {
  const char* label;
  // Whether what appears is another user's.
  bool of_another_user;
  void (*appear)(const fs::path& shared);
  // What "out" holds after the write; null when the write fails with `message`.
  const char* out;
  const char* message;
};

void PrintTo(const AppearedName& c, std::ostream* out) { *out << c.label; }

constexpr uid_t another_user = qor_testing::another_user;

void appeared_file(const fs::path& shared, const char* text, std::optional<uid_t> owner = std::nullopt) {
  write_file(shared / "appearing", text);
  if (owner) {
    ASSERT_EQ(::chown((shared / "appearing").c_str(), *owner, *owner), 0);
  }
  fs::rename(shared / "appearing", shared / "out");
}

void appeared_link(const fs::path& shared, const char* target, std::optional<uid_t> owner = std::nullopt) {
  fs::create_symlink(target, shared / "appearing");
  if (owner) {
    ASSERT_EQ(::lchown((shared / "appearing").c_str(), *owner, *owner), 0);
  }
  fs::rename(shared / "appearing", shared / "out");
}

class AppearedNames : public ScratchDirectory, public ::testing::TestWithParam<AppearedName> {
 protected:
  void SetUp() override {
    write_file(directory_ / "victim", "victim");
    fs::create_directory(directory_ / "shared");
    fs::permissions(directory_ / "shared", fs::perms(01777));
  }
};

TEST_P(AppearedNames, AreMetAsIfTheyHadStoodThereAtTheLook) {
  const auto& row = GetParam();
  if (row.of_another_user) {
    if (const auto missing = qor_testing::missing_power_to_give_files_to(another_user)) GTEST_SKIP() << *missing;
  }
  const fs::path shared = directory_ / "shared";
  FileDescriptor reader;
  const auto written = write_package_stream(shared / "out", write_new_bytes, [&] {
    row.appear(shared);
    // A FIFO's reader is there before the writer opens it.
    if (fs::is_fifo(shared / "out")) reader = FileDescriptor(::open((shared / "out").c_str(), O_RDONLY | O_NONBLOCK));
  });
  if (row.out != nullptr) {
    ASSERT_TRUE(written) << written.error().message;
    if (reader.is_open()) {
      char received[64] = {};
      EXPECT_EQ(std::string(received, static_cast<std::size_t>(::read(reader.get(), received, sizeof received))),
                row.out);
    } else {
      EXPECT_EQ(read_file(shared / "out"), row.out);
    }
  } else {
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find(row.message), std::string::npos) << written.error().message;
  }
  EXPECT_EQ(read_file(directory_ / "victim"), "victim");
  for (const auto& entry : fs::directory_iterator(shared)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".qorpkg-")) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppearedNames,
    ::testing::Values(
        AppearedName{"CompleteFileOfTheUsers", false, [](const fs::path& s) { appeared_file(s, "the other run's"); },
                     "new package", nullptr},
        AppearedName{"LinkOfTheUsers", false, [](const fs::path& s) { appeared_link(s, "../victim-to-be"); },
                     "new package", nullptr},
        AppearedName{"FifoWithAReader", false,
                     [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "out").c_str(), 0600), 0); }, "new package",
                     nullptr},
        AppearedName{"PlantedLink", true, [](const fs::path& s) { appeared_link(s, "../victim", another_user); },
                     nullptr, "is a symbolic link of user 4343 in a directory others may write (mode 1777)"},
        AppearedName{"AnotherUsersFile", true,
                     [](const fs::path& s) { appeared_file(s, "theirs", another_user); }, nullptr,
                     "it belongs to user 4343 in a directory others may write (mode 1777); it is not written"},
        AppearedName{"Directory", false, [](const fs::path& s) { fs::create_directory(s / "out"); }, nullptr,
                     "EISDIR"}),
    [](const auto& info) { return std::string(info.param.label); });

// A scratch directory holding "builds" and "private" (directories), "file",
// and descriptors the test holds: one of "builds", one of "file" open for
// writing, both open when the program "started", and one of "builds" opened
// after that, as the program opens its own.
struct Scratch {
  fs::path directory;
  int builds;
  int file;
  int builds_opened_later;
};

struct WalkedPath {
  const char* label;
  // Whether the row makes links of another user's.
  bool of_another_user;
  // Prepares the scratch directory; returns the path to name, relative ones
  // from the scratch directory.
  fs::path (*prepare)(const Scratch& scratch);
  // Where the package lands, under the scratch directory; null when the
  // write must fail with `message` ("{s}" stands for the scratch directory).
  const char* lands;
  const char* message;
};

void PrintTo(const WalkedPath& c, std::ostream* out) { *out << c.label; }

constexpr uid_t other_user = qor_testing::another_user;

void make_link(const fs::path& target, const fs::path& link, std::optional<uid_t> owner = std::nullopt) {
  fs::create_symlink(target, link);
  if (owner) {
    ASSERT_EQ(::lchown(link.c_str(), *owner, *owner), 0) << link;
  }
}

void make_directory(const fs::path& path, fs::perms mode, std::optional<uid_t> owner = std::nullopt) {
  fs::create_directory(path);
  fs::permissions(path, mode);
  if (owner) {
    ASSERT_EQ(::chown(path.c_str(), *owner, *owner), 0) << path;
  }
}

// "shared" (1777) holding "out" -> ../private, left there by the other user.
void plant_link(const fs::path& directory) {
  make_directory(directory / "shared", fs::perms(01777));
  make_link("../private", directory / "shared" / "out", other_user);
}

constexpr const char* planted_refusal =
    "\"{s}/shared/out\" is a symbolic link of user 4343 in a directory others may write (mode 1777); it is not "
    "followed";

const WalkedPath walked_paths[] = {
    {"PlantedLinkAtTheFirstDirectory", true,
     [](const Scratch& s) {
       plant_link(s.directory);
       return s.directory / "shared/out/app.pkg";
     },
     nullptr, planted_refusal},
    {"PlantedLinkReachedThroughTheUsersOwnLink", true,
     [](const Scratch& s) {
       plant_link(s.directory);
       make_link("shared", s.directory / "via");
       return s.directory / "via/out/app.pkg";
     },
     nullptr, planted_refusal},
    {"PlantedLinkInTheTargetOfTheLastName", true,
     [](const Scratch& s) {
       plant_link(s.directory);
       make_link("shared/out/app.pkg", s.directory / "app.pkg");
       return s.directory / "app.pkg";
     },
     nullptr, planted_refusal},
    {"PlantedLinkAfterDotDot", true,
     [](const Scratch& s) {
       plant_link(s.directory);
       return s.directory / "builds/../shared/out/app.pkg";
     },
     nullptr, planted_refusal},
    {"PlantedLinkOnARelativePath", true,
     [](const Scratch& s) {
       plant_link(s.directory);
       return fs::path("shared/out/app.pkg");
     },
     nullptr, "\"shared/out\" is a symbolic link of user 4343"},
    {"PlantedLinkInAGroupWritableStickyDirectory", true,
     [](const Scratch& s) {
       make_directory(s.directory / "team", fs::perms(01770));
       make_link("../private", s.directory / "team" / "out", other_user);
       return s.directory / "team/out/app.pkg";
     },
     nullptr, "\"{s}/team/out\" is a symbolic link of user 4343 in a directory others may write (mode 1770)"},
    // The user's own link, and one of the shared directory's owner, lead on.
    {"UsersOwnLinkInASharedStickyDirectory", false,
     [](const Scratch& s) {
       make_directory(s.directory / "shared", fs::perms(01777));
       make_link("../builds", s.directory / "shared" / "mine");
       return s.directory / "shared/mine/app.pkg";
     },
     "builds/app.pkg", nullptr},
    {"LinkOfTheSharedDirectorysOwner", true,
     [](const Scratch& s) {
       make_directory(s.directory / "theirs", fs::perms(01777), other_user);
       make_link("../builds", s.directory / "theirs" / "latest", other_user);
       return s.directory / "theirs/latest/app.pkg";
     },
     "builds/app.pkg", nullptr},
    {"DescriptorOfADirectoryOnTheWay", false,
     [](const Scratch& s) { return fs::path("/dev/fd/" + std::to_string(s.builds) + "/app.pkg"); },
     "builds/app.pkg", nullptr},
    // The kernel says a file with a slash after it is no directory.
    {"DescriptorOfAFileWithATrailingSlash", false,
     [](const Scratch& s) { return fs::path("/proc/self/fd/" + std::to_string(s.file) + "/"); }, nullptr,
     "ENOTDIR"},
    // The kernel follows a link in /proc on the way, as it would for the user.
    {"ProcessLinkOnTheWay", false,
     [](const Scratch& s) { return fs::path("/proc/self/fd/" + std::to_string(s.builds) + "/app.pkg"); },
     "builds/app.pkg", nullptr},
    {"DescriptorOfTheProgramsOwnOnTheWay", false,
     [](const Scratch& s) { return fs::path("/dev/fd/" + std::to_string(s.builds_opened_later) + "/app.pkg"); },
     nullptr, "ENOENT"},
    // However the way to it is spelled, a descriptor the program opened for
    // itself is not open to the caller.
    {"DescriptorOfTheProgramsOwnThroughItsTaskDirectory", false,
     [](const Scratch& s) {
       return fs::path(fmt::format("/proc/self/task/{}/fd/{}/app.pkg", ::gettid(), s.builds_opened_later));
     },
     nullptr, "ENOENT"},
    {"DescriptorOfTheProgramsOwnThroughItsProcessNumber", false,
     [](const Scratch& s) {
       return fs::path(fmt::format("/proc/{}/task/{}/fd/{}/app.pkg", ::getpid(), ::gettid(), s.builds_opened_later));
     },
     nullptr, "ENOENT"},
    {"DescriptorOfTheProgramsOwnThroughTheRootLink", false,
     [](const Scratch& s) {
       return fs::path(fmt::format("/proc/self/root/proc/self/fd/{}/app.pkg", s.builds_opened_later));
     },
     nullptr, "ENOENT"},
    {"DescriptorOpenAtStartThroughItsTaskDirectory", false,
     [](const Scratch& s) { return fs::path(fmt::format("/proc/self/task/{}/fd/{}/app.pkg", ::gettid(), s.builds)); },
     "builds/app.pkg", nullptr},
    {"CurrentDirectoryThroughProc", false, [](const Scratch&) { return fs::path("/proc/self/cwd/app.pkg"); },
     "app.pkg", nullptr},
    // After a link in /proc the walk stands in the directory it leads to, and
    // names it so.
    {"DotDotAfterALinkInProc", false,
     [](const Scratch& s) { return fs::path(fmt::format("/proc/self/fd/{}/../app.pkg", s.builds)); }, "app.pkg",
     nullptr},
    {"PlantedLinkAfterALinkInProc", true,
     [](const Scratch& s) {
       plant_link(s.directory);
       return fs::path("/proc/self/cwd/shared/out/app.pkg");
     },
     nullptr, planted_refusal},
    {"LoopOnTheWay", false,
     [](const Scratch& s) {
       make_link("b", s.directory / "a");
       make_link("a", s.directory / "b");
       return s.directory / "a/app.pkg";
     },
     nullptr, "ELOOP"},
};

std::string in_scratch(std::string text, const fs::path& scratch) {
  for (auto at = text.find("{s}"); at != std::string::npos; at = text.find("{s}", at)) {
    text.replace(at, 3, scratch.string());
  }
  return text;
}

// The scratch directory, the descriptors it describes, and the scratch
// directory as the current one.
class WalkScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("qor-package-walk-test-" + std::to_string(::getpid()));
    fs::remove_all(directory_);
    make_directory(directory_, fs::perms(0755));
    make_directory(directory_ / "builds", fs::perms(0755));
    make_directory(directory_ / "private", fs::perms(0700));
    write_file(directory_ / "file", "file");
    builds_ = FileDescriptor(::open((directory_ / "builds").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    file_ = FileDescriptor(::open((directory_ / "file").c_str(), O_WRONLY | O_CLOEXEC));
    take_descriptors_at_start();
    builds_opened_later_ = FileDescriptor(::open((directory_ / "builds").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(builds_.is_open() && file_.is_open() && builds_opened_later_.is_open());
    previous_directory_ = fs::current_path();
    fs::current_path(directory_);
  }
  void TearDown() override {
    fs::current_path(previous_directory_);
    fs::remove_all(directory_);
  }

  fs::path directory_;
  fs::path previous_directory_;
  FileDescriptor builds_;
  FileDescriptor file_;
  FileDescriptor builds_opened_later_;
};

class WalkedPaths : public WalkScratch, public ::testing::WithParamInterface<WalkedPath> {};

TEST_P(WalkedPaths, LeadWhereTheKernelWouldAndNeverThroughAPlantedLink) {
  const auto& row = GetParam();
  if (row.of_another_user) {
    if (const auto missing = qor_testing::missing_power_to_give_files_to(other_user)) GTEST_SKIP() << *missing;
  }
  const fs::path path = row.prepare(Scratch{directory_, builds_.get(), file_.get(), builds_opened_later_.get()});
  const auto written = write_package_stream(path, write_new_bytes);
  if (row.lands != nullptr) {
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_file(directory_ / row.lands), "new package");
  } else {
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find(in_scratch(row.message, directory_)), std::string::npos)
        << written.error().message;
  }
  EXPECT_TRUE(fs::is_empty(directory_ / "private"));
  EXPECT_EQ(read_file(directory_ / "file"), "file");
  for (const auto& entry : fs::recursive_directory_iterator(directory_)) {
    if (entry.path().filename() != "app.pkg" || entry.is_symlink()) continue;
    EXPECT_TRUE(row.lands != nullptr && entry.path() == directory_ / row.lands) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WalkedPaths, ::testing::ValuesIn(walked_paths),
                         [](const auto& info) { return std::string(info.param.label); });

// A process that holds every descriptor of the test's, as it was forked with
// them, until the test ends.
struct HeldUntilTheEnd {
  HeldUntilTheEnd() : pid(::fork()) {
    if (pid != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::pause();
    ::_exit(0);
  }
  ~HeldUntilTheEnd() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  HeldUntilTheEnd(const HeldUntilTheEnd&) = delete;
  HeldUntilTheEnd& operator=(const HeldUntilTheEnd&) = delete;
  pid_t pid;
};

// Another process holds "builds" under the very number the program opened it
// at for itself. Whatever the descriptor limit, the way through that
// process's descriptor either runs out of descriptors and says so, or leads
// on into "builds": it is never taken for the program's own.
TEST_F(WalkScratch, AnotherProcesssDescriptorIsNeverTheProgramsOwnAtAnyDescriptorLimit) {
  if (const auto reason = qor_testing::sanitizers_need_descriptors()) GTEST_SKIP() << *reason;
  const HeldUntilTheEnd holder;
  ASSERT_GT(holder.pid, 0);
  const fs::path path = fmt::format("/proc/{}/fd/{}/app.pkg", holder.pid, builds_opened_later_.get());
  const int lowest_free = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  ::close(lowest_free);
  bool reached = false;
  for (int limit = lowest_free; limit <= lowest_free + 10 && !reached; ++limit) {
    SCOPED_TRACE("at a limit of " + std::to_string(limit) + " descriptors");
    const auto run = testing::run_in_child([&]() -> std::string {
      const rlimit descriptors{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return "cannot set the descriptor limit";
      const auto written = write_package_stream(path, write_new_bytes);
      return written ? "written" : written.error().message;
    });
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    if (run.said.find("kind: EMFILE") != std::string::npos) continue;
    ASSERT_EQ(run.said, "written");
    EXPECT_EQ(read_file(directory_ / "builds" / "app.pkg"), "new package");
    reached = true;
  }
  EXPECT_TRUE(reached) << "no limit tried left room for the walk";
}
// Where the writer is made to meet a kernel or file system that refuses it
// something.
enum class Refused {
  Nothing,
  // A file system without unnamed files.
  UnnamedFiles,
  // A kernel before 6.10 without CAP_DAC_READ_SEARCH: an unnamed file is
  // linked in by its /proc name.
  LinksByDescriptor,
  // ... and without /proc: no unnamed file can be linked in.
  EveryLink,
};

// What a child says where the machine cannot make the case (no seccomp, no
// mount namespace): the row is skipped with it.
constexpr std::string_view cannot_refuse = "the kernel would not refuse calls to this process (seccomp)";
constexpr std::string_view cannot_mount = "no small file system could be mounted in a mount namespace";

// What the child says, with the kernel's reason for it.
std::string cannot(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool case_cannot_be_made(const testing::ChildRun& run) {
  return run.said.starts_with(cannot_refuse) || run.said.starts_with(cannot_mount);
}

bool refuse(Refused refused) {
  switch (refused) {
    case Refused::Nothing:
      return true;
    case Refused::UnnamedFiles:
      return qor_testing::refuse_call(SYS_openat, 2, O_TMPFILE, EOPNOTSUPP);
    case Refused::LinksByDescriptor:
      return qor_testing::refuse_call(SYS_linkat, 4, AT_EMPTY_PATH, ENOENT);
    case Refused::EveryLink:
      return qor_testing::refuse_call(SYS_linkat, 4, 0, ENOENT);
  }
  return false;
}

// The entries of a directory with their modes, in name order, as "name 0600";
// the writer's hidden temporaries as ".qorpkg-*".
std::string entries_with_modes(const fs::path& directory) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    std::string name = entry.path().filename().string();
    if (name.starts_with(".qorpkg-")) name = ".qorpkg-*";
    entries.push_back(fmt::format("{} {:04o}", name, status.st_mode & 07777));
  }
  std::ranges::sort(entries);
  std::string text;
  for (const auto& entry : entries) text += (text.empty() ? "" : ", ") + entry;
  return text;
}

fs::path missing_file(const fs::path& directory) { return directory / "out"; }

fs::path own_private_file(const fs::path& directory) {
  write_file(directory / "out", "old");
  fs::permissions(directory / "out", fs::perms(0600));
  return directory / "out";
}

// A private file of the user's with a second name in a sticky directory that
// everyone may write, the name the package goes to.
fs::path private_file_linked_into_a_shared_directory(const fs::path& directory) {
  write_file(directory / "private", "old");
  fs::permissions(directory / "private", fs::perms(0600));
  fs::create_directory(directory / "shared");
  fs::permissions(directory / "shared", fs::perms(01777));
  fs::create_hard_link(directory / "private", directory / "shared" / "out");
  return directory / "shared" / "out";
}

struct Replacement {
  const char* label;
  mode_t umask;
  // Makes what stands before the write; returns the package path.
  fs::path (*prepare)(const fs::path& directory);
  Refused refused;
  // The package's directory while the package is written, and after.
  const char* while_written;
  const char* after;
};

void PrintTo(const Replacement& c, std::ostream* out) { *out << c.label; }

class PrivateReplacements : public ScratchDirectory, public ::testing::TestWithParam<Replacement> {};

TEST_P(PrivateReplacements, AreOpenToNobodyElseBeforeTheyHoldTheirFinalMode) {
  const auto& row = GetParam();
  const fs::path path = row.prepare(directory_);
  const auto run = testing::run_in_child([&]() -> std::string {
    if (!refuse(row.refused)) return cannot(cannot_refuse);
    ::umask(row.umask);
    std::string while_written;
    const auto written = write_package_stream(path, [&](std::ostream& output) -> Outcome<void> {
      while_written = entries_with_modes(path.parent_path());
      output << "new package";
      return {};
    });
    if (!written) return written.error().message;
    return while_written + " | " + entries_with_modes(path.parent_path());
  });
  if (case_cannot_be_made(run)) GTEST_SKIP() << run.said;
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_EQ(run.said, std::string(row.while_written) + " | " + row.after);
  EXPECT_EQ(read_file(path), "new package");
  if (fs::exists(directory_ / "private")) {
    EXPECT_EQ(read_file(directory_ / "private"), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateReplacements,
    ::testing::Values(
        Replacement{"MissingFileUnderUmask0", 0, missing_file, Refused::Nothing, "", "out 0666"},
        Replacement{"MissingFileUnderUmask022", 022, missing_file, Refused::Nothing, "", "out 0644"},
        Replacement{"MissingFileUnderUmask077", 077, missing_file, Refused::Nothing, "", "out 0600"},
        Replacement{"MissingFileUnderUmask0177", 0177, missing_file, Refused::Nothing, "", "out 0600"},
        Replacement{"OwnPrivateFileUnderUmask0", 0, own_private_file, Refused::Nothing, "out 0600", "out 0600"},
        Replacement{"PrivateFileLinkedIntoASharedDirectory", 022, private_file_linked_into_a_shared_directory,
                    Refused::Nothing, "out 0600", "out 0600"},
        Replacement{"MissingFileLinkedInByItsProcName", 022, missing_file, Refused::LinksByDescriptor, "", "out 0644"},
        Replacement{"OwnFileLinkedInByItsProcName", 0, own_private_file, Refused::LinksByDescriptor, "out 0600",
                    "out 0600"},
        Replacement{"NamedMissingFileUnderUmask0", 0, missing_file, Refused::UnnamedFiles, ".qorpkg-* 0600",
                    "out 0666"},
        Replacement{"NamedMissingFileUnderUmask022", 022, missing_file, Refused::UnnamedFiles, ".qorpkg-* 0600",
                    "out 0644"},
        Replacement{"NamedMissingFileUnderUmask0177", 0177, missing_file, Refused::UnnamedFiles, ".qorpkg-* 0600",
                    "out 0600"},
        Replacement{"NamedOwnPrivateFileUnderUmask0", 0, own_private_file, Refused::UnnamedFiles,
                    ".qorpkg-* 0600, out 0600", "out 0600"},
        Replacement{"NamedPrivateFileLinkedIntoASharedDirectory", 022, private_file_linked_into_a_shared_directory,
                    Refused::UnnamedFiles, ".qorpkg-* 0600, out 0600", "out 0600"},
        Replacement{"NamedWhereNoUnnamedFileCanBeLinkedIn", 0, missing_file, Refused::EveryLink, ".qorpkg-* 0600",
                    "out 0666"}),
    [](const auto& info) { return std::string(info.param.label); });

struct KilledWrite {
  const char* label;
  int signal;
  fs::path (*prepare)(const fs::path& directory);
  Refused refused;
  // What the name holds after the run ended; empty: nothing.
  const char* after;
};

void PrintTo(const KilledWrite& c, std::ostream* out) { *out << c.label; }

class KilledWrites : public ScratchDirectory, public ::testing::TestWithParam<KilledWrite> {};

TEST_P(KilledWrites, LeaveNothingBehind) {
  const auto& row = GetParam();
  const fs::path path = row.prepare(directory_);
  const std::string entries_before = entries_with_modes(directory_);
  const auto run = testing::run_in_child([&]() -> std::string {
    if (!refuse(row.refused)) return cannot(cannot_refuse);
    ::umask(022);
    // A signal that dumps core leaves no core file behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const auto written = write_package_stream(path, [&](std::ostream& output) -> Outcome<void> {
      output << "new " << std::flush;
      ::raise(row.signal);
      output << "package";
      return {};
    });
    return written ? "not ended" : written.error().message;
  });
  if (case_cannot_be_made(run)) GTEST_SKIP() << run.said;
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == row.signal) << run.status << " " << run.said;
  if (*row.after == '\0') {
    EXPECT_EQ(entries_with_modes(directory_), "");
  } else {
    EXPECT_EQ(entries_with_modes(directory_), entries_before.empty() ? "out 0644" : entries_before);
    EXPECT_EQ(read_file(path), row.after);
  }
}

// A named temporary holds the run's end off until the package is complete:
// it ends after the rename, whichever signal from outside ends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KilledWrites,
    ::testing::Values(KilledWrite{"MissingFileKilled", SIGKILL, missing_file, Refused::Nothing, ""},
                      KilledWrite{"MissingFileTerminated", SIGTERM, missing_file, Refused::Nothing, ""},
                      KilledWrite{"MissingFileInterrupted", SIGINT, missing_file, Refused::Nothing, ""},
                      KilledWrite{"OwnFileKilled", SIGKILL, own_private_file, Refused::Nothing, "old"},
                      KilledWrite{"OwnFileTerminated", SIGTERM, own_private_file, Refused::Nothing, "old"},
                      KilledWrite{"NamedMissingFileTerminated", SIGTERM, missing_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedOwnFileInterrupted", SIGINT, own_private_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedOwnFileHungUp", SIGHUP, own_private_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedMissingFileQuit", SIGQUIT, missing_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedMissingFileUserSignal1", SIGUSR1, missing_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedOwnFileUserSignal2", SIGUSR2, own_private_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedMissingFileAlarm", SIGALRM, missing_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedOwnFileVirtualAlarm", SIGVTALRM, own_private_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedMissingFileProfilingAlarm", SIGPROF, missing_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedOwnFileCpuLimit", SIGXCPU, own_private_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedMissingFileSizeLimit", SIGXFSZ, missing_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedOwnFileBrokenPipe", SIGPIPE, own_private_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedMissingFileInputOutput", SIGIO, missing_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedOwnFilePowerFailure", SIGPWR, own_private_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedMissingFileStackFault", SIGSTKFLT, missing_file, Refused::UnnamedFiles,
                                  "new package"},
                      KilledWrite{"NamedMissingFileFirstRealTimeSignal", SIGRTMIN, missing_file,
                                  Refused::UnnamedFiles, "new package"},
                      KilledWrite{"NamedOwnFileLastRealTimeSignal", SIGRTMAX, own_private_file,
                                  Refused::UnnamedFiles, "new package"}),
    [](const auto& info) { return std::string(info.param.label); });

// A file system that fills up while the package is written keeps the file
// as it was and nothing beside it. The child mounts a small tmpfs in a mount
// namespace of its own.
class FullFileSystems : public ScratchDirectory, public ::testing::TestWithParam<Refused> {};

TEST_P(FullFileSystems, KeepTheFileAsItWas) {
  if (const auto missing = qor_testing::missing_power_to_make_namespaces(CLONE_NEWNS)) GTEST_SKIP() << *missing;
  const auto run = testing::run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", directory_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return cannot(cannot_mount);
    }
    if (!refuse(GetParam())) return cannot(cannot_refuse);
    own_private_file(directory_);
    const auto written = write_package_stream(directory_ / "out", [](std::ostream& output) -> Outcome<void> {
      output << std::string(1 << 20, 'p') << std::flush;
      if (!output) return fail("the file system is full");
      return {};
    });
    return (written ? std::string("written") : written.error().message) + " | " + entries_with_modes(directory_) +
           " | " + read_file(directory_ / "out").substr(0, 16);
  });
  if (case_cannot_be_made(run)) GTEST_SKIP() << run.said;
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_EQ(run.said, "the file system is full | out 0600 | old");
}

INSTANTIATE_TEST_SUITE_P(Cases, FullFileSystems, ::testing::Values(Refused::Nothing, Refused::UnnamedFiles),
                         [](const auto& info) { return info.param == Refused::Nothing ? "Unnamed" : "Named"; });

// A check whose own system call fails fails the write: the package is never
// taken to be where it cannot be seen to be.
class ChecksThatCannotSee : public ScratchDirectory, public ::testing::Test {};

// fstat(2) and the calls it may be made with, failing with EIO.
bool file_status_refused() {
  return qor_testing::refuse_call(SYS_fstat, 0, 0, EIO) &&
         qor_testing::refuse_call(SYS_newfstatat, 3, AT_EMPTY_PATH, EIO) &&
         qor_testing::refuse_call(SYS_statx, 2, AT_EMPTY_PATH, EIO);
}

// The file written in place (it has a second name) cannot be looked at once
// the package is in it, so it is not known to hold the whole package.
TEST_F(ChecksThatCannotSee, ASizeThatCannotBeReadFailsTheWrite) {
  hard_linked_file(directory_);
  const auto run = testing::run_in_child([&]() -> std::string {
    const auto written = write_package_stream(directory_ / "out", [](std::ostream& output) -> Outcome<void> {
      output << "new package" << std::flush;
      if (!file_status_refused()) return fail(std::string(cannot_refuse));
      return {};
    });
    return written ? "written" : written.error().message;
  });
  if (case_cannot_be_made(run)) GTEST_SKIP() << run.said;
  EXPECT_EQ(run.said, "cannot write package file \"" + (directory_ / "out").string() +
                          "\": Os { code: 5, kind: EIO, message: \"Input/output error\" }");
}

constexpr const char* cannot_make_namespaces = "no mount and UTS namespaces of the child's own";

// In the child: mount and UTS namespaces of its own, in a user namespace of
// its own where the machine's refuses them. "" once made, else why not.
std::string own_mount_and_uts_namespaces() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
    const std::string map = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string group_map = "0 " + std::to_string(::getegid()) + " 1";
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS) != 0) {
      return std::string(cannot_make_namespaces) + ": " + std::strerror(errno);
    }
    for (const auto& [file, text] : {std::pair<const char*, std::string>{"/proc/self/setgroups", "deny"},
                                     {"/proc/self/uid_map", map},
                                     {"/proc/self/gid_map", group_map}}) {
      const FileDescriptor written(::open(file, O_WRONLY | O_CLOEXEC));
      if (!written.is_open() || ::write(written.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return std::string(cannot_make_namespaces) + ": writing " + file + ": " + std::strerror(errno);
      }
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string(cannot_make_namespaces) + ": " + std::strerror(errno);
  }
  return "";
}

// Where fstatfs fails, no place is known to be storage: nothing is opened for
// writing, not even the file that is the host name of the child's own UTS
// namespace, mounted onto the name in a read-only directory, where the
// package would be written in place.
TEST_F(ChecksThatCannotSee, AFileSystemThatCannotBeToldIsNeverWritten) {
  const fs::path directory = directory_ / "ro";
  fs::create_directory(directory);
  write_file(directory / "name", "");
  const auto run = testing::run_in_child([&]() -> std::string {
    if (const std::string refused = own_mount_and_uts_namespaces(); !refused.empty()) return refused;
    if (::sethostname("before", 6) != 0 ||
        ::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
        ::mount("/proc/sys/kernel/hostname", (directory / "name").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string(cannot_make_namespaces) + ": " + std::strerror(errno);
    }
    if (!qor_testing::refuse_call(SYS_fstatfs, 0, 0, ENOSYS)) return std::string(cannot_refuse);
    const auto written = write_package_stream(directory / "name", write_new_bytes);
    char host_name[64] = {};
    ::gethostname(host_name, sizeof host_name - 1);
    return (written ? std::string("written") : written.error().message) + " | " + host_name;
  });
  if (case_cannot_be_made(run) || run.said.starts_with(cannot_make_namespaces)) GTEST_SKIP() << run.said;
  EXPECT_EQ(run.said, "cannot create package file \"" + (directory / "name").string() +
                          "\": Os { code: 38, kind: ENOSYS, message: \"Function not implemented\" } | before");
}

}  // namespace
}  // namespace qor_host_e2e
