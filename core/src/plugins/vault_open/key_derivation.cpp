/*
 * Turns a password or a person's phrase, together with the bytes of a vault.meta, into the keys of
 * an open vault. The candidate functions check the host's memory ceiling first and then run a
 * derivation task on the blocking pool, handing it its own copy of the bytes and the secret. Each
 * task parses the meta, opens the wrapped root key and works down from there: straight to the
 * items key for a personal vault, through the group key for a group one. A secret that fails
 * authentication and a file that cannot be used come back as different errors, and callers rely on
 * that difference.
 */
#include "kelo_core/vault_open.hpp"

#include <algorithm>
#include <cstring>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "log_target.hpp"
#include "kelo_core/host.hpp"
#include "password_side.hpp"
#include "vault_meta_hash.hpp"
#include "kelo_core/vault_paths.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "plugins/vault_open/unlock_steps.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {

using protocol::vault_meta::VaultMeta;
using protocol::vault_meta_v0_2::B2bVaultMeta;
using E = VaultUnlockErrorKind;

// Costs are compared in KiB but reported in MiB, and the integer division rounds down.
constexpr std::uint32_t kKibPerMib = 1024;

// The size test comes first so that a short or empty buffer is never read past its end. The magic
// must hold at least four characters, because four are compared whatever its length.
bool has_magic(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic.data(), 4) == 0;
}

// The NTV6-shaped group part: group key under the root key, items key under
// the group key; either failing is InvalidVaultMeta.
UnlockResult<DerivedKeys> finish_with_group(std::span<const std::uint8_t> meta_bytes,
                                            B2bVaultMeta group_meta, Key32 root_key) {
  // The root key is only borrowed here and is moved into the result further down, so both unwraps
  // have to come before that move.
  auto group_key = protocol::vault_meta_v0_2::unlock_group_key_ntv6(group_meta, root_key.span());
  if (!group_key) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
  auto items_key = protocol::vault_meta_v0_2::unlock_items_key_ntv6(group_meta, *group_key);
  if (!items_key) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
  // The initialisers run in the order written: binding_id and meta are copied out of group_meta
  // before group_meta itself is moved. Moving it earlier would leave those two reading a
  // moved-from object. The person fields start empty, and the phrase task fills them in
  // afterwards.
  DerivedKeys out{
      .root_key = std::move(root_key),
      .items_key = std::move(*items_key),
      .group_key = Key32(group_key->span()),
      .binding_id = group_meta.meta.items_key_id,
      .meta_sha256 = vault_meta_hash::vault_meta_sha256(meta_bytes),
      .meta = group_meta.meta,
      .group_meta = std::move(group_meta),
      .person_id = std::nullopt,
      .person_key_pair = nullptr,
  };
  return out;
}

}  // namespace

// Consumes the derived keys, hence the && qualifier: the key containers are moved, not duplicated.
// The parsed meta, the group meta and the person's id and key pair are not carried over, so a
// caller that needs them must take them out first.
UnlockedVault DerivedKeys::into_unlocked(std::uint64_t unlocked_at_ms) && {
  UnlockedVault v{
      .items_key = std::move(items_key),
      .meta_sha256 = meta_sha256,
      .binding_id = binding_id,
      .unlocked_at_ms = unlocked_at_ms,
      .root_key = std::move(root_key),
      .group_key = std::move(group_key),
  };
  return v;
}

// An authentication failure cannot tell a wrong secret from altered ciphertext, so the error names
// both possibilities. Every other protocol error is put down to the file.
VaultUnlockError map_protocol_error(protocol::ProtocolError e) noexcept {
  return e == protocol::ProtocolError::AeadFailure ? VaultUnlockError(E::InvalidCredentialOrVault)
                                                   : VaultUnlockError(E::InvalidVaultMeta);
}

// Without an id the path falls back to the current vault's root. The file itself is not opened
// here, so a missing vault.meta shows up only when the caller reads it.
UnlockResult<std::filesystem::path> vault_meta_path(const HostCtx& host,
                                                    const std::optional<VaultId>& id) {
  auto base = host.app_data_dir();
  if (!base) return kelo::err(VaultUnlockError::io_error(kelo_format::IoFailureKind::Other));
  auto root = id ? paths::vault_root_for_id_from_base(*base, *id)
                 : paths::current_vault_root_from_base(*base);
  return root / "vault.meta";
}

