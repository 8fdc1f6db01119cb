// sor-objdump: copies the ELF object (extract) or the JSON metadata
// (metadata) of a compiled program to standard output, byte for byte.
// Exit 0 on success, 1 for an unreadable or invalid file or a failed write
// (also to a reader that went away or past a file-size limit: SIGPIPE and
// SIGXFSZ are ignored), 2 for a usage error.
#include <fmt/format.h>

#include <csignal>
#include <new>
#include <string_view>

#include "qor/sdk/container.hpp"
#include "qor/sdk/elf_writer.hpp"
#include "qor/sdk/input_file.hpp"
#include "qor/sdk/limits.hpp"
#include "qor/sdk/output_file.hpp"
#include "qor/sdk/token_text.hpp"

namespace {

using namespace qor_platform_sdk;

constexpr int exit_error = 1;
constexpr int exit_usage = 2;

int usage(std::string_view message) {
    write_standard_error(
        fmt::format("sor-objdump: error: {}\nusage: sor-objdump extract|metadata qor21 FILE.gp\n", message));
    return exit_usage;
}

// `file` as the message shows it: a path has been through shown_path.
int fail(std::string_view file, std::string_view message) {
    write_standard_error(fmt::format("sor-objdump: error: {}: {}\n", file, message));
    return exit_error;
}

std::expected<void, std::string> check_elf(std::span<const std::uint8_t> elf) {
    if (elf.size() < 20 || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F') {
        return std::unexpected(std::string("the stored object is not an ELF file"));
    }
    if (elf[4] != 1 || elf[5] != 1) return std::unexpected(std::string("the stored object is not little-endian ELF32"));
    const unsigned machine = elf[18] | elf[19] << 8;
    if (machine != em_kestrane) {
        return std::unexpected(fmt::format("the stored object has machine {:#x}; expected {:#x}", machine,
                                           em_kestrane));
    }
    return {};
}

int run(int argc, char** argv) {
    if (argc != 4) return usage(fmt::format("{} arguments; expected 3", argc - 1));
    const std::string_view command = argv[1];
    if (command != "extract" && command != "metadata") {
        return usage(fmt::format("unknown subcommand {}", quoted_token(command)));
    }
    const std::string_view target = argv[2];
    if (target != "qor21") return usage(fmt::format("unknown target {}; expected qor21", quoted_token(target)));
    const std::string_view path = argv[3];
    const std::string shown = shown_path(path);

    auto file = read_bounded_file(path, max_container_size, "a compiled program");
    if (!file) return fail(shown, file.error());
    auto parts = parse_container(*file);
    if (!parts) return fail(shown, parts.error());
    std::span<const std::uint8_t> output = parts->json;
    if (command == "extract") {
        if (auto valid = check_elf(parts->elf); !valid) return fail(shown, valid.error());
        output = parts->elf;
    }
    if (auto written = write_standard_output(output); !written) {
        return fail("standard output", written.error());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // reading reports this itself; what is left is the tool's own bookkeeping
        write_standard_error("sor-objdump: error: out of memory\n");
        return exit_error;
    }
}
