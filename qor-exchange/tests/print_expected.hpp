// Readable test failures for results of this library: GoogleTest finds
// PrintTo through the error type's namespace.
#pragma once

#include <qor/exchange/error.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <ostream>

namespace qor_exchange {

template <class T>
void PrintTo(const std::expected<T, ExchangeError>& result, std::ostream* out) {
  if (!result) {
    *out << "error " << result.error().debug();
  } else if constexpr (std::is_void_v<T>) {
    *out << "ok";
  } else {
    *out << testing::PrintToString(*result);
  }
}

inline void PrintTo(const std::unexpected<ExchangeError>& error, std::ostream* out) {
  *out << "error " << error.error().debug();
}

inline void PrintTo(const ExchangeError& error, std::ostream* out) { *out << error.debug(); }

}  // namespace qor_exchange
