#include "diagnostics.hpp"

#include "quoted.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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

// Opened as fopen's "w" would, except that a FIFO is not waited on: the
// program has its signals blocked by the time the device opens, and a reader
// that never comes would hang it for good. A FIFO without a reader yet is a
// trace that cannot be opened.
std::FILE* open_trace(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    std::FILE* file = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "w") : nullptr;
    if (!file) ::close(fd);
    return file;
}

}  // namespace

Diagnostics::Diagnostics(const std::string& trace_path) : trace_path_(trace_path) {
    if (!trace_path.empty()) {
        trace_ = open_trace(trace_path);
        if (!trace_) error_line("trace: cannot open " + quoted(trace_path));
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
    error_line("trace: cannot write " + quoted(trace_path_) + ": " + std::strerror(error));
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
