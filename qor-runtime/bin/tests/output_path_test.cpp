/*
 * Tests descriptor_named and resolve_output_path. descriptor_named maps a path's text to one of
 * this process's descriptor numbers, or to nullopt. resolve_output_path follows symbolic links to
 * their end and yields either a descriptor or a held directory plus a final name. The descriptor
 * cases accept /dev/stdout, /dev/stderr, /dev/fd/N and /proc/{self,thread-self,own pid}/fd/N, and
 * they tolerate doubled slashes and ".". They refuse leading zeros, trailing parts, ".." and other
 * processes' numbers. The OutputPaths fixture gives each test a fresh scratch directory that
 * contains "builds".
 */
#include <qor/host_e2e/descriptor_names.hpp>
#include <qor/host_e2e/output_path.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

struct DescriptorName {
  std::string path;
  // nullopt means the text names no descriptor of this process.
  std::optional<int> descriptor;
};

void PrintTo(const DescriptorName& c, std::ostream* out) { *out << c.path; }

class DescriptorNames : public ::testing::TestWithParam<DescriptorName> {};

TEST_P(DescriptorNames, AreReadFromTheTextAlone) {
  EXPECT_EQ(descriptor_named(GetParam().path), GetParam().descriptor);
}

// "/dev/fd/99999999999" exceeds int and is refused. "/tmp/../dev/stdout" shows that ".." is not
// folded away. "/dev/stdin" is refused even though /proc/self/fd/0 gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorNames,
    ::testing::Values(DescriptorName{"/dev/stdout", 1}, DescriptorName{"/dev/stderr", 2},
                      DescriptorName{"/dev/fd/3", 3}, DescriptorName{"//dev/./fd//12", 12},
                      DescriptorName{"/proc/self/fd/0", 0}, DescriptorName{"/proc/thread-self/fd/7", 7},
                      DescriptorName{"/proc/" + std::to_string(::getpid()) + "/fd/4", 4},
                      // Another process's descriptors, and names that only look alike.
                      DescriptorName{"/proc/1/fd/4", std::nullopt}, DescriptorName{"/dev/stdin", std::nullopt},
                      DescriptorName{"dev/stdout", std::nullopt}, DescriptorName{"/dev/fd/03", std::nullopt},
                      DescriptorName{"/dev/fd/3x", std::nullopt}, DescriptorName{"/dev/fd/-1", std::nullopt},
                      DescriptorName{"/dev/fd/99999999999", std::nullopt}, DescriptorName{"/dev/fd/", std::nullopt},
                      DescriptorName{"/dev/fd/3/x", std::nullopt}, DescriptorName{"/dev/stdout/", std::nullopt},
                      DescriptorName{"/dev/stdout/.", std::nullopt}, DescriptorName{"/proc/self/fd/3/", std::nullopt},
                      DescriptorName{"/tmp/../dev/stdout", std::nullopt}));

class OutputPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test binaries apart. remove_all clears whatever
    // an earlier run with the same id left behind.
    directory_ = fs::temp_directory_path() / ("qor-output-path-test-" + std::to_string(::getpid()));
    fs::remove_all(directory_);
    fs::create_directories(directory_ / "builds");
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path directory_;
};

TEST_F(OutputPaths, FollowTheUsersLinksToTheirEnd) {
  // Chain: builds/latest.pkg → ../out.pkg → builds/today.pkg. Each relative target resolves from
  // its own link's directory, and today.pkg does not exist, so the end is "builds" plus the name.
  fs::create_symlink("builds/today.pkg", directory_ / "out.pkg");
  fs::create_symlink("../out.pkg", directory_ / "builds" / "latest.pkg");
  const auto target = resolve_output_path(directory_ / "builds" / "latest.pkg");
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_FALSE(target->descriptor);
  EXPECT_EQ(target->name, "today.pkg");
  // Comparing inodes proves the returned descriptor holds "builds" itself, not just a path
  // spelling it.
  struct stat held {}, builds {};
  ASSERT_EQ(::fstat(target->directory.get(), &held), 0);
  ASSERT_EQ(::stat((directory_ / "builds").c_str(), &builds), 0);
  EXPECT_EQ(held.st_ino, builds.st_ino);
}

TEST_F(OutputPaths, EndAtTheDescriptorALinkNames) {
  // "self" in the link text stands for the resolving process, so the result is its descriptor 1.
  fs::create_symlink("/proc/self/fd/1", directory_ / "out.pkg");
  const auto target = resolve_output_path(directory_ / "out.pkg");
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->descriptor, 1);
}

// Another process's descriptor link only describes its open file; its text
// may name some other file, or none. The other process is a child of the
// test's, whose descriptors the test's user may look at, whoever that is.
TEST_F(OutputPaths, RefuseALinkToAnotherProcesssDescriptor) {
  // The child waits in pause until it is killed, so its /proc entry exists while the link is
  // resolved. The kill and wait come before any assertion, so a failed assertion cannot leave the
  // child running.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string link = "/proc/" + std::to_string(other) + "/fd/1";
  fs::create_symlink(link, directory_ / "out.pkg");
  const auto target = resolve_output_path(directory_ / "out.pkg");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ASSERT_FALSE(target);
  EXPECT_NE(target.error().message.find("\"" + link + "\" stands for an open file of a process"), std::string::npos)
      << target.error().message;
}

TEST_F(OutputPaths, GiveUpOnALoop) {
  // Each link names the other, so resolution never ends and must report ELOOP rather than loop
  // forever.
  fs::create_symlink("b", directory_ / "a");
  fs::create_symlink("a", directory_ / "b");
  const auto target = resolve_output_path(directory_ / "a");
  ASSERT_FALSE(target);
  EXPECT_NE(target.error().message.find("ELOOP"), std::string::npos) << target.error().message;
}

}  // namespace
}  // namespace qor_host_e2e
