// The tile debug blocks as the driver's debug operations use them: context
// states, stop and resume, and debug instructions with their status codes.
#include "scripted_tile_model.hpp"
#include "sim_host.hpp"

#include <functional>

namespace qor_sim_test {
namespace {

// Each tile has 16 word registers spaced 0x40 apart; for example, reg(2, 1) is 0x30000 + 0x80 + 4
// = 0x30084.
std::uint32_t reg(std::uint32_t tile, std::uint32_t r) { return 0x30000 + 0x40 * tile + 4 * r; }

class DebugInterface : public testing::Test {
protected:
    void SetUp() override {
        host.open_device();
        host.initialize();
        ASSERT_TRUE(host.install_bootloader(default_bootloader(), 64));  // 0x30F13004 at 0x4C000
    }

    ScriptedTileModel* model = nullptr;
    // scripted_options sets model to the scripted model, so tests can write context states and pcs
    // directly.
    SimHost host{scripted_options(model)};
};

// Register 0 packs two state bits per context from context 0 upward, so context 1 sits at bits 2
// to 3 and context 15 at bits 30 to 31.
TEST_F(DebugInterface, StatesOfAllSixteenContextsShareRegisterZero) {
    model->context(7, 0).state = 3;
    model->context(7, 1).state = 2;
    model->context(7, 15).state = 1;
    EXPECT_EQ(host.context_states(7), 3u | 2u << 2 | 1u << 30);
}

// A completed context is read as it stands. Register 1 stays 0 and the state stays 3, which shows
// no stop was requested.
TEST_F(DebugInterface, CompletedSupervisorIsReadWithoutStopping) {
    model->context(2, 0) = {.state = 3, .pc = 0x4C074};
    EXPECT_EQ(host.read_tile_word(2, 0, 0x4C000), 0x30F13004u);
    EXPECT_EQ(host.read_pc(2, 0), 0x4C074u);
    EXPECT_EQ(host.read(reg(2, 1)), 0u);
    EXPECT_EQ(model->context(2, 0).state, 3u);
}

// Reading a running context stops it and resumes it internally. It ends in state 1, not
// debug-stopped, and no line is printed.
TEST_F(DebugInterface, RunningSupervisorIsStoppedReadAndResumed) {
    model->context(4, 0) = {.state = 1, .pc = 0x58018};
    auto lines = stderr_lines([&] { EXPECT_EQ(host.read_pc(4, 0), 0x58018u); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(model->context(4, 0).state, 1u);
    EXPECT_FALSE(model->context(4, 0).debug_stopped);
}

TEST_F(DebugInterface, InactiveWorkerServesReadsWithoutAStop) {
    EXPECT_EQ(host.read_tile_word(9, 1, 0x4C004), 0x3F000002u);
    EXPECT_EQ(host.context_states(9), 0u);
}

// Register 1 is a stop mask with one bit per context. 0b111 stops contexts 0 and 1 but leaves
// completed context 2 at 3. Register 6 is a resume mask that brings contexts 0 and 1 back to 1 and
// 0, and it reads back as 0.
TEST_F(DebugInterface, StopTakesRunningAndInactiveContextsOnly) {
    model->context(1, 0).state = 1;
    model->context(1, 2).state = 3;
    host.write(reg(1, 1), 0b111);
    EXPECT_EQ(host.context_states(1), 2u | 2u << 2 | 3u << 4);
    host.write(reg(1, 1), 0);
    host.write(reg(1, 6), 0b011);
    EXPECT_EQ(host.context_states(1), 1u | 3u << 4);
    EXPECT_EQ(host.read(reg(1, 6)), 0u);
}

TEST_F(DebugInterface, ResumeRefusals) {
    struct Case {
        const char* name;
        std::function<void(ScriptedTileModel&, SimHost&)> before;
        std::uint32_t state_after;
        const char* line;
    };
    const Case cases[] = {
        {"context stopped by itself", [](auto& m, auto&) { m.context(3, 0).state = 2; }, 2,
         "qor-sim: tile 3 debug resume of context 0: the context is not debug-stopped"},
        {"completed context", [](auto& m, auto&) { m.context(3, 0).state = 3; }, 3,
         "qor-sim: tile 3 debug resume of context 0: the context is not debug-stopped"},
        {"stop still requested", [](auto& m, SimHost& h) {
             // Requesting the stop through register 1 makes the context debug-stopped in state 2.
             // The resume is refused while that request bit is still set.
             m.context(3, 0).state = 1;
             h.write(reg(3, 1), 1);
         }, 2, "qor-sim: tile 3 debug resume of context 0: register 1 still requests its stop"},
    };
    // The model is reset and register 1 cleared before each case, so stops requested by one case
    // do not carry into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->reset();
        host.write(reg(3, 1), 0);
        c.before(*model, host);
        auto lines = stderr_lines([&] { host.write(reg(3, 6), 1); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(host.context_states(3) & 3, c.state_after);
    }
}

// The cases give status 0 for done, 1 for a word that is not accepted, 2 for an address outside
// the window, 3 for a tile or context that does not exist, and 4 for a running context.
TEST_F(DebugInterface, InstructionStatuses) {
    struct Case {
        const char* name;
        std::uint32_t tile;
        std::uint32_t context;
        std::uint32_t context_state;
        std::uint32_t data;  // register 7 before `get r1, 0x70`, `ld32 r0, [r15 + r1]`
        std::uint32_t word;  // executed after the two setup words (or alone when data is 0)
        std::uint32_t status;
    };
    // The load cases bound the memory window: 0x4C000 and 0xE7FFC load, while 0x4BFFC, 0xE8000 and
    // the unaligned 0x4C002 give status 2.
    const Case cases[] = {
        {"memory word at 0xe7ffc", 0, 0, 2, 0xE7FFC, 0x43008070, 0},
        {"memory word at 0x4c000", 0, 0, 3, 0x4C000, 0x43008070, 0},
        {"address 0xe8000", 0, 0, 2, 0xE8000, 0, 2},
        {"address below the window", 0, 0, 2, 0x4BFFC, 0, 2},
        {"unaligned address", 0, 0, 2, 0x4C002, 0, 2},
        {"unknown word", 0, 0, 2, 0, 0x3E000000, 1},
        {"get of another special", 0, 0, 2, 0, 0x41000071, 1},
        {"put to another special", 0, 0, 2, 0, 0x43008071, 1},
        {"illegal word", 0, 0, 2, 0, 0x00000000, 1},
        {"running context", 0, 0, 1, 0, 0x41000000, 4},
        {"inactive worker", 0, 5, 0, 0, 0x41000000, 0},
        {"tile 1472", 1472, 0, 0, 0, 0x41000000, 3},
        {"tile 5119", 5119, 0, 0, 0, 0x41000000, 3},
        {"context 16", 0, 16, 0, 0, 0x41000000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The model is only indexed for modelled tiles below 1472 and contexts below 16; the other
        // cases reach only the host.
        if (c.tile < 1472 && c.context < 16) model->context(static_cast<std::uint16_t>(c.tile), c.context).state = c.context_state;
        std::uint32_t status = 0;
        auto lines = stderr_lines([&] {
            // Register 7 holds the address, the get word copies special 0x70 into r1, and ld32
            // loads from it. The case's word runs only if the load returned 0.
            if (c.data != 0) {
                host.write(reg(c.tile, 7), c.data);
                ASSERT_EQ(host.execute(c.tile, c.context, 0x41010070), 0u);
                status = host.execute(c.tile, c.context, 0x01F01000);
                if (status == 0 && c.word != 0) status = host.execute(c.tile, c.context, c.word);
            } else {
                status = host.execute(c.tile, c.context, c.word);
            }
        });
        EXPECT_EQ(status, c.status);
        // Each nonzero status comes with exactly one stderr line, and a successful one with none.
        EXPECT_EQ(lines.size(), c.status == 0 ? 0u : 1u);
        EXPECT_EQ(host.read(reg(c.tile, 9)), 0u) << "arming consumed";
    }
}

// run writes the listed registers in order, 6 into register 9 and 0 elsewhere, then the word into
// register 3, and reads register 8. Only arming 9 followed by 4 gives 0, and the arming is
// consumed by that instruction.
TEST_F(DebugInterface, InstructionsNeedArmingThenAContext) {
    model->context(0, 0).state = 3;
    auto run = [&](std::initializer_list<std::uint32_t> registers) {
        for (std::uint32_t r : registers) host.write(reg(0, r), r == 9 ? 6 : 0);
        host.write(reg(0, 3), 0x41000000);
        return host.read(reg(0, 8));
    };
    // The lines are captured only to keep the refusals off stderr; they are not checked.
    stderr_lines([&] {
        EXPECT_EQ(run({}), 4u);
        EXPECT_EQ(run({9}), 4u);
        EXPECT_EQ(run({4, 9}), 4u);
        EXPECT_EQ(run({9, 4}), 0u);
        EXPECT_EQ(run({}), 4u) << "one arming per instruction";
    });
}

// r15 reads as 0 and drops writes, so the put of r15 overwrites 0x1234 in register 7 with 0.
TEST_F(DebugInterface, DebugRegisterFifteenReadsZero) {
    model->context(0, 0).state = 3;
    host.write(reg(0, 7), 0x1234);
    EXPECT_EQ(host.execute(0, 0, 0x410F0070), 0u);  // get r15, 0x70: dropped
    EXPECT_EQ(host.execute(0, 0, 0x43F08070), 0u);  // put 0x70, r15
    EXPECT_EQ(host.read(reg(0, 7)), 0u);
}

TEST_F(DebugInterface, DebugInstructionsLeaveTheContextAlone) {
    model->context(6, 0) = {.state = 1, .pc = 0x4C050};
    host.read_tile_word(6, 0, 0x4C000);
    host.read_pc(6, 0);
    EXPECT_EQ(model->context(6, 0).pc, 0x4C050u);
    EXPECT_EQ(model->context(6, 0).state, 1u);
}

// Tiles 1472 and above are not modelled, so a stop request never shows up as a state in register
// 0.
TEST_F(DebugInterface, StopOfAnUnmodelledTileNeverCompletes) {
    host.write(reg(1472, 1), 1);
    EXPECT_EQ(host.read(reg(1472, 0)), 0u);
    EXPECT_EQ(host.read(reg(5119, 0)), 0u);
}

// Writes to register 0 are ignored with one line, leaving the completed state 3 in place.
TEST_F(DebugInterface, RegisterZeroIsDeviceOwned) {
    model->context(8, 0).state = 3;
    auto lines = stderr_lines([&] { host.write(reg(8, 0), 0); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "qor-sim: tile 8 debug register 0: context states are device-owned, write of 0x0 ignored");
    EXPECT_EQ(host.context_states(8), 3u);
}

}  // namespace
}  // namespace qor_sim_test
