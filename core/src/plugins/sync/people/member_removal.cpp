#include "plugins/sync/people/member_removal.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/keep_both.hpp"
#include "plugins/sync/cycle/retired_keys.hpp"
#include "kelo_core/singleton_reseal.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "protocol/vault/person_rekey.hpp"

namespace kelo_core::plugins::sync::member_removal {

namespace {

namespace fs = std::filesystem;
namespace pi = protocol::person_invite;
namespace pr = protocol::person_rekey;
using E = MemberRemovalError;
using kelo_format::Bytes;
using kelo_format::IoFailureKind;

// A blob's head: the wrap nonce (22..46) and the wrapped key (48..112) are
// all a re-key of an attachment changes; the rest is never looked at.
constexpr std::size_t kBlobHeadBytes = 112;

bool is_lower_hex64(std::string_view name) { return name.size() == 64 && kelo::hex::is_lower_hex(name); }

// A copy of a quarantined or conflicting note: the note id, or none when
// the name is no note copy at all.
std::optional<std::array<std::uint8_t, 16>> note_copy_id(std::string_view name) {
  if (auto id = conflict::parse_quarantine_file_name(name)) return *id;
  if (name.ends_with(".kln")) return parse_uuid(name.substr(0, name.size() - 4));
  return std::nullopt;
}

ContentEntry note_entry(fs::path target, const std::array<std::uint8_t, 16>& id) {
  ContentEntry e{std::move(target), ContentEntry::Kind::Note, {}};
  std::copy(id.begin(), id.end(), e.id.begin());
  return e;
}

// Tries the old key, then the new: already moved is none, neither Reseal.
template <class Rekey>
RemovalResult<std::optional<Bytes>> rekey_or_already(KeySpan32 old_key, KeySpan32 new_key, Rekey&& rekey) {
  kelo_core::rng::OsRng rng;
  std::array<std::uint8_t, 24> nonce{};
  if (!rng.try_fill_bytes(nonce)) return kelo::err(E::Io);
  if (auto out = rekey(old_key, new_key, nonce)) return std::optional<Bytes>(std::move(*out));
  if (!rng.try_fill_bytes(nonce)) return kelo::err(E::Reseal);
  if (rekey(new_key, new_key, nonce)) return std::optional<Bytes>{};
  return kelo::err(E::Reseal);
}

RemovalResult<Bytes> read_bounded(const kelo_format::VaultIo& io, const fs::path& path) {
  if (auto st = io.stat(path); st && *st && (*st)->len > kMaxContentBlobBytes) return kelo::err(E::Io);
  auto bytes = io.read(path);
  if (!bytes || bytes->size() > kMaxContentBlobBytes) return kelo::err(E::Io);
  return std::move(*bytes);
}

// The re-keyed file, or none when it needs no change.
RemovalResult<std::optional<Bytes>> rekey_entry(const kelo_format::VaultIo& io, const ContentEntry& entry,
                                                const RekeyKeys& keys) {
  Bytes blob;
  KELO_TRY(blob, read_bounded(io, entry.target));
  if (entry.kind == ContentEntry::Kind::Note) {
    return rekey_note_maybe(blob, std::span<const std::uint8_t, 16>(entry.id.data(), 16), keys.items_key_id,
                            keys.old_key, keys.new_key);
  }
  // Only the head changes: re-keyed apart and put back in place, so an
  // attachment is held once however large it is.
  const std::size_t head = std::min(blob.size(), kBlobHeadBytes);
  std::optional<Bytes> new_head;
  KELO_TRY(new_head, rekey_attachment_maybe(std::span<const std::uint8_t>(blob.data(), head),
                                            std::span<const std::uint8_t, 32>(entry.id), keys.items_key_id,
                                            keys.old_key, keys.new_key));
  if (!new_head) return std::optional<Bytes>{};
  if (new_head->size() != head) return kelo::err(E::Reseal);
  std::copy(new_head->begin(), new_head->end(), blob.begin());
  return std::optional<Bytes>(std::move(blob));
}

// ---- a member's shared singletons

namespace b2b = vault_migrate::b2b;
using protocol::subkey::GroupKey;
using protocol::subkey::GroupPurpose;

constexpr std::string_view kMemberNamesFile = "vault.member-names";
constexpr std::uint64_t kMaxGroupStoreBytes = protocol::member_names_blob::kPlaintextCap + 65536;

// A singleton file as it lies; none when absent, or larger than any this
// device writes (the sync phases refuse such a file; it is not ours to move).
RemovalResult<std::optional<Bytes>> read_singleton(const kelo_format::VaultIo& io, const fs::path& path,
                                                   std::uint64_t max_len) {
  if (auto st = io.stat(path); st && *st && (*st)->len > max_len) return std::optional<Bytes>{};
  auto bytes = io.read(path);
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) return std::optional<Bytes>{};
    return kelo::err(E::Io);
  }
  if (bytes->size() > max_len) return std::optional<Bytes>{};
  return std::optional<Bytes>(std::move(*bytes));
}

