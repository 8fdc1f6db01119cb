// The package file goes where the user pointed, as a hostile but ordinary user
// on a shared machine (or root, as CI runs) meets it: through the user's own
// links and descriptor names, into files the user may write but not replace,
// and never through a link another user planted.
#include "host_e2e_fixture.hpp"
#include "file_text.hpp"

#include <gtest/gtest.h>
#include <qor/testing/sanitizer_runtime.hpp>
#include <qor/testing/namespace_holder.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <string>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::HostE2e;
using testing::ProgramRun;
using testing::read_file;
using testing::write_file;

constexpr uid_t other_user = qor_testing::another_user;

fs::perms permissions(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

uid_t owner(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_uid;
}

std::ptrdiff_t entries(const fs::path& directory) {
  return std::distance(fs::directory_iterator(directory), fs::directory_iterator());
}

void give_to_other_user(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), other_user, other_user), 0) << path; }

// Who runs the program: the test's own user, or the other user of a shared
// machine, which only root can become.
enum class RunAs { TestUser, OtherUser };

struct PackageTarget {
  const char* label;
  // Prepares what stands in the package directory; returns the path to name.
  fs::path (*prepare)(const fs::path& directory);
  // Shell commands before the program starts: its umask, its descriptors.
  const char* prelude;
  // Whether the row gives files to the other user.
  bool of_other_user;
  RunAs run_as;
  void (*check)(const fs::path& directory, const ProgramRun& run, const std::string& package);
};

void PrintTo(const PackageTarget& c, std::ostream* out) { *out << c.label; }

void expect_passed(const ProgramRun& run) {
  EXPECT_EQ(run.status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_error.find("qor-host-e2e: "), std::string::npos) << run.standard_error;
}

fs::path new_file(const fs::path& directory) { return directory / "app.qorpkg"; }

void expect_new_file(const fs::path& directory, const ProgramRun& run, const std::string& package, fs::perms mode) {
  expect_passed(run);
  EXPECT_EQ(read_file(new_file(directory)), package);
  EXPECT_EQ(permissions(new_file(directory)), mode);
  EXPECT_EQ(entries(directory), 1);
}

fs::path private_file(const fs::path& directory) {
  write_file(directory / "app.qorpkg", "earlier package");
  fs::permissions(directory / "app.qorpkg", fs::perms::owner_read | fs::perms::owner_write);
  return directory / "app.qorpkg";
}

fs::path hard_linked_file(const fs::path& directory) {
  write_file(directory / "app.qorpkg", "earlier package");
  fs::create_hard_link(directory / "app.qorpkg", directory / "latest.qorpkg");
  return directory / "app.qorpkg";
}

fs::path other_users_file(const fs::path& directory) {
  write_file(directory / "app.qorpkg", "earlier package");
  fs::permissions(directory / "app.qorpkg", fs::perms(0640));
  give_to_other_user(directory / "app.qorpkg");
  return directory / "app.qorpkg";
}

// The other user's private file in a directory only root may write.
fs::path file_in_a_directory_the_user_cannot_write(const fs::path& directory) {
  fs::permissions(directory, fs::perms(0755));
  return other_users_file(directory);
}

void expect_other_users_file_written(const fs::path& directory, const ProgramRun& run, const std::string& package) {
  expect_passed(run);
  EXPECT_EQ(read_file(directory / "app.qorpkg"), package);
  EXPECT_EQ(owner(directory / "app.qorpkg"), other_user);
  EXPECT_EQ(permissions(directory / "app.qorpkg"), fs::perms(0640));
  EXPECT_EQ(entries(directory), 1);
}

const std::string longest_name(255, 'p');

fs::path link_to_own_file(const fs::path& directory) {
  fs::create_directory(directory / "builds");
  write_file(directory / "builds" / "today.qorpkg", "earlier package");
  fs::create_symlink("builds/today.qorpkg", directory / "app.qorpkg");
  return directory / "app.qorpkg";
}

