// A name that appears at the output while sorc writes a new file, between
// its look at the path and its temporary's link-in, is decided on as if it
// had been there from the start. sorc is stopped once its temporary is
// written (the kernel sends SIGSTOP on the write, through dnotify); the test
// then makes the name and lets it go on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <tuple>

#include "output_support.hpp"

namespace qor_sdk_test {
namespace {

namespace fs = std::filesystem;

// sorc gives up after a few looks at a place where names keep appearing;
// past this many it would go on for ever.
constexpr int looks_at_most = 8;

// The output in a sticky directory that everyone may write, as /tmp is.
struct Place {
    ScratchDir dir;
    fs::path source = dir.write("ok.S", "        .text\n        nop\n");
    fs::path shared = dir.path() / "shared";
    fs::path output = shared / "app.gp";
    std::vector<std::uint8_t> expected = reference_output(dir, source);
    int reader = -1;  // a FIFO's read end, open before sorc writes to it

    Place() {
        fs::create_directory(shared);
        chmod(shared.c_str(), 01777);
    }
    ~Place() {
        if (reader >= 0) close(reader);
    }
};

void other_users(const fs::path& path) {
    ASSERT_EQ(lchown(path.c_str(), other_user(), other_user()), 0) << path << ": " << std::strerror(errno);
}

std::string kind_of(const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return "symbolic link";
    if (fs::is_regular_file(status)) return "regular file";
    if (fs::is_fifo(status)) return "fifo";
    if (fs::is_directory(status)) return "directory";
    return fs::exists(status) ? "other" : "missing";
}

struct Appearing {
    const char* name;
    bool gives_files_away;  // to another user
    void (*before)(Place& place);  // null: the output is missing when sorc looks
    // While sorc is stopped at its `stop`th write, its temporary written.
    void (*appear)(Place& place, int stop);
    int exit_code;
    // After "OUTPUT: error: cannot write the output: ", OUTPUT standing for
    // the output path and LAST for the last name sorc looked at; "" for none.
    const char* message;
    void (*check)(const Place& place);
};

void PrintTo(const Appearing& row, std::ostream* out) { *out << row.name; }

class AppearingName : public testing::TestWithParam<std::tuple<Appearing, bool>> {};

TEST_P(AppearingName, IsDecidedOnAsIfItHadStoodThere) {
    const auto& [row, without_unnamed] = GetParam();
    if (without_unnamed && !unnamed_files_can_be_hidden()) {
        GTEST_SKIP() << "no system call filter for this architecture";
    }
    if (!directory_events_signalled()) GTEST_SKIP() << "this kernel signals no directory events";
    if (row.gives_files_away) {
        if (const auto missing = qor_testing::missing_power_to_give_files_to(other_user())) GTEST_SKIP() << *missing;
    }
    Place place;
    if (row.before) row.before(place);

    int stops = 0;
    const ToolResult result = run_tool(
        sorc_arguments(place.source, place.output),
        [&] {
            umask(022);
            if (without_unnamed) without_unnamed_files();
            signal_on_directory_event(place.shared, DN_MODIFY | DN_MULTISHOT, SIGSTOP);
        },
        [&](int stop) {
            stops = stop;
            row.appear(place, stop);
        });

    EXPECT_GE(stops, 1) << "sorc was never stopped after writing";
    EXPECT_EQ(result.exit_code, row.exit_code) << result.errors;
    EXPECT_LE(stops, looks_at_most) << "sorc kept looking";
    std::string message = row.message;
    const std::pair<std::string, fs::path> names[] = {{"OUTPUT", place.output},
                                                      {"LAST", place.shared / ("a" + std::to_string(stops - 1))}};
    for (const auto& [name, path] : names) {
        if (const auto at = message.find(name); at != std::string::npos) message.replace(at, name.size(), path);
    }
    EXPECT_EQ(result.errors,
              *row.message ? place.output.string() + ": error: cannot write the output: " + message + "\n" : "");
    EXPECT_EQ(temporaries_in(place.shared), std::vector<fs::path>()) << "a temporary file was left behind";
    row.check(place);
}

const Appearing appearing_rows[] = {
    {"own_file_is_replaced", false, nullptr,
     [](Place& place, int stop) {
         if (stop != 1) return;
         place.dir.write("shared/app.gp", "the user's own\n");
         chmod(place.output.c_str(), 0640);
     },
     0, "",
     [](const Place& place) {
         EXPECT_EQ(read_file(place.output), place.expected);
         struct stat status {};
         ASSERT_EQ(stat(place.output.c_str(), &status), 0);
         EXPECT_EQ(status.st_mode & 07777, 0640u) << "the file that appeared did not give its mode";
     }},
    {"other_users_link_is_refused", true, nullptr,
     [](Place& place, int stop) {
         if (stop != 1) return;
         place.dir.write("victim", "not sorc's\n");
         fs::create_symlink("../victim", place.output);
         other_users(place.output);
     },
     1,
     "not following the link OUTPUT: it belongs to another user and lies in a sticky directory that everyone may "
     "write",
     [](const Place& place) {
         EXPECT_EQ(kind_of(place.output), "symbolic link");
         EXPECT_EQ(text_of(place.dir.path() / "victim"), "not sorc's\n");
     }},
    {"other_users_file_is_refused", true, nullptr,
     [](Place& place, int stop) {
         if (stop != 1) return;
         place.dir.write("shared/app.gp", "theirs\n");
         other_users(place.output);
     },
     1, "not writing OUTPUT: it belongs to another user and lies in a sticky directory that everyone may write",
     [](const Place& place) { EXPECT_EQ(text_of(place.output), "theirs\n"); }},
    {"fifo_is_written", false, nullptr,
     [](Place& place, int stop) {
         if (stop != 1) return;
         ASSERT_EQ(mkfifo(place.output.c_str(), 0600), 0);
         place.reader = open(place.output.c_str(), O_RDONLY | O_NONBLOCK);
     },
     0, "",
     [](const Place& place) {
         EXPECT_EQ(kind_of(place.output), "fifo");
         std::vector<std::uint8_t> received(65536);
         const ssize_t got = read(place.reader, received.data(), received.size());
         received.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
         EXPECT_EQ(received, place.expected);
     }},
    {"directory_is_refused", false, nullptr,
     [](Place& place, int stop) {
         if (stop == 1) fs::create_directory(place.output);
     },
     1, "Is a directory",
     [](const Place& place) {
         EXPECT_EQ(kind_of(place.output), "directory");
         EXPECT_TRUE(fs::is_empty(place.output));
     }},
    // the user's own links, each to a name that is missing until the next write
    {"names_that_keep_appearing_are_given_up_on", false, nullptr,
     [](Place& place, int stop) {
         if (stop > looks_at_most) return;
         const fs::path at = stop == 1 ? place.output : place.shared / ("a" + std::to_string(stop - 1));
         fs::create_symlink("a" + std::to_string(stop), at);
     },
     1, "LAST changed while it was being written; it was left as it was",
     [](const Place& place) {
         for (const fs::directory_entry& entry : fs::directory_iterator(place.shared)) {
             EXPECT_TRUE(entry.is_symlink()) << entry.path() << " was written";
         }
     }},
    // guard: a file there from the start and swapped meanwhile is refused, as before
    {"swapped_file_is_refused_guard", false,
     [](Place& place) { place.dir.write("shared/app.gp", "the user's own\n"); },
     [](Place& place, int stop) {
         if (stop != 1) return;
         place.dir.write("shared/swap", "swapped in\n");
         fs::rename(place.shared / "swap", place.output);
     },
     1, "OUTPUT changed while it was being written; it was left as it was",
     [](const Place& place) { EXPECT_EQ(text_of(place.output), "swapped in\n"); }},
};

INSTANTIATE_TEST_SUITE_P(Rows, AppearingName,
                         testing::Combine(testing::ValuesIn(appearing_rows), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_named_temporary" : "_unnamed_temporary");
                         });

}  // namespace
}  // namespace qor_sdk_test
