// Copies another device sealed under an items key that a re-key in this
// session retired (it wrote before it learnt of the re-key, and nobody sent
// the note again under the new key): while this device still holds that
// key, a pulled or downloaded copy is moved to the current key as it
// arrives, so nothing here stays under a retired key, the next re-key finds
// every blob under the key it replaces, and the server is sent the note
// again under the newest key.
//
// Only the wrap of the per-file key changes (as a re-key changes it); the
// content and its nonce stay, so the copy keeps the version and nonce it
// was listed with.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/sync_state_record.hpp"

namespace kelo_core::plugins::sync::retired_keys {

struct HeldKeys {
  std::span<const std::uint8_t, 16> items_key_id;
  KeySpan32 current;
  std::span<const Key32> retired;
};

// The note blob re-wrapped under the current key when it opens under a
// retired one; none when no retired key opens it (under the current key
// already, or under a key this device never held: left as it is).
std::optional<std::vector<std::uint8_t>> note_under_current_key(std::span<const std::uint8_t> blob,
                                                                std::span<const std::uint8_t, 16> note_id,
                                                                const HeldKeys& keys);

// The same for a sealed attachment, changed in place: true when it moved.
bool move_attachment_to_current_key(std::vector<std::uint8_t>& blob, std::span<const std::uint8_t, 32> attachment_id,
                                    const HeldKeys& keys);

// A baseline that no longer matches the local copy, so the push sends the
// copy again; the version stays, so the push replaces the server's record
// (or meets another device's newer one) instead of being refused as stale.
void owe_push_again(kelo_format::sync_state::BlobSyncState& baseline);

}  // namespace kelo_core::plugins::sync::retired_keys
