/*
 * Checks that emit turns a lowered tile program, its exchange plan addresses and its host phase
 * calls into machine code placed at base B, linked against a symbol map of the static runtime.
 * emitted_words puts the emitted bytes back together as 32-bit words, so each expectation lists
 * instruction words, several of which carry runtime symbol addresses or addresses counted from B.
 * kernel and exchange build the two kinds of step that carry data. The Failures table drops
 * symbols or passes bad steps and plans, then compares the error text, and AddressAfter checks
 * TileCode's bounds arithmetic.
 */
#include <qor/runtime/static_codegen/emit.hpp>

#include <qor/compiler/tile_program.hpp>
#include <qor/runtime/tile_segments.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace qor_runtime::static_codegen {
namespace {

using qor_compiler::LoweredTileProgram;
using qor_compiler::LoweredTileStep;
using Words = std::vector<std::uint32_t>;

// The static runtime linked alone at 0x4C010, and the program base after it.
const SymbolMap runtime_symbols = {
    {"qor_stack_static_start", 0x4C010},          {"qor_stack_static_worker_barrier", 0x4C024},
    {"qor_stack_static_copy_u32", 0x4C02C},       {"qor_stack_static_repeat_call", 0x4C04C},
    {"qor_stack_static_complete", 0x4C06C},       {"qor_stack_add_u32", 0x4C078},
};
// Every expected B + n is the byte address just past the first n / 4 emitted words, since each
// word takes four bytes.
constexpr std::uint32_t B = 0x4C090;

Words emitted_words(const LoweredTileProgram& program, std::span<const std::uint32_t> plans,
                    std::span<const HostPhaseCall> inputs, std::span<const HostPhaseCall> outputs,
                    const SymbolMap& symbols = runtime_symbols) {
  const auto bytes = emit(program, B, symbols, plans, inputs, outputs);
  // On an error the message is printed, and the empty vector returned below makes the comparison
  // fail instead of reading a missing value.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().display();
  if (!bytes) return {};
  Words words;
  // Little-endian, so bytes 03 00 80 41 give 0x41800003, and trailing bytes short of a full word
  // are dropped; the top byte is widened to std::uint32_t first because a promoted int shifted
  // left by 24 would overflow for bytes of 0x80 and above.
  for (std::size_t i = 0; i + 3 < bytes->size(); i += 4) {
    words.push_back((*bytes)[i] | (*bytes)[i + 1] << 8 | (*bytes)[i + 2] << 16 | std::uint32_t{(*bytes)[i + 3]} << 24);
  }
  return words;
}

// The operation name is looked up as the symbol qor_stack_<operation>, as the missing mul_u32 case
// shows, and the command converts to a LoweredTileStep on return.
LoweredTileStep kernel(std::string operation, std::uint32_t output, std::vector<std::uint32_t> inputs) {
  qor_compiler::LoweredComputeCommand command;
  command.output_address = output;
  command.input_addresses = std::move(inputs);
  command.specialization.operation = std::move(operation);
  return command;
}

LoweredTileStep exchange(Words row) { return LoweredTileStep::Exchange{0, 0, std::move(row)}; }

TEST(StaticCodegenTest, EmptyProgramJumpsToCompletion) {
  // With nothing to run, the code is just the two words of the completion sequence, the first
  // carrying 0x4C06C from the symbol map.
  EXPECT_EQ(emitted_words({}, {}, {}, {}), (Words{0x1904C06C, 0x43000000}));
}

TEST(StaticCodegenTest, DefaultDirectTargetTile) {
  const std::vector<HostPhaseCall> inputs = {{std::nullopt, 0x58010, true}};
  const std::vector<HostPhaseCall> outputs = {{std::nullopt, 0x58040, true}};
  // Each active phase takes three words, so B + 12 and B + 24 are the addresses just past the
  // first and second groups.
  EXPECT_EQ(emitted_words({}, {}, inputs, outputs),
            (Words{0x19A00000 | (B + 12), 0x19058010, 0x43000000, 0x19A00000 | (B + 24), 0x19058040, 0x43000000,
                   0x1904C06C, 0x43000000}));
}

TEST(StaticCodegenTest, DefaultDirectFollowerTile) {
  const std::vector<HostPhaseCall> inputs = {{std::nullopt, 0x58000, false}};
  const std::vector<HostPhaseCall> outputs = {{std::nullopt, 0x58000, false}};
  // An inactive phase becomes a five-word group that calls the repeat routine at 0x4C04C, so its
  // addresses step by 20 bytes.
  EXPECT_EQ(emitted_words({}, {}, inputs, outputs),
            (Words{0x19200001, 0x19358000, 0x19900000 | (B + 20), 0x1904C04C, 0x43000000, 0x19200001, 0x19358000,
                   0x19900000 | (B + 40), 0x1904C04C, 0x43000000, 0x1904C06C, 0x43000000}));
}

TEST(StaticCodegenTest, RunsOfInactivePhasesBecomeOneRepeat) {
  const std::vector<HostPhaseCall> inputs = {
      {std::nullopt, 0x58000, false}, {std::nullopt, 0x58100, false}, {std::nullopt, 0x58010, true},
      {std::nullopt, 0x58200, false}};
  // Trace: the two leading inactive phases merge into one group with count 2 (ending at B + 20),
  // the active phase breaks the run (3 words, ending at B + 32), and the last inactive phase
  // starts a new group with count 1 (ending at B + 52).
  EXPECT_EQ(emitted_words({}, {}, inputs, {}),
            (Words{0x19200002, 0x19358000, 0x19900000 | (B + 20), 0x1904C04C, 0x43000000,  // repeat 2
                   0x19A00000 | (B + 32), 0x19058010, 0x43000000,                          // call
                   0x19200001, 0x19358200, 0x19900000 | (B + 52), 0x1904C04C, 0x43000000,  // repeat 1
                   0x1904C06C, 0x43000000}));
}

TEST(StaticCodegenTest, StagedInputIsCopiedAfterItsPhase) {
  const std::vector<HostPhaseCall> inputs = {{HostCopy{0x50180, 0x60000, 16}, 0x58010, true}};
  // The three-word call comes first, then a six-word group carrying 0x60000, 0x50180 and 16 that
  // calls the copy routine at 0x4C02C and ends at B + 36.
  EXPECT_EQ(emitted_words({}, {}, inputs, {}),
            (Words{0x19A00000 | (B + 12), 0x19058010, 0x43000000, 0x19260000, 0x19350180, 0x19400010,
                   0x19A00000 | (B + 36), 0x1904C02C, 0x43000000, 0x1904C06C, 0x43000000}));
}

TEST(StaticCodegenTest, ExchangeStepsAndKernels) {
  LoweredTileProgram program;
  program.tile = 5;
  program.steps = {exchange({0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}),
                   exchange({0x41800003, 0x43A00000}),
                   kernel("add_u32", 0x60000, {0x60010, 0x60020}),
                   LoweredTileStep::IdleCompute{},
                   exchange({})};
  // One plan address per exchange step, used in step order.
  const std::vector<std::uint32_t> plans = {0x58000, 0x58028, 0x58050};
  const Words prologue = {0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6};
  // The first exchange step emits only four words and uses the first plan, 0x58000, with no
  // barrier call or prologue.
  Words expected = {0x41800003, 0x19A00000 | (B + 16), 0x19058000, 0x43000000};  // idle: entry and plan
  // Each later exchange step is 11 words (44 bytes): a barrier call group of four words returning
  // to at + 16, the four prologue words, then a three-word call to its plan.
  const auto exchange_step = [&](std::uint32_t at, std::uint32_t plan) {
    expected.insert(expected.end(), {0x41800003, 0x19700000 | (at + 16), 0x1904C024, 0x43000000});
    expected.insert(expected.end(), prologue.begin(), prologue.end());
    expected.insert(expected.end(), {0x19A00000 | (at + 44), 0x19000000 | plan, 0x43000000});
  };
  exchange_step(B + 16, 0x58028);
  // The kernel group starts at B + 60 (B + 16 plus 44) and takes six words, ending at B + 84; the
  // IdleCompute step after it adds no words.
  expected.insert(expected.end(), {0x19260000, 0x19360010, 0x19460020, 0x19A00000 | (B + 84), 0x1904C078,
                                   0x43000000});
  exchange_step(B + 84, 0x58050);  // an empty row is not idle
  expected.insert(expected.end(), {0x1904C06C, 0x43000000});
  EXPECT_EQ(emitted_words(program, plans, {}, {}), expected);
}

struct FailureCase {
  const char* name;
  std::vector<LoweredTileStep> steps;
  std::vector<std::uint32_t> plans;
  std::vector<std::string> missing_symbols;
  std::string message;
};

// Each case runs on tile 3 with no host phases, so every message names tile 3; the last three show
// the barrier, repeat and completion symbols are required even for an empty program.
TEST(StaticCodegenTest, Failures) {
  const std::vector<HostPhaseCall> none;
  const FailureCase cases[] = {
      {"three kernel inputs", {kernel("add_u32", 0x60000, {1, 2, 3})}, {}, {},
       "kernel add_u32 on tile 3 has 3 inputs; the current ABI requires two"},
      {"one kernel input", {kernel("add_u32", 0x60000, {1})}, {}, {},
       "kernel add_u32 on tile 3 has 1 inputs; the current ABI requires two"},
      {"missing kernel", {kernel("mul_u32", 0x60000, {1, 2})}, {}, {}, "static runtime has no qor_stack_mul_u32 symbol"},
      {"missing plan address", {exchange({0x41800003})}, {}, {}, "missing exchange plan address"},
      {"unused plan address", {}, {0x58000}, {}, "unused exchange plan address"},
      {"setzi operand", {kernel("add_u32", 0x100000, {1, 2})}, {}, {},
       "exchange schedule is not encodable: setzi operand"},
      {"barrier looked up even when unused", {}, {}, {"qor_stack_static_worker_barrier"},
       "static runtime has no qor_stack_static_worker_barrier symbol"},
      {"repeat looked up even without host phases", {}, {}, {"qor_stack_static_repeat_call"},
       "static runtime has no qor_stack_static_repeat_call symbol"},
      {"completion routine", {}, {}, {"qor_stack_static_complete"},
       "static runtime has no qor_stack_static_complete symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SymbolMap symbols = runtime_symbols;
    for (const auto& name : c.missing_symbols) symbols.erase(name);
    LoweredTileProgram program{3, c.steps};
    const auto bytes = emit(program, B, symbols, c.plans, none, none);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().display(), c.message);
  }
}

TEST(StaticCodegenTest, CopyNeedsTheCopyRoutine) {
  SymbolMap symbols = runtime_symbols;
  symbols.erase("qor_stack_static_copy_u32");
  const std::vector<HostPhaseCall> inputs = {{HostCopy{0x50180, 0x60000, 16}, 0x58010, true}};
  // emit is called directly because emitted_words would record a test failure for the expected
  // error.
  EXPECT_EQ(emit({}, B, symbols, {}, inputs, {}).error().display(),
            "static runtime has no qor_stack_static_copy_u32 symbol");
}

// Trace: 0x4C090 + 3 * 4 = 0x4C09C, and after one instruction 0x4C094; 0xFFFFFFF8 + 8 passes 2^32
// and gives the address error; 0x40000000 words make 2^32 bytes and the largest std::size_t is
// also too large, both giving the size error; 1 << 32 words fails an integer conversion first.
TEST(StaticCodegenTest, AddressAfter) {
  TileCode code(0x4C090);
  EXPECT_EQ(code.address_after(3).value(), 0x4C09Cu);
  code.instruction(0);
  EXPECT_EQ(code.address_after(0).value(), 0x4C094u);
  EXPECT_EQ(TileCode(0xFFFFFFF8).address_after(2).error().display(), "tile program address overflow");
  EXPECT_EQ(code.address_after(std::numeric_limits<std::size_t>::max()).error().display(),
            "tile program size overflow");
  EXPECT_EQ(code.address_after(0x40000000).error().display(), "tile program size overflow");
  EXPECT_EQ(code.address_after(std::size_t{1} << 32).error().debug(), "IntegerConversion");
}

}  // namespace
}  // namespace qor_runtime::static_codegen
