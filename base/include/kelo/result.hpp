// The one error convention of the tree: every fallible operation returns
// Result<T, E>, an error is a typed value, and exceptions never cross a layer.
#pragma once

#include <expected>

namespace kelo {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Unexpected = std::unexpected<E>;

template <class E>
constexpr std::unexpected<std::decay_t<E>> err(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace kelo
