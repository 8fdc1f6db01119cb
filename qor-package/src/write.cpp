// Writes a package as one Cap'n Proto message of application.capnp in the
// standard unpacked stream framing. The whole message is built in memory
// first, objects placed in the order of the steps below, so the same package
// always yields the same bytes and nothing is written when building fails.
#include <qor/package/application.hpp>

#include "application.capnp.h"
#include "blob_compressor.hpp"
#include "ostream_output.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <qor/log.hpp>

#include <new>
#include <system_error>

namespace qor_package {
namespace {

// Cap'n Proto counts list elements and blob bytes in 29 bits, a text's bytes
// including its terminating NUL. Larger counts are refused here, before they
// could be narrowed on their way into the builder.
constexpr std::size_t max_element_count = (std::size_t{1} << 29) - 1;

// Raised as a kj exception, so the catch in write turns it into a Capnp error, just as it does for
// the builder's own failures.
[[noreturn]] void refuse_count(const char* what, std::size_t count) {
  kj::throwFatalException(kj::Exception(
      kj::Exception::Type::FAILED, __FILE__, __LINE__,
      kj::heapString(fmt::format("{} of {} elements exceeds the message limit of {}", what, count, max_element_count))));
}

// After the check the count is at most 2^29 - 1, so narrowing it to unsigned cannot lose bits.
unsigned element_count(const char* what, std::size_t count) {
  if (count > max_element_count) refuse_count(what, count);
  return static_cast<unsigned>(count);
}

capnp::Text::Reader as_text(const std::string& value) {
  // The added one counts the NUL, so a text of 2^29 - 1 bytes is refused because it would need
  // 2^29 bytes.
  if (value.size() + 1 > max_element_count) refuse_count("text", value.size());
  return {value.data(), value.size()};
}

capnp::Data::Reader as_data(std::span<const std::uint8_t> bytes) {
  element_count("data", bytes.size());
  return {bytes.data(), bytes.size()};
}

// One compressor serves every blob; the frame it returns is valid only until the next compress
// call, and setData copies it into the message before the loop moves on.
std::expected<void, PackageError> fill_blobs(schema::Application::Builder root, const std::vector<Blob>& blobs) {
  BlobCompressor compressor;
  auto list = root.initBlobs(element_count("blob list", blobs.size()));
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const Blob& blob = blobs[i];
    auto out = list[static_cast<unsigned>(i)];
    out.setSha256(as_data(blob.digest));
    // The uncompressed size is recorded whatever codec is chosen, so a reader knows how large the
    // decompressed data must be.
    out.setUncompressedSize(blob.bytes.size());
    const auto frame = compressor.compress(blob.bytes);
    if (!frame) return std::unexpected(frame.error());
    QOR_LOG_DEBUG("qor_package", "encoded package blob", {"blob", i}, {"raw_bytes", blob.bytes.size()},
                  {"compressed_bytes", frame->size()});
    // A frame that is not strictly smaller is dropped in favour of the raw bytes: a 10-byte blob
    // whose frame is 19 bytes is stored RAW, and so is one whose frame equals its size.
    const bool compressed = frame->size() < blob.bytes.size();
    out.setCodec(compressed ? schema::BlobCodec::ZSTD : schema::BlobCodec::RAW);
    out.setData(as_data(compressed ? *frame : std::span<const std::uint8_t>(blob.bytes)));
  }
  return {};
}

void fill_tiles(schema::Application::Builder root, const std::vector<TileImage>& tiles) {
  auto list = root.initTiles(element_count("tile list", tiles.size()));
  // The loop is bounded by the builder's list size, which equals the vector's size once
  // element_count has accepted it.
  for (unsigned i = 0; i < list.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto out = list[i];
    out.setPhysicalTile(tile.physical_tile);
    out.setEntryPoint(tile.entry_point);
    out.setCommandAddress(tile.command_address);
    out.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = out.initSegments(element_count("segment list", tile.segments.size()));
    for (unsigned j = 0; j < segments.size(); ++j) {
      const Segment& segment = tile.segments[j];
      auto piece = segments[j];
      piece.setAddress(segment.address);
      piece.setMemorySize(segment.memory_size);
      // Validation bounds the index by the blob count, which fits 32 bits.
      piece.setBlobIndex(static_cast<std::uint32_t>(segment.blob));
      piece.setBlobOffset(segment.blob_offset);
      piece.setFileSize(segment.file_size);
      piece.setFlags(segment.flags);
    }
  }
}

// The caller initializes the list with the vector's count, so each builder slot i has a matching
// bindings[i].
void fill_bindings(capnp::List<schema::Binding>::Builder list, const std::vector<Binding>& bindings) {
  for (unsigned i = 0; i < list.size(); ++i) {
    const Binding& binding = bindings[i];
    auto out = list[i];
    out.setName(as_text(binding.name));
    out.setDtype(as_text(binding.dtype));
    auto shape = out.initShape(element_count("shape", binding.shape.size()));
    for (unsigned j = 0; j < shape.size(); ++j) shape.set(j, binding.shape[j]);
    auto slices = out.initSlices(element_count("slice list", binding.slices.size()));
    for (unsigned j = 0; j < slices.size(); ++j) {
      const RegionSlice& slice = binding.slices[j];
      slices[j].setTile(slice.tile);
      slices[j].setTileAddress(slice.tile_address);
      slices[j].setFileOffset(slice.file_offset);
      slices[j].setSize(slice.size);
    }
  }
}

void fill_host_slices(capnp::List<schema::HostSlice>::Builder list, const std::vector<HostSlice>& slices) {
  for (unsigned i = 0; i < list.size(); ++i) {
    list[i].setPage(slices[i].page);
    list[i].setPageOffset(slices[i].page_offset);
    list[i].setFileOffset(slices[i].file_offset);
    list[i].setSize(slices[i].size);
  }
}

void fill_host_exchange(schema::Application::Builder root, const HostExchange& exchange) {
  auto out = root.initHostExchange();
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  auto pages = out.initPages(element_count("page list", exchange.pages.size()));
  for (unsigned i = 0; i < pages.size(); ++i) {
    pages[i].setIndex(exchange.pages[i].index);
    pages[i].setSize(exchange.pages[i].size);
  }
  auto attach_order = out.initAttachOrder(element_count("attach order", exchange.attach_order.size()));
  for (unsigned i = 0; i < attach_order.size(); ++i) attach_order.set(i, exchange.attach_order[i]);
  auto calls = out.initCalls(element_count("call list", exchange.calls.size()));
  for (unsigned i = 0; i < calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    calls[i].setName(as_text(call.name));
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    // Each call gets its own input and output lists, sized and checked separately.
    fill_host_slices(calls[i].initInputs(element_count("host slice list", call.inputs.size())), call.inputs);
    fill_host_slices(calls[i].initOutputs(element_count("host slice list", call.outputs.size())), call.outputs);
  }
}

void fill_entry_points(schema::Application::Builder root, const std::vector<EntryPoint>& entry_points) {
  auto list = root.initEntryPoints(element_count("entry point list", entry_points.size()));
  for (unsigned i = 0; i < list.size(); ++i) {
    list[i].setName(as_text(entry_points[i].name));
    list[i].setCommand(entry_points[i].command);
    // The count is written even when zero, whereas the build digest leaves a zero count out.
    list[i].setExternalSyncs(entry_points[i].external_syncs);
  }
}

void fill_config_writes(schema::Application::Builder root, const std::vector<DeviceConfigWrite>& writes) {
  auto list = root.initDeviceConfigWrites(element_count("configuration write list", writes.size()));
  for (unsigned i = 0; i < list.size(); ++i) {
    list[i].setOffset(writes[i].offset);
    list[i].setValue(writes[i].value);
  }
}

}  // namespace

