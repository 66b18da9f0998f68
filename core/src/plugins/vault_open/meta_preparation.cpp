/*
 * Reads a vault.meta into the shape of its generation and derives the vault keys from it,
 * preferring a staged meta when the password opens that one. An accepted candidate keeps the raw
 * bytes beside the parsed parts, because the derivations parse and hash those bytes again.
 * derive_with_staged_meta tries the staged file first, falls back to the local one, and returns
 * the staged bytes only when they produced the keys. Promotion is a separate step that replaces
 * vault.meta, brings the sync record along and discards the staged file last.
 */
#include "plugins/vault_open/meta_preparation.hpp"

#include <cstring>
#include <mutex>
#include <string_view>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "log_target.hpp"
#include "kelo_core/sync_state.hpp"
#include "vault_meta_incoming.hpp"
#include "plugins/vault_open/unlock_steps.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "vault_meta_hash.hpp"
#include "vault_meta_lock.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {

namespace fs = std::filesystem;
namespace v02 = protocol::vault_meta_v0_2;
namespace ntv7 = protocol::vault_meta_ntv7;
using E = VaultUnlockErrorKind;


// Sealed under the owner's root key; dropped when an adopted meta replaces it.
constexpr const char* kListA[] = {"vault.search",     "vault.workspace",          "vault.indices",
                                  "vault.graph",      "vault.embeddings",         "vault.quickunlock",
                                  "vault.quickunlock.attempts", "vault.head-state", "vault.attachment-refs"};
// Removed in the same pass as kListA, by name relative to the vault root. A new file that becomes
// unreadable when the owner's root key is replaced has to be added to one of the two lists.
constexpr const char* kListB[] = {"vault.prefs", "vault.attachments",  "vault.themes",
                                  "vault.chats", "vault.agent-memory", "vault.personality"};

// The length is tested before the comparison, so bytes shorter than a magic simply do not match.
bool starts_with_magic(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic.data(), 4) == 0;
}

kelo::SecretString password_of(const UnlockCredential& credential) {
  return staged_password(credential);
}

}  // namespace

// Parses by magic and uses no key, so success says nothing about whether a credential opens the
// file. The group part is set for Ntv6, Ntv7 and Ntv8 and stays empty for Core; derive_from_local
// dereferences it on the strength of that.
kelo::Result<AcceptedCandidate, protocol::ProtocolError> open_meta_generation(
    const kelo_format::Bytes& bytes) {
  AcceptedCandidate out;
  out.bytes = bytes;
  if (starts_with_magic(bytes, "NTV6")) {
    auto m = v02::parse_vault_meta_ntv6(bytes);
    if (!m) return kelo::err(m.error());
    out.shape = MetaShape::Ntv6;
    // Copied before the next line moves the parsed meta away; the NTV7 branch keeps the same
    // order.
    out.core = m->meta;
    out.group = std::move(*m);
  } else if (starts_with_magic(bytes, "NTV7")) {
    auto m = ntv7::parse_vault_meta_ntv7(bytes);
    if (!m) return kelo::err(m.error());
    out.shape = MetaShape::Ntv7;
    out.core = m->meta;
    out.group = m->as_ntv6_tail();
    out.person_wrapped = std::move(*m);
  } else if (starts_with_magic(bytes, "NTV8")) {
    auto m = protocol::vault_meta_ntv8::parse_vault_meta_ntv8(bytes);
    if (!m) return kelo::err(m.error());
    out.shape = MetaShape::Ntv8;
    out.group = m->as_ntv6_tail();
    // Read from the group part just stored, so that assignment has to come first.
    out.core = out.group->meta;
  } else {
    auto m = v02::parse_vault_meta_any(bytes);
    if (!m) return kelo::err(m.error());
    out.shape = MetaShape::Core;
    out.core = std::move(*m);
  }
  return out;
}

// The shape decides which derivation runs, and thus where the KDF cost is taken from.
UnlockResult<DerivedKeys> derive_from_local(const CommandEnv& env, const protocol::types::KdfParams& person_kdf,
                                            const UnlockCredential& credential, const AcceptedCandidate& local) {
  if (const auto* phrase = std::get_if<PersonPhraseCredential>(&credential)) {
    // Only NTV7 is accepted for a phrase, and the error matches the one the phrase task gives for
    // a wrong magic.
    if (local.shape != MetaShape::Ntv7) return kelo::err(VaultUnlockError(E::InvalidCredentialOrVault));
    return derive_keys_from_person_phrase(env.runtime, env.host,
                                          kelo::SecretString(phrase->normalized_phrase.view()),
                                          local.bytes, person_kdf);
  }
  switch (local.shape) {
    case MetaShape::Core:
      return derive_keys_from_meta_candidate(env.runtime, env.host, password_of(credential), local.bytes);
    case MetaShape::Ntv6:
    case MetaShape::Ntv8:
      // Dereferencing group is valid for both shapes because open_meta_generation fills it for
      // each of them.
      return derive_keys_from_ntv6_candidate(env.runtime, env.host, password_of(credential), local.bytes,
                                             *local.group);
    case MetaShape::Ntv7:
      return derive_keys_from_ntv7_candidate(env.runtime, env.host, password_of(credential), local.bytes,
                                             local.core);
  }
  // Reached only by a shape value that the switch does not name.
  return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
}

