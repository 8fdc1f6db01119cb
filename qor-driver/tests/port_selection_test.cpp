/*
 * Checks how Device::open chooses its port from the QOR_SIMULATOR environment variable. When it is
 * unset or empty, the given device node is opened; otherwise the named shared library is loaded as
 * the simulator. Libraries that fail to load, lack the entry symbol or report another port version
 * fail with an Io error, as do paths that are not regular files. That error's operation quotes the
 * path with control and non-ASCII bytes escaped.
 */
#include <qor/driver/device.hpp>
#include <qor/testing/fifo_release.hpp>
#include <qor/testing/powers.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>

namespace {

using namespace qor_driver;

class PortSelection : public ::testing::Test {
 protected:
  // Unsetting after each test keeps one test's simulator path out of the next; setenv overwrites
  // any earlier value.
  void TearDown() override { ::unsetenv("QOR_SIMULATOR"); }
  static void simulate(const char* path) { ::setenv("QOR_SIMULATOR", path, 1); }
};

TEST_F(PortSelection, UnsetOrEmptySelectsLinux) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    // A null value leaves the variable unset, and the empty string sets it to empty; both fall
    // through to the device node.
    if (value) simulate(value);
    auto device = Device::open("/nonexistent/qor0");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(), "open QOR device: No such file or directory (os error 2)");
  }
}

TEST_F(PortSelection, ASimulatorLibraryServesTheDevice) {
  simulate(TEST_SIMULATOR_GOOD);
  auto device = Device::open("/dev/qor0");
  ASSERT_TRUE(device) << device.error().message();
  // The test simulator answers a config read of 0x100 with 0x100.
  EXPECT_EQ(device->read_config(0x100).value(), 0x100u);
}

// Whether every byte is printable ASCII: the paths below are ASCII but for
// their control characters and stray bytes, which must all come out escaped.
bool printable_ascii(std::string_view text) {
  // Accepts only bytes 0x20 through 0x7E; where char is signed, bytes above 0x7F are negative and
  // fail as well.
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; });
}

