// The trace file under the SDK's output rules. Each row prepares a scratch
// directory of its own (with "shared", sticky and writable by everyone, as
// /tmp is), then a child process traces lines into the row's path as the
// simulator does when QOR_SIMULATOR_TRACE names it, as the victim (a user
// who is not root) where the row needs a second user. The row checks what
// its files hold afterwards and the one "qor-sim: trace:" line, if any.
#include "diagnostics.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Two users other than the test's own, neither the overflow uid: the one
// the trace is written for and the one who planted something in "shared".
constexpr uid_t victim = 4242;
constexpr uid_t attacker = 4243;

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The text of the trace's line `number`, and the line as the file holds it.
std::string traced_text(int number) { return "tile 0 pc 0x4c000 line " + std::to_string(number); }
std::string trace_line(int number) { return "exec " + traced_text(number) + "\n"; }
const std::string one_line = trace_line(0);

struct Scene {
    fs::path dir;
    fs::path trace;  // QOR_SIMULATOR_TRACE
    int held = -1;   // a descriptor the test process holds open
    std::string comm = text_of("/proc/self/comm");

    fs::path at(const std::string& name) const { return dir / name; }
    fs::path shared() const { return dir / "shared"; }
};

// Replaces SCRATCH, PARENT and HELD in a row's text.
std::string in_scene(std::string text, const Scene& scene) {
    const std::pair<std::string, std::string> names[] = {
        {"SCRATCH", scene.dir.string()}, {"PARENT", std::to_string(::getpid())}, {"HELD", std::to_string(scene.held)}};
    for (const auto& [name, value] : names) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

struct TraceRow {
    const char* name;
    // Makes the row's files and sets scene.trace; skips where the kernel
    // refuses a power the row needs.
    void (*prepare)(Scene&);
    bool as_victim;  // traced by the victim rather than the test's own user
    int lines;       // how many lines are traced
    // In the child, before the trace is opened and after it is closed.
    std::function<void(const Scene&)> before;
    std::function<void(const Scene&)> after;
    // On standard error, with the names of in_scene; "" for nothing.
    const char* said;
    std::function<void(const Scene&)> check;
};

void PrintTo(const TraceRow& row, std::ostream* out) { *out << row.name; }

// What a child process said on standard error while it traced, or why it
// could not run as the row asks (from its exit status 125).
struct Traced {
    std::vector<std::string> lines;
    std::optional<std::string> cannot_run;
};

constexpr int cannot_run_status = 125;

[[noreturn]] void cannot_run(const std::string& why) {
    const std::string text = why + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(cannot_run_status);
}

void become_victim(const Scene& scene) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(victim) != 0 || ::setuid(victim) != 0) {
        cannot_run("cannot switch to uid " + std::to_string(victim) + ": " + std::strerror(errno));
    }
    if (::access(scene.dir.c_str(), X_OK) != 0) {
        cannot_run("the scratch directory " + scene.dir.string() + " is out of uid " + std::to_string(victim) +
                   "'s reach: " + std::strerror(errno));
    }
}

Traced traced_in_child(const TraceRow& row, const Scene& scene) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {};
    }
    if (child == 0) {
        ::dup2(pipe_ends[1], STDERR_FILENO);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        if (row.as_victim) become_victim(scene);
        if (row.before) row.before(scene);
        {
            qor_sim::Diagnostics diagnostics(scene.trace.string());
            for (int number = 0; number < row.lines; ++number) {
                diagnostics.trace("exec", traced_text(number));
                diagnostics.flush();
            }
        }
        if (row.after) row.after(scene);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == cannot_run_status) return {{}, said};
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the tracing child ended with status " << status;
    Traced traced;
    std::istringstream text(said);
    for (std::string line; std::getline(text, line);) traced.lines.push_back(line);
    return traced;
}

