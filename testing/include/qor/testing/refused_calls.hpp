// Makes the calling process meet a kernel or a file system that refuses one
// kind of system call, for good: a seccomp filter that fails the call with an
// error wherever the given flags are all set in one of its arguments (every
// call of the kind for no flags). The filter stays across exec. Use it in a
// child process.
#pragma once

#include <cstdint>

namespace qor_testing {

// Whether this architecture's calls can be refused so.
bool calls_can_be_refused();

// Returns false where the filter could not be installed.
bool refuse_call(int call, int argument, std::uint32_t flags, int error);

}  // namespace qor_testing
