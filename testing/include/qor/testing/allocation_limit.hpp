// Lets a test make large allocations fail as they would on a machine without
// the memory, so the paths that turn std::bad_alloc into a library's own
// error are reached without exhausting the machine that runs the test.
#pragma once

#include <cstddef>

namespace qor_testing {

// While alive, every operator new asking for more than `largest_allocation`
// bytes throws std::bad_alloc. Limits do not nest: the destructor lifts the
// limit altogether.
class ScopedAllocationLimit {
 public:
  explicit ScopedAllocationLimit(std::size_t largest_allocation);
  ~ScopedAllocationLimit();
  ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
  ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;
};

}  // namespace qor_testing
