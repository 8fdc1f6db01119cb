// The replacement operators. Delete is replaced along with new so that
// every block goes to malloc and back to free, which is also what the
// sanitizer runtimes expect of a program that replaces them.
#include <qor/testing/allocation_limit.hpp>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
std::atomic<std::size_t> largest_allowed{unlimited};

void* allocate(std::size_t size) {
  if (size > largest_allowed.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

namespace qor_testing {

ScopedAllocationLimit::ScopedAllocationLimit(std::size_t largest_allocation) {
  largest_allowed.store(largest_allocation, std::memory_order_relaxed);
}

ScopedAllocationLimit::~ScopedAllocationLimit() { largest_allowed.store(unlimited, std::memory_order_relaxed); }

}  // namespace qor_testing

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
