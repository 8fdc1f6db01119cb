// qor-host-e2e at its edges, as a hostile but ordinary user meets them: a
// work directory someone else prepared, output that cannot be written, and
// inputs far larger than anything the program can use.
#include "host_e2e_fixture.hpp"

#include <gtest/gtest.h>
#include <qor/testing/sanitizer_runtime.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::expect_failure;
using testing::expect_report;
using testing::HostE2e;
using testing::Settings;
using testing::default_report;
using testing::tile_range;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A character device node like the system's /dev/null (1, 3) or /dev/full
// (1, 7), made in the test's own directory.
void make_memory_device(const fs::path& path, unsigned minor) {
  ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, minor)), 0) << path;
}

bool is_character_device(const fs::path& path) { return fs::is_character_file(fs::symlink_status(path)); }

class EdgeRuns : public HostE2e {};

// The work directory's name is known to anyone who can guess the next pid,
// and another user's leftover may hold it where pids are reused; the script
// plays that other user, preparing the name of its own pid before it becomes
// the program (in a user namespace that maps only root when `in_namespace`,
// where other users show as the overflow uid). The refusal says what the user
// can do: remove an entry of their own, or set TMPDIR to a directory of their
// own when the entry is another user's (4343).
struct PreparedWorkDirectory {
  const char* label;
  const char* script;
  const char* refusal;
  bool of_another_user;
  bool in_namespace = false;
};

void PrintTo(const PreparedWorkDirectory& c, std::ostream* out) { *out << c.label; }

class PreparedWorkDirectories : public EdgeRuns, public ::testing::WithParamInterface<PreparedWorkDirectory> {};

