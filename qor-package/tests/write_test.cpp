/*
 * Tests that writing an Application produces a package whose every field reads back as the model
 * holds it. The output must be byte-for-byte repeatable. Each blob must be stored raw or
 * zstd-compressed, whichever is strictly shorter, and equal blobs must be stored once. A write
 * logs a start event, one event per blob and a closing event. Failures must leave nothing behind:
 * an invalid model, a failing stream or an allocation limit each make the write fail with its own
 * error kind. The expect_ helpers rebuild model structs from Cap'n Proto readers so that whole
 * values compare with one equality, and expect_file_holds drives them over the whole root.
 */
#include <qor/package/application.hpp>

#include "package_file.hpp"
#include "package_fixture.hpp"

#include <qor/log_capture.hpp>
#include <qor/testing/allocation_limit.hpp>

#include <gtest/gtest.h>
#include <zstd.h>

#include <streambuf>

namespace qor_package {
namespace {

using namespace testing;

// Rebuilds a RegionSlice from each reader slice so that all four fields are checked by one struct
// equality; SCOPED_TRACE labels failures with the binding's name.
void expect_binding(schema::Binding::Reader read, const Binding& binding) {
  SCOPED_TRACE(binding.name);
  EXPECT_EQ(std::string(read.getName().cStr()), binding.name);
  EXPECT_EQ(std::string(read.getDtype().cStr()), binding.dtype);
  // A fatal assertion returns from this helper only, which keeps the index loops below from
  // reading past the shorter list when the lengths differ.
  ASSERT_EQ(read.getShape().size(), binding.shape.size());
  for (unsigned i = 0; i < binding.shape.size(); ++i) EXPECT_EQ(read.getShape()[i], binding.shape[i]);
  ASSERT_EQ(read.getSlices().size(), binding.slices.size());
  for (unsigned i = 0; i < binding.slices.size(); ++i) {
    const auto slice = read.getSlices()[i];
    EXPECT_EQ((RegionSlice{slice.getTile(), slice.getTileAddress(), slice.getFileOffset(), slice.getSize()}),
              binding.slices[i]);
  }
}

// Pairs read[i] with bindings[i], so the file must keep the model's list order, not merely hold
// the same set.
void expect_bindings(capnp::List<schema::Binding>::Reader read, const std::vector<Binding>& bindings) {
  ASSERT_EQ(read.size(), bindings.size());
  for (unsigned i = 0; i < bindings.size(); ++i) expect_binding(read[i], bindings[i]);
}

void expect_host_slices(capnp::List<schema::HostSlice>::Reader read, const std::vector<HostSlice>& slices) {
  ASSERT_EQ(read.size(), slices.size());
  for (unsigned i = 0; i < slices.size(); ++i) {
    EXPECT_EQ((HostSlice{read[i].getPage(), read[i].getPageOffset(), read[i].getFileOffset(), read[i].getSize()}),
              slices[i]);
  }
}

// Reads every field of a written package back and compares it with the model.
void expect_file_holds(const std::string& file, const Application& app) {
  PackageFile package(file);
  const auto root = package.root();
  // These header values are checked against constants rather than model fields, so the writer must
  // set them no matter what the Application holds.
  EXPECT_EQ(root.getSchemaVersion(), 2u);
  EXPECT_EQ(std::string(root.getCompilerVersion().cStr()), app.compiler_version);
  EXPECT_EQ(std::string(root.getTarget().cStr()), "qor21");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4C000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9C000u);

  ASSERT_EQ(root.getBlobs().size(), app.blobs.size());
  for (unsigned i = 0; i < app.blobs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto blob = root.getBlobs()[i];
    const Blob& expected = app.blobs[i];
    EXPECT_EQ(bytes_of(blob.getSha256()), std::vector<std::uint8_t>(expected.digest.begin(), expected.digest.end()));
    EXPECT_EQ(blob.getUncompressedSize(), expected.bytes.size());
    // The codec decides how the bytes are recovered; either way they must equal the original, so
    // the test does not depend on which form the writer picked.
    const auto stored = blob.getCodec() == schema::BlobCodec::ZSTD ? decompress(blob.getData()) : bytes_of(blob.getData());
    EXPECT_EQ(stored, expected.bytes);
  }

