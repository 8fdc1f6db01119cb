// Forced into every C++ file of the fuzzing build (cmake/FuzzToolchain.cmake).
// Cap'n Proto 0.9's capnp/blob.h compares a `const char*` with a
// kj::StringPtr and, in C++20, relies on the reversed form of StringPtr's
// member operator==. Clang 16 no longer considers that reversed form because
// StringPtr also declares operator!=, so the comparison is declared directly.
#pragma once

#include <kj/string.h>

// kj declares it itself before C++20.
#if __cpp_impl_three_way_comparison
namespace kj {

inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }

}  // namespace kj
#endif
