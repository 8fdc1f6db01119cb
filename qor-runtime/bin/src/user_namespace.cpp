#include "user_namespace.hpp"

#include <fstream>
#include <optional>

namespace qor_host_e2e {
namespace {

// The kernel's own overflow uid, where /proc/sys does not tell another.
constexpr uid_t default_overflow_uid = 65534;

uid_t overflow_uid() {
  std::ifstream file("/proc/sys/kernel/overflowuid");
  uid_t uid = 0;
  if (!(file >> uid)) return default_overflow_uid;
  return uid;
}

// Every uid there is, 0 to 4294967294: 4294967295 is no uid.
constexpr unsigned long long all_uids = 4294967295ULL;

// Each line of uid_map maps `count` ids from `inside` on, and no id twice, so
// the counts add up to every uid exactly where every host user is mapped. A
// namespace maps only ids its parent maps, so a full map means full parents.
// A map that cannot be read to its end may leave anyone out.
bool leaves_host_users_unmapped() {
  std::ifstream map("/proc/self/uid_map");
  if (!map) return true;
  unsigned long long inside = 0, outside = 0, count = 0, mapped = 0;
  while (map >> inside >> outside >> count) mapped += count;
  if (map.bad() || !map.eof()) return true;
  return mapped < all_uids;
}

}  // namespace

bool owned_by_no_user_here(uid_t owner) {
  // A process stays in its user namespace, so this is read once.
  static const std::optional<uid_t> no_user_here = []() -> std::optional<uid_t> {
    if (!leaves_host_users_unmapped()) return std::nullopt;
    return overflow_uid();
  }();
  return no_user_here && owner == *no_user_here;
}

}  // namespace qor_host_e2e