fs::path link_to_standard_output(const fs::path& directory) {
  fs::create_symlink("/proc/self/fd/1", directory / "app.qorpkg");
  return directory / "app.qorpkg";
}

// A shared sticky directory where the other user left a link to a file of
// the test user's.
fs::path planted_link(const fs::path& directory) {
  fs::create_directory(directory / "shared");
  fs::permissions(directory / "shared", fs::perms(01777));
  write_file(directory / "victim", "untouched");
  fs::create_symlink("../victim", directory / "shared" / "app.qorpkg");
  give_to_other_user(directory / "shared" / "app.qorpkg");
  return directory / "shared" / "app.qorpkg";
}

// A second name in a shared sticky directory for a file of the test user's,
// as anyone could have made it there.
fs::path file_linked_into_a_shared_directory(const fs::path& directory) {
  fs::create_directory(directory / "shared");
  fs::permissions(directory / "shared", fs::perms(01777));
  write_file(directory / "victim", "untouched");
  fs::create_hard_link(directory / "victim", directory / "shared" / "app.qorpkg");
  return directory / "shared" / "app.qorpkg";
}

fs::path private_file_linked_into_a_shared_directory(const fs::path& directory) {
  const fs::path path = file_linked_into_a_shared_directory(directory);
  fs::permissions(directory / "victim", fs::perms(0600));
  return path;
}

fs::path open_file_linked_into_a_shared_directory(const fs::path& directory) {
  const fs::path path = file_linked_into_a_shared_directory(directory);
  fs::permissions(directory / "victim", fs::perms(0666));
  return path;
}

void expect_new_file_in_shared_directory(const fs::path& directory, const ProgramRun& run, const std::string& package,
                                         fs::perms mode) {
  expect_passed(run);
  EXPECT_EQ(read_file(directory / "shared" / "app.qorpkg"), package);
  EXPECT_EQ(permissions(directory / "shared" / "app.qorpkg"), mode);
  EXPECT_EQ(owner(directory / "shared" / "app.qorpkg"), ::geteuid());
  EXPECT_EQ(read_file(directory / "victim"), "untouched");
  EXPECT_EQ(entries(directory / "shared"), 1);
}

// A file the other user left in a shared sticky directory under the name.
fs::path planted_file(const fs::path& directory) {
  fs::create_directory(directory / "shared");
  fs::permissions(directory / "shared", fs::perms(01777));
  write_file(directory / "shared" / "app.qorpkg", "the other user's");
  give_to_other_user(directory / "shared" / "app.qorpkg");
  return directory / "shared" / "app.qorpkg";
}

// A shared sticky directory where the other user left a link to the test
// user's private directory, on the way to the package.
fs::path planted_directory_link(const fs::path& directory) {
  fs::create_directory(directory / "shared");
  fs::permissions(directory / "shared", fs::perms(01777));
  fs::create_directory(directory / "private");
  fs::create_symlink("../private", directory / "shared" / "out");
  give_to_other_user(directory / "shared" / "out");
  return directory / "shared" / "out" / "app.qorpkg";
}

fs::path own_directory_link(const fs::path& directory) {
  fs::create_directory(directory / "builds");
  fs::create_symlink("builds", directory / "latest");
  return directory / "latest" / "app.qorpkg";
}

std::string link_refusal(const fs::path& path, const fs::path& link) {
  return "cannot write package file \"" + path.string() + "\": \"" + link.string() +
         "\" is a symbolic link of user 4343 in a directory others may write (mode 1777)";
}

// The whole last line, so that "not open for writing" does not pass.
void expect_not_open(const ProgramRun& run, const std::string& path, int descriptor) {
  const std::string message =
      "cannot write package file \"" + path + "\": descriptor " + std::to_string(descriptor) + " is not open";
  testing::expect_failure(run, message);
  EXPECT_TRUE(run.standard_error.ends_with(message + "\n")) << run.standard_error;
}

