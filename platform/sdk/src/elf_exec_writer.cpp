// The executable form, used for the tile bootloader: one PT_LOAD segment and
// no section headers.
#include <fmt/format.h>

#include <new>

#include "byte_writer.hpp"
#include "elf_constants.hpp"
#include "qor/sdk/elf_writer.hpp"
#include "qor/sdk/token_text.hpp"

namespace qor_platform_sdk {
namespace {

// Writes an ET_EXEC file: the file header, one read-and-execute PT_LOAD header at offset 52, and
// then the section's bytes at offset 84. The entry point and load address are both the given
// address. write_executable accepts only a program with exactly one progbits section and no
// references, because this file has nowhere to put relocations.
std::vector<std::uint8_t> executable_bytes(const Section& section, std::uint32_t address) {
    const std::uint32_t data_offset = elf::ehdr_size + elf::phdr_size;
    ByteWriter out;
    elf::write_file_header(out, {.type = elf::et_exec, .entry = address, .phoff = elf::ehdr_size, .phnum = 1},
                           em_kestrane);
    out.u32(elf::pt_load);
    out.u32(data_offset);
    out.u32(address);  // p_vaddr
    out.u32(address);  // p_paddr
    // File size and memory size are equal, because the loaded section has no zero-filled tail.
    out.u32(section.size());
    out.u32(section.size());
    out.u32(elf::pf_r_x);
    out.u32(4);  // p_align
    out.bytes(section.data);
    return out.take();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, AsmError> write_executable(const Program& program,
                                                                    std::uint32_t address) {
    // Only the first reference is reported, at its source location, because one is enough to
    // refuse the file.
    if (!program.references.empty()) {
        const Reference& first = program.references.front();
        return std::unexpected(AsmError{first.target.where,
                                        fmt::format("reference to {} needs a relocation, which an executable "
                                                    "file cannot hold; expected a number",
                                                    quoted_token(first.target.name))});
    }
    if (program.sections.size() != 1 || program.sections.front().nobits) {
        // The error carries an empty location, because the problem belongs to the whole source and
        // not to one line.
        return std::unexpected(AsmError{{}, fmt::format("an executable file holds exactly one progbits section; "
                                                        "the source has {} sections{}", program.sections.size(),
                                                        program.sections.size() == 1 ? " (nobits)" : "")});
    }
    // one section of at most max_section_size after two headers: always ELF32
    try {
        return executable_bytes(program.sections.front(), address);
    } catch (const std::bad_alloc&) {
        return std::unexpected(AsmError{{}, "out of memory while writing the executable"});
    }
}

}  // namespace qor_platform_sdk
