// Import sources: a second vault opened read-only beside the active one, so
// the importer can copy notes, dictionary words and attachments from it. Its
// keys, derived from its password or recovery phrase, sit in an ImportSource
// slot of the session state under the id the caller gave; nothing of the
// active vault changes. At most one source is open, only while a vault is
// unlocked, and for at most 30 minutes from its opening (sweep_expired, run
// by the auto-lock tick); every lock and every successful unlock closes it
// (close_all, lock.hpp).
//
// Opening takes the authentication permit without waiting and holds it to
// the end; the key derivation runs on the blocking pool; the slot map is
// never held across file I/O or a derivation, so a lock during the
// derivation wins and the open is refused at its install.
//
// The note commands only read: they list the source's note ids and decode
// one note at a time under one slot read guard, so a close waits for a read
// in flight.
//
// Log target: kelo_core::plugins::vault_unlock::import_source.
//
// Thread safety: run on a worker.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_core/plugins/vault_unlock/key_derivation.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::vault_unlock::import_source {

inline constexpr std::string_view kImportSourceTarget = "kelo_core::plugins::vault_unlock::import_source";
inline constexpr std::chrono::milliseconds kSourceTtl = std::chrono::seconds(1800);

// ---- Credentials --------------------------------------------------------------

struct SourcePassword {
  kelo::SecretString password;
};
struct SourceRecoveryPhrase {
  kelo::SecretString phrase;
};

struct SourceCredential {
  std::variant<SourcePassword, SourceRecoveryPhrase> value;

  // Exactly one of the two: the password alone or the phrase alone. Both or
  // neither: none, and what was given is wiped unused.
  static std::optional<SourceCredential> from_ipc(std::optional<kelo::SecretString> password,
                                                  std::optional<kelo::SecretString> recovery_phrase);
};

// The source's root key from its recovery phrase through the meta's recovery
// wrap (v0.1 or v0.2 rules by `v0_2`), then its items key. A phrase that does
// not open the wrap is InvalidCredentialOrVault; every other failure
// InvalidVaultMeta. The phrase is wiped. Memory-hard: run on the blocking pool.
UnlockResult<ImportSourceMaterial> derive_from_phrase(const protocol::vault_meta::VaultMeta& meta, bool v0_2,
                                                      kelo::SecretString phrase, std::uint64_t opened_at_ms,
                                                      std::filesystem::path root);

// ---- Open, close, expiry -------------------------------------------------------------

// What one operation runs with, all borrowed.
struct ImportEnv {
  kelo::runtime::Runtime& runtime;
  VaultRuntimeState& state;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
};

// The vault in `root` opened as a source under `id`. Refusals leave the
// slot map as it was and wipe the credential and any derived key.
UnlockResult<void> open_at_root(const ImportEnv& env, const std::filesystem::path& root, const VaultId& id,
                                SourceCredential credential);
// The same with the root of `id` under the app data directory.
UnlockResult<void> open(const ImportEnv& env, const VaultId& id, SourceCredential credential);
// The command: a malformed id is VaultNotFound, not exactly one credential
// InvalidCredentialOrVault, both before any file is read.
UnlockResult<void> import_source_open(const ImportEnv& env, std::string_view source_vault_id,
                                      std::optional<kelo::SecretString> password,
                                      std::optional<kelo::SecretString> recovery_phrase);

// Drops the id's source (keys wiped); a no-op unless its slot is ImportSource.
// An extracted-backup directory stays (the sweep and close_all remove it).
void close(VaultRuntimeState& state, const VaultId& id);
// Drops at most one source at least `ttl` old by the host's monotonic clock,
// removing its "import-staging" directory.
void sweep_expired(VaultRuntimeState& state, const HostCtx& host, std::chrono::milliseconds ttl = kSourceTtl);

// Calls `reader` with the id's source material under the slot map's read
// lock; none when the id's slot is not ImportSource. The reader must not
// wait on anything and returns copies.
template <class F>
auto with_keys(const VaultRuntimeState& state, const VaultId& id, F&& reader)
    -> std::optional<std::invoke_result_t<F&, const ImportSourceMaterial&>> {
  const auto guard = state.slot_read(id);
  const auto* source = guard->import_source();
  if (!source) return std::nullopt;
  return reader(*source);
}

// ---- Reading notes --------------------------------------------------------------------------

enum class ImportSourceReadErrorKind : std::uint8_t {
  SessionClosed = 0,
  InvalidNoteId = 1,
  NoteNotFound = 2,
  CannotDecrypt = 3,
  Io = 4,
  JoinFailure = 5,
};
std::string_view to_string(ImportSourceReadErrorKind kind) noexcept;
using ImportSourceReadError = KindError<ImportSourceReadErrorKind>;
nlohmann::json to_json_value(const ImportSourceReadError& e);

template <class T>
using ReadResult = kelo::Result<T, ImportSourceReadError>;

// The ids of the source's notes/ ("<lower-case uuid>.kln" regular entries),
// ascending; a source without notes/ has none.
ReadResult<std::vector<std::string>> list_note_ids(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                                   const VaultId& source);
// One note's markdown, decoded on the blocking pool under one slot read
// guard.
ReadResult<kelo::SecretString> read_note(const ImportEnv& env, const VaultId& source, std::string_view note_id);

// The commands; a malformed source id is SessionClosed.
ReadResult<std::vector<std::string>> import_source_list_notes(const VaultRuntimeState& state,
                                                              const kelo_format::VaultIo& io,
                                                              std::string_view source_vault_id);
ReadResult<kelo::SecretString> import_source_read_note(const ImportEnv& env, std::string_view source_vault_id,
                                                       std::string_view note_id);
// Never fails; answers null.
void import_source_close(VaultRuntimeState& state, std::string_view source_vault_id);

}  // namespace kelo_core::plugins::vault_unlock::import_source
