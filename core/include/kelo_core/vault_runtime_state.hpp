// The vault session state of the process: which vault is open with its keys,
// which is half-way through a recovery, which is open read-only as an import
// source; the single authentication permit; the label and icon caches; the
// signed-in person session; the idle clock of auto-lock. Every feature asks
// it for the active vault and its keys. A feature that writes vault files
// holds a SlotReadGuard for the whole write, so the vault cannot be locked,
// switched or re-keyed under it.
//
// Exactly one value exists per process. Only one vault is unlocked at a time:
// installing an unlocked vault removes every other unlocked slot.
//
// Every key lives in a wiping container; replacing, removing or dropping a
// slot wipes its keys. Copies of keys are made explicitly, never implicitly.
//
// It is made of small parts, each owning its lock: the slot map, the person
// session, the label cache and the icon cache (one type), the idle clock
// (atomics) and the quick-unlock binding. The state itself keeps only the
// operations that need two parts at once. Locks, in the process-wide order
// (see the declarations below): the sync cycle mutex (outside this state),
// then the authentication permit (only ever tried, never waited for), then
// the slot map, then the person session. The label
// and icon caches are never held together with another lock. A
// SlotReadGuard holder must not ask the slot map again before dropping its
// guard: with a writer queued in between, the second request would wait
// for ever.
//
// Lock generation: a lock does not take the authentication permit, so an
// unlock, quick unlock, recovery or import-source open may still be deriving
// keys when the user (or auto-lock) locks. Such an operation reads a
// LockTicket before its slow work and presents it to the install, which is
// refused (its keys wiped) when a lock ran in between; otherwise the vault
// would come open again right after the user locked it.
//
// Thread safety: every member may be called from any thread; no member does
// file I/O or key derivation of its own (commit_unlocked_rewrite runs its
// caller's write job under the slot map's write lock).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/runtime/sync.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/quick_unlock_binding.hpp"
#include "kelo_core/vault_id.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/identity/person_key.hpp"

namespace kelo_core {

class HostCtx;

using Key32 = kelo::SecretArray<32>;
using KeySpan32 = std::span<const std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;

// An explicit copy of a key (the containers are never copied implicitly).
inline Key32 copy_key(const Key32& key) { return Key32(key.span()); }

// ---------------------------------------------------------------------------
// Key tiers

// Which key seals the open vault's per-vault singleton files.
enum class SingletonTier : std::uint8_t { Owner = 0, Group = 1 };

using protocol::subkey::group_purpose_for;

// The key tier of the open vault for its singleton files: the group key of a
// shared vault, else the root key.
class SharedSingletonKey {
 public:
  SharedSingletonKey(SingletonTier tier, KeySpan32 key) : tier_(tier), key_(key) {}
  SharedSingletonKey(SharedSingletonKey&&) noexcept = default;
  SharedSingletonKey& operator=(SharedSingletonKey&&) noexcept = default;
  SharedSingletonKey(const SharedSingletonKey&) = delete;
  SharedSingletonKey& operator=(const SharedSingletonKey&) = delete;

  SharedSingletonKey clone() const { return SharedSingletonKey(tier_, key_.span()); }
  SingletonTier tier() const noexcept { return tier_; }
  KeySpan32 key() const noexcept { return key_.span(); }

  // The 32-byte key of one file kind. Owner tier: the vault subkey of the
  // root key, with the label prefix of `version`. Group tier: the group
  // subkey (always v0.2) for group_purpose_for(purpose); `version` is ignored,
  // and an owner-only purpose is a programming error that ends the process.
  Key32 derive(protocol::aead::AadVersion version, protocol::subkey::VaultPurpose purpose) const;

 private:
  SingletonTier tier_;
  Key32 key_;
};

// ---------------------------------------------------------------------------
// Slots

enum class SlotKind : std::uint8_t { Empty = 0, Recovering = 1, Unlocked = 2, ImportSource = 3 };

// "Empty", "Recovering", "Unlocked", "ImportSource": the form the web UI sees.
std::string_view to_string(SlotKind kind) noexcept;
// "empty", "recovering", "unlocked", "import_source": the form logs use.
std::string_view slot_log_name(SlotKind kind) noexcept;
// A JSON string holding to_string(kind).
void to_json(nlohmann::json& j, SlotKind kind);

// A vault opened with its recovery phrase, waiting for its new password.
struct RecoveringMaterial {
  Key32 root_key;
  Key32 items_key;
  Id16 binding_id{};
  std::uint64_t filled_at_ms = 0;  // host monotonic time
};

// Another vault opened read-only as an import source.
struct ImportSourceMaterial {
  std::filesystem::path root;
  Key32 root_key;
  Key32 items_key;
  Id16 binding_id{};
  std::uint64_t opened_at_ms = 0;  // host monotonic time
};

// Whether this device holds the open vault as its owner or as a member:
// "owner" / "member" to the web UI.
enum class VaultAuthority : std::uint8_t { Owner = 0, Member = 1 };
std::string_view to_string(VaultAuthority authority) noexcept;
void to_json(nlohmann::json& j, VaultAuthority authority);

// The key material of the open vault. At least one of root_key and
// group_key is present: a shared vault held as a member has only the group
// key, an owner vault the root key, the owner of a shared vault both.
inline constexpr std::size_t kMaxRetiredItemsKeys = 8;

struct UnlockedVault {
  Key32 items_key;
  Digest32 meta_sha256{};  // of the exact vault.meta bytes the keys came from
  Id16 binding_id{};
  std::uint64_t unlocked_at_ms = 0;  // host monotonic time of the install
  std::optional<Key32> root_key;
  std::optional<Key32> group_key;
  // Items keys a re-key in this session replaced, newest first, at most
  // kMaxRetiredItemsKeys. Another device may have sealed a note or an
  // attachment under one before it learnt of the re-key; while it is held
  // here such a copy still opens and is moved to the current key. Never
  // stored: they go with the slot.
  std::vector<Key32> retired_items_keys = {};

