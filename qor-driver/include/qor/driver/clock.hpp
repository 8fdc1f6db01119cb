// The monotonic clock and the sleep behind every device wait. Devices use the
// steady clock; tests hand in a clock of their own so that waits need no real
// time.
#pragma once

#include <chrono>

namespace qor_driver {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::microseconds duration) const = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
const Clock& steady_clock();

}  // namespace qor_driver
