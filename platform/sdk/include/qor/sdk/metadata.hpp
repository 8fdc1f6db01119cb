// The JSON description stored beside the object in a compiled program.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "qor/sdk/object.hpp"

namespace qor_platform_sdk {

// Refused past max_metadata_size; running out of memory is an error too.
std::expected<std::string, std::string> metadata_json(const Object& object, const std::string& source,
                                                      const std::vector<std::string>& defines);

}  // namespace qor_platform_sdk
