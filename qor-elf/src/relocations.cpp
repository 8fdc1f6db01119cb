// Kestrane relocation types as one table: each row says how the value is
// made relative to the image base, which multiple it must be and what it is
// divided by, the largest encodable result and the field it lands in. Every
// check runs before the one write, so a refused relocation changes nothing.
#include <qor/elf/relocations.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

namespace qor_elf {
namespace {

enum class Field { Nothing, Byte, Halfword, Word, Doubleword, MaskedWord, SplitWord };

// When the image base is subtracted: type 6 checks alignment on the distance
// from the base, type 9 on the absolute value.
enum class BaseStep { None, ThenCheckMultiple, AfterCheckingMultiple };

struct Encoding {
  Field field;
  BaseStep base;
  std::uint64_t unit;   // the value must be a multiple of this and is divided by it
  std::uint64_t limit;  // the largest encodable result
  std::uint32_t mask;   // bits replaced in a masked word
};

constexpr std::uint64_t any = std::numeric_limits<std::uint64_t>::max();

std::optional<Encoding> encoding(std::uint32_t type) {
  switch (type) {
    case 0: return Encoding{Field::Nothing, BaseStep::None, 1, any, 0};
    case 1: return Encoding{Field::Byte, BaseStep::None, 1, 0xFF, 0};
    case 2: return Encoding{Field::Halfword, BaseStep::None, 1, 0xFFFF, 0};
    case 3: return Encoding{Field::MaskedWord, BaseStep::None, 1, 0xFFFFF, 0x000FFFFF};
    case 4: return Encoding{Field::Word, BaseStep::None, 1, 0xFFFFFFFF, 0};
    case 5: return Encoding{Field::Doubleword, BaseStep::None, 1, any, 0};
    case 6: return Encoding{Field::Halfword, BaseStep::ThenCheckMultiple, 4, 0xFFFF, 0};
    case 7: return Encoding{Field::MaskedWord, BaseStep::None, 4, 0x3FFFF, 0x0003FFFF};
    case 8: return Encoding{Field::MaskedWord, BaseStep::None, 4, 0x7FFFF, 0x0007FFFF};
    case 9: return Encoding{Field::SplitWord, BaseStep::AfterCheckingMultiple, 4, 0xFFFF, 0x000F0FFF};
    case 14: return Encoding{Field::Halfword, BaseStep::None, 8, 0xFFFF, 0};
    case 15: return Encoding{Field::Halfword, BaseStep::None, 16, 0xFFFF, 0};
    case 16: return Encoding{Field::Halfword, BaseStep::None, 32, 0xFFFF, 0};
    case 17: return Encoding{Field::MaskedWord, BaseStep::None, 1, 0x1FFFFF, 0x001FFFFF};
    default: return std::nullopt;
  }
}

std::unexpected<ElfError> unrepresentable(std::uint32_t type, std::uint64_t shown) {
  return link_error(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown));
}

bool fits(std::span<const std::uint8_t> image, std::size_t offset, std::size_t size) {
  return offset <= image.size() && size <= image.size() - offset;
}

template <std::size_t N>
std::array<std::uint8_t, N> little_endian(std::uint64_t value) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// The value after the type's steps and range check, or the failure message.
ElfResult<std::uint64_t> encoded_value(std::uint32_t type, const Encoding& encoding, std::uint64_t value,
                                       std::uint32_t image_base) {
  std::uint64_t w = value;
  if (encoding.base == BaseStep::AfterCheckingMultiple && w % encoding.unit != 0) return unrepresentable(type, w);
  if (encoding.base != BaseStep::None) {
    if (w < image_base) return unrepresentable(type, value);
    w -= image_base;
  }
  if (encoding.base != BaseStep::AfterCheckingMultiple && w % encoding.unit != 0) return unrepresentable(type, w);
  // Type 9 drops any remainder of the distance from the base here.
  w /= encoding.unit;
  if (w > encoding.limit) return unrepresentable(type, w);
  return w;
}

ElfResult<void> write_masked(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t mask,
                             std::uint32_t field) {
  auto current = read_u32(image, offset);
  if (!current) return std::unexpected(current.error());
  return write(image, offset, little_endian<4>((*current & ~mask) | field));
}

}  // namespace

ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  if (!fits(image, offset, 4)) return link_error("relocation outside section");
  return static_cast<std::uint32_t>(image[offset]) | static_cast<std::uint32_t>(image[offset + 1]) << 8 |
         static_cast<std::uint32_t>(image[offset + 2]) << 16 | static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

ElfResult<void> write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (!fits(image, offset, bytes.size())) return link_error("relocation outside section");
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

ElfResult<void> apply_relocation(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t relocation,
                                 std::uint64_t value, std::uint32_t image_base) {
  const auto found = encoding(relocation);
  if (!found) return link_error(fmt::format("unknown Kestrane relocation {}", relocation));
  if (found->field == Field::Nothing) return {};
  auto w = encoded_value(relocation, *found, value, image_base);
  if (!w) return std::unexpected(w.error());
  switch (found->field) {
    case Field::Byte:
      // A byte field past the end is reported like an unencodable value.
      if (offset >= image.size()) return unrepresentable(relocation, value);
      image[offset] = static_cast<std::uint8_t>(*w);
      return {};
    case Field::Halfword: return write(image, offset, little_endian<2>(*w));
    case Field::Word: return write(image, offset, little_endian<4>(*w));
    case Field::Doubleword: return write(image, offset, little_endian<8>(*w));
    case Field::MaskedWord: return write_masked(image, offset, found->mask, static_cast<std::uint32_t>(*w));
    case Field::SplitWord:
      // Bits 0 to 11 take w's bits 0 to 11, bits 16 to 19 its bits 12 to 15.
      return write_masked(image, offset, found->mask,
                          static_cast<std::uint32_t>(((*w & 0xF000) << 4) | (*w & 0xFFF)));
    case Field::Nothing: break;
  }
  return {};
}

}  // namespace qor_elf
