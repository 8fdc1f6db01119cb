#include "diagnostics.hpp"

#include "quoted.hpp"

#include <qor/sdk/output_stream.hpp>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>

namespace qor_sim {

std::string hex(std::uint64_t value) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "0x" + std::string(digits, end);
}

std::string hex_word(std::uint32_t value) {
    std::string text = hex(value).substr(2);
    return "0x" + std::string(8 - text.size(), '0') + text;
}

namespace {

// The trace follows the output rules of the SDK's tools: never through a
// link or into a file that another user planted in /tmp, never into the
// kernel's interface files, a FIFO only with its reader there already, a
// replaced file keeping its mode.
constexpr qor_platform_sdk::OutputVoice trace_voice{"the simulator", qor_sim::quoted, ".qor-sim-"};

// The trace file, or the line that says why there is none: the rule that
// refused it, or for a system call that failed, only that it cannot be opened.
std::expected<std::FILE*, std::string> opened_trace(const std::string& path) {
    const std::string cannot_open = "cannot open " + qor_sim::quoted(path);
    const auto stream = qor_platform_sdk::open_output_stream(path, trace_voice);
    if (!stream) return std::unexpected(stream.error().error != 0 ? cannot_open : stream.error().text);
    if (std::FILE* file = ::fdopen(*stream, "w")) return file;
    ::close(*stream);
    return std::unexpected(cannot_open);
}

}  // namespace

Diagnostics::Diagnostics(const std::string& trace_path) : trace_path_(trace_path) {
    if (trace_path.empty()) return;
    const auto trace = opened_trace(trace_path);
    if (trace) {
        trace_ = *trace;
    } else {
        error_line("trace: " + trace.error());
    }
}

Diagnostics::~Diagnostics() {
    if (trace_ && std::fclose(trace_) != 0) trace_write_failed(errno);
}

void Diagnostics::refuse(std::string_view subject, std::string_view reason) {
    std::string text = std::string(subject) + ": " + std::string(reason);
    error_line(text);
    trace("dev", text);
}

void Diagnostics::tile_fault(std::uint16_t tile, std::uint32_t pc, std::uint32_t word, std::string_view reason) {
    std::string text = "fault tile " + std::to_string(tile) + " pc " + hex(pc) + " word " + hex_word(word) +
                       ": " + std::string(reason);
    error_line(text);
    trace("dev", text);
}

void Diagnostics::injected(InjectedFault fault, std::string_view what) {
    refuse("injected fault " + std::string(fault_name(fault)), what);
}

void Diagnostics::trace(std::string_view kind, std::string_view text) {
    if (!trace_) return;
    const bool written = std::fwrite(kind.data(), 1, kind.size(), trace_) == kind.size() &&
                         std::fputc(' ', trace_) != EOF &&
                         std::fwrite(text.data(), 1, text.size(), trace_) == text.size() &&
                         std::fputc('\n', trace_) != EOF;
    if (!written) stop_tracing();
}

void Diagnostics::flush() {
    if (trace_ && std::fflush(trace_) != 0) stop_tracing();
}

// A trace that lost a line is no longer a record of the run, so it ends there;
// the run itself goes on.
void Diagnostics::stop_tracing() {
    const int error = errno;
    std::fclose(trace_);
    trace_ = nullptr;
    trace_write_failed(error);
}

void Diagnostics::trace_write_failed(int error) {
    error_line("trace: cannot write " + qor_sim::quoted(trace_path_) + ": " + std::strerror(error));
}

// One write per line, so that lines of the simulator and of the program
// under test never interleave mid-line.
void Diagnostics::error_line(std::string_view text) {
    std::string line = "qor-sim: " + std::string(text) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace qor_sim
