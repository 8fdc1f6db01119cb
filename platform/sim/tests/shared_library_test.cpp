// libqor-sim.so as the driver loads it, the trace file and the silence of
// standard output.
#include "sim_host.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qor_sim_test {
namespace {

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Appends the process id so test processes running at once use distinct files.
std::filesystem::path temporary(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
}

// Both settings are read at the first call; an unknown fault is named once
// and the port works without it.
TEST(SharedLibrary, ExportsOnlyTheKernelPortAndReadsItsSettings) {
    auto trace = temporary("qor-sim-trace");
    ::setenv("QOR_SIMULATOR_TRACE", trace.c_str(), 1);
    ::setenv("QOR_SIMULATOR_FAULT", "no-such-fault", 1);
    // RTLD_NOW fails the load here on any unresolved symbol, and RTLD_LOCAL keeps the library's
    // symbols out of the global scope.
    void* library = ::dlopen(QOR_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto entry = reinterpret_cast<qor_sim_kernel_port_v1_fn>(::dlsym(library, QOR_SIM_PORT_SYMBOL));
    ASSERT_NE(entry, nullptr);
    // This mangled name is qor_sim::Simulator's constructor taking SimulatorOptions, which the
    // library must not export.
    EXPECT_EQ(::dlsym(library, "_ZN7qor_sim9SimulatorC1ENS_16SimulatorOptionsE"), nullptr);

    const qor_kernel_port* port = nullptr;
    // The first call runs inside stderr_lines so its warning is captured; the variables are unset
    // only after it.
    auto lines = stderr_lines([&] { port = entry(); });
    ::unsetenv("QOR_SIMULATOR_TRACE");
    ::unsetenv("QOR_SIMULATOR_FAULT");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("qor-sim: QOR_SIMULATOR_FAULT: unknown fault \"no-such-fault\", none injected"))
        << lines[0];
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(entry(), port) << "one device per process";
    EXPECT_EQ(port->version, QOR_KERNEL_PORT_VERSION);
    // size may exceed the struct this test was built with but must not fall below it.
    EXPECT_GE(port->size, sizeof(qor_kernel_port));
    for (auto function : {reinterpret_cast<void*>(port->open), reinterpret_cast<void*>(port->close),
                          reinterpret_cast<void*>(port->ioctl), reinterpret_cast<void*>(port->map_window),
                          reinterpret_cast<void*>(port->unmap_window), reinterpret_cast<void*>(port->read32),
                          reinterpret_cast<void*>(port->write32)}) {
        EXPECT_NE(function, nullptr);
    }

    // On Linux O_RDWR | O_CLOEXEC is 0x80002, the value the trace line records.
    int handle = port->open(port->context, "/dev/qor0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(handle, 1);
    EXPECT_EQ(port->map_window(port->context, handle, 0x80000), 0);
    // A request on a handle not yet attached is refused with -EBADFD and traced; its standard
    // error lines are drained unchecked.
    stderr_lines([&] { EXPECT_EQ(port->ioctl(port->context, handle, 0xED22, 0), -EBADFD); });
    port->write32(port->context, handle, 0x100, 5);
    EXPECT_EQ(port->read32(port->context, handle, 0x100), 5u);

    // The trace file gets one line per port call with arguments and result, plus device lines such
    // as the ioctl refusal.
    std::string text = read_file(trace);
    EXPECT_NE(text.find("port open /dev/qor0 0x80002 -> 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("dev ioctl 0xed22: EBADFD: request before attach QOR\n"), std::string::npos) << text;
    EXPECT_NE(text.find("port write32 1 0x100 0x5 -> 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("port read32 1 0x100 -> 0x5\n"), std::string::npos) << text;
    std::filesystem::remove(trace);
}

// Runs an unknown ioctl, a mark with nothing loaded, a debug-register write and a 64-tile load
// with standard error drained, and standard output must stay empty.
TEST(SharedLibrary, StandardOutputStaysSilent) {
    testing::internal::CaptureStdout();
    stderr_lines([] {
        SimHost host;
        host.open_device();
        host.initialize();
        host.ioctl(0xED99, 0);
        host.mark(1);
        host.write(0x30000, 1);
        std::vector<TileImage> images;
        // frame_tile pads these four-byte images up to the minimum image length.
        for (std::uint32_t tile = 0; tile < 64; ++tile) images.push_back({tile, pattern(4, tile)});
        EXPECT_TRUE(host.load(images));
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace qor_sim_test