  // Group tier with the group key when present, else owner tier with the
  // root key; a slot with neither is a programming error.
  SharedSingletonKey shared_singleton_key() const;
  // The old group key is wiped.
  void set_group_key(KeySpan32 key);
  // `old` becomes the newest retired key (the oldest beyond the cap is
  // wiped); the current key, or one retired already, changes nothing.
  void keep_retired_items_key(KeySpan32 old);
  // `next` becomes the items key and the one it replaces is kept retired;
  // `next` is no longer retired. The current key again changes nothing.
  void retire_items_key(KeySpan32 next);
  // A slot without a root key is member-held.
  VaultAuthority authority() const noexcept {
    return root_key ? VaultAuthority::Owner : VaultAuthority::Member;
  }
};

struct EmptySlot {};

struct Slot {
  std::variant<EmptySlot, RecoveringMaterial, UnlockedVault, ImportSourceMaterial> value;

  SlotKind kind() const noexcept { return static_cast<SlotKind>(value.index()); }
  const RecoveringMaterial* recovering() const noexcept {
    return std::get_if<RecoveringMaterial>(&value);
  }
  const UnlockedVault* unlocked() const noexcept { return std::get_if<UnlockedVault>(&value); }
  const ImportSourceMaterial* import_source() const noexcept {
    return std::get_if<ImportSourceMaterial>(&value);
  }
};

// A read lock on the slot map bound to one vault id. While it lives no slot
// can be inserted, replaced or removed.
class SlotReadGuard {
 public:
  SlotReadGuard(SlotReadGuard&&) noexcept = default;
  SlotReadGuard& operator=(SlotReadGuard&&) noexcept = default;

  const VaultId& id() const noexcept { return id_; }
  // The id's slot; a shared Empty slot when the id has no entry.
  const Slot& operator*() const;
  const Slot* operator->() const { return &**this; }

 private:
  friend class SlotMap;
  SlotReadGuard(std::shared_lock<kelo::runtime::FairRwLock> lock, const std::map<VaultId, Slot>* map,
                VaultId id)
      : lock_(std::move(lock)), map_(map), id_(id) {}

  std::shared_lock<kelo::runtime::FairRwLock> lock_;
  const std::map<VaultId, Slot>* map_;
  VaultId id_;
};

// What hold_unlocked_shared_singleton_material hands out; the guard keeps the
// vault open until the caller drops it.
struct SharedSingletonMaterial {
  SlotReadGuard guard;
  SharedSingletonKey key;
  Digest32 meta_sha256{};
};

struct AttachmentMaterial {
  Key32 items_key;
  Id16 binding_id{};
  SharedSingletonKey key;
};

struct AttachmentMaterialHold {
  SlotReadGuard guard;
  AttachmentMaterial material;
};

struct MemberKeys {
  Key32 group_key;
  Key32 items_key;
  Id16 binding_id{};
};

struct RootKeyAndHash {
  Key32 root_key;
  Digest32 meta_sha256{};
};

// Read before slow credential work; see "Lock generation" above.
struct LockTicket {
  std::uint64_t generation = 0;
  friend bool operator==(const LockTicket&, const LockTicket&) = default;
};

// ---------------------------------------------------------------------------
// Person session

using protocol::person_key::PersonKeyPair;
using protocol::person_key::PersonPublicHalf;

// An explicit copy of a key pair, through its secret form.
std::unique_ptr<PersonKeyPair> copy_key_pair(const PersonKeyPair& pair);

struct PersonProfile {
  Id16 profile_id{};
  Key32 profile_key;
};

// A device admission waiting to be completed, with its device key.
struct PendingAdmission {
  std::vector<std::uint8_t> admission;  // the encoded admission record
  Key32 device_key;
};

struct PersonIdentity {
  std::optional<Id16> person_id;
  std::unique_ptr<PersonKeyPair> key_pair;  // never null
};

// What an install brings.
struct PersonSessionInstall {
  std::optional<std::string> pending_key_transition;
  std::unique_ptr<PersonKeyPair> key_pair;  // never null
  std::optional<Id16> person_id;
  std::optional<PersonProfile> profile;
};

struct PersonIdentityStatus {
  Id16 person_id{};
  PersonPublicHalf public_half;
};

// The person signed in on this device. Callers hold the state's person
// session lock.
struct PersonSession {
  std::optional<PersonIdentity> identity;
  std::optional<PersonProfile> profile;
  std::optional<std::string> pending_key_transition;
  std::optional<kelo::SecretBytes> pending_claim_secret;
  std::optional<PendingAdmission> pending_admission;
  bool person_locked = false;
  // Raised by every clear and every install, so a late install that read an
  // older value is refused.
  std::uint64_t generation = 0;

