// Runs inside a user namespace that leaves host users unmapped, where host
// root and every other unmapped host user show as one overflow uid: another
// host user must not steer such a run through /tmp. The namespace maps only
// the user (unshare -r), or, as rootless containers have it, the user and a
// range of subordinate ids that holds the overflow uid itself. Each run sees
// the suite's own /tmp and /home, bound over the machine's in a mount
// namespace of its own, so that its paths are the ones a user would name; the
// victim is a user who is not root, the attacker another host user. Where the
// namespace hides /proc, or only /proc/sys, the program cannot read its maps
// and assumes the worst: host users unmapped, shown as 65534.
#include "host_e2e_fixture.hpp"
#include "file_text.hpp"

#include <gtest/gtest.h>
#include <qor/testing/sanitizer_runtime.hpp>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::HostE2e;
using testing::ProgramRun;
using testing::read_file;
using testing::write_file;

constexpr uid_t victim = qor_testing::some_user;
constexpr uid_t attacker = qor_testing::another_user;

// The suite's stand-ins for /tmp and /home, as the machine has them.
struct Places {
  fs::path tmp;
  fs::path home;
};

void owned(const fs::path& path, uid_t owner, fs::perms mode) {
  fs::permissions(path, mode, fs::perm_options::replace | fs::perm_options::nofollow);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

void directory_of(const fs::path& path, uid_t owner, fs::perms mode) {
  fs::create_directory(path);
  owned(path, owner, mode);
}

void link_of(const fs::path& target, const fs::path& link, uid_t owner) {
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

// The victim's home, /home/victim, holding priv/notes.
void victims_home(const Places& places) {
  directory_of(places.home / "victim", victim, fs::perms(0700));
  directory_of(places.home / "victim" / "priv", victim, fs::perms(0700));
  write_file(places.home / "victim" / "priv" / "notes", "notes");
  owned(places.home / "victim" / "priv" / "notes", victim, fs::perms(0600));
}

void expect_notes_untouched(const Places& places) {
  EXPECT_EQ(read_file(places.home / "victim" / "priv" / "notes"), "notes");
  EXPECT_EQ(std::distance(fs::directory_iterator(places.home / "victim" / "priv"), fs::directory_iterator()), 1);
}

// Who runs the program in the namespace.
enum class Runner { Victim, Root };

// What of /proc the runner's mount namespace covers with an empty file
// system before the program starts, as a container may.
enum class Hidden { Nothing, Proc, ProcSys };

struct NamespacedRun {
  const char* label;
  Runner runner;
  // Extra unshare flags besides -r.
  const char* unshare_flags;
  void (*prepare)(const Places& places);
  // TMPDIR, unset when null.
  const char* tmpdir;
  const char* package;
  // The end of the last line on standard error; null when the run passes.
  const char* refusal;
  // Where the run starts, as the namespace shows it.
  const char* cwd = "/";
  Hidden hidden = Hidden::Nothing;
};

void PrintTo(const NamespacedRun& c, std::ostream* out) { *out << c.label; }

void own_directory_under_home(const Places& places) {
  victims_home(places);
  directory_of(places.home / "victim" / "tmp", victim, fs::perms(0700));
}

void attackers_link_to_the_notes(const Places& places) {
  own_directory_under_home(places);
  link_of("/home/victim/priv/notes", places.tmp / "x.pkg", attacker);
}

void attackers_link_to_the_private_directory(const Places& places) {
  own_directory_under_home(places);
  link_of("/home/victim/priv", places.tmp / "out", attacker);
}

void attackers_file(const Places& places) {
  own_directory_under_home(places);
  write_file(places.tmp / "x.pkg", "theirs");
  owned(places.tmp / "x.pkg", attacker, fs::perms(0666));
}

void attackers_directories(const Places& places) {
  victims_home(places);
  directory_of(places.tmp / "squat", attacker, fs::perms(0755));
  directory_of(places.tmp / "squat" / "t", attacker, fs::perms(01777));
}

// The victim's own private directory inside the attacker's directory in /tmp.
void own_directory_in_an_attackers_directory(const Places& places) {
  victims_home(places);
  directory_of(places.tmp / "squat", attacker, fs::perms(0755));
  directory_of(places.tmp / "squat" / "own", victim, fs::perms(0700));
}

void own_directory_in_tmp(const Places& places) {
  victims_home(places);
  directory_of(places.tmp / "own", victim, fs::perms(0700));
}

void world_writable_directory(const Places& places) {
  victims_home(places);
  directory_of(places.tmp / "open", victim, fs::perms(0777));
}

void own_links_in_tmp(const Places& places) {
  own_directory_under_home(places);
  link_of("/home/victim/tmp", places.tmp / "mine", victim);
  link_of("/home/victim/tmp/app.pkg", places.tmp / "mine.pkg", victim);
}

constexpr const char* planted_notes =
    "cannot write package file \"/tmp/x.pkg\": \"/tmp/x.pkg\" is a symbolic link of user 65534 in a directory "
    "others may write (mode 1777); it is not followed";
constexpr const char* planted_directory =
    "cannot write package file \"/tmp/out/app.pkg\": \"/tmp/out\" is a symbolic link of user 65534 in a directory "
    "others may write (mode 1777); it is not followed";
constexpr const char* attackers_file_refusal =
    "cannot write package file \"/tmp/x.pkg\": it belongs to user 65534 in a directory others may write (mode "
    "1777); it is not written";
constexpr const char* squatted =
    "temporary directory \"/tmp/squat/t\" is not safe: \"/tmp/squat\" belongs to user 65534; set TMPDIR elsewhere";
// The same directory reached through the links in /proc to the current
// directory and to descriptor 7 (open at start on the current directory),
// and by name below it.
constexpr const char* squatted_through_the_current_directory =
    "temporary directory \"/proc/self/cwd\" is not safe: \"/tmp/squat\" belongs to user 65534; set TMPDIR "
    "elsewhere";
constexpr const char* squatted_through_a_descriptor =
    "temporary directory \"/dev/fd/7\" is not safe: \"/tmp/squat\" belongs to user 65534; set TMPDIR elsewhere";
constexpr const char* squatted_by_name =
    "temporary directory \"/tmp/squat/own\" is not safe: \"/tmp/squat\" belongs to user 65534; set TMPDIR "
    "elsewhere";

const NamespacedRun namespaced_runs[] = {
    {"AttackersLinkToTheVictimsFile", Runner::Victim, "", attackers_link_to_the_notes, "/home/victim/tmp",
     "/tmp/x.pkg", planted_notes},
    {"AttackersDirectoryLinkToTheVictimsDirectory", Runner::Victim, "", attackers_link_to_the_private_directory,
     "/home/victim/tmp", "/tmp/out/app.pkg", planted_directory},
    {"AttackersFile", Runner::Victim, "", attackers_file, "/home/victim/tmp", "/tmp/x.pkg", attackers_file_refusal},
    {"TemporaryDirectoryUnderAnAttackersDirectory", Runner::Victim, "", attackers_directories, "/tmp/squat/t",
     nullptr, squatted},
    {"TemporaryDirectoryUnderAnAttackersDirectoryForRoot", Runner::Root, "", attackers_directories, "/tmp/squat/t",
     nullptr, squatted},
    {"WorldWritableTemporaryDirectory", Runner::Victim, "", world_writable_directory, "/tmp/open", nullptr,
     "temporary directory \"/tmp/open\" is not safe: \"/tmp/open\" may be written by others and is not sticky "
     "(mode 777); set TMPDIR elsewhere"},
    // Guards: what a user of such a namespace names runs on.
    {"TemporaryDirectoryUnset", Runner::Victim, "", victims_home, nullptr, nullptr, nullptr},
    {"OwnDirectoryInTmp", Runner::Victim, "", own_directory_in_tmp, "/tmp/own", nullptr, nullptr},
    {"OwnDirectoryUnderHome", Runner::Victim, "", own_directory_under_home, "/home/victim/tmp", nullptr, nullptr},
    {"TemporaryDirectoryUnsetWithAMountNamespace", Runner::Victim, "-m", victims_home, nullptr, nullptr, nullptr},
    {"OwnDirectoryInTmpWithAMountNamespace", Runner::Victim, "-m", own_directory_in_tmp, "/tmp/own", nullptr,
     nullptr},
    {"OwnDirectoryUnderHomeWithAMountNamespace", Runner::Victim, "-m", own_directory_under_home,
     "/home/victim/tmp", nullptr, nullptr},
    {"OwnLinksInTmp", Runner::Victim, "", own_links_in_tmp, "/tmp/mine", "/tmp/mine.pkg", nullptr},
    // Where the walk did not come down name by name, every directory above
    // is judged as it would be by name.
    {"TemporaryDirectoryThroughProcBelowAnAttackersDirectory", Runner::Victim, "", attackers_directories,
     "/proc/self/cwd", nullptr, squatted_through_the_current_directory, "/tmp/squat/t"},
    {"OwnDirectoryInAnAttackersDirectoryThroughTheCurrentDirectory", Runner::Victim, "",
     own_directory_in_an_attackers_directory, "/proc/self/cwd", nullptr, squatted_through_the_current_directory,
     "/tmp/squat/own"},
    {"OwnDirectoryInAnAttackersDirectoryThroughADescriptor", Runner::Victim, "",
     own_directory_in_an_attackers_directory, "/dev/fd/7", nullptr, squatted_through_a_descriptor,
     "/tmp/squat/own"},
    {"OwnDirectoryInAnAttackersDirectoryByName", Runner::Victim, "", own_directory_in_an_attackers_directory,
     "/tmp/squat/own", nullptr, squatted_by_name},
    {"OwnDirectoryThroughProc", Runner::Victim, "", own_directory_under_home, "/proc/self/cwd", nullptr, nullptr,
     "/home/victim/tmp"},
    {"OwnDirectoryInTmpThroughTheCurrentDirectory", Runner::Victim, "", own_directory_in_tmp, "/proc/self/cwd",
     nullptr, nullptr, "/tmp/own"},
    {"OwnDirectoryInTmpThroughADescriptor", Runner::Victim, "", own_directory_in_tmp, "/dev/fd/7", nullptr, nullptr,
     "/tmp/own"},
    {"DotDotOutOfTmp", Runner::Victim, "", own_directory_under_home, "/tmp/../home/victim/tmp", nullptr, nullptr},
    // Where the maps cannot be read, 65534 still stands for every unmapped
    // host user: the attacker's entries are refused, and what the README
    // says runs in a namespace runs.
    {"AttackersLinkToTheVictimsFileWhereProcIsHidden", Runner::Victim, "", attackers_link_to_the_notes,
     "/home/victim/tmp", "/tmp/x.pkg", planted_notes, "/", Hidden::Proc},
    {"AttackersLinkToTheVictimsFileWhereProcSysIsHidden", Runner::Victim, "", attackers_link_to_the_notes,
     "/home/victim/tmp", "/tmp/x.pkg", planted_notes, "/", Hidden::ProcSys},
    {"AttackersFileWhereProcIsHidden", Runner::Victim, "", attackers_file, "/home/victim/tmp", "/tmp/x.pkg",
     attackers_file_refusal, "/", Hidden::Proc},
    {"TemporaryDirectoryUnderAnAttackersDirectoryWhereProcIsHidden", Runner::Victim, "", attackers_directories,
     "/tmp/squat/t", nullptr, squatted, "/", Hidden::Proc},
    {"TemporaryDirectoryUnsetWhereProcIsHidden", Runner::Victim, "", victims_home, nullptr, nullptr, nullptr, "/",
     Hidden::Proc},
    {"OwnDirectoryInTmpWhereProcIsHidden", Runner::Victim, "", own_directory_in_tmp, "/tmp/own", nullptr, nullptr,
     "/", Hidden::Proc},
    {"OwnDirectoryUnderHomeWhereProcSysIsHidden", Runner::Victim, "", own_directory_under_home, "/home/victim/tmp",
     nullptr, nullptr, "/", Hidden::ProcSys},
};

// How the run's user namespace maps ids.
enum class MapKind {
  // unshare -r: the runner is 0, and no other id is mapped.
  OnlyTheUser,
  // The runner is 0 and host ids 300000.. are 1..65536, the overflow uid
  // among them; written from outside by root, as a rootless container's
  // maps are.
  SubordinateRange,
};

void PrintTo(MapKind kind, std::ostream* out) {
  *out << (kind == MapKind::OnlyTheUser ? "only the user mapped" : "the user and subordinate ids mapped");
}

// The runner enters the namespace after setpriv (the victim) in a mount
// namespace where the machine's /tmp and /home stand for the suite's own;
// /tmp is bound last, as the suite's own lie under it. The checkout's sources
// and build tree, held before, are bound back at their own paths where that
// hid them (a checkout under /tmp), with whatever is mounted below them: in a
// user namespace the kernel binds them only whole. Descriptor 7 is open at
// start on the directory the run starts in. With a subordinate range, the
// runner asks root for its maps through one FIFO (8) and waits on another (9)
// until root has written them; only then does it exec the program. Root reads
// 8 by a descriptor of its own, so that it stops when the runner ends without
// asking. What the row hides is covered inside the runner's namespaces, just
// before the program starts.
std::string namespaced_script(const NamespacedRun& row, MapKind kind) {
  const std::string as_victim =
      row.runner == Runner::Victim ? "setpriv --reuid 4242 --regid 4242 --clear-groups " : "";
  const std::string in_place =
      "exec 5<\"$QOR_SOURCES\" 6<\"$QOR_BUILD\" && mount --bind \"$FAKE_HOME\" /home && "
      "mount --bind \"$FAKE_TMP\" /tmp && back() { [ \"$2\" -ef /proc/self/fd/$1 ] || { (umask 022 && mkdir -p "
      "\"$2\") && mount --no-canonicalize --rbind /proc/self/fd/$1 \"$2\"; }; } && back 5 \"$QOR_SOURCES\" && "
      "back 6 \"$QOR_BUILD\" && exec 5<&- 6<&- && cd \"$RUN_CWD\" && exec 7<. && ";
  const std::string flags = std::string(row.unshare_flags) + (row.hidden == Hidden::Nothing ? "" : " -m");
  if (kind == MapKind::OnlyTheUser) {
    const std::string program = row.hidden == Hidden::Nothing ? "\"$0\"" : "/bin/sh -c \"$HIDE\" \"$0\"";
    return "exec unshare -m /bin/sh -c '" + in_place + "exec " + as_victim + "unshare -r " + flags + " " + program +
           "' \"$0\"";
  }
  const std::string write_maps =
      "{ exec 7</dev/fd/8 8<&- && read _ <&7 && printf \"$ID_MAP\" > /proc/$$/uid_map && "
      "printf \"$ID_MAP\" > /proc/$$/gid_map && echo written >&9 || echo refused >&9; } & ";
  return "exec 8<>\"$MAPS_ASKED\" 9<>\"$MAPS_WRITTEN\" && exec unshare -m /bin/sh -c '" + in_place + "{ " +
         write_maps + "exec " + as_victim + "unshare -U " + flags + " /bin/sh -c \"$AFTER_MAPS\" \"$0\"; }' \"$0\"";
}

// What covers the part of /proc the row hides, ahead of the program's exec.
std::string covering(const NamespacedRun& row) {
  switch (row.hidden) {
    case Hidden::Nothing:
      return "";
    case Hidden::Proc:
      return "mount -t tmpfs none /proc || exit 125; ";
    case Hidden::ProcSys:
      return "mount -t tmpfs none /proc/sys || exit 125; ";
  }
  return "";
}

testing::Settings map_settings(const NamespacedRun& row, MapKind kind, const fs::path& scratch) {
  if (kind == MapKind::OnlyTheUser) return {{"HIDE", covering(row) + "exec \"$0\""}};
  for (const char* fifo : {"maps-asked", "maps-written"}) {
    EXPECT_EQ(::mkfifo((scratch / fifo).c_str(), 0600), 0) << fifo;
  }
  const std::string runner = row.runner == Runner::Victim ? std::to_string(victim) : "0";
  return {{"MAPS_ASKED", (scratch / "maps-asked").string()},
          {"MAPS_WRITTEN", (scratch / "maps-written").string()},
          {"ID_MAP", "0 " + runner + " 1\\n1 300000 65536\\n"},
          {"AFTER_MAPS", "echo >&8 && read said <&9 && [ \"$said\" = written ] || { echo \"root did not write the "
                         "namespace's id maps\" >&2; exit 125; }; " +
                             covering(row) + "exec \"$0\" 8<&- 9<&-"}};
}

class NamespacedRuns : public HostE2e, public ::testing::WithParamInterface<std::tuple<NamespacedRun, MapKind>> {
 protected:
  Places places() const { return {scratch() / "tmp-root", scratch() / "home-root"}; }
};

// What the row's files and namespaces need that the test's process may lack.
qor_testing::MissingPower missing_power_for(const NamespacedRun& row, MapKind kind) {
  for (const uid_t user : {victim, attacker}) {
    if (auto missing = qor_testing::missing_power_to_give_files_to(user)) return missing;
  }
  if (auto missing = qor_testing::missing_power_to_make_namespaces(CLONE_NEWNS)) return missing;
  if (row.runner == Runner::Victim) {
    if (auto missing = testing::missing_power_to_run_as(victim)) return missing;
  }
  if (kind == MapKind::SubordinateRange) {
    const uid_t runner = row.runner == Runner::Victim ? victim : 0;
    return qor_testing::missing_power_to_map_ids("0 " + std::to_string(runner) + " 1\n1 300000 65536\n");
  }
  return qor_testing::missing_power_to_make_namespaces(CLONE_NEWUSER);
}

TEST_P(NamespacedRuns, CannotBeSteeredByAnotherHostUser) {
  const auto& [row, kind] = GetParam();
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/setpriv"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << "no " << tool;
  }
  if (const auto missing = missing_power_for(row, kind)) GTEST_SKIP() << *missing;
  if (const auto reason = qor_testing::sanitizers_need_proc(); reason && row.hidden == Hidden::Proc) {
    GTEST_SKIP() << *reason;
  }
  const Places at = places();
  directory_of(at.tmp, 0, fs::perms(01777));
  directory_of(at.home, 0, fs::perms(0755));
  const std::string script = namespaced_script(row, kind);
  testing::Settings places_settings = map_settings(row, kind, scratch());
  places_settings.insert(places_settings.end(), {{"FAKE_TMP", at.tmp.string()},
                                                 {"FAKE_HOME", at.home.string()},
                                                 {"QOR_SOURCES", QOR_E2E_SOURCE_DIR},
                                                 {"QOR_BUILD", QOR_E2E_BUILD_DIR},
                                                 {"RUN_CWD", "/"}});
  testing::Settings probe_settings = places_settings;
  probe_settings.emplace_back("SORVAN_SDK_ENABLED", std::nullopt);
  const auto probe = run_in_shell(script, probe_settings);
  ASSERT_NE(probe.standard_error.find("SORVAN_SDK_ENABLED"), std::string::npos)
      << "the namespaces and places were not made: " << probe.standard_error;

  row.prepare(at);
  testing::Settings settings = places_settings;
  settings.emplace_back("RUN_CWD", row.cwd);
  settings.emplace_back("TMPDIR", row.tmpdir == nullptr ? std::nullopt : std::optional<std::string>(row.tmpdir));
  if (row.package != nullptr) settings.emplace_back("QOR_HOST_TEST_PACKAGE", row.package);
  const ProgramRun result = run_in_shell(script, settings);
  if (row.refusal == nullptr) {
    EXPECT_EQ(result.status, 0) << result.standard_error;
    EXPECT_TRUE(testing::has_line(result.standard_output, testing::default_report)) << result.standard_output;
  } else {
    testing::expect_failure(result, row.refusal);
    EXPECT_TRUE(result.standard_error.ends_with(std::string(row.refusal) + "\n")) << result.standard_error;
  }
  expect_notes_untouched(at);
  if (fs::is_regular_file(fs::symlink_status(at.tmp / "x.pkg"))) {
    EXPECT_EQ(read_file(at.tmp / "x.pkg"), "theirs");
  }
  if (row.package != nullptr && row.refusal == nullptr) {
    EXPECT_FALSE(read_file(at.home / "victim" / "tmp" / "app.pkg").empty());
  }
  const std::string work = "qor-stack-host-e2e-" + std::to_string(result.pid);
  for (const auto& entry : fs::recursive_directory_iterator(scratch())) {
    EXPECT_FALSE(row.refusal == nullptr && entry.path().filename() == work) << entry.path() << " was left";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NamespacedRuns,
                         ::testing::Combine(::testing::ValuesIn(namespaced_runs),
                                            ::testing::Values(MapKind::OnlyTheUser, MapKind::SubordinateRange)),
                         [](const auto& info) {
                           const bool subordinate_ids = std::get<MapKind>(info.param) == MapKind::SubordinateRange;
                           return std::string(std::get<NamespacedRun>(info.param).label) +
                                  (subordinate_ids ? "WithSubordinateIds" : "");
                         });

}  // namespace
}  // namespace qor_host_e2e
