// Which generation of vault.meta a file is, read from its magic, and the
// small decisions the sync engine makes on a file's group tail: whether it
// has one, what it is, and how a changed tail is written back in the frame
// the file already had.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelo/result.hpp"
#include "protocol/error.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::meta_kind {

using protocol::vault_meta_v0_2::B2bVaultMeta;

// A vault.meta of the generations a person account owns: "NTV7" or "NTV8".
bool is_person_born(std::span<const std::uint8_t> bytes) noexcept;

// "NTV6", "NTV7" or "NTV8".
bool carries_b2b_tail(std::span<const std::uint8_t> bytes);

// The parsed group tail; none whenever it does not parse, and for a file of
// a generation without one.
std::optional<B2bVaultMeta> b2b_tail(std::span<const std::uint8_t> bytes);

// The frame of a file's group tail: by its first four bytes, NoTail for any
// other magic and for a file shorter than four bytes.
struct TailFrame {
  enum Value : std::uint8_t { Ntv6 = 0, Ntv7 = 1, Ntv8 = 2, NoTail = 3 };
  Value value = NoTail;

  constexpr TailFrame(Value v) noexcept : value(v) {}  // NOLINT: a frame is its value
  static TailFrame of(std::span<const std::uint8_t> bytes) noexcept;
  friend bool operator==(const TailFrame&, const TailFrame&) = default;
};

// The whole file in `frame`: "NTV6" and "NTV8" without a person-wrapped
// key, "NTV7" with one. Any other pairing (NoTail included) is
// InvalidVaultMeta, as is a tail the frame's writer refuses.
kelo::Result<std::vector<std::uint8_t>, protocol::ProtocolError> serialize_tail_frame(
    TailFrame frame, const B2bVaultMeta& tail, const std::optional<protocol::person_key::PersonWrappedKey>& person);

}  // namespace kelo_core::plugins::sync::meta_kind
