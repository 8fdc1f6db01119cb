// sorc ended by a signal while it writes a large object leaves no file of
// its own beside the output, on file systems with unnamed files and on those
// without. The signal comes at a chosen step of sorc's work: the kernel sends
// it when sorc makes a name in the output's directory or writes there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "output_support.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;

// A large object: a megabyte of data.
const char* const large_source = "        .data\n        .space 0x100000\n";

// The step at which the signal comes, as a dnotify event.
enum class Moment : long {
    name_made = DN_CREATE,  // the temporary made under a name, or an unnamed one linked in
    bytes_written = DN_MODIFY,
};

struct Interruption {
    int signal;
    Moment moment;
    bool without_unnamed;  // the named temporary, as on file systems without O_TMPFILE
    bool replacing;        // an old file of the user's stands at the output
};

// Once written, an unnamed temporary has no name yet, so nothing is held and
// nothing could be left even before: those rows are guards.
bool guard(const Interruption& run) { return !run.without_unnamed && run.moment == Moment::bytes_written; }

// The signal's name without "SIG"; the real-time ones, which have none, by
// their place from SIGRTMIN.
std::string signal_name(int signal) {
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "RTMIN_" + std::to_string(signal - SIGRTMIN);
    return sigabbrev_np(signal);
}

std::string name_of(const Interruption& run) {
    return signal_name(run.signal) +
           (run.moment == Moment::name_made ? "_as_a_name_is_made" : "_once_written") +
           (run.without_unnamed ? "_named_temporary" : "_unnamed_temporary") + (run.replacing ? "_replacing" : "_new") +
           (guard(run) ? "_guard" : "");
}

void PrintTo(const Interruption& run, std::ostream* out) { *out << name_of(run); }

class InterruptedOutput : public testing::TestWithParam<Interruption> {};

// A held signal ends sorc only once its temporary has been renamed; one that
// is not held ends it before the output has a name. Either way the output
// is complete or as it was.
TEST_P(InterruptedOutput, LeavesNoTemporaryFile) {
    const Interruption& run = GetParam();
    if (run.without_unnamed && !unnamed_files_can_be_hidden()) {
        GTEST_SKIP() << "no system call filter for this architecture";
    }
    if (!directory_events_signalled()) GTEST_SKIP() << "this kernel signals no directory events";
    ScratchDir dir;
    const fs::path source = dir.write("large.S", large_source);
    const std::vector<std::uint8_t> expected = reference_output(dir, source);
    const fs::path output = dir.path() / "out.gp";
    if (run.replacing) dir.write("out.gp", "old\n");

    const ToolResult result = run_tool(sorc_arguments(source, output), [&] {
        umask(022);
        const rlimit no_core{0, 0};  // SIGQUIT and others would dump one
        if (setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(125);
        if (run.without_unnamed) without_unnamed_files();
        signal_on_directory_event(dir.path(), static_cast<long>(run.moment), run.signal);
    });

    EXPECT_EQ(result.signal, run.signal) << "the signal did not end sorc; " << result.errors;
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<fs::path>()) << "a temporary file was left behind";
    // a named file of sorc's own stands from the moment on, until the output is complete
    const bool held = run.signal != SIGKILL && (run.without_unnamed || run.moment == Moment::name_made);
    const bool linked_before = run.signal == SIGKILL && run.moment == Moment::name_made;
    if (held || linked_before) {
        EXPECT_EQ(read_file(output), expected) << "the output is not complete";
        struct stat status {};
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
    } else if (run.replacing) {
        EXPECT_EQ(text_of(output), "old\n");
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(output))) << "an output was left";
    }
}

// Every held signal at every moment, on both kinds of temporary, for a new
// file and in place of an old one.
std::vector<Interruption> held_signal_runs() {
    std::vector<Interruption> runs;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (const Moment moment : {Moment::name_made, Moment::bytes_written}) {
            for (const bool without_unnamed : {false, true}) {
                for (const bool replacing : {false, true}) runs.push_back({signal, moment, without_unnamed, replacing});
            }
        }
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(HeldSignals, InterruptedOutput, testing::ValuesIn(held_signal_runs()),
                         [](const auto& info) { return name_of(info.param); });

// Every other signal that ends a process and may come from outside is held
// as well, while the named temporary stands beside the output. (SIGPIPE and
// SIGXFSZ are held too, but sorc ignores them: they end no run.)
std::vector<Interruption> other_ending_signal_runs() {
    std::vector<Interruption> runs;
    for (const int signal : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT,
                             SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
        for (const Moment moment : {Moment::name_made, Moment::bytes_written}) {
            for (const bool replacing : {false, true}) runs.push_back({signal, moment, true, replacing});
        }
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(OtherEndingSignals, InterruptedOutput, testing::ValuesIn(other_ending_signal_runs()),
                         [](const auto& info) { return name_of(info.param); });

// Nothing holds SIGKILL: a new file's unnamed temporary only ever has the
// output's own name.
INSTANTIATE_TEST_SUITE_P(Kill, InterruptedOutput,
                         testing::Values(Interruption{SIGKILL, Moment::name_made, false, false},
                                         Interruption{SIGKILL, Moment::bytes_written, false, false}),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace qor_sdk_test