void expect_kernel_interface_refused(const ProgramRun& run, const std::string& path, const std::string& file_system) {
  testing::expect_failure(run, "cannot write package file \"" + path + "\": it lies on " + file_system +
                                   ", whose files are the kernel's interfaces, not storage; nothing was written");
}

// The failed run leaves its work directory, with nothing of the package in it.
void expect_own_descriptor_not_reached(const fs::path& directory, const ProgramRun& run, const std::string&) {
  testing::expect_failure(run, "Os { code: 2, kind: ENOENT");
  const fs::path work = directory.parent_path() / "tmp" / ("qor-stack-host-e2e-" + std::to_string(run.pid));
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_FALSE(fs::exists(work / "app.qorpkg"));
  EXPECT_EQ(entries(directory), 0);
}

fs::path a_directory(const fs::path& directory) {
  fs::create_directory(directory / "app.qorpkg");
  return directory / "app.qorpkg";
}

const PackageTarget package_targets[] = {
    {"MissingFileUnderUmask022", new_file, "umask 022 && ", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_new_file(directory, run, package, fs::perms(0644));
     }},
    {"MissingFileUnderUmask0", new_file, "umask 0 && ", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_new_file(directory, run, package, fs::perms(0666));
     }},
    {"PrivateFileStaysPrivate", private_file, "umask 022 && ", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_new_file(directory, run, package, fs::perms(0600));
     }},
    {"BothNamesOfAHardLinkedFile", hard_linked_file, "", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_passed(run);
       EXPECT_EQ(read_file(directory / "app.qorpkg"), package);
       EXPECT_EQ(read_file(directory / "latest.qorpkg"), package);
       EXPECT_TRUE(fs::equivalent(directory / "app.qorpkg", directory / "latest.qorpkg"));
     }},
    {"AnotherUsersFileKeepsItsOwnerAndMode", other_users_file, "umask 022 && ", true, RunAs::TestUser,
     expect_other_users_file_written},
    {"FileInADirectoryTheUserCannotWrite", file_in_a_directory_the_user_cannot_write, "", true, RunAs::OtherUser,
     expect_other_users_file_written},
    {"NameOf255Bytes", [](const fs::path& directory) { return directory / longest_name; }, "", false,
     RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_passed(run);
       EXPECT_EQ(read_file(directory / longest_name), package);
       EXPECT_EQ(entries(directory), 1);
     }},
    {"OwnLinkStaysALinkAndItsTargetGetsThePackage", link_to_own_file, "", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_passed(run);
       EXPECT_TRUE(fs::is_symlink(directory / "app.qorpkg"));
       EXPECT_EQ(read_file(directory / "builds" / "today.qorpkg"), package);
       EXPECT_EQ(entries(directory), 2);
       EXPECT_EQ(entries(directory / "builds"), 1);
     }},
    // Like /dev/stdout, without touching /dev: the log is off, so standard
    // output carries the package and then the report line.
    {"LinkToTheStandardOutputDescriptor", link_to_standard_output,
     "export SPDLOG_LEVEL= && exec > \"$PACKAGES/captured\" && ", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_passed(run);
       EXPECT_EQ(read_file(directory / "captured"), package + testing::default_report + "\n");
       EXPECT_TRUE(fs::is_symlink(directory / "app.qorpkg"));
       EXPECT_EQ(entries(directory), 2);
     }},
    // A descriptor is written from where it stands, and not truncated.
    {"DescriptorNameOpenForAppending",
     [](const fs::path& directory) {
       write_file(directory / "captured", "before\n");
       return fs::path("/proc/self/fd/3");
     },
     "exec 3>> \"$PACKAGES/captured\" && ", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_passed(run);
       EXPECT_EQ(read_file(directory / "captured"), "before\n" + package);
       EXPECT_EQ(entries(directory), 1);
     }},
    // A descriptor name is written through the descriptor or not at all:
    // nothing is opened in its stead.
    {"DescriptorNameThatIsNotOpen", [](const fs::path&) { return fs::path("/dev/fd/9"); }, "exec 9>&- && ", false,
     RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       expect_not_open(run, "/dev/fd/9", 9);
       EXPECT_EQ(entries(directory), 0);
     }},
    // Only descriptors the caller passed count: 3 is the program's own (the
    // work directory's lock), and a closed standard output is held by a
    // placeholder of the program's.
    {"DescriptorNameOfTheProgramsOwn", [](const fs::path&) { return fs::path("/dev/fd/3"); }, "exec 3>&- && ",
     false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       expect_not_open(run, "/dev/fd/3", 3);
       EXPECT_EQ(entries(directory), 0);
     }},
    {"StandardOutputClosedAtStart", [](const fs::path&) { return fs::path("/dev/stdout"); }, "exec >&- && ", false,
     RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       expect_not_open(run, "/dev/stdout", 1);
       EXPECT_EQ(entries(directory), 0);
     }},
    {"DescriptorNameOpenOnlyForReading",
     [](const fs::path& directory) {
       write_file(directory / "input", "read only");
       return fs::path("/proc/self/fd/3");
     },
     "exec 3< \"$PACKAGES/input\" && ", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       testing::expect_failure(run,
                               "cannot write package file \"/proc/self/fd/3\": descriptor 3 is not open for writing");
       EXPECT_EQ(read_file(directory / "input"), "read only");
     }},
    {"LinkAnotherUserPlantedInASharedStickyDirectory", planted_link, "", true, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       const fs::path link = directory / "shared" / "app.qorpkg";
       testing::expect_failure(run, link_refusal(link, link));
       EXPECT_EQ(read_file(directory / "victim"), "untouched");
       EXPECT_TRUE(fs::is_symlink(link));
       EXPECT_EQ(entries(directory / "shared"), 1);
     }},
    {"LinkAnotherUserPlantedOnTheWay", planted_directory_link, "", true, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       const fs::path link = directory / "shared" / "out";
       testing::expect_failure(run, link_refusal(link / "app.qorpkg", link));
       EXPECT_TRUE(fs::is_empty(directory / "private"));
       EXPECT_TRUE(fs::is_symlink(link));
       EXPECT_EQ(entries(directory / "shared"), 1);
     }},
    {"OwnDirectoryLinkOnTheWay", own_directory_link, "", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_passed(run);
       EXPECT_TRUE(fs::is_symlink(directory / "latest"));
       EXPECT_EQ(read_file(directory / "builds" / "app.qorpkg"), package);
       EXPECT_EQ(entries(directory / "builds"), 1);
     }},
    {"FileAnotherUserPlantedInASharedStickyDirectory", planted_file, "", true, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       const fs::path file = directory / "shared" / "app.qorpkg";
       testing::expect_failure(run, "cannot write package file \"" + file.string() +
                                        "\": it belongs to user 4343 in a directory others may write (mode 1777)");
       EXPECT_EQ(read_file(file), "the other user's");
       EXPECT_EQ(entries(directory / "shared"), 1);
     }},
    {"FileLinkedIntoASharedStickyDirectoryGetsANewFile", file_linked_into_a_shared_directory, "", false,
     RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_passed(run);
       EXPECT_EQ(read_file(directory / "shared" / "app.qorpkg"), package);
       EXPECT_EQ(read_file(directory / "victim"), "untouched");
       EXPECT_EQ(entries(directory / "shared"), 1);
     }},
    // Standard output is no directory, so nothing can stand under it.
    {"StandardOutputWithATrailingSlash", [](const fs::path&) { return fs::path("/dev/stdout/"); }, "", false,
     RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       testing::expect_failure(run, "cannot create package file \"/dev/stdout/\": Os { code: 20, kind: ENOTDIR");
       EXPECT_EQ(entries(directory), 0);
     }},
    {"PrivateFileLinkedIntoASharedStickyDirectoryKeepsItsMode", private_file_linked_into_a_shared_directory,
     "umask 022 && ", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_new_file_in_shared_directory(directory, run, package, fs::perms(0600));
     }},
    // The mode of a file anyone could have linked there makes no new file
    // wider than the umask makes it.
    {"OpenFileLinkedIntoASharedStickyDirectoryGetsNoWiderMode", open_file_linked_into_a_shared_directory,
     "umask 022 && ", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string& package) {
       expect_new_file_in_shared_directory(directory, run, package, fs::perms(0644));
     }},
    // Files of the kernel's interfaces are no storage: nothing is written.
    {"ProcessNameInProc", [](const fs::path&) { return fs::path("/proc/self/comm"); }, "", false, RunAs::TestUser,
     [](const fs::path&, const ProgramRun& run, const std::string&) {
       expect_kernel_interface_refused(run, "/proc/self/comm", "procfs");
     }},
    {"ProcessStatusInProc", [](const fs::path&) { return fs::path("/proc/self/status"); }, "", false,
     RunAs::TestUser,
     [](const fs::path&, const ProgramRun& run, const std::string&) {
       expect_kernel_interface_refused(run, "/proc/self/status", "procfs");
     }},
    {"OwnLinkToAProcessFile",
     [](const fs::path& directory) {
       fs::create_symlink("/proc/self/comm", directory / "app.qorpkg");
       return directory / "app.qorpkg";
     },
     "", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       expect_kernel_interface_refused(run, (directory / "app.qorpkg").string(), "procfs");
     }},
    {"NewNameInSys", [](const fs::path&) { return fs::path("/sys/kernel/app.qorpkg"); }, "", false, RunAs::TestUser,
     [](const fs::path&, const ProgramRun& run, const std::string&) {
       expect_kernel_interface_refused(run, "/sys/kernel/app.qorpkg", "sysfs");
     }},
    // The work directory's lock (3) is the program's own, however /proc
    // spells the way to it.
    {"ProgramsOwnDescriptorThroughItsTaskDirectory", [](const fs::path&) { return fs::path(); },
     "exec 3>&- && export QOR_HOST_TEST_PACKAGE=/proc/self/task/$$/fd/3/app.qorpkg && ", false, RunAs::TestUser,
     expect_own_descriptor_not_reached},
    {"ProgramsOwnDescriptorThroughItsProcessNumber", [](const fs::path&) { return fs::path(); },
     "exec 3>&- && export QOR_HOST_TEST_PACKAGE=/proc/$$/task/$$/fd/3/app.qorpkg && ", false, RunAs::TestUser,
     expect_own_descriptor_not_reached},
    {"ProgramsOwnDescriptorThroughTheRootLink", [](const fs::path&) { return fs::path(); },
     "exec 3>&- && export QOR_HOST_TEST_PACKAGE=/proc/self/root/proc/self/fd/3/app.qorpkg && ", false,
     RunAs::TestUser, expect_own_descriptor_not_reached},
    {"ADirectory", a_directory, "", false, RunAs::TestUser,
     [](const fs::path& directory, const ProgramRun& run, const std::string&) {
       testing::expect_failure(run, "cannot create package file \"" + (directory / "app.qorpkg").string() +
                                        "\": Os { code: 21, kind: EISDIR");
       EXPECT_TRUE(fs::is_empty(directory / "app.qorpkg"));
     }},
};