  ASSERT_EQ(root.getTiles().size(), app.tiles.size());
  for (unsigned i = 0; i < app.tiles.size(); ++i) {
    const auto tile = root.getTiles()[i];
    // Segments start empty and are filled from the reader, so that the whole TileImage, segments
    // included, compares with one equality.
    TileImage read{tile.getPhysicalTile(), tile.getEntryPoint(), tile.getCommandAddress(), tile.getDiagnosticAddress(), {}};
    for (const auto segment : tile.getSegments()) {
      read.segments.push_back(Segment{segment.getAddress(), segment.getMemorySize(), segment.getBlobIndex(),
                                      segment.getBlobOffset(), segment.getFileSize(), segment.getFlags()});
    }
    EXPECT_EQ(read, app.tiles[i]);
  }

  expect_bindings(root.getInputs(), app.inputs);
  expect_bindings(root.getOutputs(), app.outputs);
  expect_bindings(root.getWeights(), app.weights);

  const auto exchange = root.getHostExchange();
  EXPECT_EQ(exchange.getStartupMark(), app.host_exchange.startup_mark);
  EXPECT_EQ(exchange.getCommandPage(), app.host_exchange.command_page);
  EXPECT_EQ(exchange.getCommandOffset(), app.host_exchange.command_offset);
  ASSERT_EQ(exchange.getPages().size(), app.host_exchange.pages.size());
  for (unsigned i = 0; i < app.host_exchange.pages.size(); ++i) {
    EXPECT_EQ((HostPage{exchange.getPages()[i].getIndex(), exchange.getPages()[i].getSize()}), app.host_exchange.pages[i]);
  }
  ASSERT_EQ(exchange.getAttachOrder().size(), app.host_exchange.attach_order.size());
  for (unsigned i = 0; i < app.host_exchange.attach_order.size(); ++i) {
    EXPECT_EQ(exchange.getAttachOrder()[i], app.host_exchange.attach_order[i]);
  }
  ASSERT_EQ(exchange.getCalls().size(), app.host_exchange.calls.size());
  for (unsigned i = 0; i < app.host_exchange.calls.size(); ++i) {
    const auto call = exchange.getCalls()[i];
    const HostCall& expected = app.host_exchange.calls[i];
    EXPECT_EQ(std::string(call.getName().cStr()), expected.name);
    EXPECT_EQ(call.getCommand(), expected.command);
    EXPECT_EQ(call.getPhases(), expected.phases);
    expect_host_slices(call.getInputs(), expected.inputs);
    expect_host_slices(call.getOutputs(), expected.outputs);
  }

  ASSERT_EQ(root.getEntryPoints().size(), app.entry_points.size());
  for (unsigned i = 0; i < app.entry_points.size(); ++i) {
    const auto entry = root.getEntryPoints()[i];
    EXPECT_EQ((EntryPoint{entry.getName().cStr(), entry.getCommand(), entry.getExternalSyncs()}), app.entry_points[i]);
  }

  // The stored digest must equal one recomputed from the model, not just any 32 bytes.
  const Digest digest = app.build_digest();
  EXPECT_EQ(bytes_of(root.getBuildDigest()), std::vector<std::uint8_t>(digest.begin(), digest.end()));

  ASSERT_EQ(root.getDeviceConfigWrites().size(), app.device_config_writes.size());
  for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
    const auto write = root.getDeviceConfigWrites()[i];
    EXPECT_EQ((DeviceConfigWrite{write.getOffset(), write.getValue()}), app.device_config_writes[i]);
  }
}

// The fixture with every list in use, a compressible and an incompressible
// blob, and values that differ from field to field.
Application full_package() {
  // Builds on small_package and appends to every list, so that each list holds more than one
  // entry.
  Application app = small_package();
  app.compiler_version = "9.8.7";
  // add_blob returns the blob index that the segments below use; 4096 zero bytes compress well,
  // while 64 random bytes do not.
  const std::uint64_t zeros = app.add_blob(std::vector<std::uint8_t>(4096, 0));
  const std::uint64_t noise = app.add_blob(random_bytes(64, 1));
  // The second segment takes blob bytes 8 to 64 (offset 8 plus file size 0x38 = 56), ending
  // exactly at the noise blob's end, and its memory size 0x50 exceeds its file size.
  app.tiles.push_back(TileImage{7, 0x4C010, 0x4C100, 0x58040,
                                {Segment{0x60000, 0x1000, zeros, 0, 0x1000, 3},
                                 Segment{0x61000, 0x50, noise, 8, 0x38, 1}}});
  // Shape 2x3x4 is 24 f16 elements of 2 bytes each, which gives 48 bytes and matches the slice
  // size.
  app.weights.push_back(Binding{"weights", "f16", {2, 3, 4}, {RegionSlice{7, 0x60000, 16, 48}}});
  app.host_exchange.calls.push_back(HostCall{"second", 5, 1, {}, {HostSlice{1, 8, 64, 16}, HostSlice{0, 0, 0, 4}}});
  app.entry_points.push_back(EntryPoint{"main", 3, 2});
  app.device_config_writes.push_back(DeviceConfigWrite{0x3044, 0x800});
  return app;
}

