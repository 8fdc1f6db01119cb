// Hands arbitrary bytes to the loader as the bootloader file. Only the
// reading of the file is fuzzed: the loader is created and dropped, nothing
// is installed.
#include "memory_port.hpp"

#include <qor/driver/loader.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto port = std::make_unique<qor_fuzz::MemoryPort>();
  auto device = port->open_device();
  auto loader = qor_driver::Loader::create(device, std::span(data, size));
  (void)loader;
  return 0;
}
