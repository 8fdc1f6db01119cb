#include "user_namespace.hpp"

#include <fstream>
#include <optional>

namespace qor_host_e2e {
namespace {

std::optional<uid_t> overflow_uid() {
  std::ifstream file("/proc/sys/kernel/overflowuid");
  uid_t uid = 0;
  if (!(file >> uid)) return std::nullopt;
  return uid;
}

// Each line of uid_map maps `count` ids from `inside` on.
bool mapped(uid_t uid) {
  std::ifstream map("/proc/self/uid_map");
  if (!map) return true;
  unsigned long long inside = 0, outside = 0, count = 0;
  while (map >> inside >> outside >> count) {
    if (uid >= inside && uid - inside < count) return true;
  }
  return false;
}

}  // namespace

bool owned_by_no_user_here(uid_t owner) {
  // A process stays in its user namespace, so this is read once.
  static const std::optional<uid_t> unmapped = []() -> std::optional<uid_t> {
    const auto overflow = overflow_uid();
    if (!overflow || mapped(*overflow)) return std::nullopt;
    return overflow;
  }();
  return unmapped && owner == *unmapped;
}

}  // namespace qor_host_e2e
