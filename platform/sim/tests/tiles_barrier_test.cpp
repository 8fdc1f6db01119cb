// The global barrier, the handshake acknowledgement and the advance budget:
// tiles that never reach their barrier keep the handshake from being
// acknowledged, with one deadlock line; barrier misuse faults; a looping tile
// cannot hold a call beyond its budget.
#include "sim_host.hpp"
#include "tiles_bench.hpp"
#include "tiles_default_image.hpp"

namespace {

using namespace tiles_test;

// Stop words: a tile ending on stop_3 is later read in state 3, one ending on stop_2 in state 2,
// as the deadlock lines below also say.
constexpr std::uint32_t stop_3 = 0x3F000003;
constexpr std::uint32_t stop_2 = 0x3F000002;

// Every tile gets the 16-byte bootloader at 0x4C000 and, right after it at image_base 0x4C010, its
// own default image; no tile is started here.
void load_default_all(TileBench& bench) {
    std::vector<std::uint16_t> all(1472);
    for (std::uint16_t t = 0; t < 1472; ++t) {
        all[t] = t;
        bench.store(t, 0x4C000, std::span<const std::uint32_t>(bootloader_words));
        bench.sram.write(t, image_base, default_direct_image(t));
    }
}

std::vector<std::uint16_t> all_tiles() {
    std::vector<std::uint16_t> all(1472);
    for (std::uint16_t t = 0; t < 1472; ++t) all[t] = t;
    return all;
}

// Gives the host token, lets the tiles run until quiescent (bench.run gives up after 50 calls) and
// is true only when they settled and the token was acknowledged.
bool handshake(TileBench& bench, std::uint32_t number) {
    bench.machine.host_handshake(number);
    bench.run();
    return bench.machine.quiescent() && bench.machine.handshake_acknowledged();
}

bool any_line_contains(const std::vector<std::string>& lines, std::string_view part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(TilesBarrier, ATileStoppedBeforeItsBarrierKeepsTheHandshakeUnacknowledged) {
    TileBench bench;
    load_default_all(bench);
    bench.store(7, 0x4C078, {stop_2});  // follower 7 stops instead of running its control program
    std::vector<std::string> lines = qor_sim_test::stderr_lines([&] {
        bench.start(all_tiles());
        bench.run();
    });
    EXPECT_TRUE(bench.machine.quiescent());
    EXPECT_FALSE(handshake(bench, 0));
    // Generation 1 (tile 0's entry) and generation 2 (the followers' sync 1)
    // both wait for tile 7: one line each, once.
    EXPECT_TRUE(any_line_contains(lines, "barrier generation 1: deadlock: tile 7 stopped in state 2"));
    EXPECT_TRUE(any_line_contains(lines, "barrier generation 2: deadlock: tile 7 stopped in state 2"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("deadlock") != std::string::npos; }),
              2);
    // A second run while still deadlocked must print nothing: each generation's deadlock is
    // reported once, not on every call.
    EXPECT_TRUE(qor_sim_test::stderr_lines([&] { bench.run(); }).empty());
    EXPECT_EQ(bench.state(0), 1u);  // waiting tiles stay in state 1
    EXPECT_TRUE(bench.machine.faults().empty());
}

TEST(TilesBarrier, ATileFaultingMidRunStopsTheAcknowledgements) {
    TileBench bench;
    std::vector<std::uint8_t> page0(4096), page1(4096);
    // Host memory is attached under indexes 0 and 1 for the host transfers the default images
    // make.
    bench.host.attach(0, {page0.data(), 4096, 1});
    bench.host.attach(1, {page1.data(), 4096, 1});
    load_default_all(bench);
    bench.store(9, 0x4C08C + 4, {0x19358100});  // the output phase's repeat calls zeros at 0x58100
    bench.start(all_tiles());
    bench.run();
    // Handshakes 0 and 1 still complete; tile 9 only faults in the output phase's repeat, so the
    // third is never acknowledged and its PC stays at 0x58100, where it met a zero word.
    EXPECT_TRUE(handshake(bench, 0));
    EXPECT_TRUE(handshake(bench, 1));
    EXPECT_FALSE(handshake(bench, 2));
    EXPECT_TRUE(bench.has_fault(9, "illegal instruction"));
    EXPECT_EQ(bench.machine.context_pc(9, 0), 0x58100u);
}

TEST(TilesBarrier, ALoopingTileEndsEveryCallWithinItsBudget) {
    TileBench bench;
    // A single word that branches back to its own address 0x4C000 keeps tile 0 busy; each advance
    // still returns, whether given 1000 or the full advance_budget, with the tile unfinished.
    bench.store(0, 0x4C000, {word(Op::brz, {15, 0x4C000})});
    bench.start({0});
    bench.machine.advance(1000);
    EXPECT_FALSE(bench.machine.quiescent());
    bench.machine.advance(qor_sim::advance_budget);
    EXPECT_FALSE(bench.machine.quiescent());
    // The token is not acknowledged while the looping tile keeps running in state 1.
    bench.machine.host_handshake(0);
    EXPECT_FALSE(bench.machine.handshake_acknowledged());
    EXPECT_EQ(bench.state(0), 1u);
}

// Two small programs per case; the faulted tile and the reason.
struct MisuseCase {
    const char* name;
    std::vector<std::uint32_t> tile0;
    std::vector<std::uint32_t> tile1;
    std::uint16_t faulted;
    const char* reason;
};

TEST(TilesBarrier, BarrierMisuseFaults) {
    const std::uint32_t sync_1 = 0x41800001, sync_3 = 0x41800003, sans_1 = 0x40C00001, sync_15 = 0x4180000F;
    const std::uint32_t set_mux = word(Op::setzi, {8, 0x601}), put_mux = word(Op::put, {0xA0, 8});
    const std::uint32_t setzi = word(Op::setzi, {1, 1});
    // In the first case tile 0 arrives with two sans_1 words and then sync_3 while tile 1 still
    // waits at its first sync_3, so tile 0's arrivals run ahead of the barrier.
    const MisuseCase cases[] = {
        {"arrival two generations ahead",
         {sans_1, sans_1, sync_3, stop_3},
         {sync_3, setzi, stop_3},
         0,
         "barrier overrun"},
        {"exchange and host arrivals",
         {sync_3, setzi, stop_3},
         {set_mux, put_mux, sync_15, stop_3},
         1,
         "tiles disagree at barrier 1"},
        {"follow arrivals only", {sync_1, stop_3}, {sync_1, stop_3}, 0, "barrier 1 has no leader"},
        {"unsupported sync selector", {0x41800002, stop_3}, {sync_3, stop_3}, 0, "sync selector 2"},
        {"unsupported sans selector", {0x40C00003, stop_3}, {sync_3, stop_3}, 0, "sans selector 3"},
        {"exchange barrier in a host operation",
         {word(Op::setzi, {8, 0x600}), put_mux, sync_15, sync_3},
         {set_mux, put_mux, sync_15, stop_3},
         0,
         "inside a host operation"},
        {"send outside a host operation", {word(Op::send, {0, 0x4C000 / 4, 3})}, {stop_3}, 0, "send outside"},
        {"PIC delay outside an epoch", {0x61900000}, {stop_3}, 0, "outside an exchange epoch"},
        {"illegal word", {0}, {stop_3}, 0, "illegal instruction"},
        {"load outside tile memory", {word(Op::ld32, {1, 15, 15, 0})}, {stop_3}, 0, "outside tile memory"},
        {"branch outside tile memory", {word(Op::br, {15})}, {stop_3}, 0, "fetch from 0x0"},
    };
    // Each case gets its own bench with only tiles 0 and 1 started; one run, one host token, one
    // more run, and the named tile must then hold a fault containing the reason and sit in state
    // 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileBench bench;
        bench.store(0, 0x4C000, std::span<const std::uint32_t>(c.tile0));
        bench.store(1, 0x4C000, std::span<const std::uint32_t>(c.tile1));
        bench.start({0, 1});
        bench.run();
        bench.machine.host_handshake(1);  // a token for the cases that wait at a host barrier
        bench.run();
        EXPECT_TRUE(bench.has_fault_containing(c.faulted, c.reason))
            << (bench.machine.faults().empty() ? "no fault" : bench.machine.faults()[0].reason);
        EXPECT_EQ(bench.state(c.faulted), 2u);
    }
}

