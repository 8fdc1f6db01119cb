// The in-memory model of an application package: the memory image of every
// tile (segments drawing their bytes from content-addressed blobs), the named
// tensors through which data enters and leaves, the host exchange protocol,
// the entry points and the device configuration writes. The packager builds
// an Application field by field; the loader, host session and runner read it.
// All tile numbers are physical tile ids; all addresses are tile SRAM byte
// addresses.
#pragma once

#include <qor/package/blob_index.hpp>
#include <qor/package/digest.hpp>
#include <qor/package/package_error.hpp>

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <vector>

namespace qor_package {

// One stored content; created only by Application::add_blob, so its digest
// matches its bytes and no two blobs of a package carry equal digests.
struct Blob {
  Digest digest{};
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const Blob&, const Blob&) = default;
};

// One loadable piece of a tile image: memory_size bytes at address, the first
// file_size of them taken from the blob at blob_offset, the rest zero.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint64_t blob = 0;
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  // Kind of the piece, given by the packager; stored and digested as is.
  std::uint32_t flags = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  // Address of the tile's completion word; the milestone word follows it.
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

// One range of a binding's host-side byte array placed in one tile's memory.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// A named, typed, shaped tensor made of slices.
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

// A range of a host call's input or output bytes held in one host page.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  // Value stored in the command word before the call.
  std::uint32_t command = 0;
  // Number of handshake phases of the call.
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

// The host exchange protocol; the default one is empty (a package without
// host bindings).
struct HostExchange {
  // Mark value the loader sends as its final mark.
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  // Byte offset of the 32-bit command word inside the command page.
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  // Page indices in the order the session attaches them.
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

// A configuration register write the runner performs after loading.
struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

// The package window of tile memory: every segment and binding slice lies in
// [package_window_base, package_window_end).
inline constexpr std::uint32_t package_window_base = 0x4C000;
inline constexpr std::uint32_t package_window_end = 0xE8000;
inline constexpr std::uint32_t package_window_size = package_window_end - package_window_base;

// The package's schema version and tile target, as the digest and the file
// record them.
inline constexpr std::uint32_t schema_version = 2;
inline constexpr const char* tile_target = "qor21";

struct Application {
  std::string compiler_version = "0.1.0";
  // Segments refer to a blob by its position in this list.
  std::vector<Blob> blobs;
  // At most one per physical tile; loaded in list order.
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;

  // Stores the bytes once per distinct content and returns the position of
  // the blob holding them (an existing one when the content is already there).
  std::uint64_t add_blob(std::vector<std::uint8_t> bytes);

  // Checks the package's structure; the first failed check is returned as
  // PackageError::Invalid.
  std::expected<void, PackageError> validate() const;

  // SHA-256 over a canonical encoding of the whole model; blob contents enter
  // through their stored digests only.
  Digest build_digest() const;

  // Validates, then writes the package as one Cap'n Proto message with
  // unpacked stream framing and flushes the output. Nothing is written when
  // validation or blob compression fails; an output failure is a Capnp error.
  std::expected<void, PackageError> write(std::ostream& output) const;

  // The flat memory image of one tile from its lowest segment address, zero
  // wherever no segment's file bytes land. Expects a validated package.
  std::expected<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;
  // The same for an entry of `tiles`, which the loader holds already: no
  // look-up, so loading every tile in turn stays linear.
  std::expected<std::vector<std::uint8_t>, PackageError> tile_image(const TileImage& tile) const;

  friend bool operator==(const Application&, const Application&) = default;

 private:
  // add_blob's look-up by digest; no part of the package.
  BlobIndex blob_index_;
};

}  // namespace qor_package
