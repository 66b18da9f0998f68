// Singleton sync ids, the cycle's file names, header nonce readers and the
// per-blob baselines of the sync state.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/uuid.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"

namespace kelo_core::plugins::sync::orchestrator {

namespace {

namespace sk = protocol::subkey;
using std::filesystem::path;

// Body of the common envelope: magic (4), version, format, nonce (24).
constexpr std::size_t kNonceOffset = 6;
// Works out to 6 + 24 = 30 bytes. Anything shorter is turned away before the header is read, so
// copying 24 nonce bytes from offset 6 stays inside the buffer.
constexpr std::size_t kMinSealed = kNonceOffset + 24;

// Keeps the leading 16 bytes of a derived subkey as the blob id. Taking any other part of the
// subkey would move every singleton to a different id, and the records already stored would no
// longer be found.
BlobId first16(const sk::Subkey& key) {
  BlobId id{};
  std::copy_n(key.span().begin(), id.size(), id.begin());
  return id;
}

// For broken invariants of the program only. Input from files or the server is answered with
// nullopt in this code and does not end the process.
[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// The tier is checked before a GroupKey is built, so the bytes of an Owner key are never used as
// group key material. An Owner vault gets nullopt, which singleton_sync_ids then leaves out.
std::optional<BlobId> group_only(const SharedSingletonKey& key, sk::GroupPurpose purpose) {
  if (key.tier() != SingletonTier::Group) return std::nullopt;
  const sk::GroupKey group(key.key());
  return first16(sk::derive_group_subkey_v0_2(group, purpose));
}

template <std::size_t N>
std::optional<Nonce> read_with(std::span<const std::uint8_t> bytes, const std::string_view (&magics)[N]) {
  // The array reference lets callers pass a braced list of literals, which a span parameter would
  // not accept. That array is a temporary, which is enough here because the result holds a copy of
  // the nonce and no view of either argument.
  return read_singleton_nonce(bytes, magics);
}

}  // namespace

BlobId sync_id_for(std::span<const std::uint8_t, 32> key, sk::VaultPurpose purpose) {
  return first16(sk::derive_subkey(key, purpose));
}

// The tier picks the derivation: an Owner key goes straight through sync_id_for, any other tier
// first maps the vault purpose to its group purpose. A purpose without a group counterpart aborts
// the process, so a new purpose passed in here needs its entry in group_purpose_for first.
BlobId shared_sync_id(const SharedSingletonKey& key, sk::VaultPurpose purpose) {
  if (key.tier() == SingletonTier::Owner) return sync_id_for(key.key(), purpose);
  const auto group = sk::group_purpose_for(purpose);
  if (!group) fatal("a shared-singleton identifier role must map to a group role");
  const sk::GroupKey group_key(key.key());
  return first16(sk::derive_group_subkey_v0_2(group_key, *group));
}

std::optional<BlobId> member_names_sync_id(const SharedSingletonKey& key) {
  return group_only(key, sk::GroupPurpose::MemberNamesSyncId);
}
std::optional<BlobId> device_bindings_sync_id(const SharedSingletonKey& key) {
  return group_only(key, sk::GroupPurpose::DeviceBindingSyncId);
}

// Only ids that exist are listed, in a fixed order but not at fixed positions. With no optional id
// set the result is prefs, themes, dictionary; with a catalog, prefs moves from index 0 to index
// 1. Callers therefore cannot address an id by its index.
std::vector<BlobId> singleton_sync_ids(const SingletonIds& ids) {
  std::vector<BlobId> out;
  const auto add = [&out](const std::optional<BlobId>& id) {
    if (id) out.push_back(*id);
  };
  add(ids.catalog);
  out.push_back(ids.prefs);
  out.push_back(ids.themes);
  out.push_back(ids.dictionary);
  add(ids.member_names);
  add(ids.device_bindings);
  add(ids.chats_catalog);
  add(ids.agent_memory_catalog);
  add(ids.personality);
  return out;
}

path themes_file_path(const path& dir) { return dir / "vault.themes"; }
path dictionary_file_path(const path& dir) { return dir / "vault.dictionary"; }
path catalog_file_path(const path& dir) { return dir / "vault.attachments"; }
path member_names_file_path(const path& dir) { return dir / "vault.member-names"; }
path device_bindings_file_path(const path& dir) { return dir / "vault.device-bindings"; }
path chats_catalog_file_path(const path& dir) { return dir / "vault.chats"; }
path agent_memory_catalog_file_path(const path& dir) { return dir / "vault.agent-memory"; }
path personality_file_path(const path& dir) { return dir / "vault.personality"; }
path attachments_dir(const path& dir) { return dir / "attachments"; }
path chats_dir(const path& dir) { return dir / "chats"; }
path memories_dir(const path& dir) { return dir / "memories"; }
// The name is the UUID text of the id plus ".kln", the same suffix that list_pending_conflicts
// strips to get back to an id.
path blob_path(const path& dir, const BlobId& id) { return dir / (kelo::Uuid{id}.to_string() + ".kln"); }

// Looks at the plain header alone and decrypts nothing. The version and format bytes at offsets 4
// and 5 are skipped, and nullopt stands both for a short buffer and for a magic outside the list.
std::optional<Nonce> read_singleton_nonce(std::span<const std::uint8_t> bytes,
                                          std::span<const std::string_view> magics) noexcept {
  if (bytes.size() < kMinSealed) return std::nullopt;
  // The length is given because the bytes are not null-terminated. Comparing string views also
  // compares lengths, so only a four-character magic can match.
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), 4);
  for (std::string_view m : magics) {
    if (m == head) {
      Nonce n{};
      std::copy_n(bytes.begin() + kNonceOffset, n.size(), n.begin());
      return n;
    }
  }
  return std::nullopt;
}