// A store whose seal binds the epoch (member names, device bindings), opened
// under the old key and sealed under the new; none when the old key does not
// open it. Besides the old epoch the new one is tried: a writer between the
// new vault.meta and the new key sealed under the old key at the new epoch.
template <class Decode, class Encode>
RemovalResult<std::optional<Bytes>> reseal_epoch_store(const Bytes& blob, GroupPurpose purpose,
                                                       const MemberRekeyRequest& rekey, const MemberGroupRekey& req,
                                                       Decode&& decode,
                                                       Encode&& encode) {
  const auto old_key = protocol::subkey::derive_group_subkey_v0_2(GroupKey(req.old_group_key), purpose);
  const auto new_key = protocol::subkey::derive_group_subkey_v0_2(GroupKey(req.new_group_key), purpose);
  for (const std::uint64_t epoch : {req.old_epoch, rekey.new_epoch}) {
    auto opened = decode(old_key.span(), req.account_hash, epoch, blob);
    if (!opened) continue;
    auto sealed = encode(new_key.span(), req.account_hash, rekey.new_epoch, *opened);
    if (!sealed) return kelo::err(E::Reseal);
    return std::optional<Bytes>(std::move(*sealed));
  }
  return std::optional<Bytes>{};
}

// Stages every shared singleton of the vault root that the old group key
// opens, sealed again under the new one, beside the content already staged.
RemovalResult<void> stage_member_singletons(const kelo_format::VaultIo& io, const fs::path& root,
                                            const MemberRekeyRequest& rekey, StagedWrites& staged) {
  if (!rekey.group) return {};
  const MemberGroupRekey& req = *rekey.group;
  const auto fail = [&](E e) -> RemovalResult<void> {
    discard_staged(io, staged);
    return kelo::err(e);
  };
  protocol::types::AccountNumberHash hash{};
  std::copy(req.account_hash.begin(), req.account_hash.end(), hash.bytes.begin());
  for (const auto& s : b2b::RESEALABLE_SINGLETONS) {
    auto blob = read_singleton(io, root / s.name, b2b::max_singleton_blob_len(s.name));
    if (!blob) return fail(blob.error());
    if (!*blob) continue;
    auto next = b2b::reseal_shared_singleton(s.name, **blob, b2b::SourceTier::Group, req.old_group_key,
                                             req.new_group_key, hash);
    if (!next) {
      // Already under the new key, or under neither: left as it is.
      if (next.error() == b2b::B2bMigrationError::Crypto) continue;
      return fail(E::Reseal);
    }
    if (auto ok = stage_one(io, staged, root / s.name, std::move(*next)); !ok) return ok;
  }

  namespace mn = protocol::member_names_blob;
  namespace db = protocol::device_binding_blob;
  const auto names = [](auto key, auto id, std::uint64_t epoch, const Bytes& b) {
    return mn::decode_member_names_blob(key, id, epoch, b);
  };
  const auto seal_names = [](auto key, auto id, std::uint64_t epoch, const mn::MemberNamesMap& m) {
    return mn::encode_member_names_blob(key, id, epoch, m);
  };
  const auto bindings = [](auto key, auto id, std::uint64_t epoch, const Bytes& b) {
    return db::decode_device_binding_blob(key, id, epoch, b);
  };
  const auto seal_bindings = [](auto key, auto id, std::uint64_t epoch, const db::DeviceBindingsMap& m) {
    return db::encode_device_binding_blob(key, id, epoch, m);
  };
  const fs::path names_path = root / kMemberNamesFile;
  const fs::path bindings_path = root / device_binding::kBindingsFileName;
  for (const auto& [path, purpose] : {std::pair{names_path, GroupPurpose::MemberNamesKey},
                                      std::pair{bindings_path, GroupPurpose::DeviceBindingKey}}) {
    auto blob = read_singleton(io, path, kMaxGroupStoreBytes);
    if (!blob) return fail(blob.error());
    if (!*blob) continue;
    auto next = purpose == GroupPurpose::MemberNamesKey
                    ? reseal_epoch_store(**blob, purpose, rekey, req, names, seal_names)
                    : reseal_epoch_store(**blob, purpose, rekey, req, bindings, seal_bindings);
    if (!next) return fail(next.error());
    if (!*next) continue;
    if (auto ok = stage_one(io, staged, path, std::move(**next)); !ok) return ok;
  }
  return {};
}

