#pragma once
// Failures are values: every fallible operation returns Result<T, E>.

#include <expected>
#include <utility>

namespace vumo {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Unexpected = std::unexpected<E>;

// The success value of an operation that gives nothing else.
struct Ok {};

}  // namespace vumo

// Evaluates a Result; on failure returns its error from the enclosing function.
#define VUMO_TRY(expr)                                      \
  do {                                                      \
    auto&& vumo_try_result_ = (expr);                       \
    if (!vumo_try_result_)                                  \
      return ::std::unexpected(std::move(vumo_try_result_).error()); \
  } while (0)

#define VUMO_CONCAT_INNER_(a, b) a##b
#define VUMO_CONCAT_(a, b) VUMO_CONCAT_INNER_(a, b)

// VUMO_TRY_ASSIGN(auto x, expr): binds the success value of expr to x, or returns its error.
#define VUMO_TRY_ASSIGN(decl, expr) VUMO_TRY_ASSIGN_IMPL_(VUMO_CONCAT_(vumo_try_, __LINE__), decl, expr)
#define VUMO_TRY_ASSIGN_IMPL_(tmp, decl, expr)              \
  auto&& tmp = (expr);                                      \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()
