// The one error convention of the tree: every fallible operation returns
// Result<T, E>, an error is a typed value, and exceptions never cross a layer.
#pragma once

#include <expected>
#include <utility>

namespace kelo {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Unexpected = std::unexpected<E>;

template <class E>
constexpr std::unexpected<std::decay_t<E>> err(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

namespace detail {

// The early return of KELO_TRY: the failed result's own error, or the
// caller's replacement when one is given.
template <class R>
constexpr auto try_failure(R& failed) {
  return err(std::move(failed.error()));
}
template <class R, class F>
constexpr F&& try_failure(R&, F&& replacement) {
  return std::forward<F>(replacement);
}

}  // namespace detail

}  // namespace kelo

// The one propagation helper: evaluates `expr` (a Result); on success moves
// its value into `dst`, on failure returns from the calling function with
// the error, or with the third argument instead when one is given (for a
// caller whose error type differs from the callee's).
#define KELO_TRY(dst, expr, ...)                                                                           \
  do {                                                                                                     \
    auto kelo_try_result_ = (expr);                                                                        \
    if (!kelo_try_result_) return ::kelo::detail::try_failure(kelo_try_result_ __VA_OPT__(, __VA_ARGS__)); \
    dst = std::move(*kelo_try_result_);                                                                    \
  } while (0)
