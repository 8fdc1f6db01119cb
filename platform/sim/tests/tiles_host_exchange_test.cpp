// Host operations on the simulated tiles: the default direct image moves its
// input from host page 0 into tile 0 and its output back, phase by phase
// with the host handshake; each corruption of its plans or packets faults
// the tile; a target waits for its owner's bitmap whichever runs first.
#include "tiles_bench.hpp"
#include "tiles_default_image.hpp"

namespace {

using namespace tiles_test;

std::vector<std::uint8_t> payload(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return bytes;
}

struct HostBench : TileBench {
    std::vector<std::uint8_t> page0 = std::vector<std::uint8_t>(4096);
    std::vector<std::uint8_t> page1 = std::vector<std::uint8_t>(4096);

    HostBench() {
        host.attach(1, {page1.data(), 4096, 1});
        host.attach(0, {page0.data(), 4096, 1});
    }
    void load_default(std::uint16_t tile) {
        store(tile, 0x4C000, std::span<const std::uint32_t>(bootloader_words));
        const auto image = default_direct_image(tile);
        sram.write(tile, image_base, image);
    }
    // A write of 1 to 0x3030 as the device forwards it; true when the device
    // would acknowledge it once the tiles have settled.
    bool handshake(std::uint32_t number) {
        machine.host_handshake(number);
        run();
        return machine.quiescent() && machine.handshake_acknowledged();
    }
    std::vector<std::uint8_t> tile_bytes(std::uint16_t tile, std::uint32_t address, std::size_t length) const {
        std::vector<std::uint8_t> bytes(length);
        sram.read(tile, address, bytes);
        return bytes;
    }
};

TEST(TilesHostExchange, DefaultDirectImageRunsThroughTheHandshake) {
    HostBench bench;
    std::vector<std::uint16_t> all(1472);
    for (std::uint16_t t = 0; t < 1472; ++t) {
        all[t] = t;
        bench.load_default(t);
    }
    std::fill(bench.page0.begin() + 64, bench.page0.begin() + 128, 0x11);  // overwritten before phase 0
    bench.start(all);
    bench.run();
    ASSERT_TRUE(bench.machine.quiescent());

    EXPECT_TRUE(bench.handshake(0));  // session start: a rendezvous
    EXPECT_EQ(bench.tile_bytes(0, buffer_address, 64), std::vector<std::uint8_t>(64, 0));

    const auto input = payload(64, 3);
    std::copy(input.begin(), input.end(), bench.page0.begin() + 64);
    std::fill(bench.page0.begin() + 128, bench.page0.begin() + 192, 0xA5);

    EXPECT_TRUE(bench.handshake(1));  // phase 0: the input lands
    EXPECT_EQ(bench.tile_bytes(0, buffer_address, 64), input);
    EXPECT_TRUE(bench.handshake(2));  // phase 1
    EXPECT_EQ(bench.page0[128], 0xA5);
    EXPECT_TRUE(bench.handshake(3));  // phase 2: the output is in host memory before the acknowledgement
    EXPECT_EQ(std::vector<std::uint8_t>(bench.page0.begin() + 128, bench.page0.begin() + 192), input);
    EXPECT_NE(bench.state(0), 3u);

    EXPECT_TRUE(bench.handshake(4));  // the runner's final write lets every tile complete
    EXPECT_TRUE(bench.machine.faults().empty());
    for (std::uint16_t t = 0; t < 1472; ++t) {
        ASSERT_EQ(bench.state(t), 3u) << "tile " << t;
        ASSERT_EQ(bench.load(t, completion_address(t), 1)[0], 1u) << "tile " << t;
        ASSERT_EQ(bench.machine.context_pc(t, 0), 0x4C074u) << "tile " << t;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(bench.page0.begin() + 192, bench.page0.end()),
              std::vector<std::uint8_t>(4096 - 192, 0));
}

// Device-to-host only: the control programs skip the input phase, so the
// session start finds every tile at the output's entry and one call phase
// (2N - 1 with N = 1) moves the preloaded buffer out.
TEST(TilesHostExchange, OutputOnlyImageNeedsOnePhase) {
    HostBench bench;
    std::vector<std::uint16_t> all(1472);
    for (std::uint16_t t = 0; t < 1472; ++t) {
        all[t] = t;
        bench.load_default(t);
        if (t == 0) {
            bench.store(0, 0x4C078, {0x19A4C084, 0x19058040, 0x43000000, 0x1904C06C, 0x43000000});
        } else {
            bench.store(t, 0x4C078,
                        {0x19200001, 0x19358000, 0x1994C08C, 0x1904C04C, 0x43000000, 0x1904C06C, 0x43000000});
        }
    }
    const auto preloaded = payload(64, 77);
    bench.sram.write(0, buffer_address, preloaded);
    std::fill(bench.page0.begin() + 128, bench.page0.begin() + 192, 0xA5);
    bench.start(all);
    bench.run();
    EXPECT_TRUE(bench.handshake(0));
    EXPECT_EQ(bench.page0[128], 0xA5);
    EXPECT_TRUE(bench.handshake(1));
    EXPECT_EQ(std::vector<std::uint8_t>(bench.page0.begin() + 128, bench.page0.begin() + 192), preloaded);
    EXPECT_EQ(bench.state(0), 1u);
    EXPECT_TRUE(bench.handshake(2));
    EXPECT_TRUE(bench.machine.faults().empty());
    for (std::uint16_t t = 0; t < 1472; ++t) ASSERT_EQ(bench.state(t), 3u) << "tile " << t;
}

struct HostCorruption {
    const char* name;
    std::uint32_t address;
    std::uint32_t and_mask;
    std::uint32_t or_mask;
    const char* reason;  // part of the fault's reason
};

// Each row changes one word of tile 0's plans or packets; tile 0 runs alone.
TEST(TilesHostExchange, EachPacketOrPlanCorruptionFaultsTheTile) {
    const HostCorruption cases[] = {
        {"read header bit 28", 0x50188, ~0u, 0x10000000, "bit 28"},
        {"read header bit 9", 0x50188, ~0x200u, 0, "lacks bit 9"},
        {"route naming tile 2", 0x50188, ~0u, 1u << 16, "routed to tile 2"},
        {"word 1 route bit", 0x5018C, ~0u, 0x80000000, "route bit of word 1"},
        {"last read without bits 26 and 27", 0x50188, ~0x0C000000u, 0, "bits 26 and 27"},
        {"long write of 320 bytes", 0x5019C, ~0xFu, 0x5, "320 bytes"},
        {"landing one unit past the window", 0x50188, ~0x1FFu, 0x3FF, "passes 0x54000"},
        {"host page 2 not attached", 0x5018C, 0, 0x811, "host page 2 is not attached"},
        {"0xA6 one short", 0x5801C, ~0xFFFFFu, 15, "differ from special 0xA6"},
        {"0xA6 one over on the output", 0x5804C, ~0xFFFFFu, 2, "differ from special 0xA6"},
        {"0xA0 never set", 0x58014, 0, 0x3E000000, "special 0xA0"},
        {"bitmap never sent: the read header is taken as the bitmap", 0x58024, 0, 0x3E000000, "XREQ bitmap word 0"},
        {"bitmap naming two tiles", 0x50180, 0, 3, "exactly one tile"},
        {"host send in direction 1", 0x58028, ~7u, 1, "direction 1"},
        {"zero-byte read with a host offset", 0x501A4, 0, 0x10, "zero-byte read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostBench bench;
        bench.load_default(0);
        bench.store(0, c.address, {(bench.load(0, c.address, 1)[0] & c.and_mask) | c.or_mask});
        const auto input = payload(64, 9);
        std::copy(input.begin(), input.end(), bench.page0.begin() + 64);
        bench.start({0});
        bench.run();
        bool acknowledged = true;
        for (std::uint32_t n = 0; n <= 4 && acknowledged; ++n) acknowledged = bench.handshake(n);
        EXPECT_FALSE(acknowledged);
        EXPECT_EQ(bench.state(0), 2u);
        EXPECT_TRUE(bench.has_fault_containing(0, c.reason)) << (bench.reasons(0).empty() ? "" : bench.reasons(0)[0]);
    }
}

// A separate XREQ owner and target: the owner sends the bitmap, the target
// its read request; the target's packets wait for the bitmap whichever tile
// runs first (the lower id runs first).
struct Pair {
    std::uint16_t owner;
    std::uint16_t target;
};

void install_pair(HostBench& bench, Pair pair, bool send_bitmap) {
    const std::uint32_t mux = 0x600 + (pair.target & 0x3D);
    const std::uint32_t b = (pair.target >> 6) * 2 + ((pair.target >> 1) & 1);
    const std::uint32_t bitmap0 = b < 24 ? 1u << b : 0, bitmap1 = b < 24 ? 0 : 1u << (b - 24);
    bench.store(pair.owner, 0x50180, {bitmap0, bitmap1});
    bench.store(pair.owner, 0x4C000,
                {word(Op::setzi, {8, mux}), word(Op::put, {0xA0, 8}), 0x4180000F,
                 send_bitmap ? word(Op::send, {1, 0x50180 / 4, 3}) : 0x3E000000, 0x41800007,
                 word(Op::setzi, {8, 0x640}), word(Op::put, {0xA0, 8}), 0x3F000003});
    const std::uint32_t t = pair.target;
    bench.store(t, 0x50188, {0xEC000200u | (t >> 1) << 16 | (t & 1) << 15 | 0x1FE, (t & 1) << 31 | 0x101});
    bench.store(t, 0x4C000,
                {word(Op::setzi, {8, mux}), word(Op::put, {0xA0, 8}), 0x41800007, word(Op::setzi, {8, 16}),
                 word(Op::put, {0xA6, 8}), word(Op::send, {1, 0x50188 / 4, 3}), 0x41800000, 0x41800007,
                 word(Op::setzi, {8, 0x640}), word(Op::put, {0xA0, 8}), 0x3F000003});
}

TEST(TilesHostExchange, TargetPacketsWaitForTheOwnersBitmap) {
    for (Pair pair : {Pair{0, 2}, Pair{1, 65}, Pair{61, 1471}}) {
        SCOPED_TRACE(pair.target);
        HostBench bench;
        install_pair(bench, pair, true);
        const auto input = payload(64, 21);
        std::copy(input.begin(), input.end(), bench.page0.begin() + 0x400);  // host offset 0x400: 16 units of 64
        bench.start({pair.owner, pair.target});
        bench.run();
        EXPECT_TRUE(bench.handshake(0));
        EXPECT_TRUE(bench.handshake(1));
        EXPECT_EQ(bench.tile_bytes(pair.target, 0x53FC0, 64), input);
        EXPECT_TRUE(bench.handshake(2));
        EXPECT_TRUE(bench.machine.faults().empty());
        EXPECT_EQ(bench.state(pair.owner), 3u);
        EXPECT_EQ(bench.state(pair.target), 3u);
    }
}

TEST(TilesHostExchange, TargetWithoutABitmapFaultsAndIsNotAcknowledged) {
    HostBench bench;
    install_pair(bench, {1, 65}, false);
    bench.start({1, 65});
    bench.run();
    EXPECT_TRUE(bench.handshake(0));
    EXPECT_FALSE(bench.handshake(1));
    EXPECT_TRUE(bench.has_fault_containing(65, "no XREQ bitmap from owner 1 for target 65"));
    EXPECT_TRUE(bench.has_fault_containing(1, "without sending its bitmap"));
}

// Programs of tile 0 (and with `follower`, tile 2 in the follower block) that
// get the order, the target or the page of their packets wrong. Each starts
// with 0xA0 set for tile 0; bitmaps and headers sit at 0x50180, 64 bytes of
// tile data at 0x53FC0, and host page 0 spans 8 KiB, so only the page rule
// keeps a packet inside its page.
struct HostProgramCase {
    const char* name;
    std::vector<std::uint32_t> program;
    std::vector<std::uint32_t> packets;
    bool follower;
    const char* reason;  // part of tile 0's fault; nullptr: the run is clean
};

TEST(TilesHostExchange, PacketOrderTargetAndPageAreChecked) {
    const std::uint32_t send_bitmap = word(Op::send, {1, 0x50180 / 4, 3});
    const std::uint32_t send_first = word(Op::send, {1, 0x50188 / 4, 3});
    const std::uint32_t send_second = word(Op::send, {1, 0x50190 / 4, 3});
    const std::uint32_t send_data = word(Op::send, {15, 0x53FC0 / 4, 3});
    auto expects = [](std::uint32_t words) {
        return std::vector<std::uint32_t>{word(Op::setzi, {8, words}), word(Op::put, {0xA6, 8})};
    };
    auto program = [](std::vector<std::uint32_t> head, std::initializer_list<std::uint32_t> rest) {
        head.insert(head.end(), rest);
        return head;
    };
    const HostProgramCase cases[] = {
        {"zero-byte read before the write it should confirm",
         program(expects(1), {0x4180000F, send_bitmap, send_first, send_second, send_data, 0x41800000, 0x41800007}),
         {1, 0, 0xCC00020B, 0, 0xA0000000, 0x21}, false, "follows 0xcc00020b"},
        {"read request sent after sync 0",
         program(expects(16), {0x4180000F, send_bitmap, send_first, 0x41800000, send_first, 0x41800007}),
         {1, 0, 0xEC0003FE, 0x11}, false, "follows 0xec0003fe"},
        {"bitmap naming tile 2, which only follows", {0x4180000F, send_bitmap, 0x41800007}, {2, 0}, true,
         "names tile 2, which did not enter the host operation"},
        {"read of 128 bytes across the end of page 0",
         program(expects(32), {0x4180000F, send_bitmap, send_first, 0x41800000, 0x41800007}),
         {1, 0, 0xEC0003FC, 0x3F2}, false, "host range 0xfc0 + 128 crosses the end of page 0"},
        {"read of 64 bytes up to the end of page 0",
         program(expects(16), {0x4180000F, send_bitmap, send_first, 0x41800000, 0x41800007}),
         {1, 0, 0xEC0003FE, 0x3F1}, false, nullptr},
    };
    for (const HostProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        HostBench bench;
        std::vector<std::uint8_t> wide_page(8192, 0xA5);
        bench.host.detach(0);
        bench.host.attach(0, {wide_page.data(), 8192, 1});
        bench.store(0, 0x4C000, {word(Op::setzi, {8, 0x600}), word(Op::put, {0xA0, 8})});
        bench.store(0, 0x4C008, std::span<const std::uint32_t>(program(c.program, {0x3F000003})));
        bench.store(0, 0x50180, std::span<const std::uint32_t>(c.packets));
        bench.store(0, 0x53FC0, std::span<const std::uint32_t>(std::vector<std::uint32_t>(16, 0x5A5A5A5A)));
        bench.store(2, 0x4C000, {0x40C00001, 0x41800001, 0x3F000003});
        bench.start(c.follower ? std::vector<std::uint16_t>{0, 2} : std::vector<std::uint16_t>{0});
        bench.run();
        for (std::uint32_t n = 0; n <= 2; ++n) bench.handshake(n);
        if (c.reason == nullptr) {
            EXPECT_TRUE(bench.machine.faults().empty()) << bench.machine.faults().front().reason;
            EXPECT_EQ(bench.state(0), 3u);
            EXPECT_EQ(bench.tile_bytes(0, 0x53FC0, 64), std::vector<std::uint8_t>(64, 0xA5));
            continue;
        }
        EXPECT_EQ(bench.state(0), 2u);
        EXPECT_TRUE(bench.has_fault_containing(0, c.reason)) << (bench.reasons(0).empty() ? "" : bench.reasons(0)[0]);
        EXPECT_EQ(wide_page, std::vector<std::uint8_t>(8192, 0xA5));
    }
}

// The owner is debug-stopped across the entry release, so the target runs
// first and leaves its host operation before any bitmap names it; when the
// owner's bitmap then names it, the target has never executed sync 0.
TEST(TilesHostExchange, NamedTargetWithoutSyncZeroFaultsWhenThePhaseCloses) {
    HostBench bench;
    bench.store(0, 0x50180, {2, 0});
    bench.store(0, 0x4C000,
                {word(Op::setzi, {8, 0x600}), word(Op::put, {0xA0, 8}), 0x4180000F, word(Op::send, {1, 0x50180 / 4, 3}),
                 0x41800007, 0x3F000003});
    bench.store(2, 0x4C000,
                {word(Op::setzi, {8, 0x600}), word(Op::put, {0xA0, 8}), 0x41800007, 0x41800007, 0x3F000003});
    bench.start({0, 2});
    bench.run();
    EXPECT_TRUE(bench.handshake(0));
    ASSERT_TRUE(bench.machine.debug_stop(0, 0));
    bench.handshake(1);
    EXPECT_TRUE(bench.machine.faults().empty());
    ASSERT_TRUE(bench.machine.debug_resume(0, 0));
    bench.run();
    EXPECT_TRUE(bench.has_fault_containing(2, "named host target did not execute sync 0"));
    EXPECT_EQ(bench.state(2), 2u);
}

// A 64-byte input at host offset 0x20 travels as two 32-byte Short reads, the
// second sent by a send_off that continues after the first; only the last
// read may carry bits 26 and 27.
void install_two_read_input(HostBench& bench, std::uint32_t first_word0) {
    bench.load_default(0);
    bench.store(0, 0x4C07C, {0x19058100});  // the control program calls the plan below
    bench.store(
        0, 0x58100,
        {0x19800600, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, word(Op::send, {1, 0x50200 / 4, 3}),
         word(Op::send, {1, 0x50208 / 4, 3}), 0x70200003, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000});
    bench.store(0, 0x50200, {1, 0, first_word0, 0x88, 0xCC0003FF, 0x108});
}

TEST(TilesHostExchange, OnlyTheLastReadOfATransferCarriesTheLastFlags) {
    const auto input = payload(64, 40);
    for (const bool flag_first : {false, true}) {
        SCOPED_TRACE(flag_first ? "both flagged" : "last flagged");
        HostBench bench;
        install_two_read_input(bench, flag_first ? 0xCC0003FE : 0xC00003FE);
        std::copy(input.begin(), input.end(), bench.page0.begin() + 0x20);
        bench.start({0});
        bench.run();
        EXPECT_TRUE(bench.handshake(0));
        EXPECT_EQ(bench.handshake(1), !flag_first);
        if (flag_first) {
            EXPECT_TRUE(bench.has_fault_containing(0, "bits 26 and 27"));
        } else {
            EXPECT_TRUE(bench.machine.faults().empty());
            EXPECT_EQ(bench.tile_bytes(0, buffer_address, 64), input);
        }
    }
}

}  // namespace
