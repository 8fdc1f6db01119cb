// Who writes an output under the output rules, and what such a writer is
// told when the rules or the system refuse it. sorc and the simulator's
// trace follow the same rules but name themselves, show paths and name
// their temporary files each their own way.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qor_platform_sdk {

struct OutputVoice {
    std::string_view writer;  // "sorc": "... and sorc writes only through its own descriptors"
    std::string (*shown)(std::string_view path);
    std::string_view temporary_prefix;  // ".sorc-": the start of a temporary file's name
};

// Why an output is not written: a system call that failed, or a refusal of
// the rules, said in a sentence that names the path.
struct OutputError {
    // A refusal; implicit, so that a sentence is an error as it stands.
    OutputError(std::string refusal) : text(std::move(refusal)) {}
    static OutputError failed_call(int error) {
        OutputError failed(std::strerror(error));
        failed.error = error;
        return failed;
    }

    int error = 0;     // the failed call's errno; 0 for a refusal
    std::string text;  // the system's reason, or the refusal
};

// A failed call as an unexpected result, for `return system_error();`.
inline std::unexpected<OutputError> system_error(int error = errno) {
    return std::unexpected(OutputError::failed_call(error));
}

}  // namespace qor_platform_sdk
