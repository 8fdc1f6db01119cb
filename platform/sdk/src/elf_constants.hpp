// ELF numbers used by the writers (the platform reads no system ELF header).
#pragma once

#include <cstdint>

#include "byte_writer.hpp"

namespace qor_platform_sdk::elf {

// Fixed ELF32 numbers for the executable and object writers: file types, header sizes, section
// types and flags, reserved section indices and the single program header kind. FileHeader carries
// only the header fields that differ between the two files. write_file_header fills in the rest.
inline constexpr std::uint16_t et_rel = 1;
inline constexpr std::uint16_t et_exec = 2;
inline constexpr std::uint32_t ehdr_size = 52;
inline constexpr std::uint32_t phdr_size = 32;
inline constexpr std::uint32_t shdr_size = 40;

inline constexpr std::uint32_t sht_progbits = 1;
inline constexpr std::uint32_t sht_symtab = 2;
inline constexpr std::uint32_t sht_strtab = 3;
inline constexpr std::uint32_t sht_rela = 4;
inline constexpr std::uint32_t sht_nobits = 8;
inline constexpr std::uint32_t sht_rel = 9;
inline constexpr std::uint32_t sht_symtab_shndx = 18;

inline constexpr std::uint32_t shf_info_link = 0x40;
inline constexpr std::uint32_t shf_compressed = 0x800;

inline constexpr std::uint16_t shn_undef = 0;
inline constexpr std::uint16_t shn_abs = 0xFFF1;
inline constexpr std::uint16_t shn_xindex = 0xFFFF;

inline constexpr std::uint32_t pt_load = 1;
inline constexpr std::uint32_t pf_r_x = 5;

// Fields left at zero produce zero in the header. A phnum of 0 also sets e_phentsize to 0.
struct FileHeader {
    std::uint16_t type;
    std::uint32_t entry = 0;
    std::uint32_t phoff = 0;
    std::uint32_t shoff = 0;
    std::uint16_t phnum = 0;
    std::uint16_t shnum = 0;
    std::uint16_t shstrndx = 0;
};

void write_file_header(ByteWriter& out, const FileHeader& header, std::uint16_t machine);

}  // namespace qor_platform_sdk::elf
