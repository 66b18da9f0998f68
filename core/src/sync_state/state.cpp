#include "kelo_core/sync_state.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>

#include "kelo/hex.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace kelo_core::plugins::sync::state {

using kelo_format::IoFailureKind;

std::mutex& sync_state_write_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path sync_state_path(const std::filesystem::path& vault_dir) { return vault_dir / kSyncStateFileName; }

namespace {

namespace ss = kelo_format::sync_state;
using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

std::filesystem::path journal_path(const std::filesystem::path& vault_dir) {
  return vault_dir / kSyncStateJournalFileName;
}

// The journal's first line names the file it extends; each entry follows as
// its length in decimal on a line, the entry's text and a line feed.
constexpr std::string_view kJournalMagic = "kelo sync-state journal 1 ";
constexpr std::size_t kJournalHeaderLen = kJournalMagic.size() + 2 * SHA256_DIGEST_LENGTH + 1;
// The journal is folded back into the file once it would outgrow the larger
// of these and half the file: a read replays at most about half the file
// again, and a long run of cycles rewrites the file once per so many bytes
// of changes.
constexpr std::uint64_t kJournalFloor = 64 * 1024;

Digest digest_of(std::span<const std::uint8_t> bytes) {
  Digest d{};
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

std::string journal_header(const Digest& base) { return std::string(kJournalMagic) + kelo::hex::encode_lower(base) + "\n"; }

std::string journal_entry(std::string_view text) {
  std::string out = std::to_string(text.size());
  out += '\n';
  out += text;
  out += '\n';
  return out;
}

// What is known of a vault's two files.
struct Loaded {
  SyncState record;
  bool base_present = false;
  Digest base_digest{};
  std::uint64_t base_len = 0;
  bool journal_present = false;
  std::uint64_t journal_len = 0;
  // A next entry may be appended: no journal, or one bound to this file
  // whose every byte was read as whole entries.
  bool journal_extendable = true;
};

// Replays the journal onto `out.record` when it extends this file; a
// journal of another file, or from its first torn or unreadable entry on,
// adds nothing more and is not extended.
void replay_journal(std::span<const std::uint8_t> bytes, Loaded& out) {
  out.journal_present = true;
  out.journal_len = bytes.size();
  out.journal_extendable = false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!out.base_present || text.size() < kJournalHeaderLen ||
      text.substr(0, kJournalHeaderLen) != journal_header(out.base_digest))
    return;
  std::size_t at = kJournalHeaderLen;
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    // The length line: 1 to 12 digits.
    if (eol == std::string_view::npos || eol == at || eol - at > 12) return;
    std::uint64_t len = 0;
    for (std::size_t i = at; i < eol; ++i) {
      if (text[i] < '0' || text[i] > '9') return;
      len = len * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    const std::size_t body = eol + 1;
    if (len > text.size() - body || text.size() - body - len < 1 || text[body + len] != '\n') return;
    auto changes = ss::decode_cycle_changes(bytes.subspan(body, len));
    // Entry by entry: a later torn entry leaves the ones before it.
    if (!changes) return;
    ss::apply_cycle_changes(out.record, *changes);
    at = body + len + 1;
  }
  out.journal_extendable = true;
}

StateResult<Loaded> load(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  Loaded out;
  auto copies = io.read_candidates(sync_state_path(vault_dir));
  if (!copies) return kelo::err(SyncConfigError::from_io(copies.error()));
  if (!copies->empty()) {
    bool parsed = false;
    for (const auto& copy : *copies) {
      if (auto record = ss::decode_sync_state(copy)) {
        out.record = std::move(*record);
        out.base_present = true;
        out.base_digest = digest_of(copy);
        out.base_len = copy.size();
        parsed = true;
        break;
      }
    }
    if (!parsed) return kelo::err(SyncConfigError::of(SyncConfigErrorKind::Parse));
  }
  auto journal = io.read(journal_path(vault_dir));
  if (journal) {
    replay_journal(*journal, out);
  } else if (journal.error() != kelo_format::IoFailureKind::NotFound) {
    return kelo::err(SyncConfigError::from_io(journal.error()));
  }
  return out;
}

// The last record this process stored per vault, with the stat of both
// files just after; used while both stats still match. The lock is a leaf:
// nothing is called while it is held but copies.
struct Remembered {
  Loaded loaded;
  kelo_format::FileStat base_stat;
  std::optional<kelo_format::FileStat> journal_stat;
};
struct Memory {
  std::mutex mu;
  std::map<std::string, Remembered> by_vault;
};
Memory& memory() {
  static Memory m;
  return m;
}
constexpr std::size_t kRememberedVaults = 4;

// Only the file system's own length and time say that a file is unchanged:
// a stand-in storage may give any two versions the same.
bool stat_tracks_changes(const kelo_format::VaultIo& io) {
  return dynamic_cast<const kelo_format::StdVaultIo*>(&io) != nullptr;
}

std::string vault_key(const std::filesystem::path& vault_dir) { return vault_dir.lexically_normal().string(); }

struct Stats {
  std::optional<kelo_format::FileStat> base, journal;
};
Stats stats_of(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  Stats s;
  if (auto b = io.stat(sync_state_path(vault_dir))) s.base = *b;
  if (auto j = io.stat(journal_path(vault_dir))) s.journal = *j;
  return s;
}

// Whether the remembered files are still the ones on disk; the stat is
// taken before the lock.
bool still_on_disk(const Remembered& r, const Stats& now) {
  return now.base && now.base->modified_ms && r.base_stat == *now.base && r.journal_stat == now.journal;
}

void wipe_remembered(Remembered& r) noexcept {
  if (r.loaded.record.owner_member_token_hex) kelo::wipe_string(*r.loaded.record.owner_member_token_hex);
}

// Calls `use(entry, matches)` under the lock with the vault's remembered
// entry and whether both files still match it; none without an entry. The
// stat is taken before the lock.
template <class Use>
auto with_remembered(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, Use&& use)
    -> decltype(use(std::declval<std::map<std::string, Remembered>::iterator>(), true)) {
  if (!stat_tracks_changes(io)) return std::nullopt;
  const std::string key = vault_key(vault_dir);
  auto& m = memory();
  {
    std::lock_guard lock(m.mu);
    if (!m.by_vault.contains(key)) return std::nullopt;
  }
  const Stats now = stats_of(io, vault_dir);
  std::lock_guard lock(m.mu);
  const auto it = m.by_vault.find(key);
  if (it == m.by_vault.end()) return std::nullopt;
  return use(it, still_on_disk(it->second, now));
}

// A copy of the remembered record while both files still match it.
std::optional<SyncState> recall(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  return with_remembered(io, vault_dir, [](auto it, bool matches) -> std::optional<SyncState> {
    if (!matches) return std::nullopt;
    return it->second.loaded.record;
  });
}

// The remembered record but its blobs, while both files still match it: its
// map is set aside for the copy and put back, all under the memory's lock,
// so no other reader sees it without them.
std::optional<SyncState> recall_fields(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  return with_remembered(io, vault_dir, [](auto it, bool matches) -> std::optional<SyncState> {
    if (!matches) return std::nullopt;
    SyncState& record = it->second.loaded.record;
    struct PutBack {
      SyncState& record;
      decltype(SyncState::blobs) blobs;
      ~PutBack() { record.blobs = std::move(blobs); }
    } aside{record, std::move(record.blobs)};
    return std::optional<SyncState>(record);
  });
}

// Takes the remembered files out of memory, for a writer that holds the
// write lock and puts them back with remember(); none when they no longer
// match the disk.
std::optional<Loaded> take(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  return with_remembered(io, vault_dir, [](auto it, bool matches) -> std::optional<Loaded> {
    std::optional<Loaded> out;
    if (matches)
      out = std::move(it->second.loaded);
    else
      wipe_remembered(it->second);
    memory().by_vault.erase(it);
    return out;
  });
}


void forget(const std::filesystem::path& vault_dir) noexcept {
  try {
    auto& m = memory();
    std::lock_guard lock(m.mu);
    if (auto it = m.by_vault.find(vault_key(vault_dir)); it != m.by_vault.end()) {
      wipe_remembered(it->second);
      m.by_vault.erase(it);
    }
  } catch (...) {
  }
}

// Called with the write lock held, right after this process stored `loaded`.
void remember(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir, Loaded&& loaded) noexcept {
  if (!stat_tracks_changes(io)) return;
  try {
    const Stats now = stats_of(io, vault_dir);
    if (!now.base || !now.base->modified_ms || loaded.journal_present != now.journal.has_value()) {
      forget(vault_dir);
      return;
    }
    auto& m = memory();
    std::lock_guard lock(m.mu);
    const std::string key = vault_key(vault_dir);
    if (!m.by_vault.contains(key) && m.by_vault.size() >= kRememberedVaults) {
      wipe_remembered(m.by_vault.begin()->second);
      m.by_vault.erase(m.by_vault.begin());
    }
    m.by_vault.insert_or_assign(key, Remembered{std::move(loaded), *now.base, now.journal});
  } catch (...) {
    forget(vault_dir);
  }
}

// The file whole, the journal gone; `out` describes the files afterwards.
StateResult<void> write_whole(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                              SyncState record, Loaded& out) {
  auto text = ss::encode_sync_state(record);
  if (!text) return kelo::err(SyncConfigError::of(SyncConfigErrorKind::Parse));
  const auto* data = reinterpret_cast<const std::uint8_t*>(text->data());
  out.base_digest = digest_of({data, text->size()});
  out.base_len = text->size();
  if (auto w = io.write(sync_state_path(vault_dir), kelo_format::Bytes(text->begin(), text->end()),
                        kelo_format::WriteOptions::vault_file());
      !w) {
    forget(vault_dir);
    return kelo::err(SyncConfigError::from_io(w.error()));
  }
  out.record = std::move(record);
  out.base_present = true;
  out.journal_present = false;
  out.journal_len = 0;
  out.journal_extendable = true;
  // The record holds the journal now. A journal that cannot be removed is
  // replaced by an empty one naming this file, so none of its entries is
  // replayed onto it.
  if (auto r = io.remove_file(journal_path(vault_dir)); !r && r.error() != kelo_format::IoFailureKind::NotFound) {
    const std::string header = journal_header(out.base_digest);
    if (auto w = io.write(journal_path(vault_dir), kelo_format::Bytes(header.begin(), header.end()),
                          kelo_format::WriteOptions::vault_file());
        !w) {
      forget(vault_dir);
      return kelo::err(SyncConfigError::from_io(w.error()));
    }
    out.journal_present = true;
    out.journal_len = header.size();
  }
  return {};
}

}  // namespace

