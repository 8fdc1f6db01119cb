// Pins the package file's layout: the slot of every schema field, a few raw
// offsets of an encoded message decoded by hand, and the stream framing.
#include <qor/package/application.hpp>

#include "application.capnp.h"
#include "package_file.hpp"

#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace qor_package {
namespace {

using namespace testing;

// A field's place: a byte offset in the data section, or a pointer index.
struct Slot {
  // True when position is an index into the pointer section, false when it is a byte offset into
  // the data section.
  bool pointer;
  unsigned position;
  friend bool operator==(const Slot&, const Slot&) = default;
};
// Builds a data-section Slot from a byte offset.
constexpr Slot bytes(unsigned offset) { return {false, offset}; }
// Builds a pointer-section Slot from a pointer index.
constexpr Slot pointer(unsigned index) { return {true, index}; }

// The expected shape of one schema struct: its data section size in 64-bit words, its pointer
// count and each field's slot.
struct Layout {
  capnp::StructSchema schema;
  unsigned data_words;
  unsigned pointers;
  // In ordinal order.
  std::vector<std::pair<std::string, Slot>> slots;
};

// Cap'n Proto stores a data slot's offset in units of the field's own width, so it is scaled to
// bytes: a UINT64 at offset 2 is byte 16 and an ENUM (16 bits) at offset 4 is byte 8. Every other
// type is reported as a pointer slot.
Slot slot_of(capnp::StructSchema::Field field) {
  const auto slot = field.getProto().getSlot();
  switch (slot.getType().which()) {
    case capnp::schema::Type::UINT32: return bytes(slot.getOffset() * 4);
    case capnp::schema::Type::UINT64: return bytes(slot.getOffset() * 8);
    case capnp::schema::Type::ENUM: return bytes(slot.getOffset() * 2);
    default: return pointer(slot.getOffset());
  }
}

template <class T>
capnp::StructSchema schema_of() {
  return capnp::Schema::from<T>();
}

// The Segment row pins fileSize at byte 12 and blobOffset at byte 16, even though fileSize has the
// later ordinal: Cap'n Proto places the later u32 into the hole left after the u32 blobIndex at
// byte 8.
TEST(FileLayout, EveryFieldHasItsSlot) {
  const Layout layouts[] = {
      {schema_of<schema::Application>(), 2, 11,
       {{"schemaVersion", bytes(0)}, {"compilerVersion", pointer(0)}, {"target", pointer(1)},
        {"tileMemoryBase", bytes(4)}, {"tileMemorySize", bytes(8)}, {"blobs", pointer(2)}, {"tiles", pointer(3)},
        {"inputs", pointer(4)}, {"outputs", pointer(5)}, {"weights", pointer(6)}, {"hostExchange", pointer(7)},
        {"entryPoints", pointer(8)}, {"buildDigest", pointer(9)}, {"deviceConfigWrites", pointer(10)}}},
      {schema_of<schema::Blob>(), 2, 2,
       {{"sha256", pointer(0)}, {"uncompressedSize", bytes(0)}, {"codec", bytes(8)}, {"data", pointer(1)}}},
      {schema_of<schema::TileImage>(), 2, 1,
       {{"physicalTile", bytes(0)}, {"entryPoint", bytes(4)}, {"segments", pointer(0)},
        {"commandAddress", bytes(8)}, {"diagnosticAddress", bytes(12)}}},
      {schema_of<schema::Segment>(), 4, 0,
       {{"address", bytes(0)}, {"memorySize", bytes(4)}, {"blobIndex", bytes(8)}, {"blobOffset", bytes(16)},
        {"fileSize", bytes(12)}, {"flags", bytes(24)}}},
      {schema_of<schema::Binding>(), 0, 4,
       {{"name", pointer(0)}, {"dtype", pointer(1)}, {"shape", pointer(2)}, {"slices", pointer(3)}}},
      {schema_of<schema::RegionSlice>(), 3, 0,
       {{"tile", bytes(0)}, {"tileAddress", bytes(4)}, {"fileOffset", bytes(8)}, {"size", bytes(16)}}},
      {schema_of<schema::HostExchange>(), 2, 3,
       {{"startupMark", bytes(0)}, {"commandPage", bytes(4)}, {"commandOffset", bytes(8)}, {"pages", pointer(0)},
        {"attachOrder", pointer(1)}, {"calls", pointer(2)}}},
      {schema_of<schema::HostPage>(), 2, 0, {{"index", bytes(0)}, {"size", bytes(8)}}},
      {schema_of<schema::HostCall>(), 1, 3,
       {{"name", pointer(0)}, {"command", bytes(0)}, {"phases", bytes(4)}, {"inputs", pointer(1)},
        {"outputs", pointer(2)}}},
      {schema_of<schema::HostSlice>(), 4, 0,
       {{"page", bytes(0)}, {"pageOffset", bytes(8)}, {"fileOffset", bytes(16)}, {"size", bytes(24)}}},
      {schema_of<schema::EntryPoint>(), 1, 1, {{"name", pointer(0)}, {"command", bytes(0)}, {"externalSyncs", bytes(4)}}},
      {schema_of<schema::DeviceConfigWrite>(), 1, 0, {{"offset", bytes(0)}, {"value", bytes(4)}}},
  };
  // For each struct this checks its section sizes, then that its fields come in ordinal order with
  // the listed names, explicit ordinals 0 to n-1, and slots.
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.schema.getShortDisplayName().cStr());
    const auto proto = layout.schema.getProto().getStruct();
    EXPECT_EQ(proto.getDataWordCount(), layout.data_words);
    EXPECT_EQ(proto.getPointerCount(), layout.pointers);
    ASSERT_EQ(layout.schema.getFields().size(), layout.slots.size());
    for (unsigned ordinal = 0; ordinal < layout.slots.size(); ++ordinal) {
      const auto field = layout.schema.getFields()[ordinal];
      const auto& [name, slot] = layout.slots[ordinal];
      SCOPED_TRACE(name);
      EXPECT_EQ(std::string(field.getProto().getName().cStr()), name);
      EXPECT_EQ(field.getProto().getOrdinal().getExplicit(), ordinal);
      EXPECT_EQ(slot_of(field), slot);
    }
  }
  // The codec enum must be exactly raw then zstd, the values 0 and 1 that the raw-offset test
  // reads back.
  const auto codec = capnp::Schema::from<schema::BlobCodec>().getEnumerants();
  ASSERT_EQ(codec.size(), 2u);
  EXPECT_EQ(std::string(codec[0].getProto().getName().cStr()), "raw");
  EXPECT_EQ(std::string(codec[1].getProto().getName().cStr()), "zstd");
}