// The package's directory, and the package as a plain new file gets it.
class PackageDirectory : public HostE2e {
 protected:
  fs::path package_directory() const { return scratch() / "packages"; }

  // Written once for all tests.
  const std::string& reference_package() const {
    static const std::string package = [this] {
      const fs::path path = scratch() / "reference.qorpkg";
      const auto written = run({{"QOR_HOST_TEST_PACKAGE", path.string()}});
      EXPECT_EQ(written.status, 0) << written.standard_error;
      return read_file(path);
    }();
    return package;
  }
};

class PackageTargets : public PackageDirectory, public ::testing::WithParamInterface<PackageTarget> {
 protected:
  // The other user needs a temporary directory of its own.
  ProgramRun run_as_other_user(const std::string& script, const testing::Settings& settings) const {
    fs::permissions(scratch(), fs::perms(0755));
    const fs::path temporary = scratch() / "other-user-tmp";
    fs::create_directory(temporary);
    fs::permissions(temporary, fs::perms::owner_all);
    give_to_other_user(temporary);
    testing::Settings with_temporary = settings;
    with_temporary.emplace_back("TMPDIR", temporary.string());
    return run_in_shell(script + "exec setpriv --reuid 4343 --regid 4343 --clear-groups \"$0\"", with_temporary);
  }
};

