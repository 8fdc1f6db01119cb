/*
 * Drives Loader through a FakePort that records register accesses and ioctls as trace lines, and
 * compares those traces and the transport's contents with expected ones. Loader::create checks the
 * bootloader ELF, and install_bootloader streams it through the data port and kicks the autoloader
 * twice. load installs the bootloader, attaches a transport, sets a guard over sixteen xb
 * registers, hands the device batches of 64 tiles by marks, then the execute sentinel and a final
 * mark, and restores and detaches. Failure cases check that whatever was set up is released, and
 * that bad packages fail before any register access.
 */
#include "fake_port.hpp"
#include "test_packages.hpp"

#include <qor/driver/exchange_buffer_guard.hpp>
#include <qor/driver/loader.hpp>
#include <qor/log_capture.hpp>
#include <qor/testing/allocation_limit.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace {

using namespace qor_driver;
using namespace qor_driver_test;
using Trace = std::vector<std::string>;

// Concatenates trace fragments in order, so an expected trace reads as a sequence of phases.
Trace join(std::initializer_list<Trace> parts) {
  Trace all;
  for (const Trace& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The autoloader takes every kick at once and the device takes every mark.
void script_device(FakePort& fake) {
  // Seeds 0x2000 with 0x402, the value load's guard reads first and guard_restore writes back.
  fake.reg(0x2000) = 0x402;
  // Every write to 0x2068 is stored with bit 0x100 cleared, so each kick reads back as finished at
  // once: writing 0x10013f reads 0x10003f.
  fake.on_write[0x2068] = [&fake](std::uint32_t value) { fake.reg(0x2068) = value & ~0x100u; };
  // Any mark write is answered by resetting the register to 0, the value the loader waits for.
  fake.on_write[0x302C] = [&fake](std::uint32_t) { fake.reg(0x302C) = 0; };
}

// The words a padded bootloader of `padded` bytes sends through the data
// port, with the status reads after every 32nd word.
Trace data_port(const Bytes& words, std::size_t padded) {
  // Bytes are packed little-endian, and positions past the end of `words` read as zero up to the
  // padded length. For example, a pad of 0x400 gives 256 data-port writes and 8 status reads.
  Trace trace;
  for (std::size_t i = 0; i < padded / 4; ++i) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4 && 4 * i + b < words.size(); ++b) word |= std::uint32_t{words[4 * i + b]} << (8 * b);
    trace.push_back(fmt::format("W 0x2070 0x{:x}", word));
    if (i % 32 == 31) trace.push_back("R 0x2068 0x0");
  }
  return trace;
}

Trace guard_restore() {
  Trace trace;
  // The first eight xb registers get 0x2 back and the other eight get 0x20820A. Then 0x2000 is
  // rewritten to 0x402 and read to confirm.
  for (std::size_t i = 0; i < 16; ++i) trace.push_back(fmt::format("W 0x{:x} 0x{:x}", xb::address(i), i < 8 ? 0x2 : 0x20820A));
  trace.insert(trace.end(), {"W 0x2000 0x402", "R 0x2000 0x402"});
  return trace;
}

// Release is the guard restore followed by the detach ioctl; failure tests compare a trace's tail
// against it.
Trace release() { return join({guard_restore(), {"ioctl 0xc008ed0c 0x0"}}); }

