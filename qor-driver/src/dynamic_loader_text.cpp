#include "dynamic_loader_text.hpp"

#include <qor/text.hpp>

namespace qor_driver::detail {
namespace {

std::string shown_text(std::string_view text) {
  return qor_text::has_control_or_invalid_utf8(text) ? qor_text::quoted(text) : std::string(text);
}

}  // namespace

std::string shown_loader_text(std::string_view path, std::string_view text) {
  const std::string named = std::string(path) + ": ";
  if (!text.starts_with(named)) return shown_text(text);
  return qor_text::quoted(path) + ": " + shown_text(text.substr(named.size()));
}

}  // namespace qor_driver::detail
