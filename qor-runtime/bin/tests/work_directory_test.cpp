#include <qor/host_e2e/temporary_directory.hpp>

#include "scoped_environment.hpp"

#include <gtest/gtest.h>

namespace qor_host_e2e {
namespace {

TEST(SystemTemporaryDirectory, IsTmpdirOrTmpWhenItIsUnsetOrEmpty) {
  testing::ScopedEnvironment environment;
  environment.unset("TMPDIR");
  EXPECT_EQ(system_temporary_directory(), "/tmp");
  environment.set("TMPDIR", "");
  EXPECT_EQ(system_temporary_directory(), "/tmp");
  environment.set("TMPDIR", "/scratch/not/yet/there");
  EXPECT_EQ(system_temporary_directory(), "/scratch/not/yet/there");
}

}  // namespace
}  // namespace qor_host_e2e
