// The one polling loop behind every device wait: read, compare, check the
// deadline, pause. The register is read at least once, and the comparison
// comes before the deadline check, so a value present at the last read
// before the deadline is still taken.
#pragma once

#include <qor/driver/clock.hpp>
#include <qor/driver/driver_error.hpp>
#include <qor/driver/timeouts.hpp>

#include <cstdint>

namespace qor_driver::detail {

enum class Pause { sleep, spin };

struct PollOutcome {
  std::uint32_t last;  // the last value read
  bool met;            // false: the deadline passed first
};

template <class Read, class Met>
Result<PollOutcome> poll(const Clock& clock, std::chrono::nanoseconds timeout, Pause pause,
                         Read read, Met met) {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    Result<std::uint32_t> value = read();
    if (!value) return std::unexpected(value.error());
    if (met(*value)) return PollOutcome{*value, true};
    if (clock.now() >= deadline) return PollOutcome{*value, false};
    if (pause == Pause::sleep) clock.sleep_for(timeouts::poll_interval);
  }
}

}  // namespace qor_driver::detail
