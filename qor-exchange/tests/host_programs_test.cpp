/*
 * Tests the assembly of host exchange programs: XREQ bitmap programs, host-to-tile and
 * tile-to-host target programs, and the wrappers that put a mux prologue and a shared tail around
 * them. Each assemble function returns an instruction list plus the packet words those
 * instructions send. Refusals come back as ExchangeError values, printed through the PrintTo
 * overloads. Expected words are mostly raw hex; where they are built from encode_send, setzi_m or
 * put_special_from_m8, the test ties the two forms together. The direct-test case shows the data
 * flow: a target program is assembled first, and its instructions are then wrapped together with
 * the XREQ send at the bitmap's packet address.
 */
#include <qor/exchange/host_packets.hpp>
#include <qor/exchange/host_programs.hpp>
#include <qor/exchange/instructions.hpp>

#include <gtest/gtest.h>

#include "print_expected.hpp"

#include <cstdint>
#include <vector>

namespace qor_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// host_hierarchy returns a pair whose second value repeats the target. The first value is derived
// from it: 65 gives 1, 1471 gives 61, and 4 stays 4. 4096 is out of range and is refused as a host
// packet error.
TEST(HostHierarchy, XreqOwnerIsTheTargetMasked) {
  EXPECT_EQ(host_hierarchy(65), (HostHierarchy{1, 65}));
  EXPECT_EQ(host_hierarchy(4), (HostHierarchy{4, 4}));
  EXPECT_EQ(host_hierarchy(1471), (HostHierarchy{61, 1471}));
  EXPECT_EQ(host_hierarchy(4096), std::unexpected(ExchangeError::host_packet()));
}

