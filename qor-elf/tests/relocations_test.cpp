/*
 * Checks apply_relocation, which writes a resolved value into a section image at an offset
 * according to a Kestrane relocation type, and the read_u32 and write helpers. Each successful
 * write is compared little-endian against the expected field, with every byte outside the field
 * unchanged. Each refusal must be a Link error with an exact message and leave the image
 * untouched. The case tables trace each type's width, scaling and masking against a base address,
 * and the order in which type, value and bounds are checked.
 */
#include <qor/elf/relocations.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using qor_elf::apply_relocation;

// Base address passed to every call; types 6 and 9 measure their value as a distance from it.
constexpr std::uint32_t base = 0x4C010;

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t byte) { return std::vector<std::uint8_t>(size, byte); }

// Builds a number from size bytes at offset, least significant byte first.
std::uint64_t read_le(const std::vector<std::uint8_t>& image, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{image[offset + i]} << (8 * i);
  return value;
}

struct Applied {
  std::uint32_t type;
  std::uint64_t value;
  std::size_t field_size;  // bytes compared at offset 4
  std::uint64_t expected;  // the field after the write; the image starts as all 0xFF
};

// Each type's value written, with the bits outside a masked field kept.
TEST(ApplyRelocation, WritesEachTypesField) {
  // Worked: type 3 writes a 20-bit field, so 0x12345 over 0xFFFFFFFF gives 0xFFF12345. Type 6
  // stores (value - base) / 4 in 16 bits, so base + 0x40 gives 0x10. Type 7 stores value / 4 in
  // the low 18 bits, so 0x400 gives 0x100 under the kept 0xFFFC0000. Type 8 stores value / 4 in 19
  // bits, 0x4C06C giving 0x1301B. Types 14, 15 and 16 divide by 8, 16 and 32. Type 17 keeps 21
  // bits unscaled.
  const Applied cases[] = {
      {1, 0xAB, 1, 0xAB},
      {2, 0xBEEF, 2, 0xBEEF},
      {3, 0xFFFFF, 4, 0xFFFFFFFF},
      {3, 0x12345, 4, 0xFFF12345},
      {4, 0xDEADBEEF, 4, 0xDEADBEEF},
      {5, 0x0123456789ABCDEF, 8, 0x0123456789ABCDEF},
      {6, base + 0x40, 2, 0x10},
      {6, base + 4 * 0xFFFF, 2, 0xFFFF},
      {7, 0xFFFFC, 4, 0xFFFFFFFF},
      {7, 0x400, 4, 0xFFFC0100},
      {8, 0x4C06C, 4, 0xFFF9301B},
      {9, base + 0x12344, 4, 0xFFF4F8D1},
      {14, 0x4C010, 2, 0x9802},
      {15, 0x4C010, 2, 0x4C01},
      {16, 0x4C000 + 0x20, 2, 0x2601},
      {17, 0x1FFFFF, 4, 0xFFFFFFFF},
      {17, 0x4C010, 4, 0xFFE4C010},
  };
  for (const auto& c : cases) {
    auto image = filled(16, 0xFF);
    // The field always starts at offset 4, leaving four bytes before it to check as unchanged.
    auto applied = apply_relocation(image, 4, c.type, c.value, base);
    ASSERT_TRUE(applied.has_value()) << "type " << c.type << ": " << applied.error().display();
    EXPECT_EQ(read_le(image, 4, c.field_size), c.expected) << "type " << c.type << std::hex << " value 0x" << c.value;
    // Nothing outside the field changes.
    for (std::size_t i = 0; i < image.size(); ++i) {
      if (i < 4 || i >= 4 + c.field_size) {
        EXPECT_EQ(image[i], 0xFF) << "type " << c.type << " byte " << i;
      }
    }
  }
}

TEST(ApplyRelocation, Type9SplitsTheDistanceAcrossBitsZeroToElevenAndSixteenToNineteen) {
  std::vector<std::uint8_t> image{0x00, 0xA0, 0x00, 0x50};  // bits 12-15 = 0xA, bits 28-31 = 5
  // The distance (base + 0x12344 - base) / 4 = 0x48D1: its low 12 bits 0x8D1 go to bits 0-11 and
  // the next four, 0x4, to bits 16-19, while bits 12-15 and 20-31 keep 0xA and 0x500.
  ASSERT_TRUE(apply_relocation(image, 0, 9, base + 0x12344, base).has_value());
  EXPECT_EQ(read_le(image, 0, 4), 0x5004A8D1u);
}

TEST(ApplyRelocation, Type0ChangesNothingWhateverTheOffset) {
  auto image = filled(8, 0x11);
  // Type 0 succeeds without touching the image, even at an offset far past its end and with any
  // value.
  EXPECT_TRUE(apply_relocation(image, 1'000'000, 0, 0xFFFFFFFFFFFFFFFF, base).has_value());
  EXPECT_EQ(image, filled(8, 0x11));
}

struct Refused {
  std::uint32_t type;
  std::uint64_t value;
  std::size_t offset;
  const char* message;
};

