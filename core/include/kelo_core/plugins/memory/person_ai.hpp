// A member's private assistant data for one shared vault: the record
// PersonAiState (memory and chats files as hex, the personality, the owner
// identity code pinned for the person), sealed as a person profile blob
// ("KLY5") under the person profile key, bound to the vault id and the
// profile id, in the cache file "vault.person-ai" of the vault root. The
// stores reach it through PersonAiFs, a VaultIo over the record, so they
// run unchanged whether their files live in the vault or in the record.
//
// A cache that exists but cannot be read, opened or decoded is never
// replaced by an empty record: opening it gives none.
//
// Lock order: lock_write() (the person AI write lock) before the memory and
// chats write mutexes; never taken while one of them is held. A PersonAiFs's
// own state lock is held for one map operation only, never across I/O.
//
// Thread safety: any thread; blocking (VaultIo inline).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core::plugins::memory::person_ai {

inline constexpr std::string_view kCacheFile = "vault.person-ai";
inline constexpr std::size_t kMaxRecordBytes = 16u * 1024 * 1024;

struct PersonAiState {
  std::uint32_t v = 1;
  std::optional<std::string> personality_hex;
  std::map<std::string, std::string> files;  // relative path -> lower-case hex
  std::optional<std::string> owner_identity_code;

  // The decoded personality_hex; none when absent or not hex.
  std::optional<std::vector<std::uint8_t>> personality() const;
  void set_personality(std::optional<std::span<const std::uint8_t>> bytes);
  friend bool operator==(const PersonAiState&, const PersonAiState&) = default;
};

// Compact, members in order, empty ones left out: a new record is {"v":1}.
// None for what the decoder would refuse: a value that is not hex of even
// length, or a key or code that is not UTF-8.
std::optional<std::string> encode_person_ai_state(const PersonAiState& state);
// "v" must be 1; "personality_hex" and "owner_identity_code" may be null;
// "files" may be missing but not null; hex values of even length in either
// case; other members skipped; a member named twice, or anything but white
// space after the object: none.
std::optional<PersonAiState> decode_person_ai_state(std::span<const std::uint8_t> plaintext);

// The memory and chats files a member keeps privately.
bool is_private_family_path(std::string_view rel);

// True when the active slot is unlocked without the vault root key.
bool person_ai_is_private(const VaultRuntimeState& state);
// True when the AI stores can be used at all: root key held, or private.
bool ai_slot_unlocked(const VaultRuntimeState& state);
// The key the memory and chats stores derive theirs from.
std::optional<kelo::SecretArray<32>> seal_key_from_slot(const VaultRuntimeState& state);

// What the memory and chats seals are derived from: that key, and the AAD
// version and vault id of the vault.meta in `dir`.
enum class SealFailure : std::uint8_t { NoKey, Meta, Io };
struct SealError {
  SealFailure what = SealFailure::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;
};
struct SealBasis {
  kelo::SecretArray<32> key;
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_2;
  protocol::types::AccountNumberHash vault_id{};
};
kelo::Result<SealBasis, SealError> seal_basis(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                              const std::filesystem::path& dir);
// The failure as a store's error type E with its kinds Kind.
template <class E, class Kind>
E seal_error(const SealError& e) {
  switch (e.what) {
    case SealFailure::NoKey: return E(Kind::SlotNotUnlocked);
    case SealFailure::Meta: return E(Kind::InvalidVaultMeta);
    case SealFailure::Io: break;
  }
  return E::io_error(e.io);
}

// The person AI write lock; created on first use, never destroyed.
std::unique_lock<std::mutex> lock_write();

enum class CacheRead : std::uint8_t { Record = 0, NoCache = 1, Unreadable = 2 };
struct StateRead {
  CacheRead outcome = CacheRead::NoCache;
  PersonAiState state;  // Record only
};
StateRead read_person_ai_state(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                               const Id16& profile_id, std::span<const std::uint8_t, 32> profile_key,
                               const protocol::types::AccountNumberHash& vault_id);
// Encoded, sealed and written atomically, owner-only; false on any failure.
bool write_person_ai_state(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                           const Id16& profile_id, std::span<const std::uint8_t, 32> profile_key,
                           const protocol::types::AccountNumberHash& vault_id, const PersonAiState& state);

// The record of one operation seen as vault files. Every change is persisted
// at once; a failed persist reports Other and leaves the cache as it was.
class PersonAiFs final : public kelo_format::VaultIo {
 public:
  PersonAiFs(const kelo_format::VaultIo& vault_io, std::filesystem::path root, Id16 profile_id,
             kelo::SecretArray<32> profile_key, protocol::types::AccountNumberHash vault_id, PersonAiState state);

  kelo_format::IoResult<kelo_format::Bytes> read(const std::filesystem::path& path) const override;
  kelo_format::IoResult<kelo_format::Bytes> read_prefix(const std::filesystem::path& path,
                                                        std::uint64_t max_len) const override;
  kelo_format::IoResult<void> write(const std::filesystem::path& path, kelo_format::Bytes bytes,
                                    kelo_format::WriteOptions opts) const override;
  bool keeps_person_credential_at_rest() const override { return true; }
  kelo_format::IoResult<void> remove_file(const std::filesystem::path& path) const override;
  kelo_format::IoResult<void> remove_dir_all(const std::filesystem::path& path) const override;
  kelo_format::IoResult<void> create_dir_all(const std::filesystem::path& path) const override;
  kelo_format::IoResult<std::vector<kelo_format::DirEntry>> read_dir(const std::filesystem::path& path) const override;
  kelo_format::IoResult<bool> exists(const std::filesystem::path& path) const override;
  kelo_format::IoResult<bool> is_dir(const std::filesystem::path& path) const override;
  kelo_format::IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) const override;

  // The path relative to the root with "/" separators; none outside it.
  std::optional<std::string> rel(const std::filesystem::path& path) const;
  kelo_format::IoResult<void> persist() const;
  PersonAiState snapshot() const;

 private:
  enum class Kind { Outside, Meta, Private, Dir, Other };
  Kind kind_of(const std::filesystem::path& path, std::string& rel_out) const;

  const kelo_format::VaultIo& vault_io_;
  std::filesystem::path root_;
  Id16 profile_id_{};
  kelo::SecretArray<32> profile_key_;
  protocol::types::AccountNumberHash vault_id_{};
  mutable std::mutex mu_;
  mutable PersonAiState state_;
};

// With the person profile of the session; none when there is none, when
// "vault.meta" does not read or parse, or when a cache exists that does not
// open.
std::optional<std::unique_ptr<PersonAiFs>> open_for_active(const kelo_format::VaultIo& io,
                                                           const std::filesystem::path& root,
                                                           const VaultRuntimeState& state);

}  // namespace kelo_core::plugins::memory::person_ai
