#include "ostream_output.hpp"

#include <kj/exception.h>

#include <cerrno>
#include <cstring>

namespace qor_package {
namespace {

// Streams do not say why they failed; a file stream leaves the failed system
// call's errno behind, which is shown when there is one.
[[noreturn]] void raise_failure(const char* operation, int error) {
  kj::String description = error != 0 ? kj::str(operation, ": ", std::strerror(error)) : kj::str(operation);
  kj::throwFatalException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::mv(description)));
}

}  // namespace

void OstreamOutput::write(const void* buffer, size_t size) {
  errno = 0;
  out_.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(size));
  if (!out_) raise_failure("writing the package output failed", errno);
}

void OstreamOutput::flush() {
  errno = 0;
  out_.flush();
  if (!out_) raise_failure("flushing the package output failed", errno);
}

}  // namespace qor_package
