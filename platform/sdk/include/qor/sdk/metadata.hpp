// The JSON description stored beside the object in a compiled program.
#pragma once

#include <string>
#include <vector>

#include "qor/sdk/object.hpp"

namespace qor_platform_sdk {

std::string metadata_json(const Object& object, const std::string& source, const std::vector<std::string>& defines);

}  // namespace qor_platform_sdk