class TraceFileRules : public testing::TestWithParam<TraceRow> {
protected:
    void SetUp() override {
        scene_.dir = fs::temp_directory_path() /
                     ("qor-sim-trace-rules-" + std::to_string(::getpid()) + "-" + GetParam().name);
        fs::remove_all(scene_.dir);
        fs::create_directory(scene_.dir);
        fs::create_directory(scene_.shared());
        // the victim must reach the scene, and "shared" is as /tmp is
        ASSERT_EQ(::chmod(scene_.dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(scene_.shared().c_str(), 01777), 0);
    }
    void TearDown() override {
        if (scene_.held >= 0) ::close(scene_.held);
        fs::remove_all(scene_.dir);
    }

    Scene scene_;
};

TEST_P(TraceFileRules, TheTraceGoesWhereTheRulesAllowAndARefusalSaysWhy) {
    const TraceRow& row = GetParam();
    row.prepare(scene_);
    if (HasFatalFailure() || IsSkipped()) return;
    const Traced traced = traced_in_child(row, scene_);
    if (traced.cannot_run) GTEST_SKIP() << *traced.cannot_run;
    const std::string said = in_scene(row.said, scene_);
    EXPECT_EQ(traced.lines, said.empty() ? std::vector<std::string>{} : std::vector<std::string>{said});
    row.check(scene_);
}

// Gives `path` to `uid`; where the kernel refuses that power, the row skips.
void give_to(const fs::path& path, uid_t uid) {
    if (::lchown(path.c_str(), uid, uid) != 0) {
        GTEST_SKIP() << "chown to another user (uid " << uid << ") refused: " << std::strerror(errno);
    }
}

// The victim's file behind the attacker's link, or the attacker's own file,
// in "shared".
void plant_link_to_victims_file(Scene& scene) {
    write_text(scene.at("victim"), "the victim's own\n");
    ASSERT_EQ(::chmod(scene.at("victim").c_str(), 0600), 0) << std::strerror(errno);
    give_to(scene.at("victim"), victim);
    if (testing::Test::IsSkipped()) return;
    scene.trace = scene.shared() / "t";
    fs::create_symlink("../victim", scene.trace);
    give_to(scene.trace, attacker);
}

void plant_attackers_file(Scene& scene) {
    scene.trace = scene.shared() / "t";
    write_text(scene.trace, "the attacker's\n");
    ASSERT_EQ(::chmod(scene.trace.c_str(), 0666), 0) << std::strerror(errno);
    give_to(scene.trace, attacker);
}

void kernel_file(Scene& scene) { scene.trace = "/proc/self/comm"; }

// "held" holds a line; the test process holds it open for writing, its
// offset at the end, and the tracing child inherits it.
void hold_file(Scene& scene) {
    write_text(scene.at("held"), "held\n");
    scene.held = ::open(scene.at("held").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(scene.held, 0) << std::strerror(errno);
    ASSERT_GE(::lseek(scene.held, 0, SEEK_END), 0) << std::strerror(errno);
}

void another_process_s_descriptor(Scene& scene) {
    hold_file(scene);
    scene.trace = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(scene.held);
}

void own_descriptor(Scene& scene) {
    hold_file(scene);
    scene.trace = "/proc/self/fd/" + std::to_string(scene.held);
}

// The user's own file "mine", with a second link in "shared".
void link_own_file_into_shared(Scene& scene) {
    write_text(scene.at("mine"), "mine\n");
    ASSERT_EQ(::chmod(scene.at("mine").c_str(), 0640), 0) << std::strerror(errno);
    scene.trace = scene.shared() / "t";
    fs::create_hard_link(scene.at("mine"), scene.trace);
}

void new_path(Scene& scene) { scene.trace = scene.at("new.trace"); }

void own_file(Scene& scene) {
    scene.trace = scene.at("own.trace");
    write_text(scene.trace, "an older trace, longer than the new one: " + std::string(200, '.') + "\n");
    ASSERT_EQ(::chmod(scene.trace.c_str(), 0600), 0) << std::strerror(errno);
}

void fifo_without_reader(Scene& scene) {
    scene.trace = scene.at("fifo");
    ASSERT_EQ(::mkfifo(scene.trace.c_str(), 0600), 0) << std::strerror(errno);
}

void fifo_with_reader(Scene& scene) {
    fifo_without_reader(scene);
    scene.held = ::open(scene.trace.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(scene.held, 0) << std::strerror(errno);
}

// Room for about a hundred lines: the trace ends at the limit, the run does not.
constexpr rlim_t file_size_limit = 4096;
constexpr int lines_past_the_limit = 1000;

void limit_file_size(const Scene&) {
    const rlimit limit{file_size_limit, file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(1);  // fails the row
    std::signal(SIGXFSZ, SIG_IGN);
}

void umask_027(const Scene&) { ::umask(027); }

void note_name(const Scene& scene) { write_text(scene.at("comm-after"), text_of("/proc/self/comm")); }

std::string held_text(const Scene& scene) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(scene.held, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    return text;
}

const TraceRow trace_rows[] = {
    {"AttackersLinkToTheVictimsFile", plant_link_to_victims_file, true, 1, nullptr, nullptr,
     "qor-sim: trace: not following the link \"SCRATCH/shared/t\": it belongs to another user and lies in a sticky "
     "directory that everyone may write",
     [](const Scene& s) { EXPECT_EQ(text_of(s.at("victim")), "the victim's own\n"); }},
    {"AttackersOwnFile", plant_attackers_file, true, 1, nullptr, nullptr,
     "qor-sim: trace: not writing \"SCRATCH/shared/t\": it belongs to another user and lies in a sticky directory "
     "that everyone may write",
     [](const Scene& s) { EXPECT_EQ(text_of(s.trace), "the attacker's\n"); }},
    {"KernelFile", kernel_file, false, 1, nullptr, note_name,
     "qor-sim: trace: not writing \"/proc/self/comm\": it lies on procfs, whose files are the kernel's interfaces, "
     "not storage",
     [](const Scene& s) { EXPECT_EQ(text_of(s.at("comm-after")), s.comm); }},
    {"AnotherProcesssDescriptor", another_process_s_descriptor, false, 1, nullptr, nullptr,
     "qor-sim: trace: not following \"/proc/PARENT/fd/HELD\": a link in /proc stands for a process's open file, and "
     "the simulator writes only through its own descriptors",
     [](const Scene& s) { EXPECT_EQ(text_of(s.at("held")), "held\n"); }},
    {"OwnDescriptorFromItsOffset", own_descriptor, false, 1, nullptr, nullptr, "",
     [](const Scene& s) { EXPECT_EQ(text_of(s.at("held")), "held\n" + one_line); }},
    {"OwnFileLinkedIntoSharedGetsANewFile", link_own_file_into_shared, false, 1, nullptr, nullptr, "",
     [](const Scene& s) {
         EXPECT_EQ(text_of(s.at("mine")), "mine\n");
         EXPECT_EQ(text_of(s.trace), one_line);
         EXPECT_NE(inode_of(s.trace), inode_of(s.at("mine")));
         EXPECT_EQ(mode_of(s.trace), 0640u);
     }},
    // guards
    {"NewPath", new_path, false, 1, umask_027, nullptr, "",
     [](const Scene& s) {
         EXPECT_EQ(text_of(s.trace), one_line);
         EXPECT_EQ(mode_of(s.trace), 0640u);
     }},
    {"OwnFile", own_file, false, 1, nullptr, nullptr, "",
     [](const Scene& s) {
         EXPECT_EQ(text_of(s.trace), one_line);
         EXPECT_EQ(mode_of(s.trace), 0600u);
     }},
    {"FifoWithAReader", fifo_with_reader, false, 1, nullptr, nullptr, "",
     [](const Scene& s) { EXPECT_EQ(held_text(s), one_line); }},
    {"FifoWithoutAReader", fifo_without_reader, false, 1, nullptr, nullptr, "qor-sim: trace: cannot open \"SCRATCH/fifo\"",
     [](const Scene&) {}},
    {"WriteFailsMidRun", new_path, false, lines_past_the_limit, limit_file_size, nullptr,
     "qor-sim: trace: cannot write \"SCRATCH/new.trace\": File too large",
     [](const Scene& s) {
         std::string all;
         for (int number = 0; number < lines_past_the_limit; ++number) all += trace_line(number);
         EXPECT_EQ(text_of(s.trace), all.substr(0, file_size_limit));
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, TraceFileRules, testing::ValuesIn(trace_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
