// SHA-256 through OpenSSL's EVP interface: one-shot for blob contents and
// incremental for the build digest, which feeds the model field by field.
#pragma once

#include <qor/package/digest.hpp>

#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace qor_package {

Digest sha256(std::span<const std::uint8_t> bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Ends the computation; the object is not fed afterwards.
  Digest finish();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace qor_package