void forget_remembered_records() noexcept {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  for (auto& [key, r] : m.by_vault) wipe_remembered(r);
  m.by_vault.clear();
}

StateResult<SyncState> read_sync_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  if (auto known = recall(io, vault_dir)) return std::move(*known);
  auto loaded = load(io, vault_dir);
  if (!loaded) return kelo::err(loaded.error());
  return std::move(loaded->record);
}

StateResult<SyncState> read_sync_state_fields(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  if (auto known = recall_fields(io, vault_dir)) return std::move(*known);
  auto loaded = load(io, vault_dir);
  if (!loaded) return kelo::err(loaded.error());
  loaded->record.blobs.clear();
  return std::move(loaded->record);
}

StateResult<void> write_record(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                               const SyncState& record) {
  Loaded after;
  if (auto w = write_whole(io, vault_dir, record, after); !w) return w;
  remember(io, vault_dir, std::move(after));
  return {};
}

StateResult<void> persist_cycle_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                      SyncState& baseline, const SyncState& working) {
  // Nothing of the cycle's own changed since the last fold: the stored
  // record already holds it, and a vault of many notes is not read,
  // encoded and rewritten whole for nothing.
  const auto made = ss::cycle_changes_between(baseline, working);
  if (made.empty() && working == baseline) return {};
  {
    std::lock_guard lock(sync_state_write_lock());
    std::optional<Loaded> disk = take(io, vault_dir);
    if (!disk) {
      auto loaded = load(io, vault_dir);
      if (!loaded) return kelo::err(loaded.error());
      disk = std::move(*loaded);
    }
    const auto changes = ss::fold_changes(disk->record, baseline, working, made);
    if (!changes.empty()) {
      auto text = ss::encode_cycle_changes(changes);
      if (!text) return kelo::err(SyncConfigError::of(SyncConfigErrorKind::Parse));
      const std::string entry = journal_entry(*text);
      ss::apply_cycle_changes(disk->record, changes);
      const std::uint64_t limit = std::max<std::uint64_t>(kJournalFloor, disk->base_len / 2);
      const std::uint64_t grown = (disk->journal_present ? disk->journal_len : kJournalHeaderLen) + entry.size();
      if (!disk->base_present || !disk->journal_extendable || grown > limit) {
        SyncState next = std::move(disk->record);
        if (auto w = write_whole(io, vault_dir, std::move(next), *disk); !w) return w;
      } else {
        // A new journal is written whole, so it is there with its header or
        // not at all.
        const std::string first = disk->journal_present ? std::string() : journal_header(disk->base_digest) + entry;
        const auto w = disk->journal_present
                           ? io.append(journal_path(vault_dir), kelo_format::Bytes(entry.begin(), entry.end()))
                           : io.write(journal_path(vault_dir), kelo_format::Bytes(first.begin(), first.end()),
                                      kelo_format::WriteOptions::vault_file());
        if (!w) {
          // Part of the entry may be there: the next read stops before it
          // and the next fold writes the file whole.
          forget(vault_dir);
          return kelo::err(SyncConfigError::from_io(w.error()));
        }
        disk->journal_len = grown;
        disk->journal_present = true;
      }
    }
    remember(io, vault_dir, std::move(*disk));
  }
  // The baseline becomes the working copy without a copy of every blob.
  ss::catch_up(baseline, working, made);
  return {};
}

