// The register and request traffic of a whole host run, in the host's order:
// open, initialise, configuration replay, a 1472-tile load, the session start
// with its page attachments, three call phases, the final handshake and the
// release. With tiles that never run, the device must accept every step
// without a single refusal.
#include "sim_host.hpp"

#include <fcntl.h>

#include <atomic>
#include <cstring>

namespace qor_sim_test {
namespace {

TEST(HostRun, DefaultDirectTestTrafficIsAcceptedThroughout) {
    SimHost host;
    auto lines = stderr_lines([&] {
        int handle = host.open_device();
        host.initialize();
        for (std::uint32_t i = 0; i < 4; ++i) host.write(0x100 + 4 * i, i + 1);

        std::vector<TileImage> images;
        for (std::uint32_t tile = 0; tile < 1472; ++tile) images.push_back({tile, pattern(0x5806C - image_base, tile)});
        ASSERT_TRUE(host.load(images));  // final mark 23

        // HostSession::start with pages 0 and 1, attach order [1, 0].
        PinnedBuffer arena(2 * 4096);
        host.write(attach_enable, 0x800);
        ASSERT_TRUE(host.mark(1));
        EXPECT_EQ(host.read(handshake_register) & 0xFFFF, 0u);
        ASSERT_EQ(host.ioctl(request::detach_all, 0), 0);
        for (std::uint32_t page : {1u, 0u}) {
            host.write(attach_enable, 0x800);
            ASSERT_EQ(host.attach(page, arena.data() + 4096 * page, 4096), 0);
        }
        host.write(handshake_register, 1);
        EXPECT_EQ(host.read(handshake_register) & 0xFFFF, 0u);

        // invoke "graph": inputs, poison, command word, fence, three phases.
        std::memset(arena.data() + 64, 0x3C, 64);
        std::memset(arena.data() + 128, 0xA5, 64);
        std::memset(arena.data() + 4096, 0, 4);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (int phase = 0; phase < 3; ++phase) {
            EXPECT_EQ(host.read(handshake_register) & 0xFFFF, 0u);
            host.write(handshake_register, 1);
            EXPECT_EQ(host.read(handshake_register) & 0xFFFF, 0u) << "phase " << phase;
        }
        host.write(handshake_register, 1);  // final handshake, not awaited

        EXPECT_EQ(host.ioctl(request::detach_buffer, 0), 0);
        EXPECT_EQ(host.ioctl(request::detach_buffer, 1), 0);
        EXPECT_EQ(host.port().unmap_window(host.port().context, handle), 0);
        EXPECT_EQ(host.port().close(host.port().context, handle), 0);
    });
    EXPECT_TRUE(lines.empty()) << lines.front();
}

}  // namespace
}  // namespace qor_sim_test