  // generation += 1; profile, pending transition, claim secret, admission
  // and identity removed (secrets wiped); person_locked kept. Returns the
  // identity's key pair for the caller to drop (which wipes it).
  std::unique_ptr<PersonKeyPair> clear();
  // The identity's own teardown: generation += 1; identity, profile and
  // pending transition removed; the claim secret, the admission and
  // person_locked kept. Returns the key pair as clear() does.
  std::unique_ptr<PersonKeyPair> drop_identity();
  // After drop_identity: takes the install's identity, profile and pending
  // transition and lowers person_locked.
  void adopt(PersonSessionInstall install);
};

// What commit_unlocked_rewrite found instead of the vault.meta it expected.
enum class RewriteCommitRefusal : std::uint8_t {
  // No slot is Unlocked (the vault was locked meanwhile): nothing written.
  NoUnlockedSlot = 0,
  // The Unlocked slot's vault.meta digest, or the file on disk as the write
  // job found it, is no longer the expected one: the slot was removed (its
  // keys wiped; the label and icon caches kept) and nothing written.
  DigestDrift = 1,
};

// Whether a key is still the items key of a vault's Unlocked slot, asked
// without waiting. Busy: the slot map is held or wanted for writing, so
// nothing could be read.
enum class ItemsKeyCheck : std::uint8_t { Same = 0, Different = 1, NotUnlocked = 2, Busy = 3 };

// What set_import_source did.
enum class ImportSourceInstall : std::uint8_t {
  Installed = 0,
  // No vault is unlocked, or a lock ran since the ticket.
  NoActiveVault = 1,
  // Another vault is open as an import source.
  AnotherSourceOpen = 2,
};

// ---------------------------------------------------------------------------
// The parts

// The vault slots by id, and the lock generation every lock raises.
class SlotMap {
 public:
  SlotMap() = default;
  SlotMap(const SlotMap&) = delete;
  SlotMap& operator=(const SlotMap&) = delete;

  std::optional<VaultId> active_vault_id() const;
  std::optional<VaultId> active_vault_id_now() const;
  std::optional<VaultId> smallest_recovering_vault_id() const;
  std::optional<VaultId> active_or_recovering_vault_id() const;
  SlotKind slot_kind_active() const;
  SlotKind slot_kind(const VaultId& id) const;
  SlotReadGuard slot_read(const VaultId& id) const;
  SlotReadGuard slot_read_active() const;
  std::optional<std::filesystem::path> import_source_root(const VaultId& id) const;

  std::optional<SharedSingletonMaterial> hold_unlocked_shared_singleton_material() const;
  std::optional<AttachmentMaterialHold> hold_unlocked_attachment_material() const;

  std::optional<SharedSingletonKey> peek_unlocked_shared_singleton_key() const;
  std::optional<Key32> peek_unlocked_root_key_clone() const;
  std::optional<RootKeyAndHash> peek_unlocked_root_key_and_hash_clone() const;
  std::optional<Key32> peek_recovering_root_key_clone(const VaultId& id) const;
  std::optional<AttachmentMaterial> peek_unlocked_attachment_material() const;
  std::optional<MemberKeys> peek_unlocked_member_keys_clone() const;

  LockTicket lock_ticket() const noexcept;
  bool install_import_source(const VaultId& id, ImportSourceMaterial material, LockTicket ticket);
  ImportSourceInstall set_import_source(const VaultId& id, ImportSourceMaterial material, LockTicket ticket);
  std::optional<std::pair<VaultId, RecoveringMaterial>> take_recovering_if_expired(std::uint64_t now_ms,
                                                                                   std::uint64_t lifetime_ms);
  std::vector<ImportSourceMaterial> take_all_import_sources();
  std::optional<ImportSourceMaterial> take_import_source(const VaultId& id);
  bool has_expired_import_source(std::uint64_t now_ms, std::uint64_t ttl_ms) const;
  std::optional<std::pair<VaultId, ImportSourceMaterial>> take_import_source_if_expired(std::uint64_t now_ms,
                                                                                        std::uint64_t ttl_ms);