// Each target sets one bit in a two-word bitmap. Targets 0 and 1 share bit 0, and 2 and 3 share
// bit 1. 767 is bit 23 of the first word, 768 starts the second word at bit 0, and 1791 is its top
// bit.
TEST(HostPrograms, XreqBitmaps) {
  const struct {
    std::uint16_t target;
    Words bitmap;
  } cases[] = {
      {0, {1, 0}}, {1, {1, 0}}, {2, {2, 0}}, {3, {2, 0}}, {65, {4, 0}}, {767, {0x800000, 0}},
      {768, {0, 1}}, {1471, {0, 0x200000}}, {1791, {0, 0x80000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target);
    const auto program = assemble_host_xreq_program(c.target, 0x50180);
    ASSERT_TRUE(program.has_value()) << program.error();
    EXPECT_EQ(program->packet_words, c.bitmap);
    // The instructions do not depend on the target. They are a two-word send from the packet
    // address 0x50180, the same form as encode_send(1, 3, address / 4) used below, followed by the
    // return word.
    EXPECT_EQ(program->instructions, (Words{0x782A0303, 0x43A00000}));
  }
}

TEST(HostPrograms, XreqRefusals) {
  const auto host_packet = std::unexpected(ExchangeError::host_packet());
  // A packet address of 0x58004 is refused even for a valid target; the later cases name this
  // "packet address off 8".
  EXPECT_EQ(assemble_host_xreq_program(0, 0x58004), host_packet);
  EXPECT_EQ(assemble_host_xreq_program(4096, 0x58000), host_packet);
  // Targets past 1791 have no bit in the two-word bitmap.
  EXPECT_EQ(assemble_host_xreq_program(1792, 0x58000), host_packet);
  EXPECT_EQ(assemble_host_xreq_program(4095, 0x58000), host_packet);
  // 0x100000 / 4 is 0x40000, one past the largest send base encode_send accepts. So this error
  // comes from the send encoder, not from the packet checks.
  EXPECT_EQ(assemble_host_xreq_program(0, 0x100000),
            std::unexpected(ExchangeError::schedule("send instruction operand")));
}

// The direct host test on physical tile 0, its own XREQ owner: a 64-byte
// buffer at 0x53FC0, input at host offset 64 and output at 128, packets at
// 0x50180 and 0x50190 with the bitmap first and the target's words 8 bytes on.
TEST(HostPrograms, CombinedProgramsOfTheDirectTest) {
  // The only header keeps bits 26 and 27 of word0 (0xEC0003FE has both), because a single chunk is
  // also the last read.
  const auto input = assemble_host_to_tile_target_program(0, 0x53FC0, 64, 64, 0x50188);
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->packet_words, (Words{0xEC0003FE, 0x00000011}));
  // The wrapped list opens with setzi_m(8, 0x600) and put_special_from_m8(0xA0) and keeps the
  // operation's setzi/put prefix. It then sends the bitmap at 0x50180 just before the header send
  // at 0x50188, and ends with setzi_m(8, 0x640), the same put and the return word.
  EXPECT_EQ(wrap_combined_host_operation(0, input->instructions, 0x50180),
            (Words{0x19800600, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x782A0303, 0x782A0313, 0x41800000,
                   0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));

  // There are four packet words: the header for the 64-byte write at 0x50198, then the two-word
  // closing packet for 0x50160, which is stored 8 bytes on at 0x501A0.
  const auto output = assemble_tile_to_host_target_program(0, 0x53FC0, 128, 64, 0x50198, 0x50160);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->packet_words, (Words{0xA0000000, 0x00000021, 0xCC00020B, 0x00000000}));
  // In this list the XREQ send reads 0x50190 and the header send reads 0x50198. 0x79EA7F83 sends
  // the 16 words of the buffer at 0x53FC0, and delay(1) (0x40A00001) precedes the send of the
  // closing packet at 0x501A0.
  EXPECT_EQ(wrap_combined_host_operation(0, output->instructions, 0x50190),
            (Words{0x19800600, 0x438080A0, 0x4180000F, 0x19800001, 0x438080A6, 0x782A0323, 0x782A0333, 0x79EA7F83,
                   0x40A00001, 0x782A0343, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
}

// The program loads 528, which is the 2112 bytes counted in 4-byte words, into register 8. Only
// its first header send names the address 0x58008; the next two headers go out through the same
// send_off(1, 3, 0) word.
TEST(HostPrograms, HostToTileOfThreeChunks) {
  // 2112 bytes from host offset 0: 1024, 1024 and 64 bytes.
  const auto program = assemble_host_to_tile_target_program(65, 0x50000, 0, 2112, 0x58008);
  ASSERT_TRUE(program.has_value()) << program.error();
  const std::uint32_t send_headers = *encode_send(1, 3, 0x58008 / 4);
  EXPECT_EQ(program->instructions, (Words{setzi_m(8, 528), 0x438080A6, send_headers, 0x70200003, 0x70200003,
                                          0x41800000, 0x43A00000}));
  const auto chunks = plan_host_to_tile(65, 0x50000, 0, 2112);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 3u);
  // Every header except the last has bits 26 and 27 of word0 cleared, so only the final read
  // carries them. Each word1 is taken from plan_host_to_tile unchanged.
  EXPECT_EQ(program->packet_words,
            (Words{(*chunks)[0].header.word0 & 0xF3FFFFFF, (*chunks)[0].header.word1,
                   (*chunks)[1].header.word0 & 0xF3FFFFFF, (*chunks)[1].header.word1, (*chunks)[2].header.word0,
                   (*chunks)[2].header.word1}));
  EXPECT_EQ(program->packet_words[4] & 0x0C000000u, 0x0C000000u) << "the last read keeps bits 26 and 27";
  EXPECT_EQ(program->packet_words[0] & 0x0C000000u, 0u);
}

TEST(HostPrograms, TileToHostOfTwoChunks) {
  // 320 bytes from 0x60000 to host offset 0: 256 and 64 bytes, headers at p and p + 8.
  const std::uint32_t p = 0x58010;
  // Header and data sends alternate: 2 header words at p, 64 data words (256 bytes) from 0x60000,
  // 2 at p + 8, 16 data words (64 bytes) from 0x60100, then delay(1) and the two-word closing
  // packet at p + 16.
  const auto program = assemble_tile_to_host_target_program(2, 0x60000, 0, 320, p, 0x50160);
  ASSERT_TRUE(program.has_value()) << program.error();
  const auto send = [](std::uint32_t words, std::uint32_t address) { return *encode_send(words - 1, 3, address / 4); };
  EXPECT_EQ(program->instructions,
            (Words{0x19800001, 0x438080A6, send(2, p), send(64, 0x60000), send(2, p + 8), send(16, 0x60100),
                   0x40A00001, send(2, p + 16), 0x41800000, 0x43A00000}));
  ASSERT_EQ(program->packet_words.size(), 6u);
  // The last two packet words are the zero-byte read packet for tile 2 and the close address
  // 0x50160, with a zero second word.
  EXPECT_EQ(program->packet_words[4], zero_byte_read_packet(2, 0x50160)->word0);
  EXPECT_EQ(program->packet_words[5], 0u);
}

// One refusal case. Both assemble functions' results are stored as
// std::expected<TileToHostProgram, ExchangeError>, and error is the value expected inside
// std::unexpected.
struct ProgramRefusal {
  const char* what;
  std::expected<TileToHostProgram, ExchangeError> result;
  ExchangeError error;
};

TEST(HostPrograms, TargetProgramRefusals) {
  const ExchangeError host_packet = ExchangeError::host_packet();
  // In order: 0x58004 is not a multiple of 8; a source at 0x50010 and a length of 6 bytes cannot
  // be planned; 0x50150 is refused where 0x50160 is accepted; 0xFFFFFFF8 plus the 8-byte step to
  // the closing packet passes 2^32; 0x100000 and 0x100000 / 4 exceed the send base field.
  const ProgramRefusal cases[] = {
      {"read packet address off 8", assemble_host_to_tile_target_program(0, 0x50000, 0, 64, 0x58004), host_packet},
      {"read transfer not plannable", assemble_host_to_tile_target_program(0, 0x50010, 0, 64, 0x58000), host_packet},
      {"write packet address off 8", assemble_tile_to_host_target_program(0, 0x60000, 0, 64, 0x58004, 0x50160),
       host_packet},
      {"write transfer not plannable", assemble_tile_to_host_target_program(0, 0x60000, 0, 6, 0x58000, 0x50160),
       host_packet},
      {"close address off its unit", assemble_tile_to_host_target_program(0, 0x60000, 0, 64, 0x58000, 0x50150),
       host_packet},
      {"close address wraps", assemble_tile_to_host_target_program(0, 0x60000, 0, 64, 0xFFFFFFF8, 0x50160),
       host_packet},
      {"data beyond the send's reach", assemble_tile_to_host_target_program(0, 0x100000, 0, 64, 0x58000, 0x50160),
       ExchangeError::schedule("send instruction operand")},
      {"headers beyond the send's reach", assemble_host_to_tile_target_program(0, 0x50000, 0, 64, 0x100000),
       ExchangeError::schedule("send instruction operand")},
  };
  for (const ProgramRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, std::unexpected(c.error));
  }
}

TEST(HostPrograms, WrappedXreqAndTargetOperations) {
  const auto xreq = assemble_host_xreq_program(65, 0x58000);
  ASSERT_TRUE(xreq.has_value());
  // Wrapping for tile 1 drops the XREQ program's return word. Its send is placed after the 0x601
  // mux prologue and 0x4180000F, and before the tail that begins with 0x41800007.
  EXPECT_EQ(wrap_host_xreq_operation(1, xreq->instructions),
            (Words{0x19800601, 0x438080A0, 0x4180000F, *encode_send(1, 3, 0x58000 / 4), 0x41800007, 0x19800640,
                   0x438080A0, 0x43A00000}));
  const Words operation{0x19800010, 0x438080A6, 0x41800000, 0x43A00000};
  // The target wrapper keeps the whole operation except its return word. Before it come the 0x601
  // prologue and 0x41800007; after it come 0x41800007, setzi_m(8, 0x640), the put and the return
  // word. Tile 65 gets the same mux value as tile 1.
  EXPECT_EQ(wrap_host_target_operation(65, operation),
            (Words{0x19800601, 0x438080A0, 0x41800007, 0x19800010, 0x438080A6, 0x41800000, 0x41800007, 0x19800640,
                   0x438080A0, 0x43A00000}));
}

// The mux is 0x600 plus a tile-dependent low part. For 65 and 1471 that part equals the first
// value host_hierarchy gives (1 and 61), and tiles 0 and 2 both give 0x600.
TEST(HostPrograms, HostMuxValues) {
  const Words operation{0x43A00000};
  const struct {
    std::uint16_t tile;
    std::uint32_t mux;
  } cases[] = {{0, 0x600}, {1, 0x601}, {2, 0x600}, {65, 0x601}, {1471, 0x63D}};
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_host_target_operation(c.tile, operation)->front(), setzi_m(8, c.mux)) << "tile " << c.tile;
  }
  EXPECT_EQ(wrap_host_target_operation(4096, operation), std::unexpected(ExchangeError::host_packet()));
}

