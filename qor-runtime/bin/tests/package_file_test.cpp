// A file swapped for another between the look at the path and its opening is
// never written: the seam between the two stands in for the other user. A
// path is followed one name at a time, and a link another user planted is
// refused wherever it stands.
#include <qor/host_e2e/file_descriptor.hpp>
#include <qor/host_e2e/package_file.hpp>

#include "file_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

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

class SwappedOutputs : public ::testing::TestWithParam<Swap> {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("qor-package-file-test-" + std::to_string(::getpid()));
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    write_file(directory_ / "victim", "victim");
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path directory_;
};

TEST_P(SwappedOutputs, AreNeverWritten) {
  GetParam().prepare(directory_);
  const auto entries_before = std::distance(fs::directory_iterator(directory_), fs::directory_iterator());
  const auto written = write_package_stream(directory_ / "out", write_new_bytes,
                                            [&] { GetParam().swap(directory_); });
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find(GetParam().message), std::string::npos) << written.error().message;
  EXPECT_EQ(read_file(directory_ / "victim"), "victim");
  if (fs::is_regular_file(fs::symlink_status(directory_ / "out"))) {
    EXPECT_EQ(read_file(directory_ / "out"), "swapped in");
  }
  if (fs::exists(directory_ / "other-name")) EXPECT_EQ(read_file(directory_ / "other-name"), "old");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), entries_before);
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

// A scratch directory holding "builds" and "private" (directories), "file",
// and descriptors the test holds: one of "builds", one of "file" open for
// writing.
struct Scratch {
  fs::path directory;
  int builds;
  int file;
};

struct WalkedPath {
  const char* label;
  bool needs_root;
  // Prepares the scratch directory; returns the path to name, relative ones
  // from the scratch directory.
  fs::path (*prepare)(const Scratch& scratch);
  // Where the package lands, under the scratch directory; null when the
  // write must fail with `message` ("{s}" stands for the scratch directory).
  const char* lands;
  const char* message;
};

void PrintTo(const WalkedPath& c, std::ostream* out) { *out << c.label; }

constexpr uid_t other_user = 65534;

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
    "\"{s}/shared/out\" is a symbolic link of user 65534 in a directory others may write (mode 1777); it is not "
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
     nullptr, "\"shared/out\" is a symbolic link of user 65534"},
    {"PlantedLinkInAGroupWritableStickyDirectory", true,
     [](const Scratch& s) {
       make_directory(s.directory / "team", fs::perms(01770));
       make_link("../private", s.directory / "team" / "out", other_user);
       return s.directory / "team/out/app.pkg";
     },
     nullptr, "\"{s}/team/out\" is a symbolic link of user 65534 in a directory others may write (mode 1770)"},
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

class WalkedPaths : public ::testing::TestWithParam<WalkedPath> {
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
    ASSERT_TRUE(builds_.is_open() && file_.is_open());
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
};

TEST_P(WalkedPaths, LeadWhereTheKernelWouldAndNeverThroughAPlantedLink) {
  const auto& row = GetParam();
  if (row.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can make links of another user";
  const fs::path path = row.prepare(Scratch{directory_, builds_.get(), file_.get()});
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

}  // namespace
}  // namespace qor_host_e2e