// The cycles this device ran under the old key listed the owner's copies of
// the shared singletons under their new sync ids as records it could not
// name, and moved the cursor past them: the next pull lists from the start,
// so the singletons moved here merge with them instead of pushing over them.
void relist_after_group_rekey(const kelo_format::VaultIo& io, const fs::path& root, const MemberRekeyRequest& req) {
  if (!req.group) return;
  auto done = state::update_sync_state(io, root, [](state::SyncState& s) {
    if (s.cursor == 0) return state::Change<bool>{true, false};
    s.cursor = 0;
    return state::Change<bool>{true, true};
  });
  if (!done)
    kelo::log::warn(kLogTarget, "the pull cursor was not reset after a re-key; shared files may wait for a full listing",
                    {{"stage", "member_rekey"}, {"error", std::string(config::to_string(done.error()))}});
}

}  // namespace

std::string_view to_string(MemberRemovalError e) noexcept {
  return KELO_ENUM_NAMES(MemberRemovalError, KELO_MEMBER_REMOVAL_ERROR_KINDS).name(e, "Io");
}

fs::path rekey_tmp(const fs::path& target) {
  fs::path out = target;
  out.replace_filename(target.filename().string() + std::string(kRekeyTmpSuffix));
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
  return snapshot_store::parse_uuid_any(text);
}

RemovalResult<Key32> random_key() {
  Key32 key;
  kelo_core::rng::OsRng rng;
  if (!rng.try_fill_bytes(key.span())) return kelo::err(E::Io);
  return key;
}

RemovalResult<std::vector<kelo_format::DirEntry>> read_dir_or_absent(const kelo_format::VaultIo& io, const fs::path& dir) {
  auto entries = io.read_dir(dir);
  if (entries) return std::move(*entries);
  if (entries.error() == IoFailureKind::NotFound) return std::vector<kelo_format::DirEntry>{};
  return kelo::err(E::Io);
}

RemovalResult<std::optional<Bytes>> rekey_note_maybe(std::span<const std::uint8_t> blob,
                                                     std::span<const std::uint8_t, 16> note_id,
                                                     std::span<const std::uint8_t, 16> items_key_id, KeySpan32 old_key,
                                                     KeySpan32 new_key) {
  return rekey_or_already(old_key, new_key, [&](KeySpan32 from, KeySpan32 to, std::span<const std::uint8_t, 24> n) {
    auto r = pr::rekey_note_blob(blob, note_id, items_key_id, from, to, n);
    return r ? std::optional<Bytes>(std::move(r->blob)) : std::nullopt;
  });
}

RemovalResult<std::optional<Bytes>> rekey_attachment_maybe(std::span<const std::uint8_t> blob,
                                                           std::span<const std::uint8_t, 32> attachment_id,
                                                           std::span<const std::uint8_t, 16> items_key_id,
                                                           KeySpan32 old_key, KeySpan32 new_key) {
  return rekey_or_already(old_key, new_key, [&](KeySpan32 from, KeySpan32 to, std::span<const std::uint8_t, 24> n) {
    auto r = pr::rekey_attachment_blob(blob, attachment_id, items_key_id, from, to, n);
    return r ? std::optional<Bytes>(std::move(*r)) : std::nullopt;
  });
}

RemovalResult<std::vector<ContentEntry>> plan_content_rekey(const kelo_format::VaultIo& io, const fs::path& root) {
  std::vector<ContentEntry> plan;
  const auto list = [&](std::string_view sub) { return read_dir_or_absent(io, root / sub); };

  std::vector<kelo_format::DirEntry> entries;
  KELO_TRY(entries, list("notes"));
  for (const auto& e : entries) {
    if (e.is_dir || !std::string_view(e.name).ends_with(".kln")) continue;
    auto id = parse_uuid(std::string_view(e.name).substr(0, e.name.size() - 4));
    if (!id) return kelo::err(E::Invalid);
    plan.push_back(note_entry(root / "notes" / e.name, *id));
  }
  KELO_TRY(entries, list("attachments"));
  for (const auto& e : entries) {
    if (e.is_dir || !is_lower_hex64(e.name)) continue;
    ContentEntry entry{root / "attachments" / e.name, ContentEntry::Kind::Attachment, {}};
    entry.id = *kelo::hex::decode_lower<32>(e.name);
    plan.push_back(std::move(entry));
  }
  KELO_TRY(entries, list("snapshots"));
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    auto parts = snapshot_store::parse_snapshot_filename(e.name);
    if (!parts) continue;
    auto id = parse_uuid(parts->first);
    if (!id) return kelo::err(E::Invalid);
    plan.push_back(note_entry(root / "snapshots" / e.name, *id));
  }
  for (const char* sub : {"conflicts", "quarantine"}) {
    KELO_TRY(entries, list(sub));
    for (const auto& e : entries) {
      if (e.is_dir) continue;
      // Nothing else belongs there: a stray file is no copy we may leave
      // under the removed member's key.
      auto id = note_copy_id(e.name);
      if (!id) return kelo::err(E::Invalid);
      plan.push_back(note_entry(root / sub / e.name, *id));
    }
  }
  return plan;
}