TEST_F(PortSelection, UnusableLibrariesAreIoErrorsNamingThem) {
  struct Case {
    std::string path;
    std::string shown;  // the path as the message shows it, quoted
    std::string detail_prefix;
    int error_number;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/libqor-sim.so", R"("/nonexistent/libqor-sim.so")",
       R"("/nonexistent/libqor-sim.so": cannot open shared object file)", ENOENT},
      {TEST_SIMULATOR_NO_ENTRY, fmt::format("\"{}\"", TEST_SIMULATOR_NO_ENTRY), "missing qor_sim_kernel_port_v1",
       ELIBBAD},
      {TEST_SIMULATOR_VERSION_2, fmt::format("\"{}\"", TEST_SIMULATOR_VERSION_2), "port version 2", ELIBBAD},
      // Found on the dynamic loader's search path, though no file of that
      // name exists here: it loads, so what it lacks makes it a bad library.
      {"libc.so.6", R"("libc.so.6")", "missing qor_sim_kernel_port_v1", ELIBBAD},
      // The loader repeats the name it was given, control characters and
      // all: both places show it quoted.
      {"/nonexistent/a\nFORGED\x1b[31m.so", R"("/nonexistent/a\nFORGED\u{1b}[31m.so")",
       R"("/nonexistent/a\nFORGED\u{1b}[31m.so": cannot open shared object file)", ENOENT},
      {"/nonexistent/csi\xc2\x9b" "2J.so", R"("/nonexistent/csi\u{9b}2J.so")",
       R"("/nonexistent/csi\u{9b}2J.so": cannot open shared object file)", ENOENT},
      {"/nonexistent/lone\x9b" "2J.so", R"("/nonexistent/lone\x9b2J.so")",
       R"("/nonexistent/lone\x9b2J.so": cannot open shared object file)", ENOENT},
      {"libno\tsuch\x7f.so", R"("libno\tsuch\u{7f}.so")", R"("libno\tsuch\u{7f}.so": cannot open shared object file)",
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    simulate(c.path.c_str());
    auto device = Device::open("/dev/qor0");
    ASSERT_FALSE(device);
    const auto* io = device.error().as<DriverError::Io>();
    ASSERT_NE(io, nullptr);
    // Only the prefix is fixed because the rest of the dynamic loader's text varies; the closing
    // parenthesis is checked on its own.
    EXPECT_TRUE(io->operation.starts_with(fmt::format("load QOR simulator {} ({}", c.shown, c.detail_prefix)))
        << io->operation;
    EXPECT_TRUE(io->operation.ends_with(")"));
    EXPECT_TRUE(printable_ascii(device.error().message())) << device.error().message();
    EXPECT_EQ(io->source.value(), c.error_number);
  }
}

// Paths that name something other than a regular file, made in a scratch
// directory. Each is refused before the dynamic loader touches it.
class IrregularSimulatorFiles : public PortSelection {
 protected:
  void SetUp() override {
    // The directory name includes the process id so concurrent test processes do not share it;
    // leftovers from an earlier run are removed first.
    scratch_ = std::filesystem::temp_directory_path() / ("qor-port-selection-" + std::to_string(::getpid()));
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directory(scratch_);
  }
  void TearDown() override {
    PortSelection::TearDown();
    std::filesystem::remove_all(scratch_);
  }
  std::filesystem::path scratch_;
};

bool make_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, so a path that long is refused rather
  // than truncated.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Closing the descriptor leaves the bound socket file on disk, which is all the case needs.
  if (fd >= 0) ::close(fd);
  return bound;
}

TEST_F(IrregularSimulatorFiles, AreRefusedAsBadLibrariesSayingWhatTheyAre) {
  struct Case {
    std::string name;
    std::string shown;  // the name as the message shows it
    const char* kind;
    std::function<bool(const std::string&)> make;
  };
  const auto make_directory = [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; };
  const auto make_fifo = [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; };
  // The link target sits inside the scratch directory, so TearDown removes it too.
  const std::string linked = (scratch_ / "linked directory").string();
  const std::vector<Case> cases = {
      {"directory", "directory", "a directory", make_directory},
      {"FIFO", "FIFO", "a FIFO", make_fifo},
      {"null device", "null device", "a character device",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }},
      {"socket", "socket", "a socket", make_socket},
      {"link to a directory", "link to a directory", "a directory",
       [&](const std::string& p) {
         // The link is followed, so it is reported as a directory, not as a link.
         return ::mkdir(linked.c_str(), 0700) == 0 && ::symlink(linked.c_str(), p.c_str()) == 0;
       }},
      {"directory\nFORGED\x1b[31m", R"(directory\nFORGED\u{1b}[31m)", "a directory", make_directory},
      {"FIFO\xc2\x9b" "2J\x9b", R"(FIFO\u{9b}2J\x9b)", "a FIFO", make_fifo},
  };
  // Making a character device needs a power the process may lack; that case is then skipped with
  // the reason printed.
  const qor_testing::MissingPower no_device_nodes = qor_testing::missing_power_to_make_device_nodes();
  for (const Case& c : cases) {
    const std::string shown = fmt::format("\"{}/{}\"", scratch_.string(), c.shown);
    SCOPED_TRACE(shown);
    const std::string path = (scratch_ / c.name).string();
    if (c.kind == std::string_view("a character device") && no_device_nodes) {
      std::cerr << "skipped the " << c.name << ": " << *no_device_nodes << "\n";
      continue;
    }
    ASSERT_TRUE(c.make(path)) << std::strerror(errno);
    simulate(path.c_str());
    std::optional<qor_testing::FifoRelease> fifo_release;
    // Opening a FIFO can block, so a FifoRelease watches the path for up to 20 seconds; released()
    // true means the open had waited on it.
    if (c.kind == std::string_view("a FIFO")) fifo_release.emplace(path, std::chrono::seconds(20));
    auto device = Device::open("/dev/qor0");
    EXPECT_FALSE(fifo_release && fifo_release->released()) << "the library was waited on";
    ASSERT_FALSE(device);
    const auto* io = device.error().as<DriverError::Io>();
    ASSERT_NE(io, nullptr);
    // The quoted path appears twice, followed by its file kind. The error number is ELIBBAD, as
    // for a library missing its entry.
    EXPECT_EQ(io->operation, fmt::format("load QOR simulator {} ({}: {}, not a regular file)", shown, shown, c.kind));
    EXPECT_TRUE(printable_ascii(device.error().message())) << device.error().message();
    EXPECT_EQ(io->source.value(), ELIBBAD);
  }
}

}  // namespace
