#include "scoped_environment.hpp"

#include <cstdlib>

namespace qor_host_e2e::testing {
namespace {

constexpr const char* test_variables[] = {
    "QOR_HOST_TEST_BYTES",        "QOR_HOST_TEST_EXCHANGE",   "QOR_HOST_TEST_REMOTE_D2H",
    "QOR_HOST_TEST_OUTPUTS",      "QOR_HOST_TEST_TILES",      "QOR_HOST_TEST_D2H_ONLY",
    "QOR_HOST_TEST_INITIALIZED_EXCHANGE", "QOR_HOST_TEST_COMPUTE_RELAY", "QOR_HOST_TEST_TILE",
    "QOR_HOST_TEST_ADDRESS",      "QOR_HOST_TEST_PACKAGE",    "QOR_STACK_TRACE_MILESTONES",
    "QOR_STACK_TRAP_AFTER_RECEIVE"};

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::vector<std::pair<std::string, std::string>> settings) {
  for (const char* name : test_variables) unset(name);
  for (const auto& [name, value] : settings) set(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnvironment::remember(const std::string& name) {
  if (saved_.contains(name)) return;
  const char* value = std::getenv(name.c_str());
  saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace qor_host_e2e::testing
