// `vault.themes` on disk: reading it under the vault's themes key, writing
// it sealed and atomically, and the serialised read-modify-write.
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/themes.hpp"
#include "singleton.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/themes_blob.hpp"
#include "plugins/themes/library.hpp"

namespace kelo_core::plugins::themes::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kThemesFile = "vault.themes";

void themes_warn_undecryptable() {
  kelo::log::warn(kLogTarget, "vault.themes exists but no copy could be decrypted; refusing to treat it as empty",
                  {{"event", "themes_undecryptable"}});
}

}  // namespace

// Reuses the reader of the prefs plugin and narrows its errors: an I/O failure keeps its kind, and
// whatever else went wrong is reported as InvalidVaultMeta.
kelo::Result<MetaRead, ThemesError> read_account_number_hash(const kelo_format::VaultIo& io,
                                                             const fs::path& meta_path) {
  auto meta = prefs::commands::read_account_number_hash_for_write(io, meta_path);
  if (meta) return MetaRead{meta->version, meta->account_number_hash};
  if (meta.error().kind == prefs::PrefsWriteErrorKind::Io) return kelo::err(ThemesError::io_error(meta.error().io));
  return kelo::err(ThemesError(ThemesErrorKind::InvalidVaultMeta));
}

kelo::Result<ThemesFile, kelo_format::IoFailureKind> read_themes_file(
    const kelo_format::VaultIo& io, const fs::path& root, std::span<const std::uint8_t, 32> key,
    const protocol::types::AccountNumberHash& account_number_hash) {
  // The callback decides whether a copy counts as opened, by trying to decrypt it with this key
  // and account-number hash. Content is not parsed here, so a copy that decrypts to malformed JSON
  // still counts as opened.
  auto opened = singleton::open_newest_and_sweep(io, root / kThemesFile, [&](const kelo_format::Bytes& bytes) {
    return protocol::themes_blob::decode_themes_blob(key, account_number_hash, bytes);
  });
  if (!opened) {
    if (opened.error().is_missing()) return ThemesFile{};
    // A read failure is an error and not a state. Reported as Absent, it would let a writer start
    // from an empty map and replace a library that is still there.
    if (opened.error().is_io()) return kelo::err(opened.error().io_kind());
    return ThemesFile{ThemesFileState::Undecryptable, {}};
  }
  // The plaintext is a wiping buffer, cleared when it goes.
  auto map = parse_themes_map(std::span<const std::uint8_t>(opened->data(), opened->size()));
  // parse_themes_map gives a whole map or nothing, so one bad entry makes the file Unparseable and
  // no partial map gets out.
  if (!map) return ThemesFile{ThemesFileState::Unparseable, {}};
  return ThemesFile{ThemesFileState::Readable, std::move(*map)};
}

kelo::Result<ThemeMap, ThemesError> read_themes_map_in_dir(const kelo_format::VaultIo& io, const fs::path& root,
                                                           std::span<const std::uint8_t, 32> key,
                                                           const protocol::types::AccountNumberHash& account_number_hash) {
  auto file = read_themes_file(io, root, key, account_number_hash);
  if (!file) return kelo::err(ThemesError::io_error(file.error()));
  // Undecryptable is the one state refused here. Absent and Unparseable both carry an empty map,
  // so the move below returns that for display; mutate_themes_with_dir is stricter and refuses
  // Unparseable as well.
  if (file->state == ThemesFileState::Undecryptable) {
    themes_warn_undecryptable();
    return kelo::err(ThemesError(ThemesErrorKind::StoreUnreadable));
  }
  return std::move(file->map);
}

kelo::Result<ThemeMap, ThemesError> read_themes_map_with_dir(VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                                             const fs::path& root) {
  // The key is checked first, so a locked vault is reported as such even when vault.meta is
  // missing or damaged.
  auto material = state.peek_unlocked_shared_singleton_key();
  if (!material) return kelo::err(ThemesError(ThemesErrorKind::SlotNotUnlocked));
  auto meta = read_account_number_hash(io, root / "vault.meta");
  if (!meta) return kelo::err(meta.error());
  // The key depends on the version found in vault.meta, so the meta file has to be read before the
  // themes file can be opened.
  const Key32 key = material->derive(meta->version, protocol::subkey::VaultPurpose::CustomThemesKey);
  return read_themes_map_in_dir(io, root, key.span(), meta->account_number_hash);
}

