// Where Application::add_blob finds the blob holding a content, by digest,
// instead of comparing every earlier blob's digest. It is a cache over the
// blob list, which callers may also edit directly: blobs appended since the
// last look-up are taken in first, a list that shrank or a hit whose blob no
// longer carries the digest is indexed afresh, so a position it returns always
// holds the digest. A blob replaced in place is only seen once something makes
// it index afresh; until then its new content may be stored a second time.
#pragma once

#include <qor/package/digest.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qor_package {

struct Blob;

class BlobIndex {
 public:
  // The position of a blob carrying `digest`: the first one, as long as the
  // list has only been appended to.
  std::optional<std::uint64_t> find(const std::vector<Blob>& blobs, const Digest& digest);

  // A cache: packages compare equal by their contents alone.
  friend bool operator==(const BlobIndex&, const BlobIndex&) { return true; }

 private:
  // SHA-256 output is already uniform: its first bytes serve as the hash.
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
  };

  // Indexes the blobs appended since the last look-up.
  void take_in(const std::vector<Blob>& blobs);
  void forget();

  std::unordered_map<Digest, std::uint64_t, DigestHash> positions_;
  std::size_t indexed_ = 0;  // blobs[0, indexed_) are in positions_
};

}  // namespace qor_package
