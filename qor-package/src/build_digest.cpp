// The build digest: one SHA-256 fed, field by field, with a canonical
// little-endian encoding of the whole model. Blob contents enter only through
// their stored digests, so the digest costs one pass over the model.
#include <qor/package/application.hpp>

#include "sha256.hpp"

#include <array>
#include <string_view>

namespace qor_package {
namespace {

// Every integer enters at a fixed width and every variable-length item is preceded by its length,
// so shifting bytes between adjacent fields changes the stream and, with it, the digest.
class DigestFeed {
 public:
  void u32(std::uint32_t value) { little_endian<4>(value); }
  void u64(std::uint64_t value) { little_endian<8>(value); }
  // A list's element count or a text's byte count.
  void length(std::size_t count) { u64(count); }
  void text(std::string_view value) {
    length(value.size());
    raw(value);
  }
  // Bytes fed here get no length prefix, so this is only for fixed markers whose length is known.
  void raw(std::string_view bytes) {
    sha_.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  void digest(const Digest& value) { sha_.update(value); }
  Digest finish() { return sha_.finish(); }

 private:
  template <std::size_t N>
  void little_endian(std::uint64_t value) {
    std::array<std::uint8_t, N> bytes{};
    // Byte i takes bits 8i to 8i+7, so u32(0x01020304) feeds 04 03 02 01 on any host; with N = 4
    // the upper 32 bits of the value are dropped.
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    sha_.update(bytes);
  }

  Sha256 sha_;
};

void feed_tiles(DigestFeed& feed, const std::vector<TileImage>& tiles) {
  feed.length(tiles.size());
  for (const TileImage& tile : tiles) {
    feed.u32(tile.physical_tile);
    feed.u32(tile.entry_point);
    feed.u32(tile.command_address);
    feed.u32(tile.diagnostic_address);
    feed.length(tile.segments.size());
    // Segments are fed in list order, so reordering a tile's segments changes the digest even when
    // the loaded image would be the same.
    for (const Segment& segment : tile.segments) {
      feed.u32(segment.address);
      feed.u32(segment.memory_size);
      feed.u64(segment.blob);
      feed.u64(segment.blob_offset);
      feed.u32(segment.file_size);
      feed.u32(segment.flags);
    }
  }
}

void feed_bindings(DigestFeed& feed, const std::vector<Binding>& bindings) {
  feed.length(bindings.size());
  for (const Binding& binding : bindings) {
    feed.text(binding.name);
    feed.text(binding.dtype);
    feed.length(binding.shape.size());
    for (std::uint32_t dimension : binding.shape) feed.u32(dimension);
    feed.length(binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      feed.u32(slice.tile);
      feed.u32(slice.tile_address);
      feed.u64(slice.file_offset);
      feed.u64(slice.size);
    }
  }
}

void feed_host_slices(DigestFeed& feed, const std::vector<HostSlice>& slices) {
  feed.length(slices.size());
  for (const HostSlice& slice : slices) {
    feed.u32(slice.page);
    feed.u64(slice.page_offset);
    feed.u64(slice.file_offset);
    feed.u64(slice.size);
  }
}

void feed_host_exchange(DigestFeed& feed, const HostExchange& exchange) {
  feed.u32(exchange.startup_mark);
  feed.u32(exchange.command_page);
  feed.u64(exchange.command_offset);
  feed.length(exchange.pages.size());
  for (const HostPage& page : exchange.pages) {
    feed.u32(page.index);
    feed.u64(page.size);
  }
  feed.length(exchange.attach_order.size());
  for (std::uint32_t index : exchange.attach_order) feed.u32(index);
  feed.length(exchange.calls.size());
  for (const HostCall& call : exchange.calls) {
    feed.text(call.name);
    feed.u32(call.command);
    feed.u32(call.phases);
    feed_host_slices(feed, call.inputs);
    feed_host_slices(feed, call.outputs);
  }
}

void feed_entry_points(DigestFeed& feed, const std::vector<EntryPoint>& entry_points) {
  feed.length(entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    feed.text(entry.name);
    feed.u32(entry.command);
    // A zero count is left out: such an entry point is digested as its name
    // and command alone.
    if (entry.external_syncs != 0) {
      // The marker is fed raw and then the count, and the next entry begins with its
      // length-prefixed name.
      feed.raw("external-syncs");
      feed.u32(entry.external_syncs);
    }
  }
}

}  // namespace

// The digest covers the in-memory model field by field, not the encoded message, and its own value
// never enters the feed, so write can compute it after filling the message and store it there.
Digest Application::build_digest() const {
  DigestFeed feed;
  feed.u32(schema_version);
  feed.text(tile_target);
  feed.u32(package_window_base);
  feed.u32(package_window_size);
  feed.text(compiler_version);

  // Only the stored digest field of each blob is read here, so blob bytes are not rehashed; the
  // count first ties the result to how many blobs there are and in what order.
  feed.length(blobs.size());
  for (const Blob& blob : blobs) feed.digest(blob.digest);
  feed_tiles(feed, tiles);
  // Inputs, outputs and weights are fed in this fixed order, each list with its own length, so
  // moving a binding from one list to another changes the digest.
  feed_bindings(feed, inputs);
  feed_bindings(feed, outputs);
  feed_bindings(feed, weights);
  feed_host_exchange(feed, host_exchange);
  feed_entry_points(feed, entry_points);

  feed.length(device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    feed.u32(write.offset);
    feed.u32(write.value);
  }
  return feed.finish();
}

}  // namespace qor_package
