/*
 * Keeps a vault's quick-unlock credential as two files under the vault root: a blob whose header
 * names its kind and salt, and a two-byte attempt counter. Status, disabling and stale clean-up
 * rest on the same header read and the same wipe routine. Operations that remove a credential on
 * request or as stale first take the runtime state's auth permit without waiting. PinProvider
 * turns a PIN and salt into a wrap key, and the last functions name and erase the per-vault device
 * secret held in a keychain.
 */
#include "kelo_core/quick_unlock.hpp"

#include <string>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/vault/quick_unlock_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::quick_unlock {

namespace {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;
namespace qblob = protocol::quick_unlock_blob;

constexpr std::string_view kCredentialTarget = "kelo_core::plugins::quick_unlock::commands";

}  // namespace

// Length is judged before content, so a PIN that is both too short and not numeric is reported as
// TooShort.
PinCheck validate_pin(std::string_view pin) noexcept {
  std::size_t chars = 0;
  // Counts decoded characters, not bytes: a single two-byte character counts as one. The loop
  // stops at kMinPinChars, so a long input is not decoded to its end.
  for (std::size_t at = 0; at < pin.size() && chars < kMinPinChars; ++chars)
    at += kelo::utf8::decode_one(pin.substr(at)).len;
  if (chars < kMinPinChars) return PinCheck::TooShort;
  // A byte test is enough here, since every byte of a multi-byte UTF-8 character lies outside '0'
  // to '9'.
  for (const char c : pin)
    if (c < '0' || c > '9') return PinCheck::NotDigits;
  return PinCheck::Accepted;
}

fs::path blob_path(const fs::path& root) { return root / kBlobFile; }
fs::path attempts_path(const fs::path& root) { return root / kAttemptsFile; }

// The count passes through AttemptState::from_count here and again when parsed, so both directions
// apply the same conversion to the stored byte.
std::array<std::uint8_t, 2> encode_attempt_count(std::uint32_t count) noexcept {
  return {kAttemptMagic, AttemptState::from_count(count).count};
}

// Exactly two bytes with the magic first are accepted; a truncated, longer or foreign file gives
// nullopt, which read_attempt_state turns into the limit.
std::optional<std::uint8_t> parse_attempt_count(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != 2 || bytes[0] != kAttemptMagic) return std::nullopt;
  return AttemptState::from_count(bytes[1]).count;
}

// Only a file that is absent means zero attempts. Any other read failure, or content that does not
// parse, counts as the limit reached, so damaging the counter does not win fresh attempts: a
// one-byte file yields kAttemptLimit.
AttemptState read_attempt_state(const kelo_format::VaultIo& io, const fs::path& root) {
  const auto bytes = io.read(attempts_path(root));
  if (!bytes) return bytes.error() == IoFailureKind::NotFound ? AttemptState{0} : AttemptState{kAttemptLimit};
  const auto count = parse_attempt_count(*bytes);
  return count ? AttemptState{*count} : AttemptState{kAttemptLimit};
}

QuickUnlockResult<void> persist_attempt_state(const kelo_format::VaultIo& io, const fs::path& root,
                                              AttemptState state) {
  const auto encoded = encode_attempt_count(state.count);
  auto written = io.write(attempts_path(root), kelo_format::Bytes(encoded.begin(), encoded.end()),
                          kelo_format::WriteOptions::vault_file());
  if (!written) return kelo::err(QuickUnlockError::io(written.error()));
  return {};
}

// An unreadable file and one that does not parse stay apart: the first keeps its I/O kind, the
// second becomes InvalidVaultMeta.
QuickUnlockResult<MetaRead> read_meta(const kelo_format::VaultIo& io, const fs::path& root) {
  auto bytes = io.read(root / "vault.meta");
  if (!bytes) return kelo::err(QuickUnlockError::io(bytes.error()));
  auto meta = protocol::vault_meta_v0_2::parse_vault_meta_any(*bytes);
  if (!meta) return kelo::err(QuickUnlockError(QuickUnlockErrorKind::InvalidVaultMeta));
  return MetaRead{std::move(*meta)};
}

// The method is put between quotes without escaping, so it must stay a plain word such as the two
// that status_with_dir supplies. An absent method becomes a bare null.
std::string to_json_text(const QuickUnlockStatus& status) {
  std::string out = "{\"configured\":";
  out += status.configured ? "true" : "false";
  out += ",\"method\":";
  out += status.method ? "\"" + std::string(*status.method) + "\"" : std::string("null");
  out += ",\"available\":";
  out += status.available ? "true" : "false";
  out += "}";
  return out;
}

// Reads no more than the header's length, as kind and salt are all the callers need. A missing,
// unreadable or malformed blob gives nullopt alike, so callers can't tell these apart.
std::optional<CredentialHeader> read_credential_header(const kelo_format::VaultIo& io, const fs::path& root) {
  const auto bytes = io.read_prefix(blob_path(root), qblob::kHeaderLen);
  if (!bytes) return std::nullopt;
  const auto header = qblob::parse_quick_unlock_header(*bytes);
  if (!header) return std::nullopt;
  return CredentialHeader{header->credential_salt, header->kind};
}