// Both tiles pass the first sync_3 with no host token given; tile 0 then stops in state 3 while
// tile 1 arrives at a second sync_3 that tile 0 never reaches, so tile 1 waits in state 1 and the
// deadlock line names tile 0.
TEST(TilesBarrier, ExchangeBarrierReleasesWithoutTheHostAndDeadlocksOnAnEarlyFinisher) {
    TileBench bench;
    bench.store(0, 0x4C000, {0x41800003, word(Op::setzi, {1, 1}), stop_3});
    bench.store(1, 0x4C000, {0x41800003, word(Op::setzi, {1, 1}), 0x41800003, stop_3});
    const auto lines = qor_sim_test::stderr_lines([&] {
        bench.start({0, 1});
        bench.run();
    });
    EXPECT_EQ(bench.state(0), 3u);
    EXPECT_EQ(bench.state(1), 1u);
    EXPECT_TRUE(bench.machine.quiescent());
    EXPECT_TRUE(any_line_contains(lines, "barrier generation 2: deadlock: tile 0 stopped in state 3"));
}

// A lone tile that just stops leaves the handshake acknowledged; a further token then has no
// barrier to release and is reported as an overrun.
TEST(TilesBarrier, AHostTokenWithNothingLeftToReleaseIsAnOverrun) {
    TileBench bench;
    bench.store(0, 0x4C000, {stop_3});
    bench.start({0});
    bench.run();
    EXPECT_TRUE(bench.machine.handshake_acknowledged());
    const auto lines = qor_sim_test::stderr_lines([&] { bench.machine.host_handshake(1); });
    EXPECT_TRUE(any_line_contains(lines, "handshake overrun"));
}

TEST(TilesBarrier, ADebugStoppedTileContinuesOnlyAfterItsResume) {
    TileBench bench;
    bench.store(0, 0x4C000, {0x41800003, word(Op::setzi, {1, 1}), stop_3});
    bench.store(1, 0x4C000, {word(Op::setzi, {2, 2}), 0x41800003, word(Op::setzi, {1, 1}), stop_3});
    bench.start({0, 1});
    bench.machine.advance(1);  // tile 0 arrives; tile 1 has not yet
    // The stop takes tile 1 before it reaches its sync_3, so the barrier cannot release: tile 0
    // waits in state 1 and tile 1's PC is still 0x4C000.
    EXPECT_TRUE(bench.machine.debug_stop(1, 0));
    bench.run();
    EXPECT_EQ(bench.state(0), 1u);  // the barrier waits for the stopped tile
    EXPECT_EQ(bench.machine.context_pc(1, 0), 0x4C000u);
    EXPECT_TRUE(bench.machine.debug_resume(1, 0));
    bench.run();
    EXPECT_EQ(bench.state(0), 3u);
    EXPECT_EQ(bench.state(1), 3u);
    // A second resume fails because the tile is no longer debug-stopped.
    EXPECT_FALSE(bench.machine.debug_resume(1, 0));
}

}  // namespace