// Validation runs first, so an invalid package returns its Invalid error before any message is
// built or any byte reaches the stream.
std::expected<void, PackageError> Application::write(std::ostream& output) const {
  if (auto valid = validate(); !valid) return valid;
  QOR_LOG_INFO("qor_package", "writing application package", {"tiles", tiles.size()}, {"blobs", blobs.size()});
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<schema::Application>();
    root.setSchemaVersion(schema_version);
    root.setCompilerVersion(as_text(compiler_version));
    root.setTarget(tile_target);
    root.setTileMemoryBase(package_window_base);
    root.setTileMemorySize(package_window_size);
    // Blobs are filled first, and a compressor failure returns its Io error before anything has
    // been written to the stream.
    if (auto filled = fill_blobs(root, blobs); !filled) return filled;
    fill_tiles(root, tiles);
    fill_bindings(root.initInputs(element_count("input list", inputs.size())), inputs);
    fill_bindings(root.initOutputs(element_count("output list", outputs.size())), outputs);
    fill_bindings(root.initWeights(element_count("weight list", weights.size())), weights);
    fill_host_exchange(root, host_exchange);
    fill_entry_points(root, entry_points);
    fill_config_writes(root, device_config_writes);
    // The digest is computed from the model rather than from the message, so setting it last does
    // not change the value being stored.
    const Digest digest = build_digest();
    root.setBuildDigest(as_data(digest));

    OstreamOutput out(output);
    // writeMessage emits the segment table and the segments; flushing inside the try lets a flush
    // failure raised by OstreamOutput also come back as a Capnp error.
    capnp::writeMessage(out, message);
    out.flush();
    QOR_LOG_INFO("qor_package", "application package written", {"digest", qor_log::Display{hex_digest(digest)}});
    return {};
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError::capnp(exception));
  } catch (const std::bad_alloc&) {
    // The blobs' compression buffers are what grows with the package.
    return std::unexpected(PackageError::io(std::make_error_code(std::errc::not_enough_memory)));
  }
}

}  // namespace qor_package
