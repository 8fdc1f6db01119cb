/*
 * Starts each tool with fork and execve, its standard output and error sent to files in a scratch
 * directory of the call's own, and reads them back once it ends. assemble_file chains sorc,
 * objdump extract and objdump metadata through run_tool, and readelf_report runs readelf twice.
 * ScratchDir owns a fresh directory from mkdtemp and removes it with all its contents when
 * destroyed, so the paths it returns last only as long as it does.
 */
#include "tool_runner.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

// Passed to execve, so each tool sees the test process's environment.
extern char** environ;

namespace qor_sdk_test {

// The paths come from the QOR_SDK_TEST_SORC and QOR_SDK_TEST_OBJDUMP macros, which must be defined
// when this file is compiled.
std::string sorc_path() { return QOR_SDK_TEST_SORC; }
std::string objdump_path() { return QOR_SDK_TEST_OBJDUMP; }

namespace {

// In the tool's process: every signal as an interactive shell leaves it,
// whatever the suite was started with. A shell without job control starts a
// background job with SIGINT and SIGQUIT ignored, and the tests send those.
void with_default_signals() {
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);  // fails for those the C library keeps
    }
    // Blocked signals stay blocked through fork and execve, so the mask is emptied as well as the
    // handlers reset.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

// A file that cannot be opened reads as empty.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ToolResult run_tool(const std::vector<std::string>& arguments, const std::function<void()>& in_child,
                    const std::function<void(int stops)>& on_stop) {
    ScratchDir capture;
    const auto out_path = capture.path() / "stdout";
    const auto err_path = capture.path() / "stderr";
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ToolResult result;
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << arguments[0];
        return result;
    }
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 127 marks a tool that could not be started, which the parent reports below.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        // Reset before in_child runs, so whatever in_child sets for signals is kept.
        with_default_signals();
        if (in_child) in_child();
        // argv[0] is used as the path itself, with no search of PATH.
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    int status = 0;
    // Without on_stop the wait reports only the end, so the loop body never runs; with it, each
    // stop is counted, handed to on_stop, and followed by SIGCONT before waiting again.
    for (int stops = 0; waitpid(pid, &status, on_stop ? WUNTRACED : 0) == pid && WIFSTOPPED(status);) {
        on_stop(++stops);
        kill(pid, SIGCONT);
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.output = read_file(out_path);
    const auto errors = read_file(err_path);
    result.errors.assign(errors.begin(), errors.end());
    // A tool that itself exits with 127 is reported as not started too.
    EXPECT_NE(result.exit_code, 127) << "cannot start " << arguments[0];
    return result;
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-sdk-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(const std::string& name, const std::string& contents) const {
    return write_bytes(name, {contents.begin(), contents.end()});
}

// The file is created or truncated; name may hold a subdirectory, which must already exist.
std::filesystem::path ScratchDir::write_bytes(const std::string& name, const std::vector<std::uint8_t>& contents) const {
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    return file;
}

Assembled assemble_file(const ScratchDir& dir, const std::filesystem::path& source,
                        const std::vector<std::string>& extra) {
    // Outputs are named after the source's stem, so input.S gives input.gp and later input.o in
    // dir.
    const auto gp = dir.path() / (source.stem().string() + ".gp");
    std::vector<std::string> arguments{sorc_path(), "--target", "qor21", "-O2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), {source.string(), "-o", gp.string()});
    Assembled assembled;
    const ToolResult compiled = run_tool(arguments);
    EXPECT_EQ(compiled.exit_code, 0) << compiled.errors;
    EXPECT_EQ(compiled.output.size(), 0u) << "sorc wrote to standard output";
    // Stops before objdump when sorc failed, leaving the object, metadata and path empty.
    if (compiled.exit_code != 0) return assembled;
    const ToolResult extracted = run_tool({objdump_path(), "extract", "qor21", gp.string()});
    EXPECT_EQ(extracted.exit_code, 0) << extracted.errors;
    const ToolResult metadata = run_tool({objdump_path(), "metadata", "qor21", gp.string()});
    EXPECT_EQ(metadata.exit_code, 0) << metadata.errors;
    assembled.object = extracted.output;
    assembled.metadata = metadata.output;
    // Also written to disk, for tools such as readelf that need a path.
    assembled.object_path = dir.write_bytes(source.stem().string() + ".o", assembled.object);
    return assembled;
}

Assembled assemble(const ScratchDir& dir, const std::string& source, const std::vector<std::string>& extra) {
    // Every call writes input.S in dir, so two calls on one directory overwrite each other's
    // files.
    return assemble_file(dir, dir.write("input.S", source), extra);
}

std::string readelf_report(const std::filesystem::path& object) {
    std::string brief;
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-h", "-S", "-s", "-r", "-W"},
                                                    std::vector<std::string>{"-a", "-W"}}) {
        std::vector<std::string> arguments{QOR_SDK_TEST_READELF};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(object.string());
        const ToolResult report = run_tool(arguments);
        const std::string text(report.output.begin(), report.output.end());
        EXPECT_EQ(report.exit_code, 0) << report.errors;
        EXPECT_EQ(report.errors, "") << "readelf " << options.front() << " complained about " << object;
        EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
        // Only the first report is returned; the -a pass runs for its checks.
        if (brief.empty()) brief = text;
    }
    return brief;
}

}  // namespace qor_sdk_test
