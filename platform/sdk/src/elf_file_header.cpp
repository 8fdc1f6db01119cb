/*
 * Writes the 52-byte ELF32 little-endian file header for both writers, taking the type, offsets,
 * counts and machine from the caller.
 */
#include "elf_constants.hpp"

namespace qor_platform_sdk::elf {

void write_file_header(ByteWriter& out, const FileHeader& header, std::uint16_t machine) {
    out.text("\x7F" "ELF");
    out.u8(1);  // ELFCLASS32
    out.u8(1);  // ELFDATA2LSB
    out.u8(1);  // EV_CURRENT
    // Bytes 7 to 15 of e_ident are zero.
    for (int i = 7; i < 16; ++i) out.u8(0);
    out.u16(header.type);
    out.u16(machine);
    out.u32(1);  // e_version
    out.u32(header.entry);
    out.u32(header.phoff);
    out.u32(header.shoff);
    out.u32(0);  // e_flags
    out.u16(ehdr_size);
    // e_phentsize is 0 when there are no program headers, as in the relocatable object.
    out.u16(header.phnum == 0 ? 0 : phdr_size);
    out.u16(header.phnum);
    out.u16(shdr_size);
    out.u16(header.shnum);
    out.u16(header.shstrndx);
}

}  // namespace qor_platform_sdk::elf