// Copies the password out of a const credential, which stays usable for a second derivation when a
// staged meta does not open. A phrase is not passed off as a password: any other credential kind
// yields a default-constructed secret.
kelo::SecretString staged_password(const UnlockCredential& credential) {
  if (const auto* p = std::get_if<PasswordCredential>(&credential))
    return kelo::SecretString(p->password.view());
  return kelo::SecretString();
}

// Sixteen bytes correspond to 32 hex digits; text that does not decode gives nullopt, not an
// exception.
std::optional<Id16> decode_person_id_hex(std::string_view text) noexcept {
  return kelo::hex::decode_lower<16>(text);
}

// The version passed on must match the one the root key was wrapped under. A mismatch would fail
// authentication and look just like a wrong password.
UnlockResult<Key32> derive_root_key(std::span<const std::uint8_t> password, const VaultMeta& meta) {
  auto key = open_password_wrapped_root_key(protocol::aead::AadVersion::V0_1, password, meta);
  if (!key) return kelo::err(map_protocol_error(key.error().cause));
  return std::move(*key);
}

// The root key has already been authenticated when this runs, so a failure here is blamed on the
// meta and not on the password.
UnlockResult<Key32> derive_items_key_v0_1(KeySpan32 root_key, const VaultMeta& meta) {
  auto key = protocol::vault_meta::derive_items_key(root_key, meta);
  if (!key) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
  return std::move(*key);
}

// Serves the NTV5 personal meta and also the group task, whose password wrap uses the same
// version.
UnlockResult<Key32> derive_root_key_v0_2(std::span<const std::uint8_t> password,
                                         const VaultMeta& meta) {
  auto key = open_password_wrapped_root_key(protocol::aead::AadVersion::V0_2, password, meta);
  if (!key) return kelo::err(map_protocol_error(key.error().cause));
  return std::move(*key);
}

UnlockResult<Key32> derive_items_key_v0_2(KeySpan32 root_key, const VaultMeta& meta) {
  auto key = protocol::vault_meta_v0_2::derive_items_key_v0_2(root_key, meta);
  if (!key) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
  return std::move(*key);
}

// Does the slow work for a personal vault in the calling thread, so it belongs on the blocking
// pool. The span must stay valid for the whole call, but nothing in the result points into it.
UnlockResult<DerivedKeys> derive_keys_password_task(std::span<const std::uint8_t> meta_bytes,
                                                    kelo::SecretString password) {
  // `password` is owned here and wipes itself on every return.
  const bool v0_2 = has_magic(meta_bytes, "NTV5");
  // Group-tailed generations are not handled here; they have derive_keys_group_task. The check
  // precedes parsing so that an unknown magic is reported as an unsupported version and not as a
  // damaged file.
  if (!v0_2 && !has_magic(meta_bytes, "KLV1"))
    return kelo::err(VaultUnlockError(E::VaultUpgradedUnsupported));
  auto meta = v0_2 ? protocol::vault_meta_v0_2::parse_vault_meta_v0_2(meta_bytes)
                   : protocol::vault_meta::parse_vault_meta(meta_bytes);
  if (!meta) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
  // The digest covers the raw bytes, not the parsed form, so it can be compared later with the
  // hash of a vault.meta read from disk.
  const auto digest = vault_meta_hash::vault_meta_sha256(meta_bytes);

  auto root = v0_2 ? derive_root_key_v0_2(password.bytes(), *meta)
                   : derive_root_key(password.bytes(), *meta);
  if (!root) return kelo::err(root.error());
  auto items = v0_2 ? derive_items_key_v0_2(root->span(), *meta)
                    : vault_unlock::derive_items_key_v0_1(root->span(), *meta);
  if (!items) return kelo::err(items.error());  // the root key wipes itself
  // binding_id has to be read before meta is moved, and the initialisers run in the order written.
  DerivedKeys out{
      .root_key = std::move(*root),
      .items_key = std::move(*items),
      .group_key = std::nullopt,
      .binding_id = meta->items_key_id,
      .meta_sha256 = digest,
      .meta = std::move(*meta),
      .group_meta = std::nullopt,
      .person_id = std::nullopt,
      .person_key_pair = nullptr,
  };
  return out;
}

