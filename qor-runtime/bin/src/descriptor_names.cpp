#include <qor/host_e2e/descriptor_names.hpp>

#include <qor/host_e2e/descriptors_at_start.hpp>

#include "file_support.hpp"

#include <charconv>
#include <unistd.h>
#include <vector>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

// A descriptor number as /proc spells it: decimal digits, no leading zero.
std::optional<int> descriptor_number(const std::string& text) {
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The names of an absolute path without "." and empty parts; none for a
// path that climbs with "..", whose meaning depends on the links on the way,
// or that ends in "/" or "/.", which names a directory.
std::optional<std::vector<std::string>> plain_names(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename() || path.filename() == ".") return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    names.push_back(part.string());
  }
  return names;
}

bool names_this_process(const std::string& name) {
  return name == "self" || name == "thread-self" || name == std::to_string(::getpid());
}

// Whether two names, relative to `directory`, stand for the same file.
bool same_file_at(int directory, const char* one, const char* other) {
  struct stat first {}, second {};
  return ::fstatat(directory, one, &first, 0) == 0 && ::fstatat(directory, other, &second, 0) == 0 &&
         same_file(first, second);
}

// Whether the descriptor directory open at `directory` (/proc/PID/fd or
// /proc/PID/task/TID/fd, by whatever route) lists this process's descriptors
// and not another process's: its process directory is the one that "self"
// names in the same /proc. Another process may well hold the same file as
// the program under the same number. The look opens nothing, so it sees as
// well at the descriptor limit as anywhere.
bool lists_this_process_descriptors(int directory) {
  return same_file_at(directory, "..", "../../self") || same_file_at(directory, "../../..", "../../../../self");
}

}  // namespace

std::optional<int> descriptor_named(const fs::path& path) {
  const auto names = plain_names(path);
  if (!names) return std::nullopt;
  const auto& n = *names;
  if (n.size() == 2 && n[0] == "dev" && n[1] == "stdout") return STDOUT_FILENO;
  if (n.size() == 2 && n[0] == "dev" && n[1] == "stderr") return STDERR_FILENO;
  if (n.size() == 3 && n[0] == "dev" && n[1] == "fd") return descriptor_number(n[2]);
  if (n.size() == 4 && n[0] == "proc" && names_this_process(n[1]) && n[2] == "fd") return descriptor_number(n[3]);
  return std::nullopt;
}

bool reaches_a_descriptor_of_the_programs_own(int directory, const std::string& link_name, const struct stat& reached) {
  const auto number = descriptor_number(link_name);
  if (!number || open_at_start(*number)) return false;
  struct stat own {};
  return ::fstat(*number, &own) == 0 && same_file(own, reached) && lists_this_process_descriptors(directory);
}

}  // namespace qor_host_e2e
