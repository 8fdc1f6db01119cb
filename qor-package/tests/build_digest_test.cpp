/*
 * Pins Application::build_digest as SHA-256 over a hand-written encoding. The encoding starts with
 * fixed header fields. Each record list then follows as a 64-bit count and its items, and each
 * string as a 64-bit length and its bytes. The tests rebuild the expected bytes with le32, le64
 * and OpenSSL's SHA256 and compare digests. They also check that reordering a list or changing any
 * sampled field changes the digest, and that blob bytes reach the digest only through the stored
 * blob digest.
 */
#include <qor/package/application.hpp>

#include "package_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <string>

namespace qor_package {
namespace {

using testing::small_package;

// Hashes the string's bytes with OpenSSL's one-shot SHA256 into a 32-byte Digest.
Digest sha256_of(const std::string& bytes) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

// Copies the value's in-memory bytes, which are little-endian on a little-endian host.
std::string le32(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string le64(std::uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }

TEST(BuildDigest, DefaultApplicationWorkedValue) {
  // The canonical encoding of the default package, written out by hand.
  const std::string encoding = le32(2) + le64(5) + "qor21" + le32(0x4C000) + le32(0x9C000) + le64(5) + "0.1.0" +
                               std::string(96, '\0');
  // 4 + 13 + 4 + 4 + 13 header bytes plus 96 zero bytes gives 134.
  ASSERT_EQ(encoding.size(), 134u);
  const Digest digest = Application{}.build_digest();
  EXPECT_EQ(digest, sha256_of(encoding));
  EXPECT_EQ(hex_digest(digest), "ea9f91a99cc45e36d40e3f86971c4e423fc2a88fd65d56bbca047e9204b998aa");
}

TEST(BuildDigest, EncodesEveryFieldInOrder) {
  // One of each record, so that every field's width and position is pinned.
  Application app;
  app.compiler_version = "v";
  app.add_blob({7});
  app.tiles.push_back(TileImage{1, 2, 3, 4, {Segment{5, 6, 0, 8, 9, 10}}});
  app.inputs.push_back(Binding{"in", "u8", {11, 12}, {RegionSlice{13, 14, 15, 16}}});
  app.weights.push_back(Binding{"w", "u32", {}, {}});
  app.host_exchange = HostExchange{17, 18, 19, {HostPage{20, 21}}, {22}, {HostCall{"c", 23, 24, {}, {HostSlice{25, 26, 27, 28}}}}};
  app.entry_points.push_back(EntryPoint{"e", 29, 0});
  app.entry_points.push_back(EntryPoint{"x", 30, 31});
  app.device_config_writes.push_back(DeviceConfigWrite{32, 33});

  const std::string text_v = le64(1) + "v";
  std::string encoding = le32(2) + le64(5) + "qor21" + le32(0x4C000) + le32(0x9C000) + text_v;
  // A blob contributes only its count and its 32-byte digest.
  encoding += le64(1) + std::string(reinterpret_cast<const char*>(app.blobs[0].digest.data()), 32);
  // A segment encodes its address and memory size as u32, blob index and blob offset as u64, and
  // file size and flags as u32.
  encoding += le64(1) + le32(1) + le32(2) + le32(3) + le32(4) + le64(1) + le32(5) + le32(6) + le64(0) + le64(8) +
              le32(9) + le32(10);
  encoding += le64(1) + le64(2) + "in" + le64(2) + "u8" + le64(2) + le32(11) + le32(12) + le64(1) + le32(13) +
              le32(14) + le64(15) + le64(16);
  encoding += le64(0);
  encoding += le64(1) + le64(1) + "w" + le64(3) + "u32" + le64(0) + le64(0);
  // The host exchange is encoded inline without a count: a page index is u32 but its size is u64,
  // and each host slice is a u32 page followed by three u64 fields.
  encoding += le32(17) + le32(18) + le64(19) + le64(1) + le32(20) + le64(21) + le64(1) + le32(22) + le64(1) +
              le64(1) + "c" + le32(23) + le32(24) + le64(0) + le64(1) + le32(25) + le64(26) + le64(27) + le64(28);
  // Entry "e" has zero external syncs and adds nothing after its command; "x" adds the literal tag
  // external-syncs and its u32 count.
  encoding += le64(2) + le64(1) + "e" + le32(29) + le64(1) + "x" + le32(30) + "external-syncs" + le32(31);
  encoding += le64(1) + le32(32) + le32(33);

  EXPECT_EQ(app.build_digest(), sha256_of(encoding));
}

TEST(BuildDigest, ExternalSyncsAreFedOnlyWhenSet) {
  // "graph" with command 0 adds 17 bytes, and 18 more with one external sync.
  const std::string base = le32(2) + le64(5) + "qor21" + le32(0x4C000) + le32(0x9C000) + le64(5) + "0.1.0" +
                           std::string(80, '\0');
  const std::string graph = le64(5) + "graph" + le32(0);
  ASSERT_EQ(graph.size(), 17u);
  Application app;
  app.entry_points.push_back(EntryPoint{"graph", 0, 0});
  // The final le64(0) is the empty config write list.
  EXPECT_EQ(app.build_digest(), sha256_of(base + le64(1) + graph + le64(0)));
  app.entry_points[0].external_syncs = 1;
  // The 14-byte tag plus a u32 adds 18 bytes, so the entry grows from 17 to 35.
  const std::string syncs = std::string("external-syncs") + le32(1);
  ASSERT_EQ(graph.size() + syncs.size(), 35u);
  EXPECT_EQ(app.build_digest(), sha256_of(base + le64(1) + graph + syncs + le64(0)));
}

// The fixture has two distinct tiles, outputs, blobs and attach-order entries, so each swap
// changes the order and shows that order enters the digest. The field edits show that each sampled
// field reaches the hash.
TEST(BuildDigest, EveryOrderAndFieldCounts) {
  const Digest original = small_package().build_digest();
  const std::function<void(Application&)> changes[] = {
      [](Application& a) { std::swap(a.tiles[0], a.tiles[1]); },
      [](Application& a) { std::swap(a.outputs[0], a.outputs[1]); },
      [](Application& a) { std::swap(a.blobs[0], a.blobs[1]); },
      [](Application& a) { std::swap(a.host_exchange.attach_order[0], a.host_exchange.attach_order[1]); },
      [](Application& a) { a.tiles[0].segments[0].flags = 1; },
      [](Application& a) { a.blobs[0].digest[31] ^= 1; },
      [](Application& a) { a.compiler_version = "0.1.1"; },
      [](Application& a) { a.host_exchange.calls[0].outputs[0].file_offset = 1; },
      [](Application& a) { a.outputs.back().dtype = "u8"; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    Application app = small_package();
    changes[i](app);
    EXPECT_NE(app.build_digest(), original) << "change " << i;
  }
}

TEST(BuildDigest, BlobBytesEnterOnlyThroughTheirDigest) {
  Application app = small_package();
  const Digest original = app.build_digest();
  // The bytes change while the stored digest does not, and the build digest stays the same.
  app.blobs[0].bytes.assign(1000, 0xEE);
  EXPECT_EQ(app.build_digest(), original);
}

TEST(BuildDigest, BlobIndexIsHashedIn64Bits) {
  Application low = small_package();
  Application high = small_package();
  // Adding 2^32 changes only the upper half of the index, so the digests differ only if all 64
  // bits are hashed.
  high.tiles[0].segments[0].blob += 1ull << 32;
  EXPECT_NE(low.build_digest(), high.build_digest());
}

TEST(HexDigest, LowercaseHighNibbleFirst) {
  // byte 0x0F renders as "0f", keeping the leading zero with the high nibble first, and 0xA0 as
  // lowercase "a0"; byte 30 stays zero, so the text ends in "00ff".
  EXPECT_EQ(hex_digest(Digest{}), std::string(64, '0'));
  Digest digest{};
  digest[0] = 0x0F;
  digest[1] = 0xA0;
  digest[31] = 0xFF;
  const std::string text = hex_digest(digest);
  EXPECT_EQ(text.substr(0, 4), "0fa0");
  EXPECT_EQ(text.substr(60), "00ff");
}

}  // namespace
}  // namespace qor_package
