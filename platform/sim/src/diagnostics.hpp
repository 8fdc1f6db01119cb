// Where the simulator says what it did and what it refused. Faults and
// refusals go to standard error as one "qor-sim:" line each (standard output
// belongs to the program under test); when a trace file is named, every event
// also becomes one trace line: "port" (port calls), "dev" (device events) and
// "exec" (executed tile instructions).
#pragma once

#include "fault_injection.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qor_sim {

// "0x1f": lower-case hexadecimal without leading zeros.
std::string hex(std::uint64_t value);
// "0x0000001f": a whole 32-bit word.
std::string hex_word(std::uint32_t value);

class Diagnostics {
public:
    // An empty path means no trace. The trace file is opened by the SDK's
    // output rules for a file written as it goes (qor/sdk/output_stream.hpp):
    // a file the rules refuse is said with one "qor-sim: trace: {why}" line,
    // one that cannot be opened with "qor-sim: trace: cannot open {path}".
    // The first line that cannot be written, flushed or closed ends the
    // trace with one "qor-sim: trace: cannot write {path}: {reason}" line.
    // {path} is always quoted (see quoted.hpp).
    explicit Diagnostics(const std::string& trace_path = {});
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // A protocol refusal: "qor-sim: {subject}: {reason}", also traced as a
    // "dev" line.
    void refuse(std::string_view subject, std::string_view reason);

    // A tile fault: "qor-sim: fault tile {t} pc 0x{pc:x} word 0x{word:08x}: {reason}",
    // also traced as a "dev" line.
    void tile_fault(std::uint16_t tile, std::uint32_t pc, std::uint32_t word, std::string_view reason);

    // An injected fault acting: "qor-sim: injected fault {name}: {what}",
    // also traced as a "dev" line.
    void injected(InjectedFault fault, std::string_view what);

    bool tracing() const { return trace_ != nullptr; }
    // One trace line "{kind} {text}"; nothing without a trace file.
    void trace(std::string_view kind, std::string_view text);
    // Pushes buffered trace lines to the file (after every port call).
    void flush();

private:
    void error_line(std::string_view text);
    void stop_tracing();
    void trace_write_failed(int error);

    std::string trace_path_;
    std::FILE* trace_ = nullptr;
};

}  // namespace qor_sim