TEST_P(PackageTargets, AreWrittenWhereTheUserPointed) {
  const auto& target = GetParam();
  if (target.of_other_user) {
    if (const auto missing = qor_testing::missing_power_to_give_files_to(other_user)) GTEST_SKIP() << *missing;
  }
  if (target.run_as == RunAs::OtherUser) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to run as another user";
    if (const auto missing = testing::missing_power_to_run_as(other_user)) GTEST_SKIP() << *missing;
  }
  const std::string& package = reference_package();
  ASSERT_FALSE(package.empty());
  fs::create_directories(package_directory());
  const fs::path path = target.prepare(package_directory());
  const testing::Settings settings{{"QOR_HOST_TEST_PACKAGE", path.string()},
                                   {"PACKAGES", package_directory().string()}};
  const auto result = target.run_as == RunAs::OtherUser ? run_as_other_user(target.prelude, settings)
                                                        : run_in_shell(std::string(target.prelude) + "exec \"$0\"",
                                                                       settings);
  target.check(package_directory(), result, package);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackageTargets, ::testing::ValuesIn(package_targets),
                         [](const auto& info) { return std::string(info.param.label); });

// A file-size limit below the package (prlimit --fsize) makes the write fail
// with EFBIG, which the run reports, where SIGXFSZ would end it silently.
// Nothing new is left: a replaced file stays as it was, and a file written in
// place holds what fit.
constexpr std::size_t size_limit = 100000;