// Every refusal leaves the image as it was.
TEST(ApplyRelocation, RefusesUnrepresentableValuesAndFieldsOutsideTheImage) {
  // Messages show the quantity that failed. An unaligned value is reported as given, such as
  // 0x4c012 for type 9 at base + 2, and an out-of-range one after scaling, such as 0x100000 / 4 =
  // 0x40000 for type 7. Type 6 instead reports an unaligned distance, 0x2, and a value below the
  // base as the value itself.
  const Refused cases[] = {
      {1, 0x100, 0, "unrepresentable relocation type 1 value 0x100"},
      {1, 0x12, 8, "unrepresentable relocation type 1 value 0x12"},
      {2, 0x10000, 0, "unrepresentable relocation type 2 value 0x10000"},
      {2, 0x1, 7, "relocation outside section"},
      {3, 0x100000, 0, "unrepresentable relocation type 3 value 0x100000"},
      {3, 0x1, 5, "relocation outside section"},
      {4, 0x100000000, 0, "unrepresentable relocation type 4 value 0x100000000"},
      {4, 0x1, 6, "relocation outside section"},
      {5, 0x1, 1, "relocation outside section"},
      {6, base - 4, 0, "unrepresentable relocation type 6 value 0x4c00c"},
      {6, base + 2, 0, "unrepresentable relocation type 6 value 0x2"},
      {6, base + 4 * 0x10000, 0, "unrepresentable relocation type 6 value 0x10000"},
      {7, 0x102, 0, "unrepresentable relocation type 7 value 0x102"},
      {7, 0x100000, 0, "unrepresentable relocation type 7 value 0x40000"},
      {8, 0x4C012, 0, "unrepresentable relocation type 8 value 0x4c012"},
      {8, 0x200000, 0, "unrepresentable relocation type 8 value 0x80000"},
      {8, 0x4C010, 6, "relocation outside section"},
      {9, base + 2, 0, "unrepresentable relocation type 9 value 0x4c012"},
      {9, 0x40000, 0, "unrepresentable relocation type 9 value 0x40000"},
      {9, base + 4 * 0x10000, 0, "unrepresentable relocation type 9 value 0x10000"},
      {14, 0x4C014, 0, "unrepresentable relocation type 14 value 0x4c014"},
      {14, 8 * 0x10000, 0, "unrepresentable relocation type 14 value 0x10000"},
      {15, 0x4C018, 0, "unrepresentable relocation type 15 value 0x4c018"},
      {15, 16 * 0x10000, 0, "unrepresentable relocation type 15 value 0x10000"},
      {16, 0x4C010, 0, "unrepresentable relocation type 16 value 0x4c010"},
      {16, 32 * 0x10000, 0, "unrepresentable relocation type 16 value 0x10000"},
      {16, 0x20, 7, "relocation outside section"},
      {17, 0x200000, 0, "unrepresentable relocation type 17 value 0x200000"},
      // The value is judged before the field's bounds.
      {17, 0x200000, 100, "unrepresentable relocation type 17 value 0x200000"},
      {2, 0x1, std::size_t(-1), "relocation outside section"},
      {10, 0, 0, "unknown Kestrane relocation 10"},
      {11, 0, 0, "unknown Kestrane relocation 11"},
      {12, 0, 0, "unknown Kestrane relocation 12"},
      {13, 0, 0, "unknown Kestrane relocation 13"},
      {18, 0, 0, "unknown Kestrane relocation 18"},
      {255, 0, 1000, "unknown Kestrane relocation 255"},
  };
  for (const auto& c : cases) {
    auto image = filled(8, 0x5A);
    // An unknown type is reported before any bounds check, as 255 at offset 1000 shows, and an
    // offset of SIZE_MAX is refused as outside the section.
    auto applied = apply_relocation(image, c.offset, c.type, c.value, base);
    ASSERT_FALSE(applied.has_value()) << "type " << c.type;
    EXPECT_EQ(applied.error().kind(), qor_elf::ElfError::Kind::Link);
    EXPECT_EQ(applied.error().message(), c.message) << "type " << c.type;
    // The image must still equal its starting fill, so no refused call may store any part of its
    // field.
    EXPECT_EQ(image, filled(8, 0x5A)) << "type " << c.type;
  }
}

// With a base that is not a multiple of 4 the two base-relative types part:
// 6 checks the distance, 9 the absolute value and drops the remainder.
TEST(ApplyRelocation, Types6And9CheckAlignmentAtDifferentPoints) {
  constexpr std::uint32_t odd_base = 0x1002;
  auto image = filled(4, 0);
  // 0x1008 - 0x1002 = 6 is not a multiple of 4, so type 6 refuses, while 0x1008 itself is, so type
  // 9 accepts.
  EXPECT_EQ(apply_relocation(image, 0, 6, 0x1008, odd_base).error().message(),
            "unrepresentable relocation type 6 value 0x6");
  ASSERT_TRUE(apply_relocation(image, 0, 9, 0x1008, odd_base).has_value());
  EXPECT_EQ(read_le(image, 0, 4), 1u);  // (0x1008 - 0x1002) / 4, remainder dropped
}

TEST(FieldAccess, ReadAndWriteStayInsideTheImage) {
  std::vector<std::uint8_t> image{1, 2, 3, 4, 5};
  // Reads bytes 1 to 4 little-endian; from offset 2 the four bytes would run past the fifth byte,
  // so the read is refused.
  EXPECT_EQ(qor_elf::read_u32(image, 1).value(), 0x05040302u);
  EXPECT_EQ(qor_elf::read_u32(image, 2).error().message(), "relocation outside section");
  const std::uint8_t bytes[] = {9, 9};
  // Two bytes at offset 4 would need a sixth byte, so the write is refused and the image is
  // unchanged; at offset 3 they fit exactly at the end.
  EXPECT_EQ(qor_elf::write(image, 4, bytes).error().message(), "relocation outside section");
  EXPECT_EQ(image, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(qor_elf::write(image, 3, bytes).has_value());
  EXPECT_EQ(image, (std::vector<std::uint8_t>{1, 2, 3, 9, 9}));
}

}  // namespace