TEST(LoaderCreate, TakesTheOneLoadSegmentAt0x4C000PaddedToWholeKiB) {
  struct Case {
    const char* name;
    Bytes file;
    std::size_t padded;
  };
  // In the last case only the final segment counts. The note, the load segment at 0x4C000 with
  // zero size and no bytes, and the load at 0x50000 are all skipped.
  const std::vector<Case> cases = {
      {"16 bytes", standard_bootloader(), 0x400},
      {"0x401 bytes", bootloader_file({{pt_load, 0x4C000, 0x401, Bytes(0x401, 1)}}), 0x800},
      {"0x1000 bytes", bootloader_file({{pt_load, 0x4C000, 0x1000, Bytes(0x1000, 1)}}), 0x1000},
      {"others ignored",
       bootloader_file({{pt_note, 0x4C000, 8, Bytes(8, 9)},
                        {pt_load, 0x4C000, 0, {}},
                        {pt_load, 0x50000, 8, Bytes(8, 9)},
                        {pt_load, 0x4C000, 32, bootloader_words}}),
       0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort fake;
    Device device = fake.open_device();
    script_device(fake);
    auto loader = Loader::create(device, c.file);
    ASSERT_TRUE(loader) << loader.error().message();
    // install_bootloader needs a tile count; it changes only the second kick, not the data-port
    // writes.
    ASSERT_TRUE(loader->install_bootloader(64));
    // The pad rounds the segment up to a multiple of 0x400: 0x401 bytes become 0x800, and 0x1000
    // stays 0x1000.
    EXPECT_EQ(fake.lines({"W 0x2070"}).size(), c.padded / 4);
    // The load pointer is 0x3F whatever the length.
    EXPECT_EQ(fake.lines({"W 0x2068"}).at(1), "W 0x2068 0x10013f");
  }
}

TEST(LoaderCreate, RefusesBootloadersItCannotInstall) {
  Bytes truncated = standard_bootloader();
  truncated.resize(40);
  // The 0x1001 case is one byte past the 0x1000 that the previous test accepts. A segment with a
  // size but no file bytes is refused as empty, unlike the zero-size one that the previous test
  // skips.
  const std::vector<std::tuple<const char*, Bytes, std::string>> cases = {
      {"two segments", bootloader_file({{pt_load, 0x4C000, 16, bootloader_words}, {pt_load, 0x4C000, 4, Bytes(4, 0)}}),
       "Invalid(\"multiple bootloader load segments\")"},
      {"none at 0x4C000", bootloader_file({{pt_load, 0x4C010, 16, bootloader_words}}),
       "Invalid(\"missing bootloader segment\")"},
      {"no segments", bootloader_file({}), "Invalid(\"missing bootloader segment\")"},
      {"0x1001 bytes", bootloader_file({{pt_load, 0x4C000, 0x1001, Bytes(0x1001, 1)}}),
       "Invalid(\"bootloader exceeds descriptor area\")"},
      {"memory size only", bootloader_file({{pt_load, 0x4C000, 16, {}}}), "Invalid(\"empty bootloader segment\")"},
  };
  for (const auto& [name, file, debug] : cases) {
    SCOPED_TRACE(name);
    FakePort fake;
    Device device = fake.open_device();
    auto loader = Loader::create(device, file);
    ASSERT_FALSE(loader);
    EXPECT_EQ(loader.error().debug(), debug);
  }
  FakePort fake;
  Device device = fake.open_device();
  // Input that is not ELF, or is cut to 40 bytes, fails in the ELF reader; the error keeps its Elf
  // kind in both message and debug form.
  for (const Bytes& file : {Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F'}, truncated}) {
    auto loader = Loader::create(device, file);
    ASSERT_FALSE(loader);
    EXPECT_NE(loader.error().as<DriverError::Elf>(), nullptr) << loader.error().debug();
    EXPECT_TRUE(loader.error().message().starts_with("ELF error: "));
    EXPECT_TRUE(loader.error().debug().starts_with("Elf(\""));
  }
}

TEST(LoaderInstall, DrivesTheAutoloaderThroughBothKicks) {
  // Both cases share the first kick; the second kick's value depends on the tile count (0xb7f3f
  // for 1472 tiles, 0x7f3f for 64). Each read shows the written value less bit 0x100.
  const std::vector<std::pair<std::size_t, Trace>> cases = {
      {1472, {"W 0x206c 0x2000400", "W 0x2068 0x10013f", "R 0x2068 0x10003f", "W 0x206c 0x209c001",
              "W 0x2068 0xb7f3f", "R 0x2068 0xb7e3f"}},
      {64, {"W 0x206c 0x2000400", "W 0x2068 0x10013f", "R 0x2068 0x10003f", "W 0x206c 0x209c001",
            "W 0x2068 0x7f3f", "R 0x2068 0x7e3f"}},
  };
  for (const auto& [tiles, kicks] : cases) {
    FakePort fake;
    Device device = fake.open_device();
    script_device(fake);
    auto loader = Loader::create(device, standard_bootloader());
    ASSERT_TRUE(loader);
    ASSERT_TRUE(loader->install_bootloader(tiles));
    // The autoloader register is zeroed before the bootloader words are streamed, and both kicks
    // follow the data.
    EXPECT_EQ(fake.trace, join({{"W 0x2068 0x0"}, data_port(bootloader_words, 0x400), kicks}));
  }
}

TEST(LoaderLoad, SixtyFourTilesInOneBatchWithTheBatchCountAsFinalMark) {
  auto& events = qor_log::captured_events();
  FakePort fake;
  Device device = fake.open_device();
  script_device(fake);
  // What the device finds in the transport at each mark.
  std::vector<Bytes> seen;
  // Replaces script_device's handler so each mark copies the transport while still being taken.
  // The copy spans the 0x1000-byte descriptor area plus 64 tiles of 17 frames.
  fake.on_write[0x302C] = [&](std::uint32_t) {
    const qor_driver_test::FakeAttachment& transport = fake.attachments.at(0);
    seen.emplace_back(transport.address, transport.address + 0x1000 + 64 * 17 * 1024);
    fake.reg(0x302C) = 0;
  };
  auto loader = Loader::create(device, standard_bootloader());
  ASSERT_TRUE(loader);
  // Cleared after create so only load's events are compared below.
  events.clear();
  ASSERT_TRUE(loader->load(tile_package(64), 0));

  // The guard reads 0x2000 and writes 0x7fffffa to all 16 xb registers. It then zeroes 0x2000 and
  // confirms, and writes 0x2 to the first eight registers.
  Trace guard;
  guard.push_back("R 0x2000 0x402");
  for (std::size_t i = 0; i < 16; ++i) guard.push_back(fmt::format("W 0x{:x} 0x7fffffa", xb::address(i)));
  guard.insert(guard.end(), {"W 0x2000 0x0", "R 0x2000 0x0"});
  for (std::size_t i = 0; i < 8; ++i) guard.push_back(fmt::format("W 0x{:x} 0x2", xb::address(i)));
  const Trace install = {"W 0x206c 0x2000400", "W 0x2068 0x10013f", "R 0x2068 0x10003f",
                         "W 0x206c 0x209c001", "W 0x2068 0x7f3f", "R 0x2068 0x7e3f"};
  // Expected order is install, the 0x3044 write, attach, guard, one batch mark, then the sentinel
  // with its read-before-write check. The final mark, guard restore and release follow. The final
  // mark is 0x1, the batch count, because 0 was passed to load.
  EXPECT_EQ(fake.trace, join({{"W 0x2068 0x0"}, data_port(bootloader_words, 0x400), install,
                              {"W 0x3044 0x800", "ioctl 0xc008ed0b attach 0 42213376"}, guard,
                              {"W 0x302c 0x1", "R 0x302c 0x0"},                        // batch 0
                              {"R 0x302c 0x0", "W 0x302c 0x1", "R 0x302c 0x0"},        // sentinel
                              {"W 0x302c 0x1", "R 0x302c 0x0"},                        // final mark
                              guard_restore(), release()}));
  // A successful load also leaves no transport attached.
  EXPECT_TRUE(fake.attachments.empty());

  // Batch 0: slot s holds tile s in 17 frames right after the previous slot.
  ASSERT_EQ(seen.size(), 3u);
  const Bytes& batch = seen[0];
  // Descriptor slot s at byte 8*s holds the frame offset and the frame count 17. The frame
  // header's second word carries the tile number, equal to the slot here, and the payload starts
  // at offset+16.
  for (std::uint32_t slot = 0; slot < 64; ++slot) {
    const std::uint32_t offset = 0x1000 + slot * 17 * 1024;
    EXPECT_EQ(qor_elf_test::get32(batch, 8 * slot), offset);
    EXPECT_EQ(qor_elf_test::get32(batch, 8 * slot + 4), 17u);
    EXPECT_EQ(qor_elf_test::get32(batch, offset + 4), slot);
    EXPECT_EQ(batch[offset + 16], slot);
    EXPECT_EQ(batch[offset + 18], 0xAB);
  }
  // 64 descriptors of 8 bytes end at byte 512; the rest of the area up to 0x1000 stays zero.
  EXPECT_TRUE(std::all_of(batch.begin() + 512, batch.begin() + 0x1000, [](std::uint8_t b) { return b == 0; }));
  // At the sentinel mark the whole transport holds 0xFF.
  EXPECT_TRUE(std::all_of(seen[1].begin(), seen[1].end(), [](std::uint8_t b) { return b == 0xFF; }));

  std::vector<std::string> messages;
  for (const auto& event : events.events()) {
    // Trace-level events are dropped so only the four phase messages remain, in order.
    if (event.target == "qor_driver" && event.level != qor_log::Level::trace) messages.push_back(event.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"loading application", "installing secondary bootloader",
                                                "submitting application tile batch",
                                                "application loaded and initial synchronization completed"}));
  for (const auto& event : events.events()) {
    if (event.message == "submitting application tile batch") {
      // 0x1000 + 64*17*1024 = 1118208 bytes, the same span the device copy took.
      EXPECT_EQ(std::get<std::uint64_t>(*event.field("transport_bytes")), 0x1000u + 64 * 17 * 1024);
      EXPECT_EQ(std::get<std::uint64_t>(*event.field("batch")), 0u);
    }
  }
}

TEST(LoaderLoad, FullDeviceTakes23BatchesAndEndsWithMark23) {
  auto& events = qor_log::captured_events();
  FakePort fake;
  Device device = fake.open_device();
  script_device(fake);
  auto loader = Loader::create(device, standard_bootloader());
  ASSERT_TRUE(loader);
  events.clear();
  // Images from 0x4C010 to 0x5807C: 50 frames each.
  ASSERT_TRUE(loader->load(tile_package(1472, 0x5807C - 0x4C010), 0));
  const Trace marks = fake.lines({"W 0x302c"});
  // 1472 tiles / 64 = 23 batches, so there are 23 batch marks plus the sentinel and the final
  // mark. The final mark is 0x17 = 23, the batch count.
  ASSERT_EQ(marks.size(), 25u);
  EXPECT_EQ(marks.back(), "W 0x302c 0x17");
  std::vector<std::uint64_t> first_tiles;
  for (const auto& event : events.events()) {
    if (event.message != "submitting application tile batch") continue;
    first_tiles.push_back(std::get<std::uint64_t>(*event.field("first_tile")));
    // Each batch spans 0x1000 + 64*50*1024 = 0x321000 bytes.
    EXPECT_EQ(std::get<std::uint64_t>(*event.field("transport_bytes")), 0x321000u);
  }
  ASSERT_EQ(first_tiles.size(), 23u);
  // Batches start at tiles 0, 64, 128 and so on, so the 23rd starts at 22*64 = 1408.
  EXPECT_EQ(first_tiles.back(), 22u * 64);
}

// The transport a batch should hand the device, built from nothing: zeros
// everywhere but the descriptors and the frames of its 64 tiles.
Bytes fully_cleared_batch(const qor_package::Application& application, std::size_t first, std::size_t size) {
  // Starts from all zeros, so nothing left by an earlier batch can appear in the expected bytes.
  // Each slot's frames are packed back to back from 0x1000, with their offset and frame count
  // recorded in the descriptor.
  Bytes transport(size, 0);
  std::size_t cursor = 0x1000;
  for (std::size_t slot = 0; slot < 64; ++slot) {
    const std::uint32_t tile = application.tiles[first + slot].physical_tile;
    Bytes image = application.tile_image(tile).value();
    // Images shorter than 0x4134 bytes are zero-extended to it before framing. Every tile
    // therefore takes at least 17 frames, and an empty image becomes frameable.
    image.resize(std::max<std::size_t>(image.size(), 0x4134), 0);
    const Bytes framed = frame_tile(tile, image).value();
    qor_elf_test::put32(transport, 8 * slot, static_cast<std::uint32_t>(cursor));
    qor_elf_test::put32(transport, 8 * slot + 4, static_cast<std::uint32_t>(framed.size() / 1024));
    std::copy(framed.begin(), framed.end(), transport.begin() + static_cast<std::ptrdiff_t>(cursor));
    cursor += framed.size();
  }
  return transport;
}

// The tiles of one batch: each one segment at 0x4C010 of `memory_size` bytes
// whose first `file_size` bytes are never zero.
struct BatchImages {
  std::uint32_t memory_size;
  std::uint32_t file_size;
};

qor_package::Application batches_package(const std::vector<BatchImages>& batches) {
  qor_package::Application application;
  // Builds 64 tiles per BatchImages entry; tile t takes its sizes from entry t/64.
  for (std::uint32_t tile = 0; tile < 64 * batches.size(); ++tile) {
    const BatchImages& images = batches[tile / 64];
    Bytes content(images.file_size);
    // Values are 1 + (t+i) mod 255, always in 1..255, so a stale zero byte can never pass for
    // image content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(1 + (tile + i) % 255);
    const std::uint64_t blob = application.add_blob(std::move(content));
    // Each tile gets a single segment at 0x4C010 with the entry's memory size, backed by the
    // blob's file_size bytes.
    application.tiles.push_back({tile, 0x4C010, 0, 0, {{0x4C010, images.memory_size, blob, 0, images.file_size, 0}}});
  }
  return application;
}

TEST(LoaderLoad, EachMarkHandsTheDeviceWhatAFullyClearedTransportWouldHold) {
  // Whatever a batch leaves must be gone where the next one writes less: past
  // its frames, in the zero tail of an image, in the zero extension of a
  // short image and in the payload after an image's end. The last row is the
  // default run's shape, equal batches.
  struct Row {
    const char* name;
    std::vector<BatchImages> batches;
  };
  // Each row shrinks or reshapes images from one batch to the next so that stale bytes would show.
  // For example, 100-frame images followed by 17-frame ones leave 83 frames per slot that must
  // read as zero. 49148 bytes is 49 frames of 992 plus 540, so the last row has 50-frame images.
  const Row rows[] = {
      {"longer batch, then shorter, then between",
       {{100 * 992, 100 * 992}, {17 * 992, 17 * 992}, {40 * 992, 40 * 992}}},
      {"short images zero-extended over longer ones", {{60 * 992, 60 * 992}, {16, 16}, {1, 1}}},
      {"images ending inside a frame", {{30 * 992, 30 * 992}, {0x4135, 0x4135}, {20 * 992 + 7, 20 * 992 + 7}}},
      {"zero tails where the last batch had bytes", {{50 * 992, 50 * 992}, {50 * 992, 8}, {50 * 992, 992 + 1}}},
      {"empty images after full ones", {{20 * 992, 20 * 992}, {0, 0}}},
      {"equal batches", {{49148, 49148}, {49148, 49148}, {49148, 49148}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const qor_package::Application application = batches_package(row.batches);
    FakePort fake;
    Device device = fake.open_device();
    script_device(fake);
    std::size_t marks = 0;
    // Checks the whole transport at every mark: batches against a rebuild from zeros, then the
    // sentinel and the final mark against all 0xFF.
    fake.on_write[0x302C] = [&](std::uint32_t) {
      fake.reg(0x302C) = 0;
      const FakeAttachment& transport = fake.attachments.at(0);
      // After the batches: the execute sentinel, then the final mark.
      const Bytes expected = marks < row.batches.size()
                                 ? fully_cleared_batch(application, 64 * marks, transport.size)
                                 : Bytes(transport.size, 0xFF);
      // std::mismatch finds the first differing byte so the failure message can give its offset.
      const auto [differs, _] = std::mismatch(expected.begin(), expected.end(), transport.address);
      EXPECT_EQ(differs, expected.end()) << "mark " << marks << " differs at transport byte 0x" << std::hex
                                         << differs - expected.begin();
      ++marks;
    };
    auto loader = Loader::create(device, standard_bootloader());
    ASSERT_TRUE(loader);
    ASSERT_TRUE(loader->load(application, 0));
    // One mark per batch, plus the sentinel and the final mark.
    EXPECT_EQ(marks, row.batches.size() + 2);
  }
}

struct FailureCase {
  const char* name;
  qor_package::Application application;
  // Passed to load; with 0 the loader writes the batch count, as the trace tests show.
  std::uint32_t final_mark;
  // Optional; runs after script_device to change how the fake answers.
  std::function<void(FakePort&)> script;
  std::string message;
  bool released;  // the transport existed: the guard restores, index 0 is detached
};

TEST(LoaderLoad, EveryFailureReleasesWhatExists) {
  auto tile_at = [](std::uint32_t address) {
    auto application = tile_package(64);
    // Moving tile 3's only segment off 0x4C010 makes it fail the start-address check.
    application.tiles[3].segments[0].address = address;
    return application;
  };
  auto without_segments = tile_package(64);
  without_segments.tiles[9].segments.clear();
  // Marks taken only up to the n-th.
  auto take_marks = [](int n) {
    // The handler resets 0x302C only for the first n mark writes. Later writes stay in the
    // register, so the wait observes the written value and times out.
    return [n](FakePort& fake) {
      fake.on_write[0x302C] = [&fake, n, count = 0](std::uint32_t) mutable {
        if (++count <= n) fake.reg(0x302C) = 0;
      };
    };
  };
  const std::string unanswered = "device timeout: HSP register 0x302c: expected 0, observed 1";
  std::vector<FailureCase> cases;
  // The tile checks, the transport-size check and the mark failures come after attach, so they
  // expect release. The autoloader timeout and the attach failure come before it, so nothing is
  // detached.
  cases.push_back({"tile at 0x4C000", tile_at(0x4C000), 0, nullptr,
                   "invalid device data: tile 3 does not begin at secondary-loader address 0x4c010", true});
  cases.push_back({"tile without segments", without_segments, 0, nullptr,
                   "invalid device data: tile 9 does not begin at secondary-loader address 0x4c010", true});
  // 0xE8000 - 0x4C010 = 0x9BFF0 bytes, 645 frames per image, which makes one batch larger than the
  // transport.
  cases.push_back({"images to the end of tile memory", tile_package(64, 0xE8000 - 0x4C010), 0, nullptr,
                   "invalid device data: tile batch exceeds transport", true});
  cases.push_back({"autoloader stays busy", tile_package(64), 0,
                   [](FakePort& fake) { fake.on_write.erase(0x2068); },
                   "device timeout: hardware autoloader", false});
  cases.push_back({"transport not attached", tile_package(64), 0,
                   [](FakePort& fake) { fake.ioctl_results[0xC008ED0B] = -EPROTO; },
                   "attach host buffer: Protocol error (os error 71)", false});
  cases.push_back({"batch mark refused", tile_package(128), 0, take_marks(1),
                   "device timeout: bootloader batch 1: " + unanswered, true});
  cases.push_back({"mark register busy before the sentinel", tile_package(64), 0,
                   [](FakePort& fake) {
                     // The first read answers batch 0's wait with 0; the next read, the check
                     // before the sentinel, returns 7.
                     fake.on_read[0x302C] = [reads = 0]() mutable { return ++reads == 1 ? 0u : 7u; };
                   },
                   "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, "
                   "observed 7",
                   true});
  cases.push_back({"sentinel refused", tile_package(64), 0, take_marks(1),
                   "device timeout: execute sentinel: " + unanswered, true});
  // Two marks are taken, the batch and the sentinel; the final mark 23 stays in the register.
  cases.push_back({"final mark refused", tile_package(64), 23, take_marks(2),
                   "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, "
                   "observed 23",
                   true});
  // 0x10000 is one past the largest mark set_mark accepts.
  cases.push_back({"final mark out of range", tile_package(64), 0x10000, nullptr,
                   "invalid device data: HSP mark out of range", true});

  for (FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort fake;
    Device device = fake.open_device();
    script_device(fake);
    if (c.script) c.script(fake);
    auto loader = Loader::create(device, standard_bootloader());
    ASSERT_TRUE(loader);
    auto loaded = loader->load(c.application, c.final_mark);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.message);
    EXPECT_TRUE(fake.attachments.empty());
    const Trace expected_tail = c.released ? release() : Trace{};
    // Takes as many trailing trace lines as the expected tail; that is none when nothing was
    // attached.
    const Trace tail(fake.trace.end() - static_cast<std::ptrdiff_t>(expected_tail.size()), fake.trace.end());
    EXPECT_EQ(tail, expected_tail);
    if (!c.released) {
      // Without an attachment, neither the detach ioctl nor any 0x5404 write may appear anywhere
      // in the trace.
      EXPECT_TRUE(fake.lines({"ioctl 0xc008ed0c", "W 0x5404"}).empty());
    }
  }
}

TEST(LoaderLoad, RunningOutOfMemoryIsAnIoErrorAndReleasesWhatExists) {
  FakePort fake;
  Device device = fake.open_device();
  script_device(fake);
  auto loader = Loader::create(device, standard_bootloader());
  ASSERT_TRUE(loader);
  // Tile images of 300 KB: a batch fits the transport, but no image can be
  // rebuilt under the limit.
  const auto application = tile_package(64, 300'000);
  // Cleared so the tail check sees only load's lines.
  fake.trace.clear();
  std::expected<void, DriverError> loaded;
  {
    // 256 KiB is less than one 300,000-byte image, so rebuilding any image fails even though the
    // batch would fit the transport.
    qor_testing::ScopedAllocationLimit limit(256 * 1024);
    loaded = loader->load(application, 0);
  }
  ASSERT_FALSE(loaded);
  // Allocation failure surfaces as an I/O error with ENOMEM. No mark is written, yet the release
  // still runs.
  EXPECT_EQ(loaded.error().message(), "load application: Cannot allocate memory (os error 12)");
  EXPECT_TRUE(fake.attachments.empty());
  const Trace tail(fake.trace.end() - static_cast<std::ptrdiff_t>(release().size()), fake.trace.end());
  EXPECT_EQ(tail, release());
  EXPECT_TRUE(fake.lines({"W 0x302c"}).empty());
}

TEST(LoaderCreate, RunningOutOfMemoryIsAnIoError) {
  FakePort fake;
  Device device = fake.open_device();
  // The 1 MiB segment trips the allocation limit while the file is read. The error therefore names
  // reading, not the 0x1000 descriptor-area check.
  const Bytes file = bootloader_file({{pt_load, 0x4C000, 0x100000, Bytes(0x100000, 1)}});
  std::optional<DriverError> failure;
  {
    qor_testing::ScopedAllocationLimit limit(256 * 1024);
    auto loader = Loader::create(device, file);
    if (!loader) failure = loader.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "read bootloader file: Cannot allocate memory (os error 12)");
}

TEST(LoaderLoad, PackagesRefusedBeforeTheDeviceIsTouched) {
  auto& events = qor_log::captured_events();
  // The tile-less package fails package validation before anything is logged. The 65-tile and
  // 2112-tile packages fail the batch check after one event.
  const std::vector<std::tuple<const char*, qor_package::Application, std::string, std::size_t>> cases = {
      {"no tiles", qor_package::Application{}, "package error: invalid package: application has no tiles", 0},
      {"65 tiles", tile_package(65), "invalid device data: tile count is not complete loader batches", 1},
      {"2112 tiles", tile_package(2112), "invalid device data: tile count is not complete loader batches", 1},
  };
  for (const auto& [name, application, message, logged] : cases) {
    SCOPED_TRACE(name);
    FakePort fake;
    Device device = fake.open_device();
    auto loader = Loader::create(device, standard_bootloader());
    ASSERT_TRUE(loader);
    events.clear();
    // The final mark 23 is never reached; each case must fail before the device trace records
    // anything.
    auto loaded = loader->load(application, 23);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), message);
    EXPECT_TRUE(fake.trace.empty());
    EXPECT_EQ(std::count_if(events.events().begin(), events.events().end(),
                            [](const auto& event) { return event.target == "qor_driver"; }),
              static_cast<std::ptrdiff_t>(logged));
  }
}

TEST(LoaderLoad, PackageErrorsKeepTheirSource) {
  FakePort fake;
  Device device = fake.open_device();
  auto loader = Loader::create(device, standard_bootloader());
  auto loaded = loader->load(qor_package::Application{}, 0);
  ASSERT_FALSE(loaded);
  // The driver error wraps the package error, which keeps its own kind and text, and debug shows
  // both layers.
  const auto* package_error = loaded.error().as<DriverError::Package>();
  ASSERT_NE(package_error, nullptr);
  EXPECT_EQ(package_error->source, qor_package::PackageError::invalid("application has no tiles"));
  EXPECT_EQ(loaded.error().debug(), "Package(Invalid(\"application has no tiles\"))");
}

}  // namespace
