// Exchange epochs run by hand-assembled tile programs: the worked rows of the
// point-to-point and multicast exchanges deliver their words, and each
// corruption of a row (timing, direction, landing, horizon, an address one
// word too far) raises its fault and moves no data.
#include "tiles/exchange_epoch.hpp"
#include "tiles/fabric.hpp"
#include "tiles_bench.hpp"
#include "tiles_rows.hpp"

#include <functional>

namespace {

using namespace tiles_test;

constexpr std::uint32_t source_address = 0x60000;
constexpr std::uint32_t plan_address = 0x58000;
constexpr std::uint32_t resume_address = 0x4C100;

struct Receiver {
    std::uint16_t tile;
    std::uint32_t receive_cycle;
    std::uint32_t landing;
};

struct ExchangeCase {
    const char* name;
    std::uint16_t sender;
    std::uint32_t start;
    std::uint32_t count;
    std::uint32_t direction;           // of the send word
    std::uint32_t overflow_direction;  // of the send_off word
    bool multicast;
    std::vector<Receiver> receivers;
};

// Physical tiles: logical 0, 1, 2 are physical 0, 2, 64 (mux times from 0:
// -28 to 2, -31 to 64).
const std::vector<ExchangeCase>& worked_cases() {
    static const std::vector<ExchangeCase> cases{
        {"point-to-point 1", 0, 140, 1, 1, 1, false, {{2, 112, 0x50040}}},
        {"point-to-point 52", 0, 140, 52, 1, 1, false, {{2, 112, 0x50040}}},
        {"point-to-point 100", 0, 140, 100, 1, 1, false, {{2, 112, 0x50040}}},
        {"multicast 1 to two", 0, 31, 1, 3, 3, true, {{2, 3, 0x50000}, {64, 0, 0x50100}}},
        {"multicast 100 to one at 200", 0, 228, 100, 1, 3, true, {{2, 200, 0x50200}}},
        {"multicast 10 to two at 4000", 0, 4031, 10, 3, 3, true, {{2, 4003, 0x50000}, {64, 4000, 0x57FD8}}},
    };
    return cases;
}

struct Programs {
    std::vector<std::uint32_t> sender;
    std::vector<std::vector<std::uint32_t>> receivers;