// Reads words of a single-segment file, whose segment starts at byte 8.
class RawMessage {
 public:
  // Holds the whole file, segment table included; a single-segment table is 8 bytes, so word 0 of
  // the segment is file byte 8.
  explicit RawMessage(std::string file) : file_(std::move(file)) {}

  // byte 0 reads the low half of the word and byte 4 the high half.
  std::uint32_t u32(std::size_t word, std::size_t byte = 0) const { return read<std::uint32_t>(word, byte); }
  std::uint64_t u64(std::size_t word) const { return read<std::uint64_t>(word, 0); }

  // The first word of the struct that the struct pointer at `word` names.
  std::size_t struct_at(std::size_t word) const {
    // Low bits 0 mark a struct pointer. The rest of the low half is a signed word offset counted
    // from the word after the pointer, so the arithmetic shift of the signed value keeps backward
    // offsets. For example, a low half of 0x8 gives an offset of 2 and a struct at word + 3.
    EXPECT_EQ(u32(word) & 3, 0u);
    return word + 1 + (static_cast<std::int32_t>(u32(word)) >> 2);
  }

  // The first element of the composite list that the list pointer at `word`
  // names, after checking its element count and struct size.
  std::size_t first_element(std::size_t word, unsigned count, unsigned data_words, unsigned pointers) const {
    // Tag 1 marks a list pointer, and element size code 7 in the high half marks a composite list.
    EXPECT_EQ(u32(word) & 3, 1u);
    EXPECT_EQ(u32(word, 4) & 7, 7u);
    // A composite list's offset names a tag word shaped like a struct pointer: its offset field
    // holds the element count, and its high half holds the data words and pointers << 16. The
    // elements follow right after the tag.
    const std::size_t tag = word + 1 + (static_cast<std::int32_t>(u32(word)) >> 2);
    EXPECT_EQ(u32(tag) >> 2, count);
    EXPECT_EQ(u32(tag, 4), data_words | (pointers << 16));
    return tag + 1;
  }

 private:
  template <class T>
  T read(std::size_t word, std::size_t byte) const {
    T value;
    // The 8 skips the single-segment table before indexing words of 8 bytes.
    const std::size_t at = 8 + word * 8 + byte;
    EXPECT_LE(at + sizeof(T), file_.size());
    std::memcpy(&value, file_.data() + at, sizeof(T));
    return value;
  }

  std::string file_;
};

