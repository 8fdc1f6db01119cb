// The object check on arbitrary bytes.
#include <qor/elf/object_summary.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto summary = qor_elf::inspect_object(std::span(data, size));
  (void)summary;
  return 0;
}
