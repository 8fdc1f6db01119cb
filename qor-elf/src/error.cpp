/*
 * Builds ElfError values and renders them. Each constructor fixes the kind and stores the matching
 * payload alternative, which display and debug read back by kind. The public constructors wrap I/O
 * and reader errors, and the private one backs json, tool and link with their text.
 */
#include <qor/elf/error.hpp>
#include <qor/text.hpp>

#include <fmt/format.h>

namespace qor_elf {

ElfError::ElfError(std::error_code io_error) : kind_(Kind::Io), payload_(io_error) {}
ElfError::ElfError(qor_elf_reader::ReaderError reader_error)
    : kind_(Kind::Object), payload_(std::move(reader_error)) {}
ElfError::ElfError(std::error_code io_error, IoContext context)
    : kind_(Kind::Io), payload_(io_error), io_context_(std::move(context)) {}
ElfError::ElfError(Kind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

ElfError ElfError::json(std::string message) { return ElfError(Kind::Json, std::move(message)); }
ElfError ElfError::tool(std::string message) { return ElfError(Kind::Tool, std::move(message)); }
ElfError ElfError::link(std::string message) { return ElfError(Kind::Link, std::move(message)); }

const std::string& ElfError::message() const {
  // A static empty string lets message return a reference even for wrapped errors, whose payload
  // holds no text.
  static const std::string none;
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : none;
}

namespace {

// "starting sorc \"/opt/sdk/bin/sorc\": ", the path quoted as every path in a message.
std::string context_prefix(const ElfError::IoContext* context) {
  if (context == nullptr) return {};
  return fmt::format("{} {}: ", context->action, qor_text::quoted(context->path));
}

}  // namespace

std::string ElfError::display() const {
  switch (kind_) {
    // Only the I/O constructors set Kind::Io, and both store an error_code, so io_source is not
    // null here.
    case Kind::Io: return "I/O error: " + context_prefix(io_context()) + io_source()->message();
    case Kind::Object: return "object error: " + object_source()->display();
    case Kind::Json: return "JSON error: " + message();
    case Kind::Tool: return "tool failed: " + message();
    case Kind::Link: return "link error: " + message();
  }
  // Reached only if kind_ holds a value outside the enumeration, and then gives empty text.
  return {};
}

std::string ElfError::debug() const {
  using qor_text::quoted;
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({}Os {{ code: {}, message: {} }})", context_prefix(io_context()), io_source()->value(),
                         quoted(io_source()->message()));
    case Kind::Object: return "Object(" + object_source()->debug() + ")";
    case Kind::Json: return "Json(" + quoted(message()) + ")";
    case Kind::Tool: return "Tool(" + quoted(message()) + ")";
    case Kind::Link: return "Link(" + quoted(message()) + ")";
  }
  return {};
}

}  // namespace qor_elf
