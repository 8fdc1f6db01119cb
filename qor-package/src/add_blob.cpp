// The content-addressed blob store: equal contents are stored once, so every
// segment carrying them refers to the same blob.
#include <qor/package/application.hpp>

#include "sha256.hpp"

namespace qor_package {

std::uint64_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  const Digest digest = sha256(bytes);
  if (const auto existing = blob_index_.find(blobs, digest)) return *existing;
  blobs.push_back(Blob{digest, std::move(bytes)});
  return blobs.size() - 1;
}

}  // namespace qor_package
