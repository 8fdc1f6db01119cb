// Host transfers and an exchange epoch in one program, as a packager lays
// them out: tile 0 takes a host input (target and its own XREQ owner), sends
// it to tile 2 in an exchange step, and tile 2 returns it to the host as the
// target of a transfer whose XREQ owner is tile 0; tile 5 only follows. The
// host drives session start, the 2N - 1 = 3 call phases and the final write.
#include "tiles_bench.hpp"
#include "tiles_rows.hpp"

namespace {

using namespace tiles_test;

constexpr std::uint32_t follower_block = 0x58000;
constexpr std::uint32_t input_plan = 0x58010;
constexpr std::uint32_t exchange_plan = 0x58100;
constexpr std::uint32_t output_plan = 0x58200;
constexpr std::uint32_t home = 0x53FC0;
constexpr std::uint32_t staging = 0x50040;
constexpr std::uint32_t sync_0 = 0x41800000, sync_3 = 0x41800003, sync_7 = 0x41800007, sync_15 = 0x4180000F;

std::uint32_t call(std::uint32_t target) {
    return word(Op::call, {10, target});
}
std::uint32_t setzi(std::uint32_t r, std::uint32_t value) {
    return word(Op::setzi, {r, value});
}
std::uint32_t put(std::uint32_t special, std::uint32_t r) {
    return word(Op::put, {special, r});
}
std::uint32_t send(std::uint32_t count, std::uint32_t address) {
    return word(Op::send, {count - 1, address / 4, 3});
}

// The control program of every tile: input phase, exchange step (the entry
// sync, the specials the plan expects, the plan), output phase, completion.
std::vector<std::uint32_t> control(std::uint32_t input, std::uint32_t exchange, std::uint32_t output) {
    return {call(input),
            sync_3,
            setzi(8, 1),
            put(0xA6, 8),
            put(0xA4, 15),
            put(0xA7, 15),
            call(exchange),
            call(output),
            setzi(14, 0x58300),
            setzi(1, 1),
            word(Op::st32, {14, 15, 0, 1}),
            0x3F000003};
}

struct Pipeline : TileBench {
    std::vector<std::uint8_t> page0 = std::vector<std::uint8_t>(4096, 0x11);
    std::vector<std::uint8_t> page1 = std::vector<std::uint8_t>(4096);

    Pipeline() {
        host.attach(1, {page1.data(), 4096, 1});
        host.attach(0, {page0.data(), 4096, 1});
        const std::vector<std::uint32_t> follow{0x40C00001, 0x41800001, return_word};
        const std::vector<std::uint32_t> idle_row{0x40C00000, 0x41800001, return_word, 0, 0, 0, 0, 0, 0};
        for (std::uint16_t t : {0, 2, 5}) store(t, follower_block, std::span<const std::uint32_t>(follow));

        // Tile 0: combined input operation, exchange sender, XREQ owner of tile 2's output.
        store(0, 0x4C000, std::span<const std::uint32_t>(control(input_plan, exchange_plan, output_plan)));
        store(0, input_plan,
              {setzi(8, 0x600), put(0xA0, 8), sync_15, setzi(8, 16), put(0xA6, 8), send(2, 0x50180), send(2, 0x50188),
               sync_0, sync_7, setzi(8, 0x640), put(0xA0, 8), return_word});
        store(0, 0x50180, {1, 0, 0xEC0003FE, 0x11});
        store(0, output_plan,
              {setzi(8, 0x600), put(0xA0, 8), sync_15, send(2, 0x50190), sync_7, setzi(8, 0x640), put(0xA0, 8),
               return_word});
        store(0, 0x50190, {2, 0});

        // Tile 2: follower of the input, exchange receiver, target of the output.
        store(2, 0x4C000, std::span<const std::uint32_t>(control(follower_block, exchange_plan, output_plan)));
        store(2, output_plan,
              {setzi(8, 0x600), put(0xA0, 8), sync_7, setzi(8, 1), put(0xA6, 8), send(2, 0x50198), send(16, staging),
               delay(1), send(2, 0x501A0), sync_0, sync_7, setzi(8, 0x640), put(0xA0, 8), return_word});
        store(2, 0x50198, {0xA0010000, 0x21, 0xCC01020B, 0});

        // Tile 5: follows both host phases and idles through the epoch.
        store(5, 0x4C000, std::span<const std::uint32_t>(control(follower_block, 0x58040, follower_block)));
        store(5, 0x58040, std::span<const std::uint32_t>(idle_row));

        // Point-to-point 0 -> 2 of 16 words (mux time -28: S = 140, R = 112).
        auto sender = sender_row(140, 16, 1, 1, home);
        auto receiver = receiver_row(112, 0, 16, 0, false, staging);
        const std::uint32_t horizon = std::max(cycles(sender), cycles(receiver));
        pad(sender, horizon);
        pad(receiver, horizon);
        store(0, exchange_plan, std::span<const std::uint32_t>(sender));
        store(2, exchange_plan, std::span<const std::uint32_t>(receiver));
    }

