#include "plugins/sync/cycle/retired_keys.hpp"

#include <algorithm>

#include "kelo/rng.hpp"
#include "protocol/vault/person_rekey.hpp"

namespace kelo_core::plugins::sync::retired_keys {

namespace {

namespace pr = protocol::person_rekey;

// A blob's head: the wrap nonce (22..46) and the wrapped key (48..112) are
// all a re-wrap changes.
constexpr std::size_t kBlobHeadBytes = 112;

// Tries each retired key, newest first; `rewrap` answers the moved bytes.
template <class Rewrap>
std::optional<std::vector<std::uint8_t>> first_opening(const HeldKeys& keys, Rewrap&& rewrap) {
  if (keys.retired.empty()) return std::nullopt;
  kelo_core::rng::OsRng rng;
  std::array<std::uint8_t, 24> nonce{};
  for (const auto& old_key : keys.retired) {
    if (!rng.try_fill_bytes(nonce)) return std::nullopt;
    if (auto moved = rewrap(old_key.span(), nonce)) return moved;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> note_under_current_key(std::span<const std::uint8_t> blob,
                                                                std::span<const std::uint8_t, 16> note_id,
                                                                const HeldKeys& keys) {
  return first_opening(keys, [&](KeySpan32 old_key, std::span<const std::uint8_t, 24> nonce) {
    auto r = pr::rekey_note_blob(blob, note_id, keys.items_key_id, old_key, keys.current, nonce);
    return r ? std::optional<std::vector<std::uint8_t>>(std::move(r->blob)) : std::nullopt;
  });
}

bool move_attachment_to_current_key(std::vector<std::uint8_t>& blob, std::span<const std::uint8_t, 32> attachment_id,
                                    const HeldKeys& keys) {
  // Re-wrapped apart and put back, so a large attachment is held once.
  const std::span<const std::uint8_t> head(blob.data(), std::min(blob.size(), kBlobHeadBytes));
  auto moved = first_opening(keys, [&](KeySpan32 old_key, std::span<const std::uint8_t, 24> nonce) {
    auto r = pr::rekey_attachment_blob(head, attachment_id, keys.items_key_id, old_key, keys.current, nonce);
    return r ? std::optional<std::vector<std::uint8_t>>(std::move(*r)) : std::nullopt;
  });
  if (!moved || moved->size() != head.size()) return false;
  std::copy(moved->begin(), moved->end(), blob.begin());
  return true;
}

void owe_push_again(kelo_format::sync_state::BlobSyncState& baseline) {
  // No content nonce is all zeros: the baseline matches no note's.
  baseline.content_nonce_hex.assign(48, '0');
  baseline.doc_heads_hex.clear();
}

}  // namespace kelo_core::plugins::sync::retired_keys