RemovalResult<void> stage_one(const kelo_format::VaultIo& io, StagedWrites& staged, const fs::path& target,
                              Bytes bytes) {
  if (io.write(rekey_tmp(target), std::move(bytes), kelo_format::WriteOptions::vault_file())) {
    staged.targets.push_back(target);
    return {};
  }
  discard_staged(io, staged);
  (void)io.remove_file(rekey_tmp(target));
  return kelo::err(E::Io);
}

void discard_staged(const kelo_format::VaultIo& io, StagedWrites& staged) {
  for (const auto& t : staged.targets) (void)io.remove_file(rekey_tmp(t));
  staged.targets.clear();
}

RemovalResult<void> stage_content_rekey(const kelo_format::VaultIo& io, const std::vector<ContentEntry>& plan,
                                        const RekeyKeys& keys, StagedWrites& staged) {
  for (const auto& entry : plan) {
    auto next = rekey_entry(io, entry, keys);
    for (std::size_t i = 0; !next && next.error() == E::Reseal && i < keys.retired.size(); ++i) {
      RekeyKeys older = keys;
      older.old_key = keys.retired[i].span();
      next = rekey_entry(io, entry, older);
    }
    if (!next && next.error() == E::Reseal && keys.leave_unopened) {
      kelo::log::warn(kLogTarget, "a content file opens under neither key and stays as it is",
                      {{"stage", "member_rekey"}, {"event", "rekey_file_unopened"}});
      continue;
    }
    if (!next) {
      discard_staged(io, staged);
      return kelo::err(next.error());
    }
    if (!*next) continue;
    if (auto ok = stage_one(io, staged, entry.target, std::move(**next)); !ok) return ok;
  }
  return {};
}

void resend_rekeyed_notes(const kelo_format::VaultIo& io, const fs::path& root, std::span<const fs::path> targets) {
  std::vector<std::string> ids;
  for (const auto& t : targets) {
    const std::string name = t.filename().string();
    if (t.parent_path() != root / "notes" || !name.ends_with(".kln")) continue;
    if (auto id = parse_uuid(std::string_view(name).substr(0, name.size() - 4))) ids.push_back(kelo::hex::encode_lower(*id));
  }
  if (ids.empty()) return;
  auto done = state::update_sync_state(io, root, [&](state::SyncState& s) {
    state::Change<bool> change{true, false};
    for (const auto& id : ids) {
      auto it = s.blobs.find(id);
      if (it == s.blobs.end()) continue;
      retired_keys::owe_push_again(it->second);
      change.changed = true;
    }
    return change;
  });
  if (!done)
    kelo::log::warn(kLogTarget, "the re-keyed notes were not marked to go out again; the server keeps the old copies",
                    {{"stage", "member_rekey"}, {"error", std::string(config::to_string(done.error()))}});
}

RemovalResult<void> write_journal(const kelo_format::VaultIo& io, const fs::path& path,
                                  std::span<const std::uint8_t> bytes) {
  if (!io.write(path, Bytes(bytes.begin(), bytes.end()), kelo_format::WriteOptions::vault_file()))
    return kelo::err(E::Io);
  return {};
}

RemovalResult<void> publish_all(const kelo_format::VaultIo& io, const StagedWrites& staged) {
  bool failed = false;
  for (const auto& t : staged.targets)
    if (!io.rename(rekey_tmp(t), t)) failed = true;
  if (failed) return kelo::err(E::Io);
  return {};
}

