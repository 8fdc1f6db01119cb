// The dynamic loader's text for a library it could not load, made fit for a
// failure message: the loader repeats whatever bytes it was given, and a
// control character in them must not end the line or reach the terminal raw.
#pragma once

#include <string>
#include <string_view>

namespace qor_driver::detail {

// The loader names the library first ("PATH: cannot open shared object
// file: ..."); that name is quoted as every path in a failure is. The rest,
// or the whole text when it starts otherwise (a missing dependency), stands
// as it is unless it holds a control character or bytes that are not UTF-8,
// which quotes it.
std::string shown_loader_text(std::string_view path, std::string_view text);

}  // namespace qor_driver::detail