// Password path for a group vault: the password opens the root key, the root key the group key,
// and the group key the items key.
UnlockResult<DerivedKeys> derive_keys_group_task(std::span<const std::uint8_t> meta_bytes,
                                                 kelo::SecretString password) {
  // NTV6 itself, or NTV7 and NTV8 read into the NTV6 shape.
  auto group_meta = protocol::vault_meta_ntv7::parse_b2b_tail_any(meta_bytes);
  if (!group_meta) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
  // Only this step can report a wrong credential; once the root key is open, later failures count
  // as an invalid meta.
  auto root = derive_root_key_v0_2(password.bytes(), group_meta->meta);
  if (!root) return kelo::err(root.error());
  return finish_with_group(meta_bytes, std::move(*group_meta), std::move(*root));
}

// Opens the vault with a person's phrase. The phrase yields a seed, the seed a key pair, and the
// key pair the root key wrapped for that person. The phrase must already be normalized, because
// its exact bytes determine both the id and the seed.
UnlockResult<DerivedKeys> derive_keys_person_phrase_task(
    std::span<const std::uint8_t> meta_bytes, kelo::SecretString normalized_phrase,
    const protocol::types::KdfParams& person_params) {
  // A vault without a person wrap cannot be opened by any phrase, so this counts as the wrong
  // credential. Testing it first also spares the costly derivation.
  if (!has_magic(meta_bytes, "NTV7")) return kelo::err(VaultUnlockError(E::InvalidCredentialOrVault));
  auto meta = protocol::vault_meta_ntv7::parse_vault_meta_ntv7(meta_bytes);
  if (!meta) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));

  // The id is computed from the phrase alone and also feeds the seed derivation, so both must
  // happen before the phrase is wiped.
  const auto person_id = protocol::kdf::person_id_hash(normalized_phrase.bytes());
  auto seed = protocol::kdf::derive_person_identity_seed(normalized_phrase.bytes(), person_id,
                                                         person_params);
  // Wiped before the seed is checked, so the failure path does not keep the phrase any longer than
  // the success path.
  normalized_phrase.wipe();
  if (!seed) return kelo::err(VaultUnlockError(E::InvalidVaultMeta));
  // The lambda limits the lifetime of the expanded seeds to the generation of the pair.
  auto pair = [&] {
    const auto seeds = protocol::kdf::expand_person_identity_key_seeds(seed->span());
    return std::make_unique<PersonKeyPair>(PersonKeyPair::generate_raw(
        seeds.ml_kem_768.span(), seeds.ed25519.span(), seeds.ml_dsa_65.span()));
  }();

  // A phrase of another person fails the seal's authentication: a wrong
  // credential, not a damaged file.
  auto root = protocol::vault_meta_ntv7::open_person_wrapped_root_key(
      *pair, meta->person_wrapped_root_key, meta->meta.items_key_id);
  if (!root) return kelo::err(map_protocol_error(root.error()));

  auto keys = finish_with_group(meta_bytes, meta->as_ntv6_tail(), std::move(*root));
  if (!keys) return keys;
  // Set only after the whole chain has succeeded, so a person's identity is not returned without
  // the keys it opened.
  keys->person_id = person_id;
  keys->person_key_pair = std::move(pair);
  return keys;
}

// A host that reports no ceiling is not limited, and a cost equal to the ceiling passes. With
// 262144 KiB stored and a ceiling of 131072 KiB, the error carries 256 and 128 MiB.
UnlockResult<void> check_kdf_capability(const HostCtx& host,
                                        const protocol::types::KdfParams& stored) {
  const auto ceiling = host.max_kdf_memory_kib();
  if (!ceiling || *ceiling >= stored.memory_kib) return {};
  return kelo::err(VaultUnlockError::kdf_memory_exceeds_host_capability(
      stored.memory_kib / kKibPerMib, *ceiling / kKibPerMib));
}

