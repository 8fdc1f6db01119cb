// sorc: assembles one tile assembly source into a compiled program (.gp), or
// with --qor-exec into an executable ELF file. Exit 0 on success, 1 for a
// source, assembly or I/O error or a limit passed (no new output file is
// left; one written in place may be left short), 2 for a usage error.
// Nothing is written to standard output unless -o names it. A reader that
// goes away does not end sorc by SIGPIPE, nor a file-size limit (ulimit -f)
// by SIGXFSZ: the write fails (EFBIG) and sorc exits as it would for any
// other failed write.
#include <fmt/format.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qor/sdk/assembly.hpp"
#include "qor/sdk/container.hpp"
#include "qor/sdk/elf_writer.hpp"
#include "qor/sdk/input_file.hpp"
#include "qor/sdk/limits.hpp"
#include "qor/sdk/metadata.hpp"
#include "qor/sdk/object.hpp"
#include "qor/sdk/output_file.hpp"
#include "qor/sdk/token_text.hpp"

namespace {

using namespace qor_platform_sdk;

constexpr int exit_error = 1;
constexpr int exit_usage = 2;

struct Options {
    std::optional<std::string> target;
    std::vector<std::string> defines;
    std::optional<std::string> output;
    std::vector<std::string> sources;
    ObjectLayout layout;
    bool implicit_addends = false;
    std::optional<std::uint32_t> exec_address;
};

struct UsageError {
    std::string message;
};

bool valid_define_name(std::string_view name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

std::optional<std::uint32_t> parse_address(std::string_view text) {
    const bool hex = text.starts_with("0x");
    if (hex) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFF) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::expected<Options, UsageError> parse_options(int argc, char** argv) {
    Options options;
    auto fail = [](std::string message) { return std::unexpected(UsageError{std::move(message)}); };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto next_argument = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--target") {
            auto value = next_argument();
            if (!value) return fail("--target needs a value");
            options.target = std::string(*value);
        } else if (arg.starts_with("-O")) {
            // optimisation levels are accepted and ignored
        } else if (arg.starts_with("-D")) {
            std::string_view define = arg.substr(2);
            if (define.empty()) {
                auto value = next_argument();
                if (!value) return fail("-D needs a name");
                define = *value;
            }
            const std::string_view name = define.substr(0, define.find('='));
            if (!valid_define_name(name)) {
                return fail(fmt::format("bad define name {}; expected [A-Za-z_][A-Za-z0-9_]*", quoted_token(name)));
            }
            options.defines.emplace_back(name);
        } else if (arg == "-o") {
            auto value = next_argument();
            if (!value) return fail("-o needs a file name");
            options.output = std::string(*value);
        } else if (arg == "--qor-compress=zlib") {
            options.layout.compression = Compression::zlib;
        } else if (arg == "--qor-compress=zstd") {
            options.layout.compression = Compression::zstd;
        } else if (arg == "--qor-xindex") {
            options.layout.extended_indices = true;
        } else if (arg == "--qor-rel") {
            options.implicit_addends = true;
        } else if (arg.starts_with("--qor-exec=")) {
            auto address = parse_address(arg.substr(11));
            if (!address) return fail(fmt::format("bad address in {}; expected a 32-bit number", quoted_token(arg)));
            options.exec_address = address;
        } else if (arg.starts_with("-") && arg != "-") {
            return fail(fmt::format("unknown option {}", quoted_token(arg)));
        } else {
            options.sources.emplace_back(arg);
        }
    }
    if (!options.target) return fail("missing --target");
    if (*options.target != "qor21") {
        return fail(fmt::format("unknown target {}; expected qor21", quoted_token(*options.target)));
    }
    if (!options.output) return fail("missing -o OUTPUT");
    if (options.sources.empty()) return fail("no source file");
    if (options.sources.size() > 1) return fail(fmt::format("{} source files; expected one", options.sources.size()));
    const bool object_options = options.layout.compression != Compression::none || options.layout.extended_indices ||
                                options.implicit_addends;
    if (options.exec_address && object_options) {
        return fail("--qor-exec writes an executable; --qor-compress, --qor-xindex and --qor-rel do not apply");
    }
    return options;
}

int report(const std::string& path, const AsmError& error) {
    const std::string file = shown_path(path);
    if (error.where.line == 0) {
        write_standard_error(fmt::format("{}: error: {}\n", file, error.message));
    } else if (error.where.column == 0) {
        write_standard_error(fmt::format("{}:{}: error: {}\n", file, error.where.line, error.message));
    } else {
        write_standard_error(
            fmt::format("{}:{}:{}: error: {}\n", file, error.where.line, error.where.column, error.message));
    }
    return exit_error;
}

std::expected<Program, AsmError> read_and_assemble(const Options& options) {
    const std::string& source = options.sources.front();
    auto text = read_bounded_file(source, max_source_size, "a source");
    if (!text) return std::unexpected(AsmError{{}, "cannot read the source: " + text.error()});
    const std::set<std::string> defines(options.defines.begin(), options.defines.end());
    return assemble(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), defines);
}

// The .gp file; the object, its ELF bytes and its metadata are let go as
// soon as they are copied into it.
std::expected<std::vector<std::uint8_t>, AsmError> compiled_program(Program program, const Options& options) {
    const std::string& source = options.sources.front();
    const std::string file_name = std::filesystem::path(source).filename().string();
    auto object = build_object(std::move(program), file_name, options.implicit_addends);
    if (!object) return std::unexpected(object.error());
    auto elf = write_relocatable(*object, options.layout);
    if (!elf) return std::unexpected(AsmError{{}, elf.error()});
    auto metadata = metadata_json(*object, source, options.defines);
    if (!metadata) return std::unexpected(AsmError{{}, metadata.error()});
    object = Object{};
    auto container = make_container(*elf, *metadata);
    if (!container) return std::unexpected(AsmError{{}, container.error()});
    return std::move(*container);
}

int run(const Options& options) {
    const std::string& source = options.sources.front();
    auto program = read_and_assemble(options);
    if (!program) return report(source, program.error());
    auto output = options.exec_address ? write_executable(*program, *options.exec_address)
                                       : compiled_program(std::move(*program), options);
    if (!output) return report(source, output.error());
    if (auto written = write_output_file(*options.output, *output); !written) {
        return report(*options.output, {{}, "cannot write the output: " + written.error()});
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    auto options = parse_options(argc, argv);
    if (!options) {
        write_standard_error(
            fmt::format("sorc: error: {}\nusage: sorc --target qor21 [-O<n>] [-DNAME[=VALUE]]... SOURCE -o OUTPUT\n",
                        options.error().message));
        return exit_usage;
    }
    try {
        return run(*options);
    } catch (const std::bad_alloc&) {
        // every library step reports this itself; what is left is the tool's own bookkeeping
        write_standard_error("sorc: error: out of memory\n");
        return exit_error;
    }
}