    void pad_all() {
        std::uint32_t horizon = cycles(sender);
        for (const auto& r : receivers) horizon = std::max(horizon, cycles(r));
        pad(sender, horizon);
        for (auto& r : receivers) pad(r, horizon);
    }
};

Programs build(const ExchangeCase& c, std::uint32_t phase_extra = 0) {
    Programs programs;
    programs.sender = sender_row(c.start, c.count, c.direction, c.overflow_direction, source_address);
    for (const Receiver& r : c.receivers) {
        programs.receivers.push_back(
            receiver_row(r.receive_cycle, c.sender, c.count, (r.tile >> 6) * 2 + phase_extra, c.multicast, r.landing));
    }
    return programs;
}

std::vector<std::uint32_t> payload(std::size_t count) {
    std::vector<std::uint32_t> words(count);
    for (std::size_t i = 0; i < count; ++i) words[i] = 0xC0DE0000u + static_cast<std::uint32_t>(i) * 0x101u;
    return words;
}

// Each tile sets 0xA6 as the control program does before a plan, calls its
// plan with r10 = the resume address and completes there.
void install(TileBench& bench, std::uint16_t tile, const std::vector<std::uint32_t>& plan) {
    bench.store(tile, 0x4C000,
                {word(Op::setzi, {8, 1}), word(Op::put, {0xA6, 8}), word(Op::setzi, {10, resume_address}),
                 word(Op::setzi, {0, plan_address}), word(Op::br, {0})});
    bench.store(tile, resume_address, {0x3F000003});
    bench.store(tile, plan_address, plan);
}

void run(TileBench& bench, const ExchangeCase& c, const Programs& programs) {
    install(bench, c.sender, programs.sender);
    bench.store(c.sender, source_address, payload(c.count));
    std::vector<std::uint16_t> tiles{c.sender};
    for (std::size_t i = 0; i < c.receivers.size(); ++i) {
        install(bench, c.receivers[i].tile, programs.receivers[i]);
        tiles.push_back(c.receivers[i].tile);
    }
    std::sort(tiles.begin(), tiles.end());
    bench.start(tiles);
    bench.run();
}

TEST(TilesExchange, RowBuilderMatchesTheWorkedWords) {
    const auto sender = sender_row(140, 1, 1, 1, source_address);
    EXPECT_EQ(sender, (std::vector<std::uint32_t>{0x41800003, 0x40A0008B, 0x780C0001, return_word}));
    EXPECT_EQ(receiver_row(112, 0, 1, 0, false, 0x50040),
              (std::vector<std::uint32_t>{0x41800003, 0x641C0000, 0x64000640, 0x61914010, 0x40A00005, return_word}));
    EXPECT_EQ(receiver_row(3, 0, 1, 0, true, 0x50000),
              (std::vector<std::uint32_t>{0x41800003, 0x6400C000, 0x61994000, 0x40A00005, return_word}));
    EXPECT_EQ(receiver_row(112, 0, 100, 0, false, 0x50000)[2], 0x61994000u);
    EXPECT_EQ(receiver_row(112, 0, 100, 0, false, 0x50000)[3], 0x640BC640u);
    EXPECT_EQ(sender_row(140, 100, 1, 1, 0)[3], 0x74600001u);
}

TEST(TilesExchange, WorkedExchangesDeliverTheirWords) {
    for (const ExchangeCase& c : worked_cases()) {
        SCOPED_TRACE(c.name);
        TileBench bench;
        Programs programs = build(c);
        programs.pad_all();
        run(bench, c, programs);
        EXPECT_TRUE(bench.machine.faults().empty());
        EXPECT_EQ(bench.state(c.sender), 3u);
        for (const Receiver& r : c.receivers) {
            EXPECT_EQ(bench.state(r.tile), 3u);
            EXPECT_EQ(bench.load(r.tile, r.landing, c.count), payload(c.count));
            if (r.landing > 0x50000) {
                EXPECT_EQ(bench.load(r.tile, r.landing - 4, 1)[0], 0u);
            }
            if (r.landing + 4 * c.count < 0x58000) {
                EXPECT_EQ(bench.load(r.tile, r.landing + 4 * c.count, 1)[0], 0u);
            }
        }
    }
}

struct Corruption {
    const char* name;
    const char* fault;  // expected among the faults raised
    bool on_sender;     // the fault names the sender rather than the first receiver
    bool pad_after;     // pad to a common horizon after corrupting
    std::uint32_t phase_extra;
    std::function<bool(const ExchangeCase&, Programs&)> apply;  // false: does not apply to this case
};

std::uint32_t& sender_delay(Programs& p) {
    return p.sender[1];
}

const std::vector<Corruption>& corruptions() {
    static const std::vector<Corruption> list{
        {"sender one cycle late", "F1", false, true, 0,
         [](const ExchangeCase&, Programs& p) { return ++sender_delay(p), true; }},
        {"sender one cycle early", "F2", false, true, 0,
         [](const ExchangeCase& c, Programs& p) { return c.count >= 2 && (--sender_delay(p), true); }},
        {"single word one cycle early", "F1", false, true, 0,
         [](const ExchangeCase& c, Programs& p) { return c.count == 1 && (--sender_delay(p), true); }},
        {"direction 2 instead of 1", "F4", false, true, 0,
         [](const ExchangeCase& c, Programs& p) {
             if (c.direction != 1) return false;
             p.sender[2] = (p.sender[2] & ~7u) | 2;
             return true;
         }},
        {"unpatched PIC", "F5", false, true, 0,
         [](const ExchangeCase& c, Programs& p) {
             if (c.multicast) return false;
             for (auto& w : p.receivers[0]) {
                 if ((w & 0xFC000000) == 0x60000000) w &= ~0x3FFFFu;
             }
             return true;
         }},
        {"receiver built with P + 2", "F6", false, true, 2, [](const ExchangeCase&, Programs&) { return true; }},
        // A count-1 multicast receive stays open until its close, so there the
        // extra word is captured (F2 on the receiver) rather than lost.
        {"extra send", "F3", true, false, 0,
         [](const ExchangeCase& c, Programs& p) {
             if (c.multicast && c.count == 1) return false;
             p.pad_all();
             p.sender.insert(p.sender.end() - 1, word(Op::send, {0, source_address / 4, 3}));
             return true;
         }},
        {"padding delay one short", "F7", true, false, 0,
         [](const ExchangeCase&, Programs& p) {
             p.pad_all();
             std::uint32_t& padding = p.sender[p.sender.size() - 2];
             if ((padding & 0xFFF80000) != 0x40A00000 || (padding & 0x7FFFF) == 0) return false;
             --padding;
             return true;
         }},
    };
    return list;
}

TEST(TilesExchange, EveryCorruptionRaisesItsFaultAndMovesNoData) {
    for (const ExchangeCase& c : worked_cases()) {
        for (const Corruption& corruption : corruptions()) {
            Programs programs = build(c, corruption.phase_extra);
            if (!corruption.apply(c, programs)) continue;
            if (corruption.pad_after) programs.pad_all();
            SCOPED_TRACE(std::string(c.name) + ": " + corruption.name);
            TileBench bench;
            run(bench, c, programs);
            const std::uint16_t faulted = corruption.on_sender ? c.sender : c.receivers[0].tile;
            EXPECT_TRUE(bench.has_fault(faulted, corruption.fault)) << bench.machine.faults().size() << " faults";
            EXPECT_EQ(bench.state(faulted), 2u);
            for (const Receiver& r : c.receivers) {
                EXPECT_EQ(bench.load(r.tile, r.landing, c.count), std::vector<std::uint32_t>(c.count, 0));
            }
        }
    }
}

// Every row form on a receiver with P(r) = 2 (physical 64, 31 cycles before
// tile 0: S = 143, R = 112): the close fixes the count the row was built for,
// so a send one word short or long is F2 even where the window does not cut
// it; a row built for P - 2 or P + 2 is F6 (and not also F2).
TEST(TilesExchange, RowsFitTheirCountAndTheReceiversPhase) {
    struct Form {
        const char* name;
        std::uint32_t count;
        bool multicast;
    };
    struct Mismatch {
        const char* name;
        std::int32_t sent_extra;
        std::int32_t phase_extra;
        const char* fault;  // every fault of the receiver; nullptr: none
    };
    const Form forms[] = {{"multicast 1", 1, true}, {"10", 10, false}, {"52", 52, false}, {"100", 100, false}};
    const Mismatch mismatches[] = {
        {"as built", 0, 0, nullptr},      {"one word short", -1, 0, "F2"}, {"one word long", 1, 0, "F2"},
        {"built for P - 2", 0, -2, "F6"}, {"built for P + 2", 0, 2, "F6"},
    };
    ASSERT_EQ(qor_sim::time_to_mux(0, 64), -31);
    for (const Form& form : forms) {
        for (const Mismatch& m : mismatches) {
            if (form.count + m.sent_extra == 0) continue;
            SCOPED_TRACE(std::string(form.name) + ": " + m.name);
            const ExchangeCase c{form.name, 0, 143, form.count, 3, 3, form.multicast, {{64, 112, 0x50100}}};
            Programs programs;
            programs.sender = sender_row(c.start, c.count + m.sent_extra, 3, 3, source_address);
            programs.receivers.push_back(receiver_row(112, 0, c.count, 2 + m.phase_extra, c.multicast, 0x50100));
            programs.pad_all();
            TileBench bench;
            run(bench, c, programs);
            const auto reasons = bench.reasons(64);
            if (m.fault == nullptr) {
                EXPECT_TRUE(bench.machine.faults().empty()) << bench.machine.faults().front().reason;
                EXPECT_EQ(bench.load(64, 0x50100, c.count), payload(c.count));
                continue;
            }
            ASSERT_FALSE(reasons.empty());
            for (const std::string& reason : reasons) EXPECT_TRUE(reason.starts_with(m.fault)) << reason;
            EXPECT_EQ(bench.state(64), 2u);
            EXPECT_EQ(bench.load(64, 0x50100, c.count), std::vector<std::uint32_t>(c.count, 0));
        }
    }
}

// Tile 0 is debug-stopped while it waits at its plan's sync 3; tile 2's
// arrival completes the generation, but the epoch waits for tile 0's resume
// and then delivers as usual.
TEST(TilesExchange, DebugStoppedParticipantHoldsTheEpochUntilItsResume) {
    const ExchangeCase& c = worked_cases()[0];
    Programs programs = build(c);
    programs.pad_all();
    TileBench bench;
    install(bench, 0, programs.sender);
    install(bench, 2, programs.receivers[0]);
    bench.store(0, source_address, payload(1));
    bench.start({0, 2});
    bench.machine.advance(6);  // tile 0's five set-up words and its sync 3
    ASSERT_EQ(bench.machine.context_pc(0, 0), plan_address);
    ASSERT_EQ(bench.machine.context_pc(2, 0), 0x4C000u);
    ASSERT_TRUE(bench.machine.debug_stop(0, 0));
    bench.run();
    EXPECT_TRUE(bench.machine.quiescent());
    EXPECT_EQ(bench.state(2), 1u);
    EXPECT_EQ(bench.machine.context_pc(2, 0), plan_address);
    EXPECT_EQ(bench.load(2, 0x50040, 1)[0], 0u);
    ASSERT_TRUE(bench.machine.debug_resume(0, 0));
    bench.run();
    EXPECT_TRUE(bench.machine.faults().empty());
    EXPECT_EQ(bench.state(0), 3u);
    EXPECT_EQ(bench.state(2), 3u);
    EXPECT_EQ(bench.load(2, 0x50040, 1), payload(1));
}

TEST(TilesExchange, DirectionTwoAlsoLosesTheWord) {
    const ExchangeCase& c = worked_cases()[0];
    Programs programs = build(c);
    programs.sender[2] = (programs.sender[2] & ~7u) | 2;
    programs.pad_all();
    TileBench bench;
    run(bench, c, programs);
    EXPECT_TRUE(bench.has_fault(2, "F4"));
    EXPECT_TRUE(bench.has_fault(2, "F1"));
    EXPECT_TRUE(bench.has_fault(0, "F3"));
}

// Addresses one word too far: a landing whose last word passes the receive
// window, and a send whose last word passes tile memory.
TEST(TilesExchange, AddressesOneWordTooFarFault) {
    {
        ExchangeCase c = worked_cases()[1];  // 52 words
        c.receivers[0].landing = 0x58000 - 4 * 52 + 4;
        Programs programs = build(c);
        programs.pad_all();
        TileBench bench;
        run(bench, c, programs);
        EXPECT_TRUE(bench.has_fault(2, "F5"));
    }
    {
        const ExchangeCase& c = worked_cases()[0];
        Programs programs = build(c);
        programs.sender[2] = word(Op::send, {1, (0xE8000 - 4) / 4, 1});
        programs.pad_all();
        TileBench bench;
        run(bench, c, programs);
        EXPECT_TRUE(bench.has_fault_containing(0, "outside tile memory"));
    }
}

TEST(TilesExchange, EpochStartChecksSpecialsAndNonExchangeWords) {
    const ExchangeCase& c = worked_cases()[0];
    Programs programs = build(c);
    programs.pad_all();
    {
        TileBench bench;
        install(bench, 0, programs.sender);
        install(bench, 2, programs.receivers[0]);
        bench.store(0, source_address, payload(1));
        bench.store(2, 0x4C000, {word(Op::setzi, {8, 2})});  // 0xA6 = 2
        bench.start({0, 2});
        bench.run();
        EXPECT_TRUE(bench.has_fault_containing(2, "0xA6 = 2"));
        EXPECT_EQ(bench.load(2, 0x50040, 1)[0], 0u);
    }
    {
        Programs broken = programs;
        broken.receivers[0].insert(broken.receivers[0].begin() + 2, word(Op::nop, {}));
        TileBench bench;
        run(bench, c, broken);
        EXPECT_TRUE(bench.has_fault(2, "non-exchange word in exchange program"));
    }
}

// Two slots in one epoch: tile 0 sends to tile 2, which forwards the copy it
// just received to tile 64 in the next slot (a one-receiver multicast past
// the first slot's horizon).
// The exchange round trip: tile 0 sends 16 words to tile 2 point-to-point;
// in the next slot, one cycle past the first slot's horizon (186), tile 2
// sends its fresh copy back to tile 0 as a one-receiver multicast (mux time
// -29: S = 216, R = 187). Tile 2 lands its words at cycle 164, tile 0 at 239,
// and both programs end at 261.
TEST(TilesExchange, RoundTripForwardsWhatTheFirstSlotDelivered) {
    const std::uint32_t staging = 0x50040, returned = 0x50080;
    const auto out_sender = sender_row(140, 16, 1, 1, source_address);
    const auto out_receiver = receiver_row(112, 0, 16, 0, false, staging);
    ASSERT_EQ(std::max(cycles(out_sender), cycles(out_receiver)), 186u);
    ASSERT_EQ(qor_sim::time_to_mux(2, 0), -29);
    const auto back_sender = sender_row(216, 16, qor_sim::direction(2, 0), 3, staging);
    const auto back_receiver = receiver_row(187, 2, 16, 0, true, returned);
    ASSERT_EQ(cycles(back_receiver), 261u);

    TileBench bench;
    bench.store(0, 0x4C000, std::span<const std::uint32_t>(join({out_sender, back_receiver}, 261)));
    bench.store(2, 0x4C000, std::span<const std::uint32_t>(join({out_receiver, back_sender}, 261)));
    bench.store(0, source_address, payload(16));
    const qor_sim::EpochParticipant participants[] = {{0, 0x4C004}, {2, 0x4C004}};
    const auto result = qor_sim::run_exchange_epoch(participants, bench.sram);
    EXPECT_TRUE(result.faults.empty()) << result.faults.front().reason;
    EXPECT_EQ(result.horizon, 261u);
    auto lands = [&](std::string_view text) {
        return std::any_of(result.schedule.begin(), result.schedule.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(lands("tile 2 from 0 on 112 off 128 lands 0x50040 at 164"));
    EXPECT_TRUE(lands("tile 0 from 2 on 187 off 203 lands 0x50080 at 239"));
    EXPECT_EQ(bench.load(2, staging, 16), payload(16));
    EXPECT_EQ(bench.load(0, returned, 16), payload(16));
}

}  // namespace
