/*
 * Renders a digest as lowercase hex, two characters per byte, high nibble first, so 0xA5 becomes
 * "a5".
 */
#include <qor/package/digest.hpp>

namespace qor_package {

std::string hex_digest(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  return text;
}

}  // namespace qor_package
