// The front door of the core's "member_names" feature: the display names the
// members of a shared vault give themselves, kept together in the vault's
// "vault.member-names" (one entry per person, signed by that person's key,
// the whole map sealed under the member-names group tier), and the
// "member-names" plugin's three commands.
//
// An undecryptable file is never read as an empty map (StoreUnreadable), so
// no writer can replace it with a map that lacks the other members' names.
// A name is peer text shown beside edits and devices: a name typed here
// never holds a control, a line or paragraph separator or a bidi formatting
// character, and names written elsewhere are shown with those characters
// replaced (display_name), while their stored bytes, and so their
// signatures, stay as they are.
//
// Thread safety: any thread; blocking (VaultIo inline). Every
// read-modify-write of the file holds write_mutex() and then the singleton
// quiesce lock shared, from its read to its write; reads take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/group_tier.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "protocol/identity/person_key.hpp"

namespace kelo_core::plugins::member_names {

using protocol::member_names_blob::MemberNameEntry;
using protocol::member_names_blob::MemberNamesMap;
using protocol::person_key::PersonKeyPair;
using PersonId = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kNamesFileName = "vault.member-names";
inline constexpr std::size_t kMaxNameBytes = 64;

// Declaration order is part of the contract: the values are the list order,
// from 0. Io carries an IoFailureKind; NameTooLong reaches the web UI with
// {"max": 64}; the others bare.
#define KELO_MEMBER_NAMES_ERROR_KINDS(X)                                  \
  X(Io)                                                                   \
  X(StoreUnreadable) /* the file exists but no copy opens */              \
  X(NameEmpty)                                                            \
  X(NameTooLong)                                                          \
  X(Codec) /* signing an entry or sealing the map */                      \
  X(SlotNotUnlocked) /* no unlocked vault, person or data directory */    \
  X(NotASharedVault)                                                      \
  X(NameInvalid) /* a control, separator or bidi formatting character */
enum class MemberNamesErrorKind : std::uint8_t { KELO_MEMBER_NAMES_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(MemberNamesErrorKind kind) noexcept;
using MemberNamesError = KindError<MemberNamesErrorKind>;
nlohmann::json to_json_value(const MemberNamesError& e);

// --- the store ---------------------------------------------------------------

// The process-wide writer lock of the file. Lock order: before the
// singleton quiesce lock, which its holders take shared inside it; no slot
// guard is held with it.
std::mutex& write_mutex();

// The member-names tier of a group key for the given vault id and epoch.
group_tier::GroupTier names_key_for_group(std::span<const std::uint8_t, 32> group_key,
                                          const std::array<std::uint8_t, 16>& vault_id, std::uint64_t epoch);
// The tier from "vault.meta" of `vault_root`: Io with its kind, or
// NotASharedVault for a metadata without group tail.
kelo::Result<group_tier::GroupTier, MemberNamesError> resolve_names_from_group_key(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    std::span<const std::uint8_t, 32> group_key);

// No file: the empty map. A file no copy of which opens: StoreUnreadable,
// after one WARN.
kelo::Result<MemberNamesMap, MemberNamesError> read_member_names_in_dir(const kelo_format::VaultIo& io,
                                                                        const std::filesystem::path& vault_root,
                                                                        const group_tier::GroupTier& key);
// Seals the whole map and replaces the file atomically (0600).
kelo::Result<void, MemberNamesError> write_member_names_in_dir(const kelo_format::VaultIo& io,
                                                               const std::filesystem::path& vault_root,
                                                               const group_tier::GroupTier& key,
                                                               const MemberNamesMap& map);

// NFC, White_Space trimmed at both ends, then: empty is NameEmpty, a C0 or
// C1 control, DEL, U+2028, U+2029 or a bidi formatting character anywhere
// (or text that is not UTF-8) is NameInvalid, more than 64 bytes is
// NameTooLong.
kelo::Result<std::string, MemberNamesError> canonical_name(std::string_view typed);
// A name as it may be shown: every character canonical_name refuses inside a
// name, and every byte that is not UTF-8, replaced by U+FFFD.
std::string display_name(std::string_view stored);

// The stored version + 1 for the key as stored (saturating), else 1.
std::uint64_t next_version(const MemberNamesMap& map, std::string_view person_id_text);
std::string person_id_hex(const PersonId& id);

// The caller holds write_mutex() and the quiesce lock shared. The map as
// written; nothing is written on any failure.
kelo::Result<MemberNamesMap, MemberNamesError> set_my_name_in_dir(const kelo_format::VaultIo& io,
                                                                  const std::filesystem::path& vault_root,
                                                                  const group_tier::GroupTier& key,
                                                                  const PersonKeyPair& person,
                                                                  const PersonId& person_id, std::string_view name,
                                                                  rng::RandomSource& rng);
// A signed removal (tombstone, empty name) at the next version.
kelo::Result<MemberNamesMap, MemberNamesError> clear_my_name_in_dir(const kelo_format::VaultIo& io,
                                                                    const std::filesystem::path& vault_root,
                                                                    const group_tier::GroupTier& key,
                                                                    const PersonKeyPair& person,
                                                                    const PersonId& person_id,
                                                                    rng::RandomSource& rng);

// --- the commands --------------------------------------------------------------

// The active vault's root: SlotNotUnlocked without a data directory.
kelo::Result<std::filesystem::path, MemberNamesError> active_vault_dir(const HostCtx& host,
                                                                       const VaultRuntimeState& state);
// The names key of the unlocked vault: SlotNotUnlocked when none is
// unlocked, NotASharedVault for an owner-tier vault, then the metadata's.
kelo::Result<group_tier::GroupTier, MemberNamesError> resolve_names(const kelo_format::VaultIo& io,
                                                                    const VaultRuntimeState& state,
                                                                    const std::filesystem::path& vault_root);
struct SessionPerson {
  std::unique_ptr<PersonKeyPair> pair;  // a copy, wiped when dropped
  PersonId person_id{};
};
kelo::Result<SessionPerson, MemberNamesError> session_person_id(const VaultRuntimeState& state);

// The live entries of the store, as stored.
kelo::Result<MemberNamesMap, MemberNamesError> member_names_list_with_dir(const kelo_format::VaultIo& io,
                                                                          const std::filesystem::path& vault_root,
                                                                          const VaultRuntimeState& state);
// Under write_mutex() then the quiesce lock shared; the live entries as
// written.
kelo::Result<MemberNamesMap, MemberNamesError> member_names_set_mine_with_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const VaultRuntimeState& state,
    std::string_view name);
kelo::Result<MemberNamesMap, MemberNamesError> member_names_clear_mine_with_dir(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root, const VaultRuntimeState& state);

// The answer of the three commands: one key per entry, in key order, each
// {"name", "version", "tombstone", "signature_hex"}, the name as display_name
// shows it.
std::string member_names_json_text(const MemberNamesMap& live);

}  // namespace kelo_core::plugins::member_names

namespace kelo_core {
struct CommandEnv;
}

namespace kelo_core::plugins::member_names {

// The three commands; set and clear tell the sync loop of a written change.
kelo::Result<MemberNamesMap, MemberNamesError> member_names_list(const CommandEnv& env);
kelo::Result<MemberNamesMap, MemberNamesError> member_names_set_mine(const CommandEnv& env, std::string_view name);
kelo::Result<MemberNamesMap, MemberNamesError> member_names_clear_mine(const CommandEnv& env);

}  // namespace kelo_core::plugins::member_names