UnlockResult<DerivedKeys> derive_from_staged(const CommandEnv& env, const kelo::SecretString& password,
                                             const kelo_format::Bytes& staged,
                                             const protocol::vault_meta::VaultMeta& staged_core) {
  // Each derivation consumes its password, while this one is borrowed as const, so every call gets
  // a copy of its own.
  auto pw = [&] { return kelo::SecretString(password.view()); };
  if (starts_with_magic(staged, "NTV7")) {
    auto m = ntv7::parse_vault_meta_ntv7(staged);
    if (!m) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
    return derive_keys_from_ntv7_candidate(env.runtime, env.host, pw(), staged, m->meta);
  }
  if (starts_with_magic(staged, "NTV8")) {
    auto m = protocol::vault_meta_ntv8::parse_vault_meta_ntv8(staged);
    if (!m) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
    return derive_keys_from_ntv6_candidate(env.runtime, env.host, pw(), staged, m->as_ntv6_tail());
  }
  (void)staged_core;  // the core derivation re-reads the bytes
  return derive_keys_from_meta_candidate(env.runtime, env.host, pw(), staged);
}

// Changes no vault.meta itself: a second member in the result tells the caller that the keys
// belong to the staged bytes, and nullopt that they belong to the local file.
UnlockResult<PreparedKeys> derive_with_staged_meta(const CommandEnv& env, const UnlockNeighbours& neighbours,
                                                   const fs::path& root, const UnlockCredential& credential,
                                                   const AcceptedCandidate& local) {
  const kelo_format::VaultIo& io = env.io;
  VaultMetaLifecycle& lifecycle = neighbours.lifecycle;
  // Kept as a lambda so that the costly local derivation runs only when the staged meta is not
  // used.
  auto local_keys = [&]() -> UnlockResult<PreparedKeys> {
    auto keys = derive_from_local(env, neighbours.person_kdf, credential, local);
    if (!keys) return kelo::err(keys.error());
    return PreparedKeys{std::move(*keys), std::nullopt};
  };
  // Only a password proves a staged meta; a phrase never reaches this step.
  if (!std::holds_alternative<PasswordCredential>(credential)) return local_keys();

  auto staged = io.read(vault_migrate::adopt::incoming_meta_path(root));
  if (!staged) return local_keys();  // unreadable or absent: left alone
  auto staged_core = v02::parse_vault_meta_any(*staged);
  if (!staged_core) {
    // Bytes that do not parse can be rejected without a password, unlike the case further down.
    lifecycle.discard_incoming_meta(io, root);
    return local_keys();
  }

  const auto password = password_of(credential);
  auto adopted = derive_from_staged(env, password, *staged, *staged_core);
  if (adopted) return PreparedKeys{std::move(*adopted), std::move(*staged)};

  // The staged file is judged only against a password that is known good:
  // a wrong password must not cost the user a newer meta.
  auto fallback = local_keys();
  // Success with the local meta proves the password. If both derivations fail, the staged file
  // stays; if only the staged one fails, it is discarded. A JoinFailure means the derivation did
  // not finish, which says nothing about the file.
  if (fallback && adopted.error().kind() != E::JoinFailure) {
    kelo::log::info(kLogTarget,
                    "a staged newer-generation vault.meta did not open under this credential; "
                    "discarding it and using the local one",
                    {{"stage", "staged_meta"}, {"event", "not_opened"}});
    lifecycle.discard_incoming_meta(io, root);
  }
  // When both fail, the caller sees the local meta's error and not the staged one's.
  return fallback;
}

void drop_artefacts_under_replaced_root(const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                                        const fs::path& root) {
  // Results are ignored because many of these files may not exist in a given vault.
  for (const char* name : kListA) (void)io.remove_file(root / name);
  for (const char* name : kListB) (void)io.remove_file(root / name);
  (void)io.remove_dir_all(root / "attachments-text");
  hooks.invalidate_quick_unlock(root);
  (void)io.remove_dir_all(root / "chats");
  (void)io.remove_dir_all(root / "memories");
  (void)io.remove_file(root / "vault.dictionary");
}

void promote_incoming_meta(const kelo_format::VaultIo& io, VaultLifecycleHooks& hooks,
                           VaultMetaLifecycle& lifecycle, const fs::path& root,
                           const kelo_format::Bytes& staged) {
  {
    // Held across the read and the write, so the decision about the old file is made on the very
    // file that gets replaced.
    std::lock_guard meta_lock(vault_meta_lock::vault_meta_writer_lock());
    const auto old = io.read(root / "vault.meta");
    // Singletons move from the owner tier to the group tier only when a
    // personal meta gives way to a group-tailed one; a personal meta staged
    // over a personal one keeps the tier, and its files stay readable.
    const bool owner_root_replaced = old && !v02::has_b2b_tail(*old) && v02::has_b2b_tail(staged);
    // Dropping comes before the write so that an interrupted run can be repeated: the old personal
    // meta is still in place and the condition holds again. After the write it would no longer
    // hold, and the leftovers would stay.
    if (owner_root_replaced) drop_artefacts_under_replaced_root(io, hooks, root);
    // On failure the staged file and the sync record are left untouched, so the promotion can be
    // tried again.
    if (!io.write(root / "vault.meta", staged, kelo_format::WriteOptions::vault_file())) return;
  }

  const auto digest = vault_meta_hash::vault_meta_sha256(staged);
  {
    // Taken only after the vault.meta lock is released, so the two locks are not nested here.
    std::lock_guard state_lock(sync::state::sync_state_write_lock());
    // Only an existing record is brought along; none is created here.
    const auto present = io.exists(sync::state::sync_state_path(root));
    if (present && *present) {
      if (auto state = sync::state::read_sync_state(io, root)) {
        // The baseline has to name the meta now on disk, as the lowercase hex of its SHA-256, 64
        // digits long.
        state->meta_baseline_hex = kelo::hex::encode_lower(digest);
        (void)sync::state::write_record(io, root, *state);
      }
    }
  }
  // Comes last: if the run is cut short before this, the staged file is still there and promoting
  // it again writes the same bytes.
  lifecycle.discard_incoming_meta(io, root);
}

}  // namespace kelo_core::plugins::vault_unlock
