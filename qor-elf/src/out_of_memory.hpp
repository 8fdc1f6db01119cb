// Running out of memory inside a library call comes back as the library's
// own error instead of an escaped std::bad_alloc: an object's headers can
// ask for more memory than the host has, and callers refuse such an input
// like any other bad one.
#pragma once

#include <qor/elf/error.hpp>

#include <new>

namespace qor_elf {

// Runs `call` (returning an ElfResult); a std::bad_alloc inside it becomes a
// Link error with the text `describe()` gives, which should say what was
// being done and how large its input was.
template <class Call, class Describe>
auto out_of_memory_as_link_error(Call&& call, Describe&& describe) -> decltype(call()) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return link_error(describe());
  }
}

}  // namespace qor_elf