TEST(Write, ReadsBackWithTheStockReader) {
  const Application app = full_package();
  // Validating first makes a broken fixture fail here rather than inside the read-back checks.
  ASSERT_TRUE(app.validate().has_value());
  expect_file_holds(write_to_string(app), app);
}

TEST(Write, SamePackageSameBytes) {
  const Application app = full_package();
  const std::string first = write_to_string(app);
  EXPECT_EQ(write_to_string(app), first);
  // A freshly built but equal model must give the same bytes, so the output may depend only on the
  // content.
  EXPECT_EQ(write_to_string(full_package()), first);
}

TEST(Write, StoresTheShorterForm) {
  // Measures the length of a zstd frame for the bytes at compression level 3.
  const auto frame_size = [](const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
    return ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3);
  };
  // Random bytes with their own start repeated: some repeat length makes the
  // frame exactly as long as the bytes.
  std::vector<std::uint8_t> break_even;
  // Tries repeat lengths 0 to 63 and keeps the first one whose frame length ties the input length;
  // the assertion below stops the test if none does.
  for (std::size_t repeat = 0; repeat < 64 && break_even.empty(); ++repeat) {
    auto bytes = random_bytes(64, 2);
    bytes.insert(bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(repeat));
    if (frame_size(bytes) == bytes.size()) break_even = bytes;
  }
  ASSERT_FALSE(break_even.empty());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    schema::BlobCodec codec;
  };
  // The tie case expects RAW, and the ZSTD branch requires a strictly shorter frame, so
  // compression is chosen only when it saves bytes; an empty blob stays RAW.
  const Case cases[] = {
      {"empty", {}, schema::BlobCodec::RAW},
      {"4096 zero bytes", std::vector<std::uint8_t>(4096, 0), schema::BlobCodec::ZSTD},
      {"64 random bytes", random_bytes(64, 3), schema::BlobCodec::RAW},
      {"frame as long as the bytes", break_even, schema::BlobCodec::RAW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app;
    app.add_blob(c.bytes);
    app.tiles.push_back(TileImage{});
    PackageFile file(write_to_string(app));
    // The case's blob is the package's only blob, so it sits at index 0.
    const auto blob = file.root().getBlobs()[0];
    EXPECT_EQ(blob.getCodec(), c.codec);
    EXPECT_EQ(blob.getUncompressedSize(), c.bytes.size());
    if (c.codec == schema::BlobCodec::RAW) {
      EXPECT_EQ(bytes_of(blob.getData()), c.bytes);
    } else {
      EXPECT_LT(blob.getData().size(), c.bytes.size());
      EXPECT_EQ(decompress(blob.getData()), c.bytes);
    }
  }
}

TEST(Write, TilesWithEqualPiecesShareOneBlob) {
  Application app;
  for (std::uint32_t tile = 0; tile < 3; ++tile) {
    // Each tile adds the same four bytes; the file must hold a single blob, and every segment must
    // point at index 0.
    const std::uint64_t blob = app.add_blob({1, 2, 3, 4});
    app.tiles.push_back(TileImage{tile, 0x4C010, 0, 0, {Segment{0x4C010, 4, blob, 0, 4, 5}}});
  }
  PackageFile file(write_to_string(app));
  EXPECT_EQ(file.root().getBlobs().size(), 1u);
  for (const auto tile : file.root().getTiles()) EXPECT_EQ(tile.getSegments()[0].getBlobIndex(), 0u);
}

