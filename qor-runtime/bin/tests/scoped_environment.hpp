// Sets environment variables for one test and puts the old values back after
// it; every test-setting variable starts out absent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor_host_e2e::testing {

class ScopedEnvironment {
 public:
  // Clears every QOR_HOST_TEST_* and trace switch variable, then sets the
  // given ones.
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> settings = {});
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qor_host_e2e::testing
