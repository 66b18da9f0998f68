/*
 * Stores a vault's label as one sealed file in the vault root. Writing and reading hand the same
 * three inputs to the blob codec: the vault's key from the keychain, its uuid and the bytes. Reads
 * never return an error but sort what went wrong into absent, unavailable or unreadable, while
 * writes and removals return a LabelError. No lock is taken here, so callers that need a
 * consistent sequence must bring their own.
 */
#include "kelo_core/plugins/vault_label/store.hpp"

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/plugins/vault_label/key.hpp"
#include "protocol/vault/vault_label_blob.hpp"

namespace kelo_core::vault_label {

namespace {
constexpr std::string_view kStoreTarget = "kelo_core::vault_label::store";
using kelo_format::IoFailureKind;
namespace blob = protocol::vault_label_blob;
}  // namespace

std::filesystem::path label_path(const std::filesystem::path& vault_root) {
  return vault_root / kLabelFileName;
}

void log_unreadable(std::string_view reason) {
  kelo::log::debug(kStoreTarget, "sealed vault label is unreadable; falling back",
                   {{"stage", "vault_label_read"}, {"kind", reason}});
}

LabelReadOutcome read_label(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                            const std::filesystem::path& vault_root, const VaultId& vault) {
  auto bytes = io.read(label_path(vault_root));
  if (!bytes) {
    // A missing file is the ordinary case of a vault with no label; other read errors say nothing
    // about whether one exists.
    if (bytes.error() == IoFailureKind::NotFound) return LabelAbsent{};
    return LabelUnavailable{};
  }
  // Reading only looks the key up. A newly created key could not open a blob sealed under an
  // earlier one.
  auto key = existing_key(keychain, vault);
  if (!key) {
    if (key.error().kind == LabelErrorKind::KeyMissing) return LabelUnreadable{};
    return LabelUnavailable{};
  }
  auto plain = blob::decode_vault_label_blob(key->span(), vault.uuid(), *bytes);
  if (!plain) {
    log_unreadable(blob::to_string(plain.error()));
    return LabelUnreadable{};
  }
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!kelo::utf8::is_valid(text)) {
    log_unreadable("not_utf8");
    return LabelUnreadable{};
  }
  return LabelText{std::string(text)};
}

LabelResult<void> write_label(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                              const std::filesystem::path& vault_root, const VaultId& vault,
                              std::string_view label) {
  // Both limits are checked before the key is fetched, so a rejected label never causes a key to
  // be created. The size is in bytes: ten two-byte letters count as 20.
  if (label.empty()) return kelo::err(LabelError{LabelErrorKind::EmptyLabel});
  if (label.size() > blob::kMaxLabelLen) return kelo::err(LabelError{LabelErrorKind::LabelTooLong});
  auto key = get_or_create_key(keychain, vault);
  if (!key) return kelo::err(key.error());
  const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  auto sealed = blob::encode_vault_label_blob(key->span(), vault.uuid(), text);
  if (!sealed) return kelo::err(LabelError{LabelErrorKind::Backend});
  if (auto w = io.write(label_path(vault_root), std::move(*sealed), kelo_format::WriteOptions::vault_file()); !w)
    return kelo::err(LabelError::io_failure(w.error()));
  kelo::log::info(kStoreTarget, "", {{"event", "vault_label_written"}});
  return {};
}

LabelResult<void> remove_label(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root) {
  auto removed = io.remove_file(label_path(vault_root));
  // A file that is already gone counts as removed, so the call can be repeated.
  if (!removed && removed.error() != IoFailureKind::NotFound)
    return kelo::err(LabelError::io_failure(removed.error()));
  return {};
}

LabelResult<void> erase(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                        const std::filesystem::path& vault_root, const VaultId& vault) {
  // Both steps run whatever the other returns. If the key goes but the file stays, read_label
  // finds no key and answers LabelUnreadable. When both fail, the key's error is the one returned.
  auto key = destroy_key(keychain, vault);
  auto file = remove_label(io, vault_root);
  if (!key) return key;
  return file;
}

}  // namespace kelo_core::vault_label