TEST(FileLayout, RawOffsetsOfAnEncodedMessage) {
  Application app;
  app.add_blob({9});
  app.add_blob(std::vector<std::uint8_t>(0x40, 7));
  // TileImage fields here are the physical tile, entry point, command address and diagnostic
  // address, followed by the segments.
  app.tiles.push_back(TileImage{0x5C0, 0x4C010, 0x4C020, 0x58080, {Segment{0x4C010, 0x40, 1, 8, 0x28, 5}}});
  app.host_exchange = HostExchange{23, 1, 0x18, {HostPage{1, 4096}}, {1}, {}};
  const RawMessage raw(write_to_string(app));

  // Word 0 is the root pointer, and its high half gives the root's section sizes.
  EXPECT_EQ(raw.u32(0, 4), 2u | (11u << 16));  // root: 2 data words, 11 pointers
  const std::size_t root = raw.struct_at(0);
  // schemaVersion sits at byte 0 and tileMemoryBase at byte 4; the next word holds tileMemorySize
  // and four unused bytes that must read zero.
  EXPECT_EQ(raw.u32(root, 0), 2u);
  EXPECT_EQ(raw.u32(root, 4), 0x4C000u);
  EXPECT_EQ(raw.u32(root + 1, 0), 0x9C000u);
  EXPECT_EQ(raw.u32(root + 1, 4), 0u);

  // The pointer section follows the two data words: blobs is pointer 2, tiles pointer 3 and
  // hostExchange pointer 7.
  const std::size_t root_pointers = root + 2;
  const std::size_t tile = raw.first_element(root_pointers + 3, 1, 2, 1);
  EXPECT_EQ(raw.u32(tile, 0), 0x5C0u);
  EXPECT_EQ(raw.u32(tile, 4), 0x4C010u);
  EXPECT_EQ(raw.u32(tile + 1, 0), 0x4C020u);
  EXPECT_EQ(raw.u32(tile + 1, 4), 0x58080u);

  // The tile's single pointer, its segments list, sits right after its two data words.
  const std::size_t segment = raw.first_element(tile + 2, 1, 4, 0);
  EXPECT_EQ(raw.u32(segment, 0), 0x4C010u);
  EXPECT_EQ(raw.u32(segment, 4), 0x40u);
  EXPECT_EQ(raw.u32(segment + 1, 0), 1u);     // blobIndex
  EXPECT_EQ(raw.u32(segment + 1, 4), 0x28u);  // fileSize, before blobOffset
  EXPECT_EQ(raw.u64(segment + 2), 8u);        // blobOffset
  EXPECT_EQ(raw.u32(segment + 3, 0), 5u);     // flags
  EXPECT_EQ(raw.u32(segment + 3, 4), 0u);

  // Each blob element is 2 data words plus 2 pointers, so blob 1 starts 4 words after blob 0. The
  // one-byte blob reads codec raw and the 64-byte run reads codec zstd.
  const std::size_t blob = raw.first_element(root_pointers + 2, 2, 2, 2);
  EXPECT_EQ(raw.u64(blob), 1u);  // uncompressedSize of blob 0
  EXPECT_EQ(raw.u32(blob + 1, 0), 0u);  // codec raw, then unused bytes
  EXPECT_EQ(raw.u64(blob + 4), 0x40u);
  EXPECT_EQ(raw.u32(blob + 5, 0), 1u);  // codec zstd

  const std::size_t exchange = raw.struct_at(root_pointers + 7);
  EXPECT_EQ(raw.u32(exchange, 0), 23u);
  EXPECT_EQ(raw.u32(exchange, 4), 1u);
  // commandOffset takes the whole second data word as a u64.
  EXPECT_EQ(raw.u64(exchange + 1), 0x18u);
}

TEST(FileLayout, OneSegmentFraming) {
  const std::string file = write_to_string([] {
    Application app;
    app.tiles.push_back(TileImage{});
    return app;
  }());
  // The first u32 is the segment count minus one, and the second is the first segment's size in
  // words.
  std::uint32_t table[2];
  std::memcpy(table, file.data(), sizeof table);
  EXPECT_EQ(table[0], 0u);
  EXPECT_LE(table[1], 1024u);
  // The file is an 8-byte table followed by 8 bytes per word, with nothing after the segment.
  EXPECT_EQ(file.size(), 8 + 8 * std::size_t{table[1]});
}

TEST(FileLayout, TwoSegmentFraming) {
  // 10000 raw bytes do not fit the first segment of 1024 words.
  Application app;
  // The bytes are random, so they come back in the data field exactly as given, which the
  // read-back below checks.
  app.add_blob(random_bytes(10000, 4));
  app.tiles.push_back(TileImage{});
  const std::string file = write_to_string(app);
  // With two segments the table holds the count minus one, two sizes and a zero padding u32 that
  // keeps it 16 bytes long.
  std::uint32_t table[4];
  std::memcpy(table, file.data(), sizeof table);
  EXPECT_EQ(table[0], 1u);
  EXPECT_LE(table[1], 1024u);
  // 10000 bytes need at least 10000 / 8 = 1250 words.
  EXPECT_GE(table[2], 1250u);
  EXPECT_EQ(table[3], 0u);
  EXPECT_EQ(file.size(), 16 + 8 * (std::size_t{table[1]} + table[2]));

  // Reading the file with the stock reader checks that the pointer into the second segment
  // resolves.
  PackageFile package(file);
  EXPECT_EQ(bytes_of(package.root().getBlobs()[0].getData()), app.blobs[0].bytes);
}

}  // namespace
}  // namespace qor_package