TEST(Write, LogsTheWrite) {
  const Application app = full_package();
  auto& log = qor_log::captured_events();
  log.clear();
  PackageFile file(write_to_string(app));

  std::vector<const qor_log::CapturedEvent*> events;
  for (const auto& event : log.events()) {
    // Only events with target "qor_package" count, so log events from other code do not shift the
    // expected order.
    if (event.target == "qor_package") events.push_back(&event);
  }
  // The expected count is one start event, one event per blob in blob order, and one closing
  // event.
  ASSERT_EQ(events.size(), app.blobs.size() + 2);
  EXPECT_EQ(events.front()->message, "writing application package");
  EXPECT_EQ(events.front()->level, qor_log::Level::info);
  EXPECT_EQ(std::get<std::uint64_t>(*events.front()->field("tiles")), app.tiles.size());
  EXPECT_EQ(std::get<std::uint64_t>(*events.front()->field("blobs")), app.blobs.size());
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    const auto& event = *events[i + 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(event.message, "encoded package blob");
    EXPECT_EQ(event.level, qor_log::Level::debug);
    EXPECT_EQ(std::get<std::uint64_t>(*event.field("blob")), i);
    EXPECT_EQ(std::get<std::uint64_t>(*event.field("raw_bytes")), app.blobs[i].bytes.size());
    const auto stored = file.root().getBlobs()[static_cast<unsigned>(i)];
    const auto compressed_bytes = std::get<std::uint64_t>(*event.field("compressed_bytes"));
    if (stored.getCodec() == schema::BlobCodec::ZSTD) {
      EXPECT_EQ(compressed_bytes, stored.getData().size());
    } else {
      // For a blob stored raw, the logged compressed size is at least the raw size, which is why
      // the raw form was kept.
      EXPECT_GE(compressed_bytes, app.blobs[i].bytes.size());
    }
  }
  EXPECT_EQ(events.back()->message, "application package written");
  EXPECT_EQ(events.back()->level, qor_log::Level::info);
  // The logged digest text must match the hex form of both the model's digest and the digest
  // stored in the file.
  const auto& digest = std::get<qor_log::Display>(*events.back()->field("digest"));
  EXPECT_EQ(digest.text, hex_digest(app.build_digest()));
  Digest stored{};
  // The length is checked before copying, so that the copy cannot run past the 32-byte Digest.
  ASSERT_EQ(file.root().getBuildDigest().size(), stored.size());
  std::ranges::copy(file.root().getBuildDigest(), stored.begin());
  EXPECT_EQ(digest.text, hex_digest(stored));
}

TEST(Write, InvalidPackageWritesNothing) {
  Application app = small_package();
  // Gives tile 1 the same physical tile as tile 0; validation must reject the model before any
  // byte is written or any event is logged.
  app.tiles[1].physical_tile = 0;
  std::ostringstream out;
  auto& log = qor_log::captured_events();
  log.clear();
  const auto written = app.write(out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), PackageError::invalid("duplicate physical tile 0"));
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(log.events().empty());
}

// A stream that takes a few bytes and then fails, like a full disk.
class FailingBuffer : public std::streambuf {
 protected:
  // Accepts bytes only until room_ is used up, then reports a short write of 0 bytes, which makes
  // the ostream fail.
  std::streamsize xsputn(const char*, std::streamsize count) override {
    const std::streamsize taken = std::min(count, room_);
    room_ -= taken;
    return taken;
  }
  // Single-character writes always fail, so no path through the buffer gets past the budget.
  int_type overflow(int_type) override { return traits_type::eof(); }

 private:
  // A budget shared by all calls: the first 16 bytes succeed, then every write fails.
  std::streamsize room_ = 16;
};

TEST(Write, OutputFailureIsACapnpError) {
  FailingBuffer buffer;
  std::ostream out(&buffer);
  auto& log = qor_log::captured_events();
  log.clear();
  const auto written = small_package().write(out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), PackageError::Kind::Capnp);
  EXPECT_TRUE(written.error().message().starts_with("Cap'n Proto error: ")) << written.error().message();
  // After the failure, the closing event must never appear.
  for (const auto& event : log.events()) EXPECT_NE(event.message, "application package written");
}

TEST(Write, RunningOutOfMemoryIsAnIoError) {
  Application app = small_package();
  // A 1 MiB blob (1 << 20 bytes) forces allocations far beyond the 64 KiB (65536-byte) limit set
  // below.
  app.add_blob(std::vector<std::uint8_t>(1 << 20, 0x5A));
  std::ostringstream out;
  // The limit holds until the end of the scope, which covers the whole write; running out must
  // surface as an io error with not_enough_memory and an empty stream.
  const qor_testing::ScopedAllocationLimit limit(64 << 10);
  const auto written = app.write(out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), PackageError::io(std::make_error_code(std::errc::not_enough_memory)));
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace qor_package
