// What the tests of sorc's output share: its command line, the bytes it
// writes, and the tricks played in its process to reach paths a normal run
// seldom takes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <qor/testing/powers.hpp>

#include "tool_runner.hpp"

namespace qor_sdk_test {

std::vector<std::string> sorc_arguments(const std::filesystem::path& source, const std::filesystem::path& output,
                                        bool executable = false);

// The bytes sorc writes for `source` into a fresh regular file.
std::vector<std::uint8_t> reference_output(const ScratchDir& dir, const std::filesystem::path& source,
                                           bool executable = false);

std::string text_of(const std::filesystem::path& path);

// The `.sorc-` temporary files left in `directory`.
std::vector<std::filesystem::path> temporaries_in(const std::filesystem::path& directory);

// A user other than the one running the tests, and never 65534, which in a
// user namespace stands for every host user it leaves unmapped. Whether files
// can be given to it, or it can be become, is for the test to try.
uid_t other_user();

// Why `user` could not run sorc on the files in `dir`, or nothing.
qor_testing::MissingPower sorc_out_of_reach_for(uid_t user, const std::filesystem::path& dir);

// Whether without_unnamed_files() can work on this architecture.
bool unnamed_files_can_be_hidden();

// In sorc's process: makes every file system look like one without unnamed
// files, as some network and older file systems are: openat(2) with
// O_TMPFILE fails with EOPNOTSUPP. The filter stays across exec.
void without_unnamed_files();

// In sorc's process: makes fstatfs(2) fail with ENOSYS, as a sandbox that
// refuses it does, so that sorc cannot tell which file system anything lies
// on. The filter stays across exec.
void without_statfs();

// Whether this kernel tells of changes in a directory by a signal (dnotify).
bool directory_events_signalled();

// In sorc's process: has the kernel send it `signal` when any of the
// dnotify `events` (DN_CREATE, DN_MODIFY, ...) happens in `directory`, once,
// or each time with DN_MULTISHOT. The watch stays across exec, so a signal
// comes at a chosen step of sorc's own work rather than after a guessed time.
void signal_on_directory_event(const std::filesystem::path& directory, long events, int signal);

}  // namespace qor_sdk_test