TEST_P(PreparedWorkDirectories, StopTheRunWithoutTouchingWhatTheyPointAt) {
  if (GetParam().of_another_user) {
    if (const auto missing = qor_testing::missing_power_to_give_files_to(qor_testing::another_user)) {
      GTEST_SKIP() << *missing;
    }
  }
  if (GetParam().in_namespace) {
    if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare tool to make a user namespace";
    if (const auto missing = qor_testing::missing_power_to_make_namespaces(CLONE_NEWUSER)) GTEST_SKIP() << *missing;
  }
  const fs::path victim = scratch() / "victim";
  fs::create_directories(victim);
  write_file(victim / "file", "untouched");
  const std::string prepare = std::string("w=\"$TMPDIR/qor-stack-host-e2e-$$\"; ") + GetParam().script;
  const std::string program = GetParam().in_namespace ? "unshare -r \"$0\"" : "\"$0\"";
  const auto result = run_in_shell(prepare + " && exec " + program, {{"VICTIM", victim.string()}});
  expect_failure(result, "work directory \"" + work_directory(result).string() + "\" already exists and " +
                             GetParam().refusal);
  EXPECT_TRUE(result.standard_error.ends_with(std::string(GetParam().refusal) + "\n")) << result.standard_error;
  EXPECT_EQ(read_file(victim / "file"), "untouched");
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreparedWorkDirectories,
    ::testing::Values(
        // Guards: the user's own entries, which the user may remove.
        PreparedWorkDirectory{"SymlinkToAnotherDirectory", "ln -s \"$VICTIM\" \"$w\"",
                              "it is a symbolic link; remove it or set TMPDIR elsewhere", false},
        PreparedWorkDirectory{"OpenToEveryoneWithAPlantedSymlink",
                              "mkdir -m 0777 \"$w\" && ln -s \"$VICTIM/file\" \"$w/host-e2e.json\"",
                              "others may write into it (mode 777); remove it or set TMPDIR elsewhere", false},
        PreparedWorkDirectory{"AFile", "cp \"$VICTIM/file\" \"$w\"",
                              "it is not a directory; remove it or set TMPDIR elsewhere", false},
        PreparedWorkDirectory{"OwnSymlinkInAUserNamespace", "ln -s \"$VICTIM\" \"$w\"",
                              "it is a symbolic link; remove it or set TMPDIR elsewhere", false, true},
        // Another user's entries, which the user cannot remove.
        PreparedWorkDirectory{"OwnedByAnotherUser",
                              "mkdir -m 0755 \"$w\" && ln -s \"$VICTIM/file\" \"$w/host-e2e.o\" && chown -h 4343 "
                              "\"$w/host-e2e.o\" \"$w\"",
                              "belongs to user 4343; set TMPDIR to a directory of your own", true},
        PreparedWorkDirectory{"OpenToEveryoneAndOfAnotherUser", "mkdir -m 0777 \"$w\" && chown 4343 \"$w\"",
                              "belongs to user 4343; set TMPDIR to a directory of your own", true},
        PreparedWorkDirectory{"SymlinkOfAnotherUser", "ln -s \"$VICTIM\" \"$w\" && chown -h 4343 \"$w\"",
                              "is a symbolic link of user 4343; set TMPDIR to a directory of your own", true},
        PreparedWorkDirectory{"FileOfAnotherUser", "cp \"$VICTIM/file\" \"$w\" && chown 4343 \"$w\"",
                              "is a file of user 4343; set TMPDIR to a directory of your own", true},
        PreparedWorkDirectory{"FifoOfAnotherUser", "mkfifo \"$w\" && chown 4343 \"$w\"",
                              "is a FIFO of user 4343; set TMPDIR to a directory of your own", true},
        PreparedWorkDirectory{"OfAnotherUserInAUserNamespace", "mkdir -m 0700 \"$w\" && chown 4343 \"$w\"",
                              "belongs to user 65534; set TMPDIR to a directory of your own", true, true},
        PreparedWorkDirectory{"SymlinkOfAnotherUserInAUserNamespace",
                              "ln -s \"$VICTIM\" \"$w\" && chown -h 4343 \"$w\"",
                              "is a symbolic link of user 65534; set TMPDIR to a directory of your own", true, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(EdgeRuns, ReusesItsOwnPrivateDirectoryLeftByAnEarlierRun) {
  const auto result = run_in_shell(
      "w=\"$TMPDIR/qor-stack-host-e2e-$$\"; mkdir -m 0700 \"$w\" && echo stale > \"$w/host-e2e.o\" && exec \"$0\"");
  expect_report(result, work_directory(result), default_report);
}

TEST_F(EdgeRuns, CreatesAMissingTemporaryDirectoryAndAPrivateWorkDirectory) {
  const fs::path deeper = scratch() / "new" / "deeper";
  const auto passed = run({{"TMPDIR", deeper.string()}});
  EXPECT_EQ(passed.status, 0) << passed.standard_error;
  EXPECT_TRUE(testing::has_line(passed.standard_output, default_report));
  // A run that fails after compiling keeps its work directory to look at.
  const auto stopped = run({{"TMPDIR", deeper.string()}, {"QOR_HOST_TEST_COMPUTE_RELAY", ""}});
  const fs::path work = deeper / ("qor-stack-host-e2e-" + std::to_string(stopped.pid));
  ASSERT_TRUE(fs::is_directory(work)) << stopped.standard_error;
  EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The report is the run's verdict: a report that does not arrive fails the run.
TEST_F(EdgeRuns, ReportLineThatCannotBeWrittenFailsTheRun) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  // No log line: the report is the only write to the closed pipe.
  const auto closed_pipe = testing::run_program(QOR_E2E_PROGRAM, {}, environment({{"SPDLOG_LEVEL", ""}}), scratch(),
                                                std::nullopt, pipe_ends[1]);
  ::close(pipe_ends[1]);
  expect_failure(closed_pipe, "cannot write the report line: Os { code: 32, kind: EPIPE");
  EXPECT_TRUE(fs::exists(work_directory(closed_pipe)));

  if (const auto missing = qor_testing::missing_power_to_make_device_nodes()) GTEST_SKIP() << *missing;
  make_memory_device(scratch() / "full", 7);
  const auto full = run_in_shell("exec \"$0\" > \"$SCRATCH/full\"", {{"SCRATCH", scratch().string()}});
  expect_failure(full, "cannot write the report line: Os { code: 28, kind: ENOSPC");
}

class PackageFiles : public EdgeRuns {
 protected:
  void SetUp() override {
    EdgeRuns::SetUp();
    fs::create_directories(package_directory());
  }

  fs::path package_directory() const { return scratch() / "packages"; }
  testing::ProgramRun write_package(const fs::path& path, const std::string& shell_prelude = "") const {
    return run_in_shell(shell_prelude + "exec \"$0\"", {{"QOR_HOST_TEST_PACKAGE", path.string()}});
  }
};

TEST_F(PackageFiles, FailedWriteLeavesTheEarlierFileAndNoPartialOne) {
  const fs::path path = package_directory() / "app.qorpkg";
  write_file(path, "earlier package");
  // The package (about 460 KB) outgrows a 200 KB file size limit; the limit's
  // signal is ignored so that the write itself fails.
  const auto result = write_package(path, "ulimit -f 400 && trap '' XFSZ && ");
  expect_failure(result,
                 "writing the package failed: Capnp(\"writing the package output failed: File too large\")");
  EXPECT_EQ(read_file(path), "earlier package");
  EXPECT_EQ(std::distance(fs::directory_iterator(package_directory()), fs::directory_iterator()), 1);
  EXPECT_EQ(result.standard_output.find("application package written"), std::string::npos);
}

TEST_F(PackageFiles, FifoGetsTheSameBytesAsARegularFile) {
  const fs::path regular = package_directory() / "app.qorpkg";
  const auto written = write_package(regular);
  ASSERT_EQ(written.status, 0) << written.standard_error;

  const fs::path fifo = package_directory() / "app.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto received = std::async(std::launch::async, [&] { return read_file(fifo); });
  const auto streamed = write_package(fifo);
  EXPECT_EQ(streamed.status, 0) << streamed.standard_error;
  EXPECT_EQ(received.get(), read_file(regular));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

TEST_F(PackageFiles, DeviceNodesAreWrittenAndNeverReplaced) {
  if (const auto missing = qor_testing::missing_power_to_make_device_nodes()) GTEST_SKIP() << *missing;
  const fs::path null_device = package_directory() / "null";
  const fs::path full_device = package_directory() / "full";
  make_memory_device(null_device, 3);
  make_memory_device(full_device, 7);

  const auto into_null = write_package(null_device);
  EXPECT_EQ(into_null.status, 0) << into_null.standard_error;
  const auto into_full = write_package(full_device);
  expect_failure(into_full,
                 "writing the package failed: Capnp(\"writing the package output failed: No space left on device\")");
  EXPECT_TRUE(is_character_device(null_device));
  EXPECT_TRUE(is_character_device(full_device));
  EXPECT_EQ(std::distance(fs::directory_iterator(package_directory()), fs::directory_iterator()), 2);
}

// Inputs no test can use are refused by size, before they cost their size in
// memory: files at the bound of their kind, and byte counts under an address
// space limit that leaves room for the program but not for the payload.
struct OversizedInput {
  const char* label;
  Settings settings;
  bool limits_address_space;
  const char* message;
};

void PrintTo(const OversizedInput& c, std::ostream* out) { *out << c.label; }

class OversizedInputs : public EdgeRuns, public ::testing::WithParamInterface<OversizedInput> {
 protected:
  // A sparse file one byte longer than the configuration image's limit.
  fs::path oversized_file() const {
    const fs::path path = scratch() / "oversized";
    write_file(path, "");
    fs::resize_file(path, 12 + 8 * (1 << 20) + 1);
    return path;
  }
};

TEST_P(OversizedInputs, AreRefusedWithTheMessageOfTheCheckThatRefusesThem) {
  if (const auto reason = qor_testing::sanitizers_need_address_space(); reason && GetParam().limits_address_space) {
    GTEST_SKIP() << *reason;
  }
  Settings settings = GetParam().settings;
  for (auto& [name, value] : settings) {
    if (value == "oversized") value = oversized_file().string();
  }
  const std::string limit = GetParam().limits_address_space ? "ulimit -v 800000 && " : "";
  const auto result = run_in_shell(limit + "exec \"$0\"", settings);
  expect_failure(result, GetParam().message);
  // Only a package that goes on to the device is reported as packaged.
  EXPECT_EQ(result.standard_output.find("packaged static executable graph"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OversizedInputs,
    ::testing::Values(
        OversizedInput{"ConfigurationImage", {{"QOR_CONFIG", "oversized"}}, false,
                       "it holds more than the 8388620 bytes a configuration image can hold"},
        OversizedInput{"Bootloader", {{"QOR_BOOTLOADER", "oversized"}}, false,
                       "it holds more than the 1048576 bytes a bootloader file can hold"},
        OversizedInput{"DirectPayload", {{"QOR_HOST_TEST_BYTES", "1000000000"}}, true,
                       "building the test graph failed: Memory(\"invalid allocation constraint\")"},
        OversizedInput{"DirectPayloadInSlices", {{"QOR_HOST_TEST_BYTES", "500000000"}, {"QOR_HOST_TEST_OUTPUTS", "2"}},
                       true, "building the test graph failed: Memory(\"invalid allocation constraint\")"},
        OversizedInput{"PreloadedPayload", {{"QOR_HOST_TEST_BYTES", "1000000000"}, {"QOR_HOST_TEST_D2H_ONLY", ""}},
                       true, "packaging failed: Schedule(\"send instruction operand\")"},
        // A preload longer than its buffer is refused once planning has
        // passed, before the package is validated.
        OversizedInput{"PreloadPastThePackageWindow",
                       {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_OUTPUTS", "20000"}}, false, "packaging failed: \"initializer exceeds allocation on tile 0\""},
        OversizedInput{"PreloadInManySlices",
                       {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_OUTPUTS", "16000000"}}, true,
                       "packaging failed: \"initializer exceeds allocation on tile 0\""},
        OversizedInput{"PreloadOfABufferOutsideTheWindow",
                       {{"QOR_HOST_TEST_D2H_ONLY", ""}, {"QOR_HOST_TEST_BYTES", "65536"},
                        {"QOR_HOST_TEST_OUTPUTS", "10"}, {"QOR_HOST_TEST_ADDRESS", "0xE0000"}},
                       true, "packaging failed: \"initializer exceeds allocation on tile 0\""},
        // Slices that are not whole words are refused at the first one.
        OversizedInput{"PartWordSlicesAtAFixedAddress",
                       {{"QOR_HOST_TEST_ADDRESS", "0"}, {"QOR_HOST_TEST_BYTES", "1"},
                        {"QOR_HOST_TEST_OUTPUTS", "200000000"}},
                       true, "packaging failed: HostPacket"},
        // Whole-word slices are refused at the first one the sizes prove
        // refused, whatever follows it.
        OversizedInput{"WholeWordSlicesPastTheSendRange",
                       {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "4"},
                        {"QOR_HOST_TEST_OUTPUTS", "20000000"}},
                       true, "packaging failed: Schedule(\"send instruction operand\")"},
        OversizedInput{"LongPacketSlicesPastTheSendRange",
                       {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "64"},
                        {"QOR_HOST_TEST_OUTPUTS", "30000000"}},
                       true, "packaging failed: Schedule(\"send instruction operand\")"},
        OversizedInput{"WholeWordSlicesPastTheShortPacketHostRange",
                       {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "8"},
                        {"QOR_HOST_TEST_OUTPUTS", "100000000"}},
                       true, "packaging failed: HostPacket"},
        // Slices wholly below the short-packet host range are checked as
        // one, however many they are.
        OversizedInput{"WholeWordSlicesReachingTheShortPacketHostRange",
                       {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "4"},
                        {"QOR_HOST_TEST_OUTPUTS", "100000000"}},
                       true, "packaging failed: HostPacket"},
        OversizedInput{"WholeWordSlicesAcrossTheShortPacketHostRange",
                       {{"QOR_HOST_TEST_ADDRESS", "0x60000"}, {"QOR_HOST_TEST_BYTES", "12"},
                        {"QOR_HOST_TEST_OUTPUTS", "30000000"}},
                       true, "packaging failed: HostPacket"},
        // The several-tiles test's list and sizes are checked before a
        // slice is drawn for every listed tile.
        OversizedInput{"SeveralTilesPastEveryHostWindow",
                       {{"QOR_HOST_TEST_TILES", tile_range(0, 1471)}, {"QOR_HOST_TEST_BYTES", "638976"}},
                       true, "building the test graph failed: Memory(\"invalid allocation constraint\")"},
        OversizedInput{"SeveralTilesListedTwice",
                       {{"QOR_HOST_TEST_TILES", tile_range(0, 1470) + ",7"}, {"QOR_HOST_TEST_BYTES", "500000"}},
                       true, "QOR_HOST_TEST_TILES must not contain duplicates: 1471 distinct of 1472 listed"},
        // The compute relay takes its whole payload, four bytes per output
        // slice; when that cannot be had, the run names the step that ran out.
        OversizedInput{"ComputeRelayPayloadNoMemoryHolds",
                       {{"QOR_HOST_TEST_COMPUTE_RELAY", ""}, {"QOR_HOST_TEST_BYTES", "4"},
                        {"QOR_HOST_TEST_OUTPUTS", "1000000000"}},
                       true, "out of memory while drawing the payload"},
        OversizedInput{"LargestByteCount", {{"QOR_HOST_TEST_BYTES", "4294967295"}, {"QOR_HOST_TEST_D2H_ONLY", ""}},
                       true, "packaging failed: HostPacket"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qor_host_e2e
