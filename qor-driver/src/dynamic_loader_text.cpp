/*
 * Checks for the exact "path: " prefix; only then is the path quoted separately and the text after
 * it shown.
 */
#include "dynamic_loader_text.hpp"

#include <qor/text.hpp>

namespace qor_driver::detail {

std::string shown_loader_text(std::string_view path, std::string_view text) {
  const std::string named = std::string(path) + ": ";
  if (!text.starts_with(named)) return qor_text::shown(text);
  return qor_text::quoted(path) + ": " + qor_text::shown(text.substr(named.size()));
}

}  // namespace qor_driver::detail