    bool handshake(std::uint32_t number) {
        machine.host_handshake(number);
        run();
        return machine.quiescent() && machine.handshake_acknowledged();
    }
    std::vector<std::uint8_t> output() const { return {page0.begin() + 128, page0.begin() + 192}; }
};

TEST(TilesPipeline, InputExchangeAndOutputMoveTheBytesPhaseByPhase) {
    Pipeline bench;
    bench.start({0, 2, 5});
    bench.run();
    ASSERT_TRUE(bench.machine.quiescent());
    EXPECT_TRUE(bench.handshake(0));

    std::vector<std::uint8_t> input(64);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(0x80 + 3 * i);
    std::copy(input.begin(), input.end(), bench.page0.begin() + 64);  // replaces the poison before phase 0
    std::fill(bench.page0.begin() + 128, bench.page0.begin() + 192, 0xA5);

    EXPECT_TRUE(bench.handshake(1));  // phase 0: the input lands on tile 0
    std::vector<std::uint8_t> landed(64);
    bench.sram.read(0, home, landed);
    EXPECT_EQ(landed, input);
    EXPECT_TRUE(bench.handshake(2));  // phase 1: the exchange step runs; everyone waits at the output entry
    bench.sram.read(2, staging, landed);
    EXPECT_EQ(landed, input);
    EXPECT_EQ(bench.output(), std::vector<std::uint8_t>(64, 0xA5));
    EXPECT_TRUE(bench.handshake(3));  // phase 2: tile 2 writes the output
    EXPECT_EQ(bench.output(), input);
    EXPECT_TRUE(bench.handshake(4));  // the final write
    EXPECT_TRUE(bench.machine.faults().empty());
    for (std::uint16_t t : {0, 2, 5}) {
        EXPECT_EQ(bench.state(t), 3u) << "tile " << t;
        EXPECT_EQ(bench.load(t, 0x58300, 1)[0], 1u) << "tile " << t;
    }
}

// A bitmap naming tile 64 instead of tile 2 leaves tile 2's packets unserved:
// it waits at sync 0 until the tiles settle, then faults.
TEST(TilesPipeline, ABitmapNamingTheWrongTargetFaults) {
    Pipeline bench;
    bench.store(0, 0x50190, {1u << 2, 0});  // bit 2: target 64
    bench.start({0, 2, 5});
    bench.run();
    bool acknowledged = true;
    for (std::uint32_t n = 0; n <= 4 && acknowledged; ++n) acknowledged = bench.handshake(n);
    EXPECT_FALSE(acknowledged);
    EXPECT_TRUE(bench.has_fault_containing(2, "no XREQ bitmap from owner 0 for target 2"));
    EXPECT_EQ(bench.output(), std::vector<std::uint8_t>(64, 0x11));
}

}  // namespace