bool stamp_due(std::optional<std::uint64_t> stored, std::uint64_t now) noexcept {
  if (!stored) return true;
  if (*stored > now) return *stored - now > kStampFutureToleranceMs;
  return now - *stored >= kStampIntervalMs;
}

StateResult<bool> stamp_clock(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                              std::optional<std::uint64_t> SyncState::*field, std::uint64_t now) {
  // Nearly every cycle finds its stamps fresh: that is asked of the record
  // kept in memory, rather than of a copy of the record and every blob of
  // the vault with it. Otherwise the read-modify-write decides again.
  {
    std::lock_guard lock(sync_state_write_lock());
    const auto fresh = with_remembered(io, vault_dir, [&](auto it, bool matches) -> std::optional<bool> {
      if (!matches) return std::nullopt;
      return !stamp_due(it->second.loaded.record.*field, now);
    });
    if (fresh && *fresh) return false;
  }
  return update_sync_state(io, vault_dir, [&](SyncState& s) {
    if (!stamp_due(s.*field, now)) return Change<bool>{false, false};
    s.*field = now;
    return Change<bool>{true, true};
  });
}

namespace {

struct SuccessRecord {
  std::mutex mu;
  std::map<std::string, std::uint64_t> by_vault;  // one entry per vault root this run synced
};
SuccessRecord& success_record() {
  static SuccessRecord r;
  return r;
}

}  // namespace

