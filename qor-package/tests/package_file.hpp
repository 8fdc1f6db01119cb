// Helpers for reading written packages back with the stock Cap'n Proto reader
// and the stock zstd decompressor.
#pragma once

#include <qor/package/application.hpp>

#include "application.capnp.h"

#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/io.h>
#include <zstd.h>

#include <random>
#include <sstream>
#include <string>

namespace qor_package::testing {

// Writes app into a string stream and returns the bytes. A failed write is recorded as a test
// failure with the error's message, and the test goes on with whatever was written.
inline std::string write_to_string(const Application& app) {
  std::ostringstream out;
  const auto written = app.write(out);
  EXPECT_TRUE(written.has_value()) << written.error().message();
  return std::move(out).str();
}

// Parses a package file; the reader keeps its own copy of the words.
class PackageFile {
 public:
  // input_ is declared before reader_, so it is built first and lives as long as the reader.
  explicit PackageFile(const std::string& bytes)
      : input_(kj::ArrayPtr<const kj::byte>(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size())),
        reader_(input_) {}

  schema::Application::Reader root() { return reader_.getRoot<schema::Application>(); }

 private:
  kj::ArrayInputStream input_;
  capnp::InputStreamMessageReader reader_;
};

inline std::vector<std::uint8_t> bytes_of(capnp::Data::Reader data) { return {data.begin(), data.end()}; }

inline std::vector<std::uint8_t> decompress(capnp::Data::Reader frame) {
  // Takes the uncompressed size from the frame header, sizes the output to it, and decompresses in
  // one call. Size errors are recorded without stopping the test.
  const unsigned long long size = ZSTD_getFrameContentSize(frame.begin(), frame.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::vector<std::uint8_t> out(size);
  const std::size_t result = ZSTD_decompress(out.data(), out.size(), frame.begin(), frame.size());
  EXPECT_FALSE(ZSTD_isError(result)) << ZSTD_getErrorName(result);
  out.resize(result);
  return out;
}

// A fixed seed gives the same bytes on every run; each byte is the low 8 bits of one mt19937 draw.
inline std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  return bytes;
}

}  // namespace qor_package::testing