kelo::Result<void, ThemesError> write_themes_map_in_dir(const kelo_format::VaultIo& io, const fs::path& root,
                                                        protocol::aead::AadVersion version,
                                                        std::span<const std::uint8_t, 32> key,
                                                        const protocol::types::AccountNumberHash& account_number_hash,
                                                        const ThemeMap& map) {
  const fs::path path = root / kThemesFile;
  // Tombstones count as entries, so deleting the last live theme still writes a file. This branch
  // needs a map with no entries at all, for example when a name that was never there is deleted
  // from an absent library.
  if (map.empty()) {
    (void)io.remove_file(path);  // an empty library is no file
    return {};
  }
  // Sealing finishes before the write starts, so an encoding failure leaves the existing file
  // untouched.
  auto sealed = encode_themes_map(version, key, account_number_hash, map);
  if (!sealed) return kelo::err(sealed.error());
  if (auto wrote = io.write(path, std::move(*sealed), kelo_format::WriteOptions::vault_file()); !wrote) {
    return kelo::err(ThemesError::io_error(wrote.error()));
  }
  return {};
}

kelo::Result<void, ThemesError> mutate_themes_with_dir(VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                                       const fs::path& root, VaultLifecycleHooks& hooks,
                                                       const ThemesMutation& mutation) {
  // The slot map comes before the quiesce lock: a vault-wide reseal holds
  // the slot map for writing while it waits for the quiesce lock.
  auto material = state.hold_unlocked_shared_singleton_material();
  // The material also carries a guard on the slot, used below to learn which vault the key belongs
  // to. It stays in scope until the function returns, so the key and the checked id belong
  // together throughout.
  if (!material) return kelo::err(ThemesError(ThemesErrorKind::SlotNotUnlocked));
  // The root was resolved before the locks; another vault may have become
  // the unlocked one since, and its key must not seal into this directory.
  if (material->guard.id() != paths::vault_id_from_root(root)) {
    kelo::log::warn(kLogTarget, "themes write targeted a vault that is not the unlocked one",
                    {{"event", "themes_write_refused"}, {"reason", "vault_target_mismatch"}});
    return kelo::err(ThemesError(ThemesErrorKind::SlotNotUnlocked));
  }
  // Taken in shared mode, so it does not keep other mutations out; the writer mutex on the next
  // line does that. Both are held until the return.
  auto quiesce = singleton_quiesce::shared();
  std::lock_guard writer(write_mutex());
  // Read under the locks, because the version and hash found here choose the key and are used
  // again for the write. Values read earlier could be out of date by then.
  auto meta = read_account_number_hash(io, root / "vault.meta");
  if (!meta) return kelo::err(meta.error());
  const Key32 key = material->key.derive(meta->version, protocol::subkey::VaultPurpose::CustomThemesKey);
  // The map is read again inside the locks for each change. Two imports at once therefore run one
  // after the other, and the second sees the entry the first one added.
  auto file = read_themes_file(io, root, key.span(), meta->account_number_hash);
  if (!file) return kelo::err(ThemesError::io_error(file.error()));
  switch (file->state) {
    case ThemesFileState::Undecryptable:
      themes_warn_undecryptable();
      return kelo::err(ThemesError(ThemesErrorKind::StoreUnreadable));
    case ThemesFileState::Unparseable:
      // Writing now would replace a library this version cannot read with
      // one holding only this change.
      kelo::log::warn(kLogTarget, "vault.themes opened but its content could not be read; refusing to replace it",
                      {{"event", "themes_unparseable"}});
      return kelo::err(ThemesError(ThemesErrorKind::StoreUnreadable));
    // With no file the map is empty, so the first import creates the library.
    case ThemesFileState::Absent:
    case ThemesFileState::Readable:
      break;
  }
  // The mutation runs with the locks held, so it should be short and must not call back into this
  // function: the writer mutex is not recursive.
  mutation(file->map);
  if (auto wrote = write_themes_map_in_dir(io, root, meta->version, key.span(), meta->account_number_hash, file->map);
      !wrote) {
    return wrote;
  }
  // Reached after a successful write, so a refused or failed change does not count as a local one.
  hooks.bump_local_change();
  return {};
}

}  // namespace kelo_core::plugins::themes::commands
