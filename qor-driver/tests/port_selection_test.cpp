#include <qor/driver/device.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

namespace {

using namespace qor_driver;

class PortSelection : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("QOR_SIMULATOR"); }
  static void simulate(const char* path) { ::setenv("QOR_SIMULATOR", path, 1); }
};

TEST_F(PortSelection, UnsetOrEmptySelectsLinux) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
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
  EXPECT_EQ(device->read_config(0x100).value(), 0x100u);
}

TEST_F(PortSelection, UnusableLibrariesAreIoErrorsNamingThem) {
  struct Case {
    std::string path;
    std::string detail_prefix;
    int error_number;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/libqor-sim.so", "/nonexistent/libqor-sim.so: cannot open shared object file", ENOENT},
      {TEST_SIMULATOR_NO_ENTRY, "missing qor_sim_kernel_port_v1", ELIBBAD},
      {TEST_SIMULATOR_VERSION_2, "port version 2", ELIBBAD},
      // Found on the dynamic loader's search path, though no file of that
      // name exists here: it loads, so what it lacks makes it a bad library.
      {"libc.so.6", "missing qor_sim_kernel_port_v1", ELIBBAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    simulate(c.path.c_str());
    auto device = Device::open("/dev/qor0");
    ASSERT_FALSE(device);
    const auto* io = device.error().as<DriverError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_TRUE(io->operation.starts_with(fmt::format("load QOR simulator {} ({}", c.path, c.detail_prefix)))
        << io->operation;
    EXPECT_TRUE(io->operation.ends_with(")"));
    EXPECT_EQ(io->source.value(), c.error_number);
  }
}

}  // namespace
