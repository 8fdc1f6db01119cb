/*
 * Tests for choosing and opening the temporary directory: TMPDIR falls back to /tmp when unset or
 * empty. A fixture builds a per-process scratch tree of relative, absolute, chained and
 * self-looping links. The tests check the path each setting resolves to, that the returned
 * descriptor and path name the same directory, that created directories are owner-only under any
 * umask, and that a link loop fails with an ELOOP message.
 */
#include <qor/host_e2e/temporary_directory.hpp>
#include <qor/host_e2e/work_directory.hpp>

#include "scoped_environment.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

TEST(SystemTemporaryDirectory, IsTmpdirOrTmpWhenItIsUnsetOrEmpty) {
  testing::ScopedEnvironment environment;
  environment.unset("TMPDIR");
  EXPECT_EQ(system_temporary_directory(), "/tmp");
  environment.set("TMPDIR", "");
  EXPECT_EQ(system_temporary_directory(), "/tmp");
  environment.set("TMPDIR", "/scratch/not/yet/there");
  EXPECT_EQ(system_temporary_directory(), "/scratch/not/yet/there");
}

// A private scratch directory holding "real" (a directory), "link" -> real,
// "absolute" -> <scratch>/real, "chain" -> link and "loop" -> loop.
class TemporaryDirectoryWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalised so a symlinked system temp directory cannot make the expected paths differ
    // from the resolved ones; the pid keeps concurrent runs apart.
    scratch_ = fs::canonical(fs::temp_directory_path()) / ("qor-host-e2e-walk-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run that had the same pid.
    fs::remove_all(scratch_);
    fs::create_directory(scratch_);
    fs::permissions(scratch_, fs::perms::owner_all);
    ASSERT_EQ(::mkdir((scratch_ / "real").c_str(), 0700), 0);
    fs::create_directory_symlink("real", scratch_ / "link");
    fs::create_directory_symlink(scratch_ / "real", scratch_ / "absolute");
    fs::create_directory_symlink("link", scratch_ / "chain");
    // A plain symlink naming itself, so following it never reaches a directory.
    fs::create_symlink("loop", scratch_ / "loop");
  }
  void TearDown() override { fs::remove_all(scratch_); }

  fs::path scratch_;
};

// Links are resolved where they stand and "." and ".." on the resolved path,
// as the kernel walks a path.
TEST_F(TemporaryDirectoryWalk, EndsAtTheDirectoryThePathLeadsTo) {
  const struct {
    const char* setting;
    const char* resolved;
  } cases[] = {
      {"real", "real"},           {"link", "real"},  {"absolute", "real"},
      {"chain/", "real"},         {"link/..", ""},   {"chain/../absolute/.", "real"},
      {"real/./../link", "real"},
  };
  for (const auto& c : cases) {
    const auto opened = open_temporary_directory(scratch_ / c.setting);
    ASSERT_TRUE(opened.has_value()) << c.setting << ": " << opened.error().message;
    // An empty expectation means the scratch directory itself: "link/.." first resolves link to
    // real, and ".." then climbs to scratch rather than cancelling lexically.
    EXPECT_EQ(opened->path, *c.resolved != '\0' ? scratch_ / c.resolved : scratch_) << c.setting;
    struct stat by_descriptor {}, by_path {};
    ASSERT_EQ(::fstat(opened->descriptor.get(), &by_descriptor), 0);
    ASSERT_EQ(::stat(opened->path.c_str(), &by_path), 0);
    // Equal inodes show the descriptor really opened the directory the reported path names.
    EXPECT_EQ(by_descriptor.st_ino, by_path.st_ino) << c.setting;
  }
}

// A umask that takes the owner's search bit would leave directories nobody
// but root can enter.
TEST_F(TemporaryDirectoryWalk, MakesMissingDirectoriesPrivateWhateverTheUmask) {
  // 0177 strips the owner's search bit, yet both runs expect owner_all.
  for (const mode_t umask : {0, 0177}) {
    fs::remove_all(scratch_ / "real/new");
    // Restored before the ASSERT below, whose early return would otherwise leave the process umask
    // changed.
    const mode_t previous = ::umask(umask);
    const auto opened = open_temporary_directory(scratch_ / "link/new/deeper");
    ::umask(previous);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened->path, scratch_ / "real/new/deeper");
    EXPECT_EQ(fs::status(scratch_ / "real/new").permissions(), fs::perms::owner_all) << std::oct << umask;
    EXPECT_EQ(fs::status(scratch_ / "real/new/deeper").permissions(), fs::perms::owner_all) << std::oct << umask;
  }
}

TEST_F(TemporaryDirectoryWalk, GivesUpOnALinkLoopLikeTheKernel) {
  const auto opened = open_temporary_directory(scratch_ / "loop");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message,
            "cannot create the temporary directory \"" + (scratch_ / "loop").string() +
                "\": Os { code: 40, kind: ELOOP, message: \"Too many levels of symbolic links\" }");
}

}  // namespace
}  // namespace qor_host_e2e
