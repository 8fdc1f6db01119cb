// Running out of memory inside a driver call comes back as the driver's own
// error: the public operations whose allocations grow with their input (the
// bootloader copy, tile images and frames, host pages and call outputs) run
// their body through out_of_memory_as_error, so std::bad_alloc never leaves
// the library and the caller learns which operation ran out.
#pragma once

#include <qor/driver/driver_error.hpp>

#include <cerrno>
#include <new>
#include <utility>

namespace qor_driver::detail {

// The body's result, or Io with ENOMEM under `operation` when an allocation
// inside it failed. Whatever the body holds is released before the error is
// returned, as on any other failure.
template <class Body>
auto out_of_memory_as_error(const char* operation, Body&& body) -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return std::unexpected(DriverError::io(operation, ENOMEM));
  }
}

}  // namespace qor_driver::detail