struct SizeLimitedTarget {
  const char* label;
  fs::path (*prepare)(const fs::path& directory);
  void (*check)(const fs::path& directory, const std::string& package);
};

void PrintTo(const SizeLimitedTarget& c, std::ostream* out) { *out << c.label; }

const SizeLimitedTarget size_limited_targets[] = {
    {"MissingFile", new_file, [](const fs::path& directory, const std::string&) { EXPECT_EQ(entries(directory), 0); }},
    {"OwnFileStaysAsItWas", private_file,
     [](const fs::path& directory, const std::string&) {
       EXPECT_EQ(read_file(directory / "app.qorpkg"), "earlier package");
       EXPECT_EQ(permissions(directory / "app.qorpkg"), fs::perms(0600));
       EXPECT_EQ(entries(directory), 1);
     }},
    {"FileWithASecondNameWrittenInPlace", hard_linked_file,
     [](const fs::path& directory, const std::string& package) {
       EXPECT_EQ(read_file(directory / "app.qorpkg"), package.substr(0, size_limit));
       EXPECT_TRUE(fs::equivalent(directory / "app.qorpkg", directory / "latest.qorpkg"));
       EXPECT_EQ(entries(directory), 2);
     }},
};

class SizeLimitedTargets : public PackageDirectory, public ::testing::WithParamInterface<SizeLimitedTarget> {};