// Both plain wrappers require the operation to end in the return word, and an empty list fails
// that check. The combined wrapper checks the return word first; an empty list gives the return
// error, not the prefix error. It then requires setzi followed by put_special_from_m8(0xA6), and a
// packet address of 0x58004 is reported as a prefix error even when the prefix is valid.
TEST(HostPrograms, WrapperRefusals) {
  const auto schedule = [](StaticText text) { return std::unexpected(ExchangeError::schedule(text)); };
  const Words no_return{0x19800010, 0x438080A6, 0x41800000};
  EXPECT_EQ(wrap_host_xreq_operation(0, no_return), schedule("host target operation return"));
  EXPECT_EQ(wrap_host_target_operation(0, no_return), schedule("host target operation return"));
  EXPECT_EQ(wrap_host_target_operation(0, Words{}), schedule("host target operation return"));
  EXPECT_EQ(wrap_combined_host_operation(0, no_return, 0x58000), schedule("local host operation return"));
  EXPECT_EQ(wrap_combined_host_operation(0, Words{}, 0x58000), schedule("local host operation return"));
  EXPECT_EQ(wrap_combined_host_operation(0, Words{0x43A00000}, 0x58000), schedule("local host operation prefix"));
  EXPECT_EQ(wrap_combined_host_operation(0, Words{0x19800010, 0x43A00000}, 0x58000),
            schedule("local host operation prefix"));
  EXPECT_EQ(wrap_combined_host_operation(0, Words{0x19800010, 0x438080A6, 0x43A00000}, 0x58004),
            schedule("local host operation prefix"));
  EXPECT_EQ(wrap_combined_host_operation(4096, Words{0x19800010, 0x438080A6, 0x43A00000}, 0x58000),
            std::unexpected(ExchangeError::host_packet()));
}

}  // namespace
}  // namespace qor_exchange
