/*
 * Checks that ScopedAllocationLimit refuses allocations above its limit, by throwing or with
 * nothrow new's null, only within its scope.
 */
#include <qor/testing/allocation_limit.hpp>

#include <gtest/gtest.h>

#include <new>
#include <vector>

namespace {

TEST(ScopedAllocationLimit, RefusesOnlyLargerAllocationsAndOnlyWhileAlive) {
  {
    qor_testing::ScopedAllocationLimit limit(1 << 20);
    EXPECT_NO_THROW(std::vector<char>(1 << 20));
    EXPECT_THROW(std::vector<char>((1 << 20) + 1), std::bad_alloc);
    EXPECT_EQ(new (std::nothrow) char[(1 << 20) + 1], nullptr);
  }
  EXPECT_NO_THROW(std::vector<char>(2 << 20));
}

}  // namespace