TEST_P(SizeLimitedTargets, FailWithAMessageAndLeaveNothingNew) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is needed to limit the file size";
  const std::string& package = reference_package();
  ASSERT_GT(package.size(), size_limit);
  fs::create_directories(package_directory());
  const fs::path path = GetParam().prepare(package_directory());
  const auto result = run_in_shell("exec /usr/bin/prlimit --fsize=" + std::to_string(size_limit) + " \"$0\"",
                                   {{"QOR_HOST_TEST_PACKAGE", path.string()}});
  testing::expect_failure(result,
                          "writing the package failed: Capnp(\"writing the package output failed: File too large\")");
  GetParam().check(package_directory(), package);
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeLimitedTargets, ::testing::ValuesIn(size_limited_targets),
                         [](const auto& info) { return std::string(info.param.label); });

// A file of the kernel's interfaces mounted onto a name in an ordinary
// directory, or a directory of them mounted anywhere, is refused before it is
// opened for writing. Each row mounts it, under $PLACE, in namespaces that a
// process of the test holds and that watches the file; the program joins
// them with nsenter and is given the file as QOR_HOST_TEST_PACKAGE.
struct MountedKernelFile {
  const char* label;
  int namespaces;     // CLONE_NEW* flags
  const char* mount;  // shell steps in the namespaces
  const char* package;
  const char* file_system;
};

void PrintTo(const MountedKernelFile& c, std::ostream* out) { *out << c.label; }

const MountedKernelFile mounted_kernel_files[] = {
    // A private host name, whose file takes what is written as the new name;
    // the temporary cannot be made in the read-only directory.
    {"HostNameOnAFileInAReadOnlyDirectory", CLONE_NEWNS | CLONE_NEWUTS,
     "mkdir \"$PLACE/ro\" && : > \"$PLACE/ro/name\" && mount --bind \"$PLACE/ro\" \"$PLACE/ro\" && mount -o "
     "remount,bind,ro \"$PLACE/ro\" && mount --bind /proc/sys/kernel/hostname \"$PLACE/ro/name\"",
     "ro/name", "procfs"},
    // Its register file takes commands; the machine's is under /proc.
    {"BinfmtMiscRegister", CLONE_NEWUSER | CLONE_NEWNS,
     "mkdir \"$PLACE/binfmt\" && mount -t binfmt_misc none \"$PLACE/binfmt\"", "binfmt/register", "binfmt_misc"},
};