  void set_group_key(const VaultId& id, KeySpan32 key);
  void replace_items_key(const VaultId& id, KeySpan32 key);
  void retire_items_key(const VaultId& id, KeySpan32 next);
  void keep_retired_items_key(const VaultId& id, KeySpan32 old);
  void refresh_meta_hash_if(const VaultId& id, const Digest32& expected, const Digest32& next);
  ItemsKeyCheck try_check_items_key(const VaultId& id, KeySpan32 key) const;
  template <class E, class WriteJob, class Refused>
  kelo::Result<void, E> commit_unlocked_rewrite(const Digest32& expected, WriteJob&& write_job, Refused&& refused);

 private:
  // The operations over the slot map and another part hold mu_ themselves.
  friend struct VaultRuntimeState;

  // Under a held mu_.
  std::optional<VaultId> smallest_of_kind(SlotKind kind) const;
  std::optional<Slot> install_unlocked_locked(const VaultId& id, UnlockedVault unlocked);
  // The active vault's Unlocked slot, or null.
  UnlockedVault* active_unlocked_locked();
  // Removes the active vault's slot; counts as a lock (raises the lock
  // generation). The caller drops the slot, which wipes its keys.
  Slot remove_active_locked();

  // Lock order: after the authentication permit, before the person session
  // (and before the singleton quiesce lock and every lock after it).
  mutable kelo::runtime::FairRwLock mu_;
  std::map<VaultId, Slot> slots_;
  // Raised under mu_ held for writing by every lock; read by tickets.
  std::atomic<std::uint64_t> lock_generation_{0};
};

// The person signed in on this device, under its own lock.
class PersonSessionCell {
 public:
  PersonSessionCell() = default;
  PersonSessionCell(const PersonSessionCell&) = delete;
  PersonSessionCell& operator=(const PersonSessionCell&) = delete;

  std::uint64_t generation() const;
  std::optional<Id16> clone_person_id() const;
  std::unique_ptr<PersonKeyPair> clone_identity() const;
  std::optional<PersonIdentityStatus> identity_status() const;
  std::optional<PersonProfile> clone_profile() const;
  std::optional<std::string> clone_pending_key_transition() const;
  std::unique_ptr<PersonKeyPair> clear();
  bool clear_if_generation(std::uint64_t generation);
  bool install_if_generation(PersonSessionInstall install, std::uint64_t generation);
  void set_pending_claim_secret(std::span<const std::uint8_t, 32> secret);
  // A copy under the read lock, or none.
  std::optional<kelo::SecretBytes> clone_pending_claim_secret() const;
  void clear_pending_claim_secret();
  void set_pending_admission(PendingAdmission admission);
  void clear_pending_admission();
  void set_person_locked(bool locked);
  bool person_locked() const;

 private:
  // The operations over the slot map and the person session take mu_ while
  // they hold the slot map's lock.
  friend struct VaultRuntimeState;

  // Lock order: after the slot map; nothing else is taken while it is held.
  mutable kelo::runtime::FairRwLock mu_;
  PersonSession session_;
};

// One text per vault id: the vault label cache, and the icon cache.
class VaultTextCache {
 public:
  VaultTextCache() = default;
  VaultTextCache(const VaultTextCache&) = delete;
  VaultTextCache& operator=(const VaultTextCache&) = delete;

  // None removes the id's entry.
  void set(const VaultId& id, std::optional<std::string> text);
  void evict(const VaultId& id);
  std::optional<std::string> get(const VaultId& id) const;

 private:
  // Lock order: never held together with another lock.
  mutable kelo::runtime::FairRwLock mu_;
  std::map<VaultId, std::string> texts_;
};

// The idle clock of auto-lock and its setting: single atomic loads and
// stores, no lock.
class IdleClock {
 public:
  // Milliseconds since the clock's epoch; the first call sets the epoch.
  std::uint64_t relative_millis(std::uint64_t now_ms);
  std::uint64_t idle_millis(std::uint64_t now_ms);
  // The last activity becomes the install's time.
  void restart(std::uint64_t unlocked_at_ms);
  void report_user_activity(std::uint64_t now_ms);
  std::uint32_t auto_lock_timeout_secs() const noexcept;
  void set_auto_lock_timeout_secs(std::uint32_t secs) noexcept;
  void mark_full_unlock_done() noexcept;
  bool has_full_unlock_this_session() const noexcept;

