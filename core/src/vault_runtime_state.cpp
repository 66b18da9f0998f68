/*
 * Keeps the vaults held in memory as one map from vault id to slot, guarded by a read-write lock,
 * beside a person session with its own lock, small text caches and an idle clock. Slow work such
 * as an unlock takes a LockTicket first, runs without the lock and then installs; the install is
 * refused if lock_generation_ has moved since, which is how a lock wins over an unlock already
 * under way. Code that needs both locks takes slots_.mu_ before person_.mu_. Readers either copy
 * keys out or keep a guard that holds writers off while they work.
 */
#include "kelo_core/vault_runtime_state.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"

namespace kelo_core {

namespace {

using protocol::subkey::VaultPurpose;
using ReadLock = std::shared_lock<kelo::runtime::FairRwLock>;
using WriteLock = std::unique_lock<kelo::runtime::FairRwLock>;

// Ends the process when an invariant on key tiers is broken, so that no key is derived from the
// wrong tier.
[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// One shared instance that lives as long as the process, so a read guard can hand out a reference
// even when its id is not in the map.
const Slot& empty_slot() {
  static const Slot empty{};
  return empty;
}

std::optional<PersonProfile> copy_profile(const std::optional<PersonProfile>& p) {
  if (!p) return std::nullopt;
  return PersonProfile{p->profile_id, copy_key(p->profile_key)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Key tiers

Key32 SharedSingletonKey::derive(protocol::aead::AadVersion version, VaultPurpose purpose) const {
  // The owner tier derives straight from its key and honours the requested version. The group tier
  // below ignores the version, since it has a single derivation, and accepts only purposes that
  // group_purpose_for maps; any other purpose aborts.
  if (tier_ == SingletonTier::Owner)
    return protocol::subkey::derive_subkey_versioned(key_.span(), version, purpose);
  auto group = group_purpose_for(purpose);
  if (!group) fatal("owner-only role requested from the group singleton tier");
  const protocol::subkey::GroupKey group_key(key_.span());
  return protocol::subkey::derive_group_subkey_v0_2(group_key, *group);
}

// ---------------------------------------------------------------------------
// Slots

std::string_view to_string(SlotKind kind) noexcept {
  switch (kind) {
    case SlotKind::Empty: return "Empty";
    case SlotKind::Recovering: return "Recovering";
    case SlotKind::Unlocked: return "Unlocked";
    case SlotKind::ImportSource: return "ImportSource";
  }
  return "Empty";
}

// Differs from to_string in case and in the underscore of import_source, so the two are not
// interchangeable for code that compares the text.
std::string_view slot_log_name(SlotKind kind) noexcept {
  switch (kind) {
    case SlotKind::Empty: return "empty";
    case SlotKind::Recovering: return "recovering";
    case SlotKind::Unlocked: return "unlocked";
    case SlotKind::ImportSource: return "import_source";
  }
  return "empty";
}

void to_json(nlohmann::json& j, SlotKind kind) { j = std::string(to_string(kind)); }

std::string_view to_string(VaultAuthority authority) noexcept {
  return authority == VaultAuthority::Owner ? "owner" : "member";
}

void to_json(nlohmann::json& j, VaultAuthority authority) { j = std::string(to_string(authority)); }

// A group key wins even when the root key is held too, so an owner whose vault has a group derives
// the same shared subkeys as its members. Only a slot without a group key falls back to the root
// key, and a slot with neither aborts.
SharedSingletonKey UnlockedVault::shared_singleton_key() const {
  if (group_key) return SharedSingletonKey(SingletonTier::Group, group_key->span());
  if (!root_key) fatal("a group-less unlocked slot is owner-held");
  return SharedSingletonKey(SingletonTier::Owner, root_key->span());
}

// The argument must not view the group key already stored here, because reset destroys that key
// before the new one is copied in.
void UnlockedVault::set_group_key(KeySpan32 key) {
  group_key.reset();  // the old key wipes itself here
  group_key.emplace(key);
}

namespace {
// Compares in constant time, so the duration does not tell how many leading bytes of two keys
// agree. Both spans are 32 bytes long, so the size of one serves for both.
bool same_items_key(KeySpan32 a, KeySpan32 b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

// Keeps the list newest first and free of duplicates. A key already present stays at its old
// position; otherwise it goes to the front and, once the list exceeds kMaxRetiredItemsKeys, the
// oldest key at the back is dropped.
void push_retired(std::vector<Key32>& retired, KeySpan32 old) {
  if (std::any_of(retired.begin(), retired.end(), [&](const Key32& k) { return same_items_key(k.span(), old); }))
    return;
  retired.insert(retired.begin(), Key32(old));
  if (retired.size() > kMaxRetiredItemsKeys) retired.pop_back();
}
}  // namespace

// Adds an older key without touching the current one. The current key is never listed as retired,
// so passing it does nothing.
void UnlockedVault::keep_retired_items_key(KeySpan32 old) {
  if (!same_items_key(old, items_key.span())) push_retired(retired_items_keys, old);
}

// Makes next the current key and retires the one it replaces. With current A and retired [B, C], a
// call with B first removes B from the list, then puts A in front, giving current B and retired
// [A, C]. Passing the current key changes nothing. The span must not view a key in
// retired_items_keys, since the erase may move or destroy it before it is copied.
void UnlockedVault::retire_items_key(KeySpan32 next) {
  if (same_items_key(next, items_key.span())) return;
  std::erase_if(retired_items_keys, [&](const Key32& k) { return same_items_key(k.span(), next); });
  push_retired(retired_items_keys, items_key.span());
  items_key = Key32(next);
}

// An id that is not in the map reads as an empty slot, so callers need no separate check for
// absence. The reference into the map is good only while this guard holds the read lock.
const Slot& SlotReadGuard::operator*() const {
  auto it = map_->find(id_);
  return it == map_->end() ? empty_slot() : it->second;
}

// Rebuilds a second, independent pair from the secret bytes of the first, which stays usable.
std::unique_ptr<PersonKeyPair> copy_key_pair(const PersonKeyPair& pair) {
  const auto secret = pair.to_plaintext_bytes();
  return std::make_unique<PersonKeyPair>(PersonKeyPair::from_plaintext_bytes(secret.span()));
}

// Forgets who the person is but keeps pending_claim_secret, pending_admission and person_locked.
// The generation goes up even if there was no identity, so work begun against the earlier session
// fails its generation check. The old pair is returned rather than destroyed here, which lets a
// caller release it after dropping the lock.
std::unique_ptr<PersonKeyPair> PersonSession::drop_identity() {
  ++generation;
  std::unique_ptr<PersonKeyPair> old;
  if (identity) old = std::move(identity->key_pair);
  identity.reset();
  profile.reset();
  pending_key_transition.reset();
  return old;
}

// Does not raise the generation itself; callers run drop_identity first, so a replacement counts
// as one step. The key pair must be non-null, because clone_identity and identity_status
// dereference it whenever an identity is present.
void PersonSession::adopt(PersonSessionInstall install) {
  identity = PersonIdentity{install.person_id, std::move(install.key_pair)};
  profile = std::move(install.profile);
  pending_key_transition = std::move(install.pending_key_transition);
  person_locked = false;
}

// Goes further than drop_identity by also discarding the pending claim and admission. It is what
// locking a vault uses, while an unlock uses drop_identity and so leaves a pending claim in place.
std::unique_ptr<PersonKeyPair> PersonSession::clear() {
  auto old = drop_identity();
  if (pending_claim_secret) {
    // The container wipes its capacity on release; wipe the live bytes first
    // as well, so nothing survives a shrink the allocator might not see.
    kelo::secure_wipe(pending_claim_secret->data(), pending_claim_secret->size());
    pending_claim_secret.reset();
  }
  pending_admission.reset();
  return old;
}

// ---------------------------------------------------------------------------
// Queries

std::optional<VaultId> SlotMap::smallest_of_kind(SlotKind kind) const {
  // The map is ordered by id (byte order), so the first match is the smallest.
  for (const auto& [id, slot] : slots_)
    if (slot.kind() == kind) return id;
  return std::nullopt;
}

std::optional<VaultId> SlotMap::active_vault_id() const {
  ReadLock lk(mu_);
  return smallest_of_kind(SlotKind::Unlocked);
}

// Never waits for the lock. An empty result means either that no vault is unlocked or that the
// lock was busy, and the caller cannot tell which.
std::optional<VaultId> SlotMap::active_vault_id_now() const {
  ReadLock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return smallest_of_kind(SlotKind::Unlocked);
}

std::optional<VaultId> SlotMap::smallest_recovering_vault_id() const {
  ReadLock lk(mu_);
  return smallest_of_kind(SlotKind::Recovering);
}

// Both searches run under one hold of the lock, so a vault moving from recovering to unlocked
// cannot slip between them. An unlocked vault wins even if a recovering one has a smaller id.
std::optional<VaultId> SlotMap::active_or_recovering_vault_id() const {
  ReadLock lk(mu_);
  if (auto id = smallest_of_kind(SlotKind::Unlocked)) return id;
  return smallest_of_kind(SlotKind::Recovering);
}

// Takes the lock twice, once for the id and once for its kind, so the answer is the kind at the
// second look. A slot removed in between reports Empty.
SlotKind SlotMap::slot_kind_active() const {
  auto id = active_or_recovering_vault_id();
  if (!id) return SlotKind::Empty;
  return slot_kind(*id);
}

SlotKind SlotMap::slot_kind(const VaultId& id) const {
  ReadLock lk(mu_);
  auto it = slots_.find(id);
  return it == slots_.end() ? SlotKind::Empty : it->second.kind();
}

SlotReadGuard SlotMap::slot_read(const VaultId& id) const {
  return SlotReadGuard(ReadLock(mu_), &slots_, id);
}

SlotReadGuard SlotMap::slot_read_active() const {
  // The active id is found under the guard's own hold: one pass through the
  // lock per read rather than two, and no writer can switch the vault
  // between the lookup and the guard.
  ReadLock lk(mu_);
  const auto id = smallest_of_kind(SlotKind::Unlocked);
  // The legacy id is used only when nothing is unlocked, so whatever slot it names, unlocked() on
  // it gives null and callers take their locked path.
  return SlotReadGuard(std::move(lk), &slots_, id ? *id : legacy_vault_id());
}

std::optional<std::filesystem::path> SlotMap::import_source_root(const VaultId& id) const {
  ReadLock lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  if (const auto* src = it->second.import_source()) return src->root;
  return std::nullopt;
}

// The result carries the read guard along with the key, so the vault cannot be locked or replaced
// until the caller drops it. Keep it short-lived, and do not call a method that writes to the slot
// map from the same thread while holding it, as that call would wait for its own guard.
std::optional<SharedSingletonMaterial> SlotMap::hold_unlocked_shared_singleton_material() const {
  auto guard = slot_read_active();
  const auto* unlocked = guard->unlocked();
  if (!unlocked) return std::nullopt;  // the guard is released here
  auto key = unlocked->shared_singleton_key();
  auto hash = unlocked->meta_sha256;
  return SharedSingletonMaterial{std::move(guard), std::move(key), hash};
}

// Works like the shared singleton hold but adds a copy of the items key and the binding id.
// Everything is read through the guard before the guard moves into the result, so all parts belong
// to the same vault state.
std::optional<AttachmentMaterialHold> SlotMap::hold_unlocked_attachment_material() const {
  auto guard = slot_read_active();
  const auto* unlocked = guard->unlocked();
  if (!unlocked) return std::nullopt;
  AttachmentMaterial material{copy_key(unlocked->items_key), unlocked->binding_id,
                              unlocked->shared_singleton_key()};
  return AttachmentMaterialHold{std::move(guard), std::move(material)};
}

// Unlike the hold functions this releases the lock on return, so the key may outlive the unlocked
// slot it came from. The at() lookup cannot miss, since the id was found under the same hold.
std::optional<SharedSingletonKey> SlotMap::peek_unlocked_shared_singleton_key() const {
  ReadLock lk(mu_);
  auto id = smallest_of_kind(SlotKind::Unlocked);
  if (!id) return std::nullopt;
  return slots_.at(*id).unlocked()->shared_singleton_key();
}

// Never waits: a busy lock is reported as Busy and says nothing about the key. A missing slot and
// a slot of another kind both give NotUnlocked, and the keys are compared in constant time.
ItemsKeyCheck SlotMap::try_check_items_key(const VaultId& id, KeySpan32 key) const {
  ReadLock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return ItemsKeyCheck::Busy;
  auto it = slots_.find(id);
  if (it == slots_.end() || !it->second.unlocked()) return ItemsKeyCheck::NotUnlocked;
  const auto& held = it->second.unlocked()->items_key;
  return sodium_memcmp(held.data(), key.data(), key.size()) == 0 ? ItemsKeyCheck::Same : ItemsKeyCheck::Different;
}

std::optional<Key32> SlotMap::peek_unlocked_root_key_clone() const {
  ReadLock lk(mu_);
  auto id = smallest_of_kind(SlotKind::Unlocked);
  if (!id) return std::nullopt;
  const auto& root = slots_.at(*id).unlocked()->root_key;
  if (!root) return std::nullopt;
  return copy_key(*root);
}

// Copies key and hash under one hold, so the pair is consistent; two separate reads could straddle
// a refresh of the hash. A vault held without a root key gives an empty result.
std::optional<RootKeyAndHash> SlotMap::peek_unlocked_root_key_and_hash_clone() const {
  ReadLock lk(mu_);
  auto id = smallest_of_kind(SlotKind::Unlocked);
  if (!id) return std::nullopt;
  const auto* unlocked = slots_.at(*id).unlocked();
  if (!unlocked->root_key) return std::nullopt;
  return RootKeyAndHash{copy_key(*unlocked->root_key), unlocked->meta_sha256};
}

std::optional<Key32> SlotMap::peek_recovering_root_key_clone(const VaultId& id) const {
  ReadLock lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  const auto* rec = it->second.recovering();
  if (!rec) return std::nullopt;
  return copy_key(rec->root_key);
}

std::optional<AttachmentMaterial> SlotMap::peek_unlocked_attachment_material() const {
  ReadLock lk(mu_);
  for (const auto& [id, slot] : slots_) {
    if (const auto* u = slot.unlocked())
      return AttachmentMaterial{copy_key(u->items_key), u->binding_id, u->shared_singleton_key()};
  }
  return std::nullopt;
}

// Matches only a vault held as a member, meaning a group key and no root key. An owner's vault
// that has both keys is passed over, so the result is empty for it.
std::optional<MemberKeys> SlotMap::peek_unlocked_member_keys_clone() const {
  ReadLock lk(mu_);
  for (const auto& [id, slot] : slots_) {
    const auto* u = slot.unlocked();
    if (u && u->group_key && !u->root_key)
      return MemberKeys{copy_key(*u->group_key), copy_key(u->items_key), u->binding_id};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Installs

LockTicket SlotMap::lock_ticket() const noexcept {
  return LockTicket{lock_generation_.load(std::memory_order_acquire)};
}

// Under mu_ held for writing.
std::optional<Slot> SlotMap::install_unlocked_locked(const VaultId& id, UnlockedVault unlocked) {
  // Remove every other Unlocked slot, so exactly one vault is unlocked; the
  // one that was active is handed back.
  std::optional<Slot> displaced;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->first != id && it->second.kind() == SlotKind::Unlocked) {
      if (!displaced) displaced = std::move(it->second);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  std::optional<Slot> same_id;
  // Moved out before the assignment below, which would otherwise destroy the old content instead
  // of letting it be returned.
  if (auto it = slots_.find(id); it != slots_.end()) same_id = std::move(it->second);
  slots_.insert_or_assign(id, Slot{std::move(unlocked)});
  if (displaced) return displaced;
  if (same_id) return same_id;
  return Slot{};
}

// Installs an unlocked vault without a person, dropping the identity of the previous session. An
// empty result means a lock came after the ticket was taken and nothing was changed. A successful
// install does not move lock_generation_, so the ticket remains good until the next lock.
std::optional<Slot> VaultRuntimeState::set_unlocked_locking_others(const VaultId& id,
                                                                    UnlockedVault unlocked,
                                                                    LockTicket ticket) {
  WriteLock lk(slots_.mu_);
  if (slots_.lock_generation_.load() != ticket.generation) return std::nullopt;  // keys wiped on return
  // Must run before the move on the next line, as it reads the unlock time from the vault. It also
  // starts the idle count afresh, so idle time from before the unlock does not count against the
  // new vault.
  idle_.restart(unlocked.unlocked_at_ms);
  auto displaced = slots_.install_unlocked_locked(id, std::move(unlocked));
  std::unique_ptr<PersonKeyPair> old_pair;
  {
    WriteLock pk(person_.mu_);
    old_pair = person_.session_.drop_identity();
  }
  return displaced;
}

// Both locks are held across both checks and the change, so vault and person switch together or
// not at all. The session generation catches a sign-in or sign-out that happened during the
// unlock, which the ticket alone would miss. Without an install the vault is still opened, but
// with no identity.
std::optional<Slot> VaultRuntimeState::set_unlocked_locking_others_with_person_session(
    const VaultId& id, UnlockedVault unlocked, std::optional<PersonSessionInstall> install,
    std::uint64_t expected_generation, LockTicket ticket) {
  WriteLock lk(slots_.mu_);
  WriteLock pk(person_.mu_);
  if (slots_.lock_generation_.load() != ticket.generation || person_.session_.generation != expected_generation)
    return std::nullopt;
  idle_.restart(unlocked.unlocked_at_ms);
  auto displaced = slots_.install_unlocked_locked(id, std::move(unlocked));
  const auto old_pair = person_.session_.drop_identity();
  if (install) person_.session_.adopt(std::move(*install));
  return displaced;
}

// Other slots stay as they are, including an unlocked one; only the slot with this id is replaced.
// The person session is cleared in full, pending claim included.
bool VaultRuntimeState::install_recovering(const VaultId& id, RecoveringMaterial material,
                                           LockTicket ticket) {
  // Declared before the lock so that they are destroyed after it: locals go in reverse order, and
  // readers then need not wait while old keys are released.
  std::unique_ptr<PersonKeyPair> old_pair;
  Slot replaced;
  WriteLock lk(slots_.mu_);
  if (slots_.lock_generation_.load() != ticket.generation) return false;
  if (auto it = slots_.slots_.find(id); it != slots_.slots_.end()) replaced = std::move(it->second);
  slots_.slots_.insert_or_assign(id, Slot{std::move(material)});
  WriteLock pk(person_.mu_);
  old_pair = person_.session_.clear();
  return true;
}

// Takes the recovering material out so the caller can finish the unlock with it. lock_generation_
// is left alone, so the same ticket still works for the install that follows. The person
// generation does rise through clear, so a value meant as expected_generation has to be read after
// this call.
std::optional<RecoveringMaterial> VaultRuntimeState::take_recovering(const VaultId& id, LockTicket ticket) {
  std::unique_ptr<PersonKeyPair> old_pair;
  std::optional<RecoveringMaterial> taken;
  {
    WriteLock lk(slots_.mu_);
    if (slots_.lock_generation_.load() != ticket.generation) return std::nullopt;
    auto it = slots_.slots_.find(id);
    if (it == slots_.slots_.end() || it->second.kind() != SlotKind::Recovering) return std::nullopt;
    taken = std::move(std::get<RecoveringMaterial>(it->second.value));
    slots_.slots_.erase(it);
    WriteLock pk(person_.mu_);
    old_pair = person_.session_.clear();
  }
  return taken;
}

std::optional<std::pair<VaultId, RecoveringMaterial>> SlotMap::take_recovering_if_expired(
    std::uint64_t now_ms, std::uint64_t lifetime_ms) {
  std::optional<std::pair<VaultId, RecoveringMaterial>> taken;
  WriteLock lk(mu_);
  const auto id = smallest_of_kind(SlotKind::Recovering);
  if (!id) return taken;
  auto it = slots_.find(*id);
  const std::uint64_t started = std::get<RecoveringMaterial>(it->second.value).filled_at_ms;
  // A clock that reads earlier than the start counts as age 0 instead of wrapping to a huge value.
  // The limit is inclusive: filled at 2000 with a lifetime of 3000, the slot stays at 4999 and is
  // taken at 5000. Only the recovering slot with the smallest id is looked at in one call.
  if ((now_ms > started ? now_ms - started : 0) < lifetime_ms) return taken;
  taken.emplace(*id, std::move(std::get<RecoveringMaterial>(it->second.value)));
  slots_.erase(it);
  return taken;
}

// Checks the ticket only. Unlike set_import_source, it asks neither for an unlocked vault nor that
// no other source is open.
bool SlotMap::install_import_source(const VaultId& id, ImportSourceMaterial material, LockTicket ticket) {
  WriteLock lk(mu_);
  if (lock_generation_.load() != ticket.generation) return false;
  slots_.insert_or_assign(id, Slot{std::move(material)});
  return true;
}

// Allows one import source at a time, and only beside an unlocked vault. An outdated ticket also
// reports NoActiveVault, since a lock came in between. Opening the same id again passes the search
// for other sources and replaces the earlier one.
ImportSourceInstall SlotMap::set_import_source(const VaultId& id, ImportSourceMaterial material,
                                               LockTicket ticket) {
  std::optional<ImportSourceMaterial> refused;  // wiped after the lock is released
  {
    WriteLock lk(mu_);
    if (lock_generation_.load() != ticket.generation || !smallest_of_kind(SlotKind::Unlocked)) {
      refused.emplace(std::move(material));
      return ImportSourceInstall::NoActiveVault;
    }
    for (const auto& [other, slot] : slots_) {
      if (other != id && slot.kind() == SlotKind::ImportSource) {
        refused.emplace(std::move(material));
        return ImportSourceInstall::AnotherSourceOpen;
      }
    }
    slots_.insert_or_assign(id, Slot{std::move(material)});
  }
  return ImportSourceInstall::Installed;
}

// ---------------------------------------------------------------------------
// Removals

UnlockedVault* SlotMap::active_unlocked_locked() {
  auto id = smallest_of_kind(SlotKind::Unlocked);
  if (!id) return nullptr;
  return std::get_if<UnlockedVault>(&slots_.at(*id).value);
}

Slot SlotMap::remove_active_locked() {
  // Raised before the search, so installs with an earlier ticket are refused even when no vault
  // was unlocked.
  lock_generation_.fetch_add(1);
  auto id = smallest_of_kind(SlotKind::Unlocked);
  if (!id) return Slot{};
  auto node = slots_.extract(*id);
  return std::move(node.mapped());
}

// Counts as a lock even if the id is unknown: tickets become outdated and the person session is
// cleared. The caches are evicted after the slot lock is released, which keeps their locks out of
// the lock order.
Slot VaultRuntimeState::take(const VaultId& id) {
  Slot removed;
  {
    WriteLock lk(slots_.mu_);
    removed = erase_as_lock_locked(slots_.slots_.find(id));
  }
  evict_label_and_icon(id);
  return removed;
}

std::pair<std::optional<VaultId>, Slot> VaultRuntimeState::take_for_lock() {
  std::optional<VaultId> id;
  Slot removed;
  {
    WriteLock lk(slots_.mu_);
    id = slots_.smallest_of_kind(SlotKind::Unlocked);
    if (!id) id = slots_.smallest_of_kind(SlotKind::Recovering);
    // Passing end() still performs the lock without a slot to remove, so an unlock in progress
    // cannot install after the user has asked to lock.
    removed = erase_as_lock_locked(id ? slots_.slots_.find(*id) : slots_.slots_.end());
  }
  if (id) evict_label_and_icon(*id);
  return {id, std::move(removed)};
}

std::optional<std::pair<VaultId, Slot>> VaultRuntimeState::take_unlocked_if_idle(
    const std::function<bool()>& still_idle) {
  std::optional<std::pair<VaultId, Slot>> taken;
  {
    WriteLock lk(slots_.mu_);
    const auto id = slots_.smallest_of_kind(SlotKind::Unlocked);
    // Asked again under the write lock, because activity may have arrived while this call waited
    // for it. A negative answer leaves before the generation is raised, so a check that finds the
    // user active disturbs no unlock in progress.
    if (!id || !still_idle()) return std::nullopt;
    taken.emplace(*id, erase_as_lock_locked(slots_.slots_.find(*id)));
  }
  evict_label_and_icon(taken->first);
  return taken;
}

// Runs the callback after the slot is gone and the session cleared, but still under the write
// lock, so no reader or install gets in until it returns. The callback must therefore not use
// methods that take the slot lock. Import sources and unknown ids return false with nothing run.
bool VaultRuntimeState::take_and_run_blocking_for_id(const VaultId& id,
                                                     const std::function<void()>& while_held) {
  {
    WriteLock lk(slots_.mu_);
    auto it = slots_.slots_.find(id);
    if (it == slots_.slots_.end()) return false;
    const SlotKind kind = it->second.kind();
    if (kind != SlotKind::Unlocked && kind != SlotKind::Recovering) return false;
    (void)erase_as_lock_locked(it);
    while_held();
  }
  evict_label_and_icon(id);
  return true;
}

// The common core of every lock. The caller holds slots_.mu_ for writing and passes an iterator
// found under that same hold, or end(). The generation is raised first and in either case, then
// the slot is moved out and the person session cleared. The old key pair is declared before the
// person lock, so it is released after that lock.
Slot VaultRuntimeState::erase_as_lock_locked(std::map<VaultId, Slot>::iterator it) {
  slots_.lock_generation_.fetch_add(1);
  Slot removed;
  if (it != slots_.slots_.end()) {
    removed = std::move(it->second);
    slots_.slots_.erase(it);
  }
  std::unique_ptr<PersonKeyPair> old_pair;
  WriteLock pk(person_.mu_);
  old_pair = person_.session_.clear();
  return removed;
}

// Lets the callback edit the vault in place and decide its fate in one hold of the lock, so no
// reader sees a half-made change. Returning false removes the vault just as a lock would. The
// callback must not take the slot lock or keep the reference.
VaultRuntimeState::HeldChange VaultRuntimeState::change_unlocked_or_take(
    const VaultId& id, const std::function<bool(UnlockedVault&)>& keep) {
  {
    WriteLock lk(slots_.mu_);
    auto it = slots_.slots_.find(id);
    if (it == slots_.slots_.end()) return HeldChange::NotUnlocked;
    auto* u = std::get_if<UnlockedVault>(&it->second.value);
    if (!u) return HeldChange::NotUnlocked;
    if (keep(*u)) return HeldChange::Kept;
    (void)erase_as_lock_locked(it);
  }
  evict_label_and_icon(id);
  return HeldChange::Taken;
}

void VaultRuntimeState::evict_label_and_icon(const VaultId& id) {
  labels_.evict(id);
  icons_.evict(id);
}

// Leaves slots of other kinds and lock_generation_ untouched, so closing the sources does not
// disturb an unlock in progress.
std::vector<ImportSourceMaterial> SlotMap::take_all_import_sources() {
  std::vector<ImportSourceMaterial> out;
  WriteLock lk(mu_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (auto* src = std::get_if<ImportSourceMaterial>(&it->second.value)) {
      out.push_back(std::move(*src));
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<ImportSourceMaterial> SlotMap::take_import_source(const VaultId& id) {
  WriteLock lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  auto* src = std::get_if<ImportSourceMaterial>(&it->second.value);
  if (!src) return std::nullopt;
  ImportSourceMaterial out = std::move(*src);
  slots_.erase(it);
  return out;
}

namespace {
bool import_source_expired(const Slot& slot, std::uint64_t now_ms, std::uint64_t ttl_ms) {
  const auto* src = slot.import_source();
  if (!src) return false;
  // With a source opened at 1000 and a ttl of 500, time 1499 gives age 499 and keeps it, while
  // 1500 expires it. A time before the opening counts as age 0.
  const std::uint64_t age = now_ms >= src->opened_at_ms ? now_ms - src->opened_at_ms : 0;
  return age >= ttl_ms;
}
}  // namespace

// Needs only the read lock, so a periodic check can run beside other readers. The answer may be
// outdated once it returns, which is why take_import_source_if_expired tests again under the write
// lock.
bool SlotMap::has_expired_import_source(std::uint64_t now_ms, std::uint64_t ttl_ms) const {
  ReadLock lk(mu_);
  for (const auto& [id, slot] : slots_)
    if (import_source_expired(slot, now_ms, ttl_ms)) return true;
  return false;
}

std::optional<std::pair<VaultId, ImportSourceMaterial>> SlotMap::take_import_source_if_expired(
    std::uint64_t now_ms, std::uint64_t ttl_ms) {
  WriteLock lk(mu_);
  // The map iterates in id order: the first expired one has the smallest id.
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (!import_source_expired(it->second, now_ms, ttl_ms)) continue;
    std::pair<VaultId, ImportSourceMaterial> out{it->first, std::move(std::get<ImportSourceMaterial>(it->second.value))};
    slots_.erase(it);
    return out;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// In-place changes

void SlotMap::set_group_key(const VaultId& id, KeySpan32 key) {
  WriteLock lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  if (auto* u = std::get_if<UnlockedVault>(&it->second.value)) u->set_group_key(key);
}

void SlotMap::retire_items_key(const VaultId& id, KeySpan32 next) {
  WriteLock lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  if (auto* u = std::get_if<UnlockedVault>(&it->second.value)) u->retire_items_key(next);
}

void SlotMap::keep_retired_items_key(const VaultId& id, KeySpan32 old) {
  WriteLock lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  if (auto* u = std::get_if<UnlockedVault>(&it->second.value)) u->keep_retired_items_key(old);
}

// Overwrites the current key without adding it to the retired list. Use retire_items_key when the
// old key must remain available.
void SlotMap::replace_items_key(const VaultId& id, KeySpan32 key) {
  WriteLock lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  if (auto* u = std::get_if<UnlockedVault>(&it->second.value)) u->items_key = Key32(key);
}

// Compare and set: the hash changes only if it still equals the one the caller started from, so a
// late update does not overwrite a newer value.
void SlotMap::refresh_meta_hash_if(const VaultId& id, const Digest32& expected, const Digest32& next) {
  WriteLock lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  auto* u = std::get_if<UnlockedVault>(&it->second.value);
  if (u && u->meta_sha256 == expected) u->meta_sha256 = next;
}

// ---------------------------------------------------------------------------
// Caches

void VaultTextCache::set(const VaultId& id, std::optional<std::string> text) {
  WriteLock lk(mu_);
  if (text) texts_.insert_or_assign(id, std::move(*text));
  else texts_.erase(id);
}

void VaultTextCache::evict(const VaultId& id) {
  WriteLock lk(mu_);
  texts_.erase(id);
}

std::optional<std::string> VaultTextCache::get(const VaultId& id) const {
  ReadLock lk(mu_);
  auto it = texts_.find(id);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Person session

std::uint64_t PersonSessionCell::generation() const {
  ReadLock lk(mu_);
  return session_.generation;
}

std::optional<Id16> PersonSessionCell::clone_person_id() const {
  ReadLock lk(mu_);
  if (!session_.identity) return std::nullopt;
  return session_.identity->person_id;
}

std::unique_ptr<PersonKeyPair> PersonSessionCell::clone_identity() const {
  std::optional<kelo::SecretArray<protocol::person_key::kSecretFormBytes>> secret;
  {
    ReadLock lk(mu_);
    if (!session_.identity) return nullptr;
    // Only the secret bytes are copied under the lock, so the hold stays short.
    secret.emplace(session_.identity->key_pair->to_plaintext_bytes().span());
  }
  // The public halves are expanded outside the lock.
  return std::make_unique<PersonKeyPair>(PersonKeyPair::from_plaintext_bytes(secret->span()));
}

// Empty both without an identity and for an identity that has no person id yet, so an empty result
// does not prove that no key pair is held.
std::optional<PersonIdentityStatus> PersonSessionCell::identity_status() const {
  ReadLock lk(mu_);
  if (!session_.identity || !session_.identity->person_id) return std::nullopt;
  return PersonIdentityStatus{*session_.identity->person_id,
                              session_.identity->key_pair->public_half()};
}

std::optional<PersonProfile> PersonSessionCell::clone_profile() const {
  ReadLock lk(mu_);
  return copy_profile(session_.profile);
}

std::optional<std::string> PersonSessionCell::clone_pending_key_transition() const {
  ReadLock lk(mu_);
  return session_.pending_key_transition;
}

std::unique_ptr<PersonKeyPair> PersonSessionCell::clear() {
  WriteLock lk(mu_);
  return session_.clear();
}

// Clears only the session the caller saw; if another replaced it meanwhile, the call returns false
// and leaves it alone. The old pair is declared before the lock and so is destroyed after its
// release.
bool PersonSessionCell::clear_if_generation(std::uint64_t generation) {
  std::unique_ptr<PersonKeyPair> old;
  WriteLock lk(mu_);
  if (session_.generation != generation) return false;
  old = session_.clear();
  return true;
}

// Of two callers that read the same generation only the first succeeds, because drop_identity
// raises it before the new identity goes in.
bool PersonSessionCell::install_if_generation(PersonSessionInstall install, std::uint64_t generation) {
  std::unique_ptr<PersonKeyPair> old;
  WriteLock lk(mu_);
  if (session_.generation != generation) return false;  // `install` wipes itself
  old = session_.drop_identity();
  session_.adopt(std::move(install));
  return true;
}

void PersonSessionCell::set_pending_claim_secret(std::span<const std::uint8_t, 32> secret) {
  // Copied before the lock is taken, so the allocation does not keep readers waiting.
  kelo::SecretBytes fresh(secret.begin(), secret.end());
  WriteLock lk(mu_);
  if (session_.pending_claim_secret)
    kelo::secure_wipe(session_.pending_claim_secret->data(), session_.pending_claim_secret->size());
  session_.pending_claim_secret = std::move(fresh);
}

std::optional<kelo::SecretBytes> PersonSessionCell::clone_pending_claim_secret() const {
  ReadLock lk(mu_);
  if (!session_.pending_claim_secret) return std::nullopt;
  return session_.pending_claim_secret->clone();
}

void PersonSessionCell::clear_pending_claim_secret() {
  WriteLock lk(mu_);
  if (session_.pending_claim_secret)
    kelo::secure_wipe(session_.pending_claim_secret->data(), session_.pending_claim_secret->size());
  session_.pending_claim_secret.reset();
}

void PersonSessionCell::set_pending_admission(PendingAdmission admission) {
  WriteLock lk(mu_);
  session_.pending_admission = std::move(admission);
}

void PersonSessionCell::clear_pending_admission() {
  WriteLock lk(mu_);
  session_.pending_admission.reset();
}

void PersonSessionCell::set_person_locked(bool locked) {
  WriteLock lk(mu_);
  session_.person_locked = locked;
}

bool PersonSessionCell::person_locked() const {
  ReadLock lk(mu_);
  return session_.person_locked;
}

// ---------------------------------------------------------------------------
// Idle clock

std::uint64_t IdleClock::relative_millis(std::uint64_t now_ms) {
  const auto epoch = epoch_ms_.load();
  if (epoch == 0) {
    // Two racing first calls may both store; that only shifts the origin.
    epoch_ms_.store(now_ms);
    return 0;
  }
  return now_ms < epoch ? 0 : now_ms - epoch;
}

std::uint64_t IdleClock::idle_millis(std::uint64_t now_ms) {
  const auto rel = relative_millis(now_ms);
  const auto last = last_activity_ms_.load();
  // Activity recorded after now_ms was sampled can make last the larger value; that counts as no
  // idle time. With last 2500 and a relative time of 6000, the result is 3500.
  return rel < last ? 0 : rel - last;
}

void IdleClock::restart(std::uint64_t unlocked_at_ms) {
  last_activity_ms_.store(relative_millis(unlocked_at_ms));
}

void VaultRuntimeState::report_user_activity(const HostCtx& host) {
  idle_.report_user_activity(host.monotonic_millis());
}

void IdleClock::report_user_activity(std::uint64_t now) {
  const auto epoch = epoch_ms_.load();
  // The first report sets the origin itself, so its own relative time is 0.
  if (epoch == 0) {
    epoch_ms_.store(now);
    last_activity_ms_.store(0);
  } else {
    last_activity_ms_.store(now < epoch ? 0 : now - epoch);
  }
}

std::uint32_t IdleClock::auto_lock_timeout_secs() const noexcept {
  return auto_lock_timeout_secs_.load();
}
void IdleClock::set_auto_lock_timeout_secs(std::uint32_t secs) noexcept {
  auto_lock_timeout_secs_.store(secs);
}
void IdleClock::mark_full_unlock_done() noexcept { full_unlock_done_.store(true); }
bool IdleClock::has_full_unlock_this_session() const noexcept {
  return full_unlock_done_.load();
}

}  // namespace kelo_core