RemovalResult<std::vector<GroupPackageDelivery>> address_packages(std::vector<pi::SignedGroupPackage> packages,
                                                                  const pi::GroupRosterPayload& roster) {
  std::vector<GroupPackageDelivery> out;
  for (auto& package : packages) {
    auto payload = pi::read_group_package_payload(package.payload_json);
    if (!payload) return kelo::err(E::Invalid);
    const auto member = std::find_if(roster.members.begin(), roster.members.end(), [&](const auto& m) {
      return m.fingerprint_hex == payload->recipient_fingerprint_hex;
    });
    if (member == roster.members.end()) continue;
    if (!member->person_id_hex) {
      // A row carried over from a roster without person ids: the server
      // cannot address it, so the member has to be invited again.
      kelo::log::warn(kLogTarget, "a remaining member has no person id; it receives no group package",
                      {{"stage", "group_rotation"},
                       {"event", "rotation_member_unaddressable"},
                       {"fingerprint", member->fingerprint_hex}});
      continue;
    }
    out.push_back({*member->person_id_hex, std::move(package)});
  }
  return out;
}

std::vector<std::string> group_rotation_reclaim_sync_ids(KeySpan32 group_key) {
  using P = protocol::subkey::GroupPurpose;
  const protocol::subkey::GroupKey key(group_key);
  std::vector<std::string> out;
  for (const P purpose : {P::CatalogSyncId, P::PrefsSyncId, P::ThemesSyncId, P::PersonalDictionarySyncId,
                          P::MemberNamesSyncId, P::DeviceBindingSyncId}) {
    const auto sub = protocol::subkey::derive_group_subkey_v0_2(key, purpose);
    out.push_back(kelo::hex::encode_lower(sub.span().first<16>()));
  }
  return out;
}

RemovalResult<fs::path> active_vault_root(const HostCtx& host, const VaultRuntimeState& state) {
  const auto base = host.app_data_dir();
  if (!base) return kelo::err(E::Io);
  return paths::active_vault_root_from_base(*base, state.active_vault_id());
}

void rebase_sync_plane_for_group_rotation(const kelo_format::VaultIo& io, const fs::path& root,
                                          KeySpan32 old_group_key) {
  const auto warn_state = [](std::string_view error) {
    kelo::log::warn(kLogTarget, "sync-plane rebase state write failed; the next cycle may strand the retired ids",
                    {{"stage", "group_rotation"}, {"error", std::string(error)}});
  };
  const auto retired = group_rotation_reclaim_sync_ids(old_group_key);
  auto done = state::update_sync_state(io, root, [&](state::SyncState& s) {
    state::Change<bool> change{true, false};
    if (!s.device_id_hex) return change;
    kelo_core::rng::OsRng rng;
    for (const auto& id : retired) {
      auto it = s.blobs.find(id);
      if (it == s.blobs.end()) continue;
      std::array<std::uint8_t, 24> nonce{};
      if (!rng.try_fill_bytes(nonce)) {
        kelo::log::warn(kLogTarget, "could not mint a reclaim nonce; leaving the baseline for the next attempt",
                        {{"stage", "group_rotation"}});
        continue;
      }
      s.pending_orphan_tombstones.push_back({id, it->second.version, kelo::hex::encode_lower(nonce)});
      s.blobs.erase(it);
      change.changed = true;
    }
    return change;
  });
  if (!done) warn_state(config::to_string(done.error()));
}

RemovalResult<void> member_rekey_inner(const kelo_format::VaultIo& io, const fs::path& root,
                                       const MemberRekeyRequest& req) {
  // No singleton writer seals under the old key between its re-seal and the
  // rename. Lock order: quiesce, then the note-write mutex.
  const auto quiesce = singleton_quiesce::exclusive();
  std::lock_guard notes_lock(notes::commands::notes_write_mutex());
  std::vector<ContentEntry> plan;
  KELO_TRY(plan, plan_content_rekey(io, root));
  StagedWrites staged;
  // A member that missed an epoch may hold copies pulled under that
  // epoch's key, which no package gives it: were they to stop the walk, the
  // member could never follow the vault again.
  if (auto ok =
          stage_content_rekey(io, plan, {req.items_key_id, req.old_items_key, req.new_items_key, true}, staged);
      !ok)
    return ok;
  if (auto ok = stage_member_singletons(io, root, req, staged); !ok) return ok;
  if (staged.targets.empty()) {
    if (!state::write_content_epoch(io, root, req.new_epoch)) return kelo::err(E::Io);
    relist_after_group_rekey(io, root, req);
    return {};
  }
  const fs::path journal = root / kRekeyJournalName;
  if (auto ok = write_journal(io, journal, req.meta); !ok) return ok;
  if (auto ok = publish_all(io, staged); !ok) return ok;
  if (!state::write_content_epoch(io, root, req.new_epoch)) return kelo::err(E::Io);
  resend_rekeyed_notes(io, root, staged.targets);
  (void)io.remove_file(journal);
  relist_after_group_rekey(io, root, req);
  return {};
}

}  // namespace kelo_core::plugins::sync::member_removal