 private:
  std::atomic<std::uint64_t> epoch_ms_{0};
  std::atomic<std::uint64_t> last_activity_ms_{0};
  std::atomic<std::uint32_t> auto_lock_timeout_secs_{300};
  std::atomic<bool> full_unlock_done_{false};
};

// ---------------------------------------------------------------------------

// Work on the open vault that lets its slot read guard go for most of its
// length (a sync cycle copies the keys it needs, so a long transfer holds no
// lock off). Such work registers here while it runs: a lock asks it to stop
// and waits until it has ended, so nothing it does lands in the vault after
// the lock and its copies of the keys are wiped by the time the lock answers.
// Switching to another vault and deleting the open one end it the same way.
// The work stops at its next request or wait; it must not wait for anything
// held while it is waited on here (a lock holds nothing then; a switch or a
// deletion holds only the authentication permit, which the work only tries).
//
// Lock order: its own mutex is never held together with another lock; the
// wait comes after the authentication permit and before the slot map.
class UnguardedWork {
 public:
  struct Record;
  // While it lives, the work counts as running.
  class Entry {
   public:
    Entry(UnguardedWork& owner, std::shared_ptr<Record> record, std::stop_token outer);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();
    // Fires when a lock asks the work to end, or when `outer` fires.
    std::stop_token stop_token() const noexcept;
    // A lock asked it to end.
    bool ended_by_lock() const noexcept;

   private:
    struct Forward {
      std::shared_ptr<Record> record;
      void operator()() const noexcept;
    };
    UnguardedWork& owner_;
    std::shared_ptr<Record> record_;
    std::stop_callback<Forward> outer_;
  };
  // Raised by a lock until it has taken the slot; lowered when dropped.
  class LockHold {
   public:
    explicit LockHold(UnguardedWork* owner) noexcept : owner_(owner) {}
    LockHold(LockHold&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    LockHold& operator=(LockHold&&) = delete;
    ~LockHold();

   private:
    UnguardedWork* owner_;
  };

  UnguardedWork() = default;
  UnguardedWork(const UnguardedWork&) = delete;
  UnguardedWork& operator=(const UnguardedWork&) = delete;

  // Null while a lock is in progress: the work must not start.
  std::unique_ptr<Entry> begin(std::stop_token outer = {});
  // A lock's side: new work is refused until the hold goes; every running
  // entry is asked to stop, and this waits until each has ended but those
  // begun on the calling thread (a cycle that locks from its own finish).
  LockHold end_all_for_lock();

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<Record>> running_;
  std::uint32_t locking_ = 0;
};

struct VaultRuntimeState {
  VaultRuntimeState() = default;
  VaultRuntimeState(const VaultRuntimeState&) = delete;
  VaultRuntimeState& operator=(const VaultRuntimeState&) = delete;

  // --- The active vault: the Unlocked slot with the smallest id. -----------
  std::optional<VaultId> active_vault_id() const { return slots_.active_vault_id(); }
  // Never waits: none also while a writer holds the slot map.
  std::optional<VaultId> active_vault_id_now() const { return slots_.active_vault_id_now(); }
  // The smallest Recovering id, whatever is unlocked.
  std::optional<VaultId> smallest_recovering_vault_id() const { return slots_.smallest_recovering_vault_id(); }
  // The active vault, else the smallest Recovering id.
  std::optional<VaultId> active_or_recovering_vault_id() const { return slots_.active_or_recovering_vault_id(); }
  std::optional<VaultId> active_vault_or_recovering_for_probe() const {
    return active_or_recovering_vault_id();
  }
  // The kind of active_or_recovering_vault_id's slot (a second read lock:
  // Empty when the slot vanished in between); Empty when there is none.
  SlotKind slot_kind_active() const { return slots_.slot_kind_active(); }
  SlotKind slot_kind(const VaultId& id) const { return slots_.slot_kind(id); }
  SlotReadGuard slot_read(const VaultId& id) const { return slots_.slot_read(id); }
  // Bound to the active vault, or to the legacy vault id when none is active.
  SlotReadGuard slot_read_active() const { return slots_.slot_read_active(); }
  std::optional<std::filesystem::path> import_source_root(const VaultId& id) const {
    return slots_.import_source_root(id);
  }

  // --- Guards with key material (none, guard released, unless Unlocked) ---
  std::optional<SharedSingletonMaterial> hold_unlocked_shared_singleton_material() const {
    return slots_.hold_unlocked_shared_singleton_material();
  }
  std::optional<AttachmentMaterialHold> hold_unlocked_attachment_material() const {
    return slots_.hold_unlocked_attachment_material();
  }

  // --- Copies of key material (lock held only for the copy) ----------------
  std::optional<SharedSingletonKey> peek_unlocked_shared_singleton_key() const {
    return slots_.peek_unlocked_shared_singleton_key();
  }
  std::optional<Key32> peek_unlocked_root_key_clone() const { return slots_.peek_unlocked_root_key_clone(); }
  std::optional<RootKeyAndHash> peek_unlocked_root_key_and_hash_clone() const {
    return slots_.peek_unlocked_root_key_and_hash_clone();
  }
  std::optional<Key32> peek_recovering_root_key_clone(const VaultId& id) const {
    return slots_.peek_recovering_root_key_clone(id);
  }
  std::optional<AttachmentMaterial> peek_unlocked_attachment_material() const {
    return slots_.peek_unlocked_attachment_material();
  }
  // The first Unlocked slot with a group key and no root key.
  std::optional<MemberKeys> peek_unlocked_member_keys_clone() const {
    return slots_.peek_unlocked_member_keys_clone();
  }

