#include <qor/package/application.hpp>

#include <cstring>

namespace qor_package {

std::size_t BlobIndex::DigestHash::operator()(const Digest& digest) const noexcept {
  std::size_t hash;
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
}

std::optional<std::uint64_t> BlobIndex::find(const std::vector<Blob>& blobs, const Digest& digest) {
  if (indexed_ > blobs.size()) forget();
  take_in(blobs);
  auto hit = positions_.find(digest);
  if (hit == positions_.end()) return std::nullopt;
  if (blobs[hit->second].digest != digest) {
    // The list was edited under the index: index it afresh.
    forget();
    take_in(blobs);
    hit = positions_.find(digest);
    if (hit == positions_.end()) return std::nullopt;
  }
  return hit->second;
}

void BlobIndex::take_in(const std::vector<Blob>& blobs) {
  // The first blob carrying a digest keeps it.
  for (; indexed_ < blobs.size(); ++indexed_) positions_.try_emplace(blobs[indexed_].digest, indexed_);
}

void BlobIndex::forget() {
  positions_.clear();
  indexed_ = 0;
}

}  // namespace qor_package
