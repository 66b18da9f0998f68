// Reading the engine's JSON replies: one strict object, no member twice at
// any depth, unknown members ignored. Shared by the pull, push, blob and
// attachment halves of the engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/hex.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "protocol/json/json_tree.hpp"

namespace kelo_core::plugins::sync::engine::wire {

using protocol::json_tree::JsonValue;

// The body as one JSON object, or nothing.
std::optional<JsonValue> read_object(std::span<const std::uint8_t> body);

// nullptr when absent.
const JsonValue* member(const JsonValue& obj, std::string_view key) noexcept;
std::optional<std::uint64_t> as_u64(const JsonValue* v) noexcept;
const std::string* as_str(const JsonValue* v) noexcept;

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_member(const JsonValue& obj, std::string_view key) {
  const std::string* s = as_str(member(obj, key));
  if (s == nullptr) return std::nullopt;
  return kelo::hex::decode_ci<N>(*s);
}

// "error_code" of a refusal body; empty when the body has none.
std::string error_code(std::span<const std::uint8_t> body);

// The common 401 answer: revoked or merely unauthenticated.
template <class Error, class Kind>
Error unauthorized(std::span<const std::uint8_t> body) {
  return Error::of(is_device_revoked(body) ? Kind::DeviceRevoked : Kind::Unauthenticated);
}

}  // namespace kelo_core::plugins::sync::engine::wire