  // --- Installs (each refused, keys wiped, when a lock ran since `ticket`) -
  LockTicket lock_ticket() const noexcept { return slots_.lock_ticket(); }

  // Installs `unlocked` for id and removes every other Unlocked slot
  // (Recovering and ImportSource slots of other vaults stay); restarts the
  // idle clock; raises the person-session generation and drops its identity,
  // profile and pending transition. Returns the displaced slot (another
  // vault's Unlocked slot, else the id's earlier slot, else Empty) for the
  // caller to drop, or none when refused.
  std::optional<Slot> set_unlocked_locking_others(const VaultId& id, UnlockedVault unlocked,
                                                  LockTicket ticket);
  // The same with the person session installed (or, without `install`,
  // cleared) in the same locked section, and only while the person-session
  // generation is still `expected_generation`. None: nothing changed, not
  // even the idle clock.
  std::optional<Slot> set_unlocked_locking_others_with_person_session(
      const VaultId& id, UnlockedVault unlocked, std::optional<PersonSessionInstall> install,
      std::uint64_t expected_generation, LockTicket ticket);
  // A Recovering slot for id (replacing the id's earlier slot) and the
  // person session cleared in the same locked section; false when refused.
  bool install_recovering(const VaultId& id, RecoveringMaterial material, LockTicket ticket);
  // An ImportSource slot for id; false when refused.
  bool install_import_source(const VaultId& id, ImportSourceMaterial material, LockTicket ticket) {
    return slots_.install_import_source(id, std::move(material), ticket);
  }
  // The import-source open's install: only while some slot is Unlocked, no
  // lock ran since `ticket` and no other id holds an ImportSource slot (an
  // entry of id itself is replaced). Refused: the material is wiped.
  ImportSourceInstall set_import_source(const VaultId& id, ImportSourceMaterial material, LockTicket ticket) {
    return slots_.set_import_source(id, std::move(material), ticket);
  }

  // --- Removals -------------------------------------------------------------
  // Removes the id's slot and clears the person session (nested), then
  // evicts the id's cached label and icon. Counts as a lock: raises the lock
  // generation. Returns the removed slot (Empty when absent).
  Slot take(const VaultId& id);
  // The lock's own step, in one write-locked section so that nothing can be
  // installed between choosing and removing: raises the lock generation,
  // removes the active (else the smallest Recovering) slot and clears the
  // person session; then evicts that id's cached label and icon. Returns the
  // id (none when nothing was open) and the removed slot.
  std::pair<std::optional<VaultId>, Slot> take_for_lock();
  // The idle lock's take: as `take_for_lock`, but only of an Unlocked slot
  // and only when `still_idle` (asked with the map held for writing) says so,
  // so activity just before the take keeps the vault open. None, with nothing
  // changed, when no vault is unlocked or the user came back.
  std::optional<std::pair<VaultId, Slot>> take_unlocked_if_idle(const std::function<bool()>& still_idle);
  // Deletion's take. With the slot map held for writing: when the id's slot
  // is Unlocked or Recovering, removes it (its keys wiped at once), clears
  // the person session (its lock released again at once), then runs
  // `while_held` before the map is released, so that no holder of a slot
  // read guard can run while the vault's files go. Counts as a lock; the
  // id's cached label and icon are evicted afterwards. False, with nothing
  // run or changed, when the id's slot is Empty or an ImportSource.
  bool take_and_run_blocking_for_id(const VaultId& id, const std::function<void()>& while_held);
  // With the slot map held for writing: runs `keep` on the id's Unlocked
  // slot; when it returns false the slot is removed as by `take` (a lock; its
  // keys wiped, the person session cleared, label and icon evicted). A
  // rewrite of the vault's files changes the slot inside `keep`, so no
  // holder of a slot read guard sees the old keys over the new files.
  // NotUnlocked, with nothing run, when the id's slot is not Unlocked.
  enum class HeldChange : std::uint8_t { NotUnlocked = 0, Kept = 1, Taken = 2 };
  HeldChange change_unlocked_or_take(const VaultId& id, const std::function<bool(UnlockedVault&)>& keep);
  // Takes the id's Recovering slot out and clears the person session, in
  // one write-locked section; none, and nothing changes, when the id's slot
  // is not Recovering or a lock ran since `ticket`. Not a lock: the
  // generation stays.
  std::optional<RecoveringMaterial> take_recovering(const VaultId& id, LockTicket ticket);
  // Removes the Recovering slot with the smallest id when it is at least
  // `lifetime_ms` old at `now_ms` (chosen, measured and removed in one
  // write-locked section); none otherwise. Not a lock: the generation and
  // the person session stay.
  std::optional<std::pair<VaultId, RecoveringMaterial>> take_recovering_if_expired(std::uint64_t now_ms,
                                                                                   std::uint64_t lifetime_ms) {
    return slots_.take_recovering_if_expired(now_ms, lifetime_ms);
  }
  // Removes every ImportSource slot and hands them back.
  std::vector<ImportSourceMaterial> take_all_import_sources() { return slots_.take_all_import_sources(); }
  // Removes the id's slot only when it is an ImportSource.
  std::optional<ImportSourceMaterial> take_import_source(const VaultId& id) { return slots_.take_import_source(id); }
  // Whether an ImportSource slot is at least `ttl_ms` old at `now_ms`
  // (a read-locked scan).
  bool has_expired_import_source(std::uint64_t now_ms, std::uint64_t ttl_ms) const {
    return slots_.has_expired_import_source(now_ms, ttl_ms);
  }
  // Removes the expired ImportSource slot with the smallest id, if any,
  // re-checking under the write lock.
  std::optional<std::pair<VaultId, ImportSourceMaterial>> take_import_source_if_expired(std::uint64_t now_ms,
                                                                                        std::uint64_t ttl_ms) {
    return slots_.take_import_source_if_expired(now_ms, ttl_ms);
  }