UnlockResult<DerivedKeys> derive_keys_from_meta_candidate(kelo::runtime::Runtime& runtime,
                                                          const HostCtx& host,
                                                          kelo::SecretString password,
                                                          std::vector<std::uint8_t> meta_bytes) {
  // A meta that does not parse skips the capability check on purpose: the task below parses it
  // again and returns the fitting error.
  if (auto core = protocol::vault_meta_v0_2::parse_vault_meta_any(meta_bytes)) {
    if (auto ok = check_kdf_capability(host, core->kdf_params); !ok) {
      const auto ceiling = host.max_kdf_memory_kib();
      kelo::log::error(kLogTarget, "vault KDF memory cost exceeds what this host can service",
                       {{"stage", "kdf_capability"},
                        {"error_kind", "KdfMemoryExceedsHostCapability"},
                        {"required_kib", core->kdf_params.memory_kib},
                        {"ceiling_kib", ceiling.value_or(0)}});
      return kelo::err(ok.error());
    }
  }
  // The closure owns both the bytes and the password, so the span given to the task stays valid on
  // the pool thread. It is mutable because the password is moved out of it.
  auto joined = runtime.run_blocking(
      [bytes = std::move(meta_bytes), pw = std::move(password)]() mutable {
        auto keys = derive_keys_password_task(bytes, std::move(pw));
        if (!keys && keys.error().kind() == E::VaultUpgradedUnsupported)
          kelo::log::error(kLogTarget, "vault.meta magic is a newer unsupported major version",
                           {{"stage", "derive"}, {"error_kind", "VaultUpgradedUnsupported"}});
        return keys;
      });
  // Two results are nested: the outer one says whether the task finished, the inner one whether
  // the derivation succeeded. Only the outer failure becomes JoinFailure.
  if (!joined) {
    kelo::log::error(kLogTarget, "blocking task join failed",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return kelo::err(VaultUnlockError(E::JoinFailure));
  }
  return std::move(*joined);
}

namespace {

// The group task on the blocking pool after the capability check; neither
// logs (only the core candidate's derivation does).
UnlockResult<DerivedKeys> derive_group_candidate(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                                 kelo::SecretString password,
                                                 std::vector<std::uint8_t> meta_bytes,
                                                 const protocol::types::KdfParams& stored) {
  // Checked before anything is queued, so a cost the host cannot serve never starts a derivation.
  if (auto ok = check_kdf_capability(host, stored); !ok) return kelo::err(ok.error());
  auto joined = runtime.run_blocking(
      [bytes = std::move(meta_bytes), pw = std::move(password)]() mutable {
        return derive_keys_group_task(bytes, std::move(pw));
      });
  if (!joined) return kelo::err(VaultUnlockError(E::JoinFailure));
  return std::move(*joined);
}

}  // namespace

// The parsed meta supplies only the stored KDF cost; the task reads the keys' wraps from
// meta_bytes. Both must therefore come from the same file.
UnlockResult<DerivedKeys> derive_keys_from_ntv6_candidate(kelo::runtime::Runtime& runtime,
                                                          const HostCtx& host,
                                                          kelo::SecretString password,
                                                          std::vector<std::uint8_t> meta_bytes,
                                                          const B2bVaultMeta& meta) {
  return derive_group_candidate(runtime, host, std::move(password), std::move(meta_bytes),
                                meta.meta.kdf_params);
}

// Differs from the NTV6 variant only in where the KDF cost is found; the task reads either
// generation into one shape.
UnlockResult<DerivedKeys> derive_keys_from_ntv7_candidate(kelo::runtime::Runtime& runtime,
                                                          const HostCtx& host,
                                                          kelo::SecretString password,
                                                          std::vector<std::uint8_t> meta_bytes,
                                                          const VaultMeta& meta) {
  return derive_group_candidate(runtime, host, std::move(password), std::move(meta_bytes),
                                meta.kdf_params);
}

UnlockResult<DerivedKeys> derive_keys_from_person_phrase(kelo::runtime::Runtime& runtime,
                                                         const HostCtx& host,
                                                         kelo::SecretString normalized_phrase,
                                                         std::vector<std::uint8_t> meta_bytes,
                                                         const protocol::types::KdfParams& person_params) {
  // The person cost is fixed, whatever the vault stores.
  if (auto ok = check_kdf_capability(host, person_params); !ok) return kelo::err(ok.error());
  // person_params is captured by value, so the task does not depend on the caller's object.
  auto joined = runtime.run_blocking(
      [bytes = std::move(meta_bytes), phrase = std::move(normalized_phrase), person_params]() mutable {
        return derive_keys_person_phrase_task(bytes, std::move(phrase), person_params);
      });
  if (!joined) return kelo::err(VaultUnlockError(E::JoinFailure));
  return std::move(*joined);
}

}  // namespace kelo_core::plugins::vault_unlock
