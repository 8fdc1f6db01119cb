// Runs the built SDK tools (and readelf) as processes, as a user would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qor_sdk_test {

struct ToolResult {
    int exit_code = -1;                // -1 when killed by a signal
    int signal = 0;                    // the signal that ended it, if one did
    std::vector<std::uint8_t> output;  // standard output, byte for byte
    std::string errors;                // standard error
};

// `in_child` runs in the new process just before the tool replaces it, so
// it sees the tool's own process id. `on_stop` runs each time the tool is
// stopped (SIGSTOP), with the number of stops so far; the tool is continued
// after it.
ToolResult run_tool(const std::vector<std::string>& arguments, const std::function<void()>& in_child = {},
                    const std::function<void(int stops)>& on_stop = {});

std::string sorc_path();
std::string objdump_path();

// A directory of its own per test, removed afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& contents) const;
    std::filesystem::path write_bytes(const std::string& name, const std::vector<std::uint8_t>& contents) const;

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Assembles `source` with extra sorc arguments and extracts the object.
// Fails the calling test (and returns an empty object) on any tool error.
struct Assembled {
    std::vector<std::uint8_t> object;
    std::vector<std::uint8_t> metadata;
    std::filesystem::path object_path;
};
Assembled assemble(const ScratchDir& dir, const std::string& source, const std::vector<std::string>& extra = {});
Assembled assemble_file(const ScratchDir& dir, const std::filesystem::path& source,
                        const std::vector<std::string>& extra = {});

// readelf -h -S -s -r -W and readelf -a -W: each must exit 0 with nothing on
// standard error and no warning in its report. Returns the first report.
std::string readelf_report(const std::filesystem::path& object);

}  // namespace qor_sdk_test
