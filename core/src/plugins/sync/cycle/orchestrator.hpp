// What the sync cycle wraps around the engine: the fixed blob ids of the
// per-vault singleton files, their file names, the readers that take a
// sealed file's content nonce from its header, the per-blob baselines of the
// sync state; and the transfer discipline: push chunks, fetch windows, the
// rate-limit and attachment back-off schedules, and the check that a
// downloaded singleton is the blob the pull advertised.
//
// Waits sleep on the cycle's WaitClock and end at once when its stop token
// fires (shutdown, a vault lock): the last result is then returned as is.
//
// Thread safety: pure functions, or blocking ones for the cycle's blocking
// thread; nothing is shared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelo/runtime/periodic.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "protocol/crypto/subkey.hpp"

namespace kelo_core::plugins::sync::orchestrator {

using engine::BlobId;
using engine::Nonce;

// ---- sync ids

// First 16 bytes of the vault-tier subkey (protocol v0.1 label).
BlobId sync_id_for(std::span<const std::uint8_t, 32> key, protocol::subkey::VaultPurpose purpose);
// Owner tier: sync_id_for the root key. Group tier: the group subkey of the
// same purpose; a purpose without one ends the process.
BlobId shared_sync_id(const SharedSingletonKey& key, protocol::subkey::VaultPurpose purpose);
// Group tier only; none for an owner-tier key.
std::optional<BlobId> member_names_sync_id(const SharedSingletonKey& key);
std::optional<BlobId> device_bindings_sync_id(const SharedSingletonKey& key);

struct SingletonIds {
  std::optional<BlobId> catalog;
  BlobId prefs{};
  BlobId themes{};
  BlobId dictionary{};
  std::optional<BlobId> member_names;
  std::optional<BlobId> device_bindings;
  std::optional<BlobId> chats_catalog;
  std::optional<BlobId> agent_memory_catalog;
  std::optional<BlobId> personality;
};
// The ids present, in the field order above.
std::vector<BlobId> singleton_sync_ids(const SingletonIds& ids);

// ---- paths

std::filesystem::path themes_file_path(const std::filesystem::path& dir);
std::filesystem::path dictionary_file_path(const std::filesystem::path& dir);
std::filesystem::path catalog_file_path(const std::filesystem::path& dir);
std::filesystem::path member_names_file_path(const std::filesystem::path& dir);
std::filesystem::path device_bindings_file_path(const std::filesystem::path& dir);
std::filesystem::path chats_catalog_file_path(const std::filesystem::path& dir);
std::filesystem::path agent_memory_catalog_file_path(const std::filesystem::path& dir);
std::filesystem::path personality_file_path(const std::filesystem::path& dir);
std::filesystem::path attachments_dir(const std::filesystem::path& dir);
std::filesystem::path chats_dir(const std::filesystem::path& dir);
std::filesystem::path memories_dir(const std::filesystem::path& dir);
// The id as a canonical UUID with ".kln".
std::filesystem::path blob_path(const std::filesystem::path& dir, const BlobId& id);

// ---- nonce readers: bytes 6..29 of a file of at least 30 bytes that
// begins with one of the kind's magics; nothing opened or checked.

using NonceReader = std::optional<Nonce> (*)(std::span<const std::uint8_t>);

std::optional<Nonce> read_singleton_nonce(std::span<const std::uint8_t> bytes,
                                          std::span<const std::string_view> magics) noexcept;
std::optional<Nonce> read_prefs_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_themes_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_dictionary_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_catalog_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_member_names_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_device_bindings_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_chats_catalog_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_agent_memory_catalog_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_personality_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_chats_blob_nonce(std::span<const std::uint8_t> bytes);
std::optional<Nonce> read_agent_memory_blob_nonce(std::span<const std::uint8_t> bytes);

// ---- baselines and small helpers

// The pulled entry as the baseline of `blob_id_hex` (lower case), replacing
// any earlier one; no CRDT heads.
void record_blob_baseline(kelo_format::sync_state::SyncState& state, const std::string& blob_id_hex,
                          const engine::SyncMeta& pulled);
std::optional<std::string> state_baseline_nonce(const kelo_format::sync_state::SyncState& state,
                                                const std::string& blob_id_hex);

// Blob ids come from the server: a table keyed by them takes a random key,
// so crafted ids cannot force collisions.
struct BlobIdHash {
  kelo_core::search::KeyedHash keyed;
  std::size_t operator()(const BlobId& id) const noexcept {
    return keyed(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  }
};
using NonceMap = std::unordered_map<BlobId, Nonce, BlobIdHash>;
std::vector<std::pair<BlobId, Nonce>> manifest_entries(const NonceMap& map);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// The largest non-negative "updated_at" among "directives"; none otherwise.
std::optional<std::uint64_t> personality_max_updated_at(std::string_view json);

// 32 lower-case hex characters exactly; upper case is refused.
std::optional<BlobId> from_hex16(std::string_view text) noexcept;

// ---- transfer

inline constexpr std::size_t kMaxBlobsPerRequest = 256;
inline constexpr std::uint64_t kMaxBytesPerRequest = 8388608;

std::vector<std::vector<engine::PushBlob>> push_chunks(std::vector<engine::PushBlob> blobs);
std::size_t fetch_window(std::span<const engine::SyncMeta> pending);

// The cycle's clock and stop token for the back-off waits.
struct Waits {
  kelo::runtime::WaitClock& clock;
  std::stop_token stop;
  // False when the stop fired during the wait.
  bool wait(std::chrono::milliseconds d) const;
};

// Waits before the second to the seventh attempt on RateLimited.
inline constexpr std::array<std::chrono::milliseconds, 6> kRateLimitWaits{
    std::chrono::milliseconds(250),  std::chrono::milliseconds(500),  std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
inline constexpr int kAttachmentDownloadAttempts = 6;

using engine::Bearer;
using engine::SyncTransport;

kelo::Result<std::optional<engine::BlobBatch>, engine::PullError> rate_limit_backoff(const Waits& waits,
                                                                                     const SyncTransport& t,
                                                                                     Bearer bearer,
                                                                                     std::span<const BlobId> ids);
kelo::Result<std::vector<std::uint8_t>, engine::PullError> download_blob_backoff(const Waits& waits,
                                                                                 const SyncTransport& t,
                                                                                 Bearer bearer, const BlobId& id);
kelo::Result<void, engine::PushError> upload_attachment_backoff(const Waits& waits, const SyncTransport& t,
                                                                Bearer bearer, const engine::Id32& id,
                                                                std::span<const std::uint8_t> data);
kelo::Result<std::optional<std::vector<std::uint8_t>>, engine::PullError> download_attachment_backoff(
    const Waits& waits, const SyncTransport& t, Bearer bearer, const engine::Id32& id);

struct SingletonDownload {
  enum class Kind : std::uint8_t { Skipped, Refused, Failed, Verified };
  Kind kind = Kind::Skipped;
  engine::PullError error{};           // Failed
  std::vector<std::uint8_t> bytes;     // Verified
  std::optional<engine::SyncMeta> entry;  // Verified
};
// Refused (logged, nothing kept) when the bytes lack the entry's nonce; the
// caller must not advance past such an entry.
SingletonDownload verified_singleton_download(const Waits& waits, const SyncTransport& t, Bearer bearer,
                                              const std::optional<engine::SyncMeta>& entry, bool want,
                                              NonceReader reader, std::string_view family);

}  // namespace kelo_core::plugins::sync::orchestrator
