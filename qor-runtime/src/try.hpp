// Early returns for Result values inside the runtime: a failed step's error,
// converted to a RuntimeError when it comes from a lower library, ends the
// calling function.
#pragma once

#include <qor/runtime/error.hpp>

#include <utility>

#define QOR_RUNTIME_CONCAT_INNER(a, b) a##b
#define QOR_RUNTIME_CONCAT(a, b) QOR_RUNTIME_CONCAT_INNER(a, b)

// Returns the error of a failed void result.
#define QOR_RETURN_IF_ERROR(expression)                                                  \
  do {                                                                                   \
    if (auto qor_status_ = (expression); !qor_status_) {                                 \
      return std::unexpected(::qor_runtime::RuntimeError(std::move(qor_status_).error())); \
    }                                                                                    \
  } while (false)

// Declares `declaration` from the value of a successful result, else returns
// its error.
#define QOR_ASSIGN_OR_RETURN(declaration, expression) \
  QOR_ASSIGN_OR_RETURN_IMPL(QOR_RUNTIME_CONCAT(qor_result_, __LINE__), declaration, expression)
#define QOR_ASSIGN_OR_RETURN_IMPL(result, declaration, expression)                   \
  auto result = (expression);                                                        \
  if (!result) return std::unexpected(::qor_runtime::RuntimeError(std::move(result).error())); \
  declaration = std::move(*result)