QuickUnlockStatus status_with_dir(const kelo_format::VaultIo& io, const fs::path& root) {
  const auto header = read_credential_header(io, root);
  if (!header) return {};
  // Any kind other than the PIN one is reported as biometric.
  return {true, header->kind == qblob::kKindPin ? "pin" : "biometric", false};
}

// Tries both files even when the first removal fails, and returns the first failure met. A file
// that is already gone counts as removed, so wiping twice succeeds.
std::optional<IoFailureKind> wipe_files(const kelo_format::VaultIo& io, const fs::path& root) {
  std::optional<IoFailureKind> first;
  for (const auto& path : {blob_path(root), attempts_path(root)}) {
    auto removed = io.remove_file(path);
    if (!removed && removed.error() != IoFailureKind::NotFound && !first) first = removed.error();
  }
  return first;
}

// For callers that can't act on a failure: it is logged under the given reason and not returned.
void wipe_files_best_effort(const kelo_format::VaultIo& io, const fs::path& root, std::string_view reason) {
  if (const auto failed = wipe_files(io, root)) {
    kelo::log::warn(kCredentialTarget, "quick-unlock credential file could not be removed",
                    {{"stage", reason}, {"io_failure_kind", std::string(kelo_format::to_string(*failed))}});
    return;
  }
  kelo::log::info(kCredentialTarget, "", {{"event", "quick_unlock_credential_removed"}, {"reason", reason}});
}

void invalidate_credential(const kelo_format::VaultIo& io, const fs::path& root) {
  wipe_files_best_effort(io, root, "invalidate_credential");
}

QuickUnlockResult<void> disable_with_dir(const kelo_format::VaultIo& io, const fs::path& root,
                                         VaultRuntimeState& state) {
  // Failures of this function leave through here, so each is logged once with its payload before
  // being returned.
  auto fail = [](QuickUnlockError e) {
    kelo::log::warn(kCredentialTarget, "",
                    {{"event", "quick_unlock_disable_failed"}, {"stage", "disable"}, {"kind", debug_form(e)}});
    return kelo::err(e);
  };
  // The permit lives until the function returns, which keeps the check and the wipe within one
  // holding. A busy permit is an error at once, not a wait.
  auto permit = state.auth_permit().try_acquire();
  if (!permit) {
    kelo::log::debug(kCredentialTarget, "quick_unlock disable rejected: another auth-pipeline op in flight",
                     {{"stage", "auth_permits"}, {"error_kind", "VaultBusyAuth"}});
    return fail(QuickUnlockErrorKind::VaultBusyAuth);
  }
  const auto present = io.exists(blob_path(root));
  if (!present || !*present) return fail(QuickUnlockErrorKind::NotConfigured);
  if (const auto failed = wipe_files(io, root)) return fail(QuickUnlockError::wipe_failed(*failed));
  return {};
}

// Removes a PIN credential whose salt the binding in the runtime state does not recognise.
// Biometric credentials are left alone, and when the permit is taken the clean-up is silently
// skipped.
void remove_stale_credential(const kelo_format::VaultIo& io, const fs::path& root, VaultRuntimeState& state) {
  auto permit = state.auth_permit().try_acquire();
  if (!permit) return;
  const auto header = read_credential_header(io, root);
  if (!header || header->kind != qblob::kKindPin) return;
  if (state.quick_unlock_binding().minted_here(header->salt)) return;
  wipe_files_best_effort(io, root, "stale_process_binding");
}

// Draws a fresh salt and derives the key through retrieve, so a later retrieve with that salt, the
// same PIN, id and parameters gives the same key.
kelo::Result<ProviderSecret, ProviderError> PinProvider::create() const {
  ProviderSecret out;
  rng::OsRng rng;
  if (!rng.try_fill_bytes(out.salt)) return kelo::err(ProviderError{});
  auto key = retrieve(out.salt);
  if (!key) return kelo::err(key.error());
  out.wrap_key = std::move(*key);
  return out;
}

kelo::Result<kelo::SecretArray<32>, ProviderError> PinProvider::retrieve(
    const std::array<std::uint8_t, 16>& salt) const {
  // Parameters are checked before the derivation runs, so unacceptable costs are refused without
  // being spent.
  if (!protocol::types::validate_kdf_params(params)) return kelo::err(ProviderError{});
  const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
  auto key = protocol::kdf::derive_quick_unlock_pin_wrap_key(secret, id, salt, params);
  if (!key) return kelo::err(ProviderError{});
  return std::move(*key);
}

// The 16 id bytes become 32 lower-case hex digits, then a colon and the vault id. Entries are
// found by this exact text, so a change of form would leave stored ones unreachable.
std::string device_secret_entry(const std::array<std::uint8_t, 16>& id, const VaultId& vault) {
  return kelo::hex::encode_lower(id) + ":" + vault.to_string();
}

kelo::Result<void, ProviderError> erase_for_vault(const std::array<std::uint8_t, 16>& id, const VaultId& vault,
                                                  const DeviceSecretKeychain& keychain) {
  return keychain.remove_entry(device_secret_entry(id, vault));
}

}  // namespace kelo_core::plugins::quick_unlock