  // --- Changes to an Unlocked slot in place (else the given key is wiped) --
  void set_group_key(const VaultId& id, KeySpan32 key) { slots_.set_group_key(id, key); }
  void replace_items_key(const VaultId& id, KeySpan32 key) { slots_.replace_items_key(id, key); }
  // The slot's items key becomes `next`, the replaced one retired (see
  // UnlockedVault::retired_items_keys).
  void retire_items_key(const VaultId& id, KeySpan32 next) { slots_.retire_items_key(id, next); }
  void keep_retired_items_key(const VaultId& id, KeySpan32 old) { slots_.keep_retired_items_key(id, old); }
  // Never waits: callable under a lock the slot map's order puts after it.
  ItemsKeyCheck try_check_items_key(const VaultId& id, KeySpan32 key) const {
    return slots_.try_check_items_key(id, key);
  }
  // Replaces meta_sha256 only when it still equals `expected`.
  void refresh_meta_hash_if(const VaultId& id, const Digest32& expected, const Digest32& next) {
    slots_.refresh_meta_hash_if(id, expected, next);
  }
  // Commits a rewritten vault.meta of the active vault. The slot map's write
  // lock is held from the check until the new digest is stored, across the
  // write, so nobody sees the file and the slot's digest disagree and no
  // lock lands in between. The Unlocked slot's digest must still be
  // `expected`; then `write_job()` runs (under the lock; it does the I/O on
  // the blocking pool) and gives kelo::Result<std::optional<Digest32>, E>:
  // the digest of the bytes it wrote, none when it found the file on disk
  // no longer `expected` and wrote nothing, or its own error (returned as it
  // is; the slot stays). `refused(RewriteCommitRefusal)` gives the E of a
  // refusal.
  template <class E, class WriteJob, class Refused>
  kelo::Result<void, E> commit_unlocked_rewrite(const Digest32& expected, WriteJob&& write_job, Refused&& refused) {
    return slots_.commit_unlocked_rewrite<E>(expected, std::forward<WriteJob>(write_job),
                                             std::forward<Refused>(refused));
  }

  // --- Caches ---------------------------------------------------------------
  void set_cached_label(const VaultId& id, std::optional<std::string> label) { labels_.set(id, std::move(label)); }
  void set_cached_icon(const VaultId& id, std::optional<std::string> icon) { icons_.set(id, std::move(icon)); }
  void evict_cached_label(const VaultId& id) { labels_.evict(id); }
  void evict_cached_icon(const VaultId& id) { icons_.evict(id); }
  std::optional<std::string> cached_label(const VaultId& id) const { return labels_.get(id); }
  std::optional<std::string> cached_icon(const VaultId& id) const { return icons_.get(id); }

  // --- Person session -------------------------------------------------------
  std::uint64_t person_session_generation() const { return person_.generation(); }
  std::optional<Id16> clone_person_id() const { return person_.clone_person_id(); }
  std::unique_ptr<PersonKeyPair> clone_person_identity() const { return person_.clone_identity(); }
  std::optional<PersonIdentityStatus> person_identity_status() const { return person_.identity_status(); }
  std::optional<PersonProfile> clone_person_profile() const { return person_.clone_profile(); }
  std::optional<std::string> clone_pending_key_transition() const { return person_.clone_pending_key_transition(); }
  // Returns the old key pair, if any, for the caller to drop.
  std::unique_ptr<PersonKeyPair> clear_person_session() { return person_.clear(); }
  bool clear_person_session_if_generation(std::uint64_t generation) {
    return person_.clear_if_generation(generation);
  }
  // Installs only while the generation is unchanged (raising it by 1 and
  // lowering person_locked); otherwise the install's secrets are wiped.
  bool install_person_session_if_generation(PersonSessionInstall install, std::uint64_t generation) {
    return person_.install_if_generation(std::move(install), generation);
  }
  void set_pending_claim_secret(std::span<const std::uint8_t, 32> secret) { person_.set_pending_claim_secret(secret); }
  std::optional<kelo::SecretBytes> clone_pending_claim_secret() const { return person_.clone_pending_claim_secret(); }
  void clear_pending_claim_secret() { person_.clear_pending_claim_secret(); }
  void set_pending_admission(PendingAdmission admission) { person_.set_pending_admission(std::move(admission)); }
  void clear_pending_admission() { person_.clear_pending_admission(); }
  void set_person_locked(bool locked) { person_.set_person_locked(locked); }
  bool person_locked() const { return person_.person_locked(); }