void record_cycle_success(const std::filesystem::path& vault_dir, std::uint64_t now) noexcept {
  try {
    auto& r = success_record();
    std::lock_guard lock(r.mu);
    r.by_vault[vault_dir.lexically_normal().string()] = now;
  } catch (...) {
    // Without the record the stored stamp is shown, as before.
  }
}

LastSuccess last_success(const std::filesystem::path& vault_dir, std::optional<std::uint64_t> stored) {
  std::optional<std::uint64_t> recorded;
  {
    auto& r = success_record();
    std::lock_guard lock(r.mu);
    if (auto it = r.by_vault.find(vault_dir.lexically_normal().string()); it != r.by_vault.end()) recorded = it->second;
  }
  if (recorded && (!stored || *recorded >= *stored)) return {recorded, true};
  return {stored, false};
}

StateResult<bool> arm_rekey_rebase(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  return update_sync_state(io, vault_dir, [](SyncState& s) {
    if (s.rekey_rebase_pending) return Change<bool>{false, false};
    s.rekey_rebase_pending = true;
    return Change<bool>{true, true};
  });
}

StateResult<void> clear_device_local_sync(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  // The bookkeeping first, the queues after it: a reset cut short leaves a
  // vault that still starts from nothing, and a second run finishes it.
  forget(vault_dir);
  constexpr std::string_view kFiles[] = {kSyncStateFileName,           kSyncStateJournalFileName, kHeadStateFileName,
                                         "pending-tombstones",         "pending-attachment-tombstones",
                                         "pending-chats-tombstones",   "pending-memory-tombstones"};
  const auto gone = [](const kelo_format::IoResult<void>& removed) -> StateResult<void> {
    if (!removed && removed.error() != IoFailureKind::NotFound)
      return kelo::err(SyncConfigError::from_io(removed.error()));
    return {};
  };
  for (const auto name : kFiles)
    if (auto r = gone(io.remove_file(vault_dir / name)); !r) return r;
  if (auto r = gone(io.remove_dir_all(vault_dir / "conflicts")); !r) return r;
  return clear_vault_meta_dirty(io, vault_dir);
}

}  // namespace kelo_core::plugins::sync::state