// Files of both protocol generations take the "1" and the "5" magic; the
// group-only files exist in v0.2 alone.
std::optional<Nonce> read_prefs_nonce(std::span<const std::uint8_t> b) { return read_with(b, {"KLP1", "KLP5"}); }
std::optional<Nonce> read_themes_nonce(std::span<const std::uint8_t> b) { return read_with(b, {"KLT1", "KLT5"}); }
std::optional<Nonce> read_dictionary_nonce(std::span<const std::uint8_t> b) {
  return read_with(b, {"KLD1", "KLD5"});
}
std::optional<Nonce> read_catalog_nonce(std::span<const std::uint8_t> b) { return read_with(b, {"KLC1", "KLC5"}); }
std::optional<Nonce> read_member_names_nonce(std::span<const std::uint8_t> b) { return read_with(b, {"KLO5"}); }
std::optional<Nonce> read_device_bindings_nonce(std::span<const std::uint8_t> b) { return read_with(b, {"KLU5"}); }
std::optional<Nonce> read_chats_catalog_nonce(std::span<const std::uint8_t> b) {
  return read_with(b, {"KLM1", "KLM5"});
}
std::optional<Nonce> read_agent_memory_catalog_nonce(std::span<const std::uint8_t> b) {
  return read_with(b, {"KLN1", "KLN5"});
}
std::optional<Nonce> read_personality_nonce(std::span<const std::uint8_t> b) {
  return read_with(b, {"KLZ1", "KLZ5"});
}
std::optional<Nonce> read_chats_blob_nonce(std::span<const std::uint8_t> b) { return read_with(b, {"KLJ1", "KLJ5"}); }
std::optional<Nonce> read_agent_memory_blob_nonce(std::span<const std::uint8_t> b) {
  return read_with(b, {"KLX1", "KLX5"});
}

// Replaces the whole record of the blob, so the third member goes back to empty along with the new
// version and nonce. The nonce is kept as lowercase hex, and whoever compares against it has to
// encode the same way.
void record_blob_baseline(kelo_format::sync_state::SyncState& state, const std::string& blob_id_hex,
                          const engine::SyncMeta& pulled) {
  state.blobs.insert_or_assign(blob_id_hex,
                               kelo_format::sync_state::BlobSyncState{
                                   pulled.version, kelo::hex::encode_lower(pulled.content_nonce), {}});
}

// nullopt means that no baseline was ever recorded for this blob, which is a different answer from
// a baseline whose text is empty.
std::optional<std::string> state_baseline_nonce(const kelo_format::sync_state::SyncState& state,
                                                const std::string& blob_id_hex) {
  const auto it = state.blobs.find(blob_id_hex);
  if (it == state.blobs.end()) return std::nullopt;
  return it->second.content_nonce_hex;
}

std::vector<std::pair<BlobId, Nonce>> manifest_entries(const NonceMap& map) {
  return {map.begin(), map.end()};
}

// The result is 64 lowercase hex digits for input of any length, an empty span included.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return kelo::hex::encode_lower(out);
}

// Entries of an unexpected shape are passed over one at a time and do not spoil the rest:
// updated_at values of 5, "9" and 7 give 7, because the "9" is a string. nullopt means that the
// text is not a usable document or that no directive carries a valid time.
std::optional<std::uint64_t> personality_max_updated_at(std::string_view json) {
  // With exceptions off, malformed text comes back as a discarded value, which the next check
  // catches.
  const auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto directives = doc.find("directives");
  if (directives == doc.end() || !directives->is_array()) return std::nullopt;
  std::optional<std::uint64_t> best;
  for (const auto& d : *directives) {
    if (!d.is_object()) continue;
    const auto at = d.find("updated_at");
    // A negative number parses as a signed integer: skipped like any other shape.
    if (at == d.end() || !at->is_number_unsigned()) continue;
    const auto v = at->get<std::uint64_t>();
    // The first value is taken whatever it is, so a lone updated_at of 0 gives 0 and not nullopt.
    if (!best || v > *best) best = v;
  }
  return best;
}

std::optional<BlobId> from_hex16(std::string_view text) noexcept { return kelo::hex::decode_lower<16>(text); }

}  // namespace kelo_core::plugins::sync::orchestrator