  // --- Holding every vault still -------------------------------------------
  // Runs `fn` with the slot map held for writing, so no holder of a slot read
  // guard (every vault write, lock and switch) runs meanwhile. Lock order:
  // after the authentication permit, before every other lock; `fn` takes no
  // lock of its own.
  template <class F>
  decltype(auto) run_holding_slot_map(F&& fn) {
    std::unique_lock<kelo::runtime::FairRwLock> lock(slots_.mu_);
    return std::forward<F>(fn)();
  }

  // --- Authentication permit ------------------------------------------------
  // Taken only by try by every credential operation and held for its whole
  // run. In the lock order right after the sync cycle mutex, which a
  // password change holds around its rewrite.
  kelo::runtime::Permit& auth_permit() noexcept { return auth_permit_; }

  // --- Idle clock and auto-lock (single atomic loads and stores) -----------
  // Milliseconds since the clock's epoch; the first call sets the epoch.
  std::uint64_t relative_millis(std::uint64_t now_ms) { return idle_.relative_millis(now_ms); }
  std::uint64_t idle_millis(std::uint64_t now_ms) { return idle_.idle_millis(now_ms); }
  void report_user_activity(const HostCtx& host);
  std::uint32_t auto_lock_timeout_secs() const noexcept { return idle_.auto_lock_timeout_secs(); }
  void set_auto_lock_timeout_secs(std::uint32_t secs) noexcept { idle_.set_auto_lock_timeout_secs(secs); }
  void mark_full_unlock_done() noexcept { idle_.mark_full_unlock_done(); }
  bool has_full_unlock_this_session() const noexcept { return idle_.has_full_unlock_this_session(); }

  // --- Work that holds no slot guard for its length (a sync cycle) ----------
  UnguardedWork& unguarded_work() noexcept { return work_; }

  // --- Quick unlock ----------------------------------------------------------
  // The secret that ties quick-unlock credentials to this process.
  QuickUnlockBinding& quick_unlock_binding() noexcept { return quick_unlock_binding_; }
  const QuickUnlockBinding& quick_unlock_binding() const noexcept { return quick_unlock_binding_; }

 private:
  // Under the slot map held for writing: counts as a lock, erases the entry
  // (none at end()) and clears the person session; returns the removed slot.
  Slot erase_as_lock_locked(std::map<VaultId, Slot>::iterator it);
  // After a slot went as a lock: the id's cached label and icon.
  void evict_label_and_icon(const VaultId& id);

  // Lock order: first of all, and only ever tried.
  kelo::runtime::Permit auth_permit_;
  // Its lock: after the permit, before the person session.
  SlotMap slots_;
  // Its lock: after the slot map; nothing else is taken under it.
  PersonSessionCell person_;
  // Their locks: each never held together with another lock.
  VaultTextCache labels_;
  VaultTextCache icons_;
  // Atomics only.
  IdleClock idle_;
  // Lock order: its own mutex is never held together with another lock.
  QuickUnlockBinding quick_unlock_binding_;
  // Lock order: waited on after the authentication permit and before any
  // other; held with no other.
  UnguardedWork work_;
};

template <class E, class WriteJob, class Refused>
kelo::Result<void, E> SlotMap::commit_unlocked_rewrite(const Digest32& expected, WriteJob&& write_job,
                                                       Refused&& refused) {
  Slot removed;  // declared first: its keys are wiped after the lock is released
  std::unique_lock<kelo::runtime::FairRwLock> lock(mu_);
  UnlockedVault* slot = active_unlocked_locked();
  if (slot == nullptr) return kelo::err(E(refused(RewriteCommitRefusal::NoUnlockedSlot)));
  if (slot->meta_sha256 != expected) {
    removed = remove_active_locked();
    return kelo::err(E(refused(RewriteCommitRefusal::DigestDrift)));
  }
  kelo::Result<std::optional<Digest32>, E> written = write_job();
  if (!written) return kelo::err(std::move(written.error()));
  if (!*written) {
    removed = remove_active_locked();
    return kelo::err(E(refused(RewriteCommitRefusal::DigestDrift)));
  }
  slot->meta_sha256 = **written;
  return {};
}

}  // namespace kelo_core
