// The substitute assembler on arbitrary source text, all the way to the file
// bytes: each program that assembles is written as the default object, as an
// object with implicit addends, extended section indices and compressed
// sections, and as the executable form the bootloader uses.
#include <qor/sdk/assembly.hpp>
#include <qor/sdk/elf_writer.hpp>
#include <qor/sdk/object.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace {

void write_object(const qor_platform_sdk::Program& program, bool implicit_addends,
                  const qor_platform_sdk::ObjectLayout& layout) {
  auto object = qor_platform_sdk::build_object(program, "fuzz.S", implicit_addends);
  if (!object) return;
  auto bytes = qor_platform_sdk::write_relocatable(*object, layout);
  (void)bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> defines = {"QOR_STACK_TRACE_MILESTONES"};
  auto program = qor_platform_sdk::assemble(source, defines);
  if (!program) return 0;
  write_object(*program, false, {});
  write_object(*program, true, {.compression = qor_platform_sdk::Compression::zlib, .extended_indices = true});
  write_object(*program, false, {.compression = qor_platform_sdk::Compression::zstd});
  auto executable = qor_platform_sdk::write_executable(*program, 0x4C000);
  (void)executable;
  return 0;
}