// Runs `steps` with /bin/sh, $PLACE set: "" once done, or what the shell said
// (mount tells the kernel's reason).
std::string run_steps(const std::string& steps, const fs::path& place) {
  int said[2];
  if (::pipe2(said, O_CLOEXEC) != 0) return qor_testing::kernel_refusal("pipe2");
  const pid_t shell = ::fork();
  if (shell == 0) {
    if (::dup2(said[1], STDOUT_FILENO) < 0 || ::dup2(said[1], STDERR_FILENO) < 0) ::_exit(127);
    ::setenv("PLACE", place.c_str(), 1);
    ::execl("/bin/sh", "sh", "-c", steps.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(said[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(said[0]);
  int status = 0;
  if (shell < 0 || ::waitpid(shell, &status, 0) != shell) return qor_testing::kernel_refusal("starting /bin/sh");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return text.empty() ? "the steps failed" : text;
}

// nsenter joining the holder's namespaces, the user namespace as the user it maps.
std::string joining(const qor_testing::NamespaceHolder& holder) {
  std::string command = "/usr/bin/nsenter --target " + std::to_string(holder.pid()) + " --mount";
  if ((holder.namespaces() & CLONE_NEWUSER) != 0) command += " --user --preserve-credentials";
  if ((holder.namespaces() & CLONE_NEWUTS) != 0) command += " --uts";
  return command;
}

class MountedKernelFiles : public HostE2e, public ::testing::WithParamInterface<MountedKernelFile> {};

TEST_P(MountedKernelFiles, AreRefusedBeforeTheyAreOpenedForWriting) {
  const auto& row = GetParam();
  if (::access("/usr/bin/nsenter", X_OK) != 0) GTEST_SKIP() << "no nsenter tool to join namespaces";
  const fs::path place = scratch() / "place";
  fs::create_directory(place);
  const fs::path package = place / row.package;
  const qor_testing::NamespaceHolder holder(row.namespaces, [&] { return run_steps(row.mount, place); }, package);
  ASSERT_EQ(holder.failure(), "");
  if (!holder.refusal().empty()) GTEST_SKIP() << "the kernel refused the namespaces or mounts: " << holder.refusal();
  const auto result =
      run_in_shell("exec " + joining(holder) + " \"$0\"", {{"QOR_HOST_TEST_PACKAGE", package.string()}});
  expect_kernel_interface_refused(result, package.string(), row.file_system);
  EXPECT_FALSE(holder.written()) << "the kernel file was opened for writing";
}

INSTANTIATE_TEST_SUITE_P(Cases, MountedKernelFiles, ::testing::ValuesIn(mounted_kernel_files),
                         [](const auto& info) { return std::string(info.param.label); });

class PackageFileRuns : public HostE2e {};

// Where /proc cannot be read, the program asks every descriptor number in
// turn, and the same descriptors count: 5 was passed, 3 is the program's own.
// A mount namespace of the run's own hides /proc behind an empty file system.
TEST_F(PackageFileRuns, DescriptorNamesCountOnlyDescriptorsOpenAtStartWhereProcIsHidden) {
  if (const auto reason = qor_testing::sanitizers_need_proc()) GTEST_SKIP() << *reason;
  const fs::path unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare)) GTEST_SKIP() << "no unshare tool to start a run in a mount namespace of its own";
  if (const auto missing = qor_testing::missing_power_to_make_namespaces(CLONE_NEWNS)) GTEST_SKIP() << *missing;
  const auto probe =
      testing::run_program(unshare, {"-m", "/bin/sh", "-c", "mount -t tmpfs none /proc"}, environment({}), scratch());
  if (probe.status != 0) GTEST_SKIP() << "the kernel does not let the suite hide /proc: " << probe.standard_error;
  const std::string hidden_proc = "exec 3>&- 5> \"$SCRATCH/captured\" && exec /usr/bin/unshare -m /bin/sh -c "
                                  "'mount -t tmpfs none /proc && exec \"$0\"' \"$0\"";
  const auto passed = run_in_shell(hidden_proc, {{"QOR_HOST_TEST_PACKAGE", "/dev/fd/5"},
                                                 {"SCRATCH", scratch().string()}});
  expect_passed(passed);
  EXPECT_EQ(run({{"QOR_HOST_TEST_PACKAGE", (scratch() / "reference").string()}}).status, 0);
  EXPECT_EQ(read_file(scratch() / "captured"), read_file(scratch() / "reference"));
  const auto own = run_in_shell(hidden_proc, {{"QOR_HOST_TEST_PACKAGE", "/dev/fd/3"}, {"SCRATCH", scratch().string()}});
  expect_not_open(own, "/dev/fd/3", 3);
}

// Two runs that write one new path at the same instant: the one that finds
// the other's complete package where it had found nothing replaces it, as it
// would have had the package stood there when it looked. The runs take the
// same time, so every pair meets.
TEST_F(PackageFileRuns, TwoRunsWritingOneNewPathAtOnceBothPass) {
  const fs::path package = scratch() / "packages" / "app.qorpkg";
  fs::create_directories(package.parent_path());
  for (int round = 0; round < 4; ++round) {
    fs::remove(package);
    std::future<ProgramRun> runs[2];
    for (auto& run : runs) {
      run = std::async(std::launch::async, [this, &package] {
        return HostE2e::run({{"QOR_HOST_TEST_PACKAGE", package.string()}});
      });
    }
    for (auto& run : runs) expect_passed(run.get());
    EXPECT_FALSE(read_file(package).empty());
    EXPECT_EQ(entries(package.parent_path()), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace qor_host_e2e
