// The memory store's own half: keys, gate, catalog and entry files, the
// listing, and the write and delete of one entry.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "folder_key.hpp"
#include "http/codec.hpp"
#include "kelo/hex.hpp"
#include "kelo/json_wipe.hpp"
#include "kelo/rng.hpp"
#include "kelo/utf8.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/prefs.hpp"
#include "pending_pairs.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"
#include "plugins/memory/store.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/agent_memory_catalog_blob.hpp"
#include "protocol/records/agent_memory_entry_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::memory {

namespace fs = std::filesystem;
using kelo::err;
using kelo_format::IoFailureKind;
using protocol::blob_envelope::EnvelopeError;
using protocol::subkey::VaultPurpose;
using MK = MemoryMutateErrorKind;
using RK = MemoryReadErrorKind;

namespace {

// This is a view without a copy, so the string must stay alive and unwiped until the call that
// takes the bytes has returned.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using person_ai::seal_error;
using person_ai::SealError;

kelo::Result<MemorySeal, SealError> derive_seal(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                                const fs::path& dir) {
  // One base key yields three keys, one per purpose, so entries, catalog and personality are not
  // sealed under the same key. The version travels in the seal because each later encode and
  // decode must pass the one used here.
  auto basis = person_ai::seal_basis(state, io, dir);
  if (!basis) return err(basis.error());
  MemorySeal seal;
  seal.version = basis->version;
  seal.vault_id = basis->vault_id;
  const auto base = basis->key.span();
  seal.entry_key = protocol::subkey::derive_subkey_versioned(base, seal.version, VaultPurpose::AgentMemoryKey);
  seal.catalog_key = protocol::subkey::derive_subkey_versioned(base, seal.version, VaultPurpose::AgentMemoryCatalogKey);
  seal.personality_key =
      protocol::subkey::derive_subkey_versioned(base, seal.version, VaultPurpose::AgentPersonalityKey);
  return seal;
}

MemoryMutateError seal_failure(EnvelopeError e) {
  // Failed randomness is the one case told apart; whatever else the envelope reports becomes
  // PayloadTooLarge.
  if (e == EnvelopeError::Csprng) return MK::RandomnessUnavailable;
  return MK::PayloadTooLarge;
}

// The id goes into the path as it stands, so a caller must first know that it is one, through
// hex_decode_16 or by having encoded it. Text such as "../x" would lead out of the memories
// directory.
fs::path entry_path(const fs::path& dir, std::string_view id_hex) { return dir / kMemoriesDir / std::string(id_hex); }

MemoryMutateError mutate_of(const MemoryReadError& e) {
  // Without a default label the compiler can warn when a new kind is not handled. An unreadable
  // entry and a missing one both become EntryNotFound, while the two kinds that break out end as
  // CatalogUnreadable.
  switch (e.kind) {
    case RK::SlotNotUnlocked: return MK::SlotNotUnlocked;
    case RK::InvalidVaultMeta: return MK::InvalidVaultMeta;
    case RK::Io: return MemoryMutateError::io_error(e.io);
    case RK::AiDisabled: return MK::AiDisabled;
    case RK::EntryUnreadable:
    case RK::EntryNotFound: return MK::EntryNotFound;
    case RK::CatalogUnreadable:
    case RK::PersonalityUnreadable: break;
  }
  return MK::CatalogUnreadable;
}

// The catalog of a change: its keys must all be ids, since a delete builds
// a path from the key it finds.
kelo::Result<MemoryCatalog, MemoryMutateError> load_catalog_for_mutation_inner(const kelo_format::VaultIo& io,
                                                                               const fs::path& dir,
                                                                               const MemorySeal& seal) {
  // A missing catalog file reads as an empty catalog, so the first write to a store needs no
  // special case. One key that is not an id refuses the whole change, whereas memory_list_with_dir
  // just skips such a row.
  auto catalog = read_catalog_in_dir(io, dir, seal);
  if (!catalog) return err(mutate_of(catalog.error()));
  for (const auto& [key, row] : *catalog)
    if (!hex_decode_16(key)) return err(MemoryMutateError(MK::CatalogUnreadable));
  return std::move(*catalog);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Each turn steps over one decoded character, so the limit counts code points and not bytes. For
  // an "a" followed by a two-byte letter, i goes 0, 1, 3 and the count is 2.
  for (std::size_t i = 0; i < text.size(); ++n) i += kelo::utf8::decode_one(text.substr(i)).len;
  return n;
}

}  // namespace

std::size_t memory_text_chars(std::string_view text) { return scalar_count(text); }

kelo_format::IoResult<kelo_format::Bytes> read_at_most(const kelo_format::VaultIo& io, const fs::path& path,
                                                       std::size_t max) {
  // The extra byte lets a caller tell a file of exactly max bytes from a longer one. The caller
  // must compare the size with max itself; nothing is refused here.
  return io.read_prefix(path, static_cast<std::uint64_t>(max) + 1);
}

// The mutex is not recursive, so the functions that take this lock (write, delete and seed apply)
// must not call one another.
std::unique_lock<std::mutex> lock_write() { return std::unique_lock<std::mutex>(write_mutex()); }

std::optional<std::array<std::uint8_t, 16>> hex_decode_16(std::string_view text) {
  return kelo::hex::decode_lower<16>(text);
}

std::optional<std::array<std::uint8_t, 24>> hex_decode_24(std::string_view text) {
  return kelo::hex::decode_lower<24>(text);
}

kelo::Result<MemorySeal, MemoryMutateError> seal_from_slot(const VaultRuntimeState& state,
                                                           const kelo_format::VaultIo& io, const fs::path& dir) {
  // The neutral SealError is turned into the caller's own error type here; the variant for reads
  // does the same with its own kinds.
  auto seal = derive_seal(state, io, dir);
  if (!seal) return err(seal_error<MemoryMutateError, MK>(seal.error()));
  return std::move(*seal);
}

kelo::Result<MemorySeal, MemoryReadError> seal_from_slot_for_read(const VaultRuntimeState& state,
                                                                  const kelo_format::VaultIo& io,
                                                                  const fs::path& dir) {
  auto seal = derive_seal(state, io, dir);
  if (!seal) return err(seal_error<MemoryReadError, RK>(seal.error()));
  return std::move(*seal);
}

bool memory_gate_open(VaultRuntimeState& state, const kelo_format::VaultIo& io, const fs::path& dir) {
  auto prefs = prefs::commands::prefs_read_with_dir(dir, state, io);
  // Unreadable preferences count as AI switched off.
  return prefs && prefs->ai_enabled;
}

kelo::Result<MemoryCatalog, MemoryReadError> read_catalog_in_dir(const kelo_format::VaultIo& io, const fs::path& dir,
                                                                 const MemorySeal& seal) {
  auto candidates = io.read_candidates(dir / kCatalogFile);
  if (!candidates) return err(MemoryReadError::io_error(candidates.error()));
  // No candidate at all means nothing has been stored yet, which is different from candidates that
  // do not open.
  if (candidates->empty()) return MemoryCatalog{};
  // A copy that fails to decrypt or to parse is passed over and the next one is tried. If none
  // opens the result is an error and not an empty catalog, since a change built on an empty one
  // would overwrite the rows that exist.
  for (const auto& blob : *candidates) {
    auto plain = protocol::agent_memory_catalog_blob::decode_agent_memory_catalog_blob_versioned(
        seal.version, seal.catalog_key.span(), seal.vault_id, blob);
    if (!plain) continue;
    auto catalog = parse_catalog(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (catalog) return std::move(*catalog);
  }
  return err(MemoryReadError(RK::CatalogUnreadable));
}

kelo::Result<void, MemoryMutateError> write_catalog_in_dir(const kelo_format::VaultIo& io, const fs::path& dir,
                                                           const MemorySeal& seal, const MemoryCatalog& catalog) {
  const fs::path path = dir / kCatalogFile;
  // An empty catalog is stored as no file, which read_catalog_in_dir turns back into an empty
  // catalog. A file that is already gone counts as success.
  if (catalog.empty()) {
    auto removed = io.remove_file(path);
    if (!removed && removed.error() != IoFailureKind::NotFound) return err(MemoryMutateError::io_error(removed.error()));
    return {};
  }
  const std::string json = serialise_catalog(catalog);
  auto blob = protocol::agent_memory_catalog_blob::encode_agent_memory_catalog_blob_versioned(
      seal.version, seal.catalog_key.span(), seal.vault_id, bytes_of(json));
  if (!blob) return err(seal_failure(blob.error()));
  auto written = io.write(path, std::move(*blob), kelo_format::WriteOptions::vault_file());
  if (!written) return err(MemoryMutateError::io_error(written.error()));
  return {};
}

kelo::Result<kelo::SecretBytes, MemoryReadError> read_entry_in_dir(const kelo_format::VaultIo& io,
                                                                   const fs::path& dir, const MemorySeal& seal,
                                                                   std::string_view id) {
  const auto raw = hex_decode_16(id);
  if (!raw) return err(MemoryReadError(RK::EntryUnreadable));
  constexpr std::size_t kMax = protocol::agent_memory_entry_blob::kPlaintextCap + kMaxSealedOverhead;
  auto blob = read_at_most(io, entry_path(dir, id), kMax);
  // A missing entry file comes back as an Io error with the read's failure kind, not as
  // EntryNotFound.
  if (!blob) return err(MemoryReadError::io_error(blob.error()));
  // At most kMax + 1 bytes were read, so a larger size means the file was cut off and cannot
  // decode. A blob of exactly kMax bytes still goes on.
  if (blob->size() > kMax) return err(MemoryReadError(RK::EntryUnreadable));
  auto plain = protocol::agent_memory_entry_blob::decode_agent_memory_blob_versioned(
      seal.version, seal.entry_key.span(), seal.vault_id, *raw, *blob);
  if (!plain) return err(MemoryReadError(RK::EntryUnreadable));
  return std::move(*plain);
}

kelo::Result<void, MemoryMutateError> write_entry_in_dir(const kelo_format::VaultIo& io, const fs::path& dir,
                                                         const MemorySeal& seal, const std::array<std::uint8_t, 16>& id,
                                                         std::span<const std::uint8_t> plaintext) {
  // Sealing comes first, so a refused payload creates neither a directory nor a file.
  auto blob = protocol::agent_memory_entry_blob::encode_agent_memory_blob_versioned(
      seal.version, seal.entry_key.span(), seal.vault_id, id, plaintext);
  if (!blob) return err(seal_failure(blob.error()));
  // The directory is made on demand, so a store without entries needs no setup step.
  if (auto made = io.create_dir_all(dir / kMemoriesDir); !made) return err(MemoryMutateError::io_error(made.error()));
  auto written = io.write(entry_path(dir, kelo::hex::encode_lower(id)), std::move(*blob),
                          kelo_format::WriteOptions::vault_file());
  if (!written) return err(MemoryMutateError::io_error(written.error()));
  return {};
}

kelo::Result<std::vector<MemoryListRow>, MemoryReadError> memory_list_with_dir(const VaultRuntimeState& state,
                                                                               const kelo_format::VaultIo& io,
                                                                               const fs::path& dir) {
  auto seal = seal_from_slot_for_read(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = read_catalog_in_dir(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  std::vector<MemoryListRow> rows;
  for (const auto& [id, r] : *catalog) {
    // Deleted rows stay in the catalog as tombstones and are left out here, so deleted_at is empty
    // in each row returned.
    if (r.deleted_at || !hex_decode_16(id)) continue;
    rows.push_back({id, r.created_at, r.deleted_at, r.updated_at, r.version, r.quarantined, r.origin});
  }
  // Newest first. The sort is stable, so rows with equal times, such as the seeds of one batch,
  // keep the catalog's order by id.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MemoryListRow& a, const MemoryListRow& b) { return a.updated_at > b.updated_at; });
  return rows;
}

kelo::Result<std::string, MemoryReadError> memory_read_with_dir(const VaultRuntimeState& state,
                                                                const kelo_format::VaultIo& io, const fs::path& dir,
                                                                std::string_view id) {
  auto seal = seal_from_slot_for_read(state, io, dir);
  if (!seal) return err(seal.error());
  auto plain = read_entry_in_dir(io, dir, *seal, id);
  if (!plain) return err(plain.error());
  // The final false turns exceptions off, so broken JSON gives a discarded value to test for and
  // not a throw.
  auto j = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
  std::optional<std::string> text;
  if (!j.is_discarded() && j.is_object()) {
    if (auto it = j.find("text"); it != j.end() && it->is_string()) text = it->get<std::string>();
  }
  // The text has been copied out by now, so the parsed strings can be wiped before either return
  // below.
  if (!j.is_discarded()) kelo::wipe_json_strings(j);
  if (!text) return err(MemoryReadError(RK::EntryUnreadable));
  return std::move(*text);
}

bool entry_is_user_authored(std::span<const std::uint8_t> plaintext) {
  auto j = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  // The answer starts as true so that a payload which does not parse, or is no object, counts as
  // the user's own and the model may not replace it. Only a source_conversation that is present
  // and not null makes it false.
  bool user = true;
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("source_conversation");
    user = it == j.end() || it->is_null();
  }
  if (!j.is_discarded()) kelo::wipe_json_strings(j);
  return user;
}

kelo_format::IoResult<void> add_pending_memory_tombstone(const kelo_format::VaultIo& io, const fs::path& dir,
                                                         const std::array<std::uint8_t, 16>& entry_id) {
  const fs::path path = pending_memory_tombstones_path(dir);
  std::vector<pending_pairs::Pair> pairs;
  auto bytes = read_at_most(io, path, kMaxTombstoneBytes);
  // A missing file means no pairs yet. Other read failures, an oversized file and one that does
  // not parse all stop here, because writing on would replace pairs that are already recorded.
  if (!bytes && bytes.error() != IoFailureKind::NotFound) return err(bytes.error());
  if (bytes && bytes->size() > kMaxTombstoneBytes) return err(IoFailureKind::Other);
  if (bytes) {
    auto parsed = pending_pairs::parse(*bytes, true);
    if (!parsed) return err(IoFailureKind::Other);
    pairs = std::move(*parsed);
  }
  // An id that is already listed counts as done and keeps its first nonce, so a repeated call does
  // not grow the file.
  if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == entry_id; })) return {};
  pending_pairs::Nonce nonce{};
  kelo_core::rng::OsRng rng;
  if (!rng.try_fill_bytes(nonce)) return err(IoFailureKind::Other);
  pairs.emplace_back(entry_id, nonce);
  const std::string text = pending_pairs::format(pairs);
  return io.write(path, kelo_format::Bytes(text.begin(), text.end()), kelo_format::WriteOptions::vault_file());
}

kelo::Result<std::string, MemoryMutateError> memory_write_with_dir(const VaultRuntimeState& state,
                                                                   const kelo_format::VaultIo& io, const fs::path& dir,
                                                                   const MemoryWrite& w, VaultLifecycleHooks& hooks) {
  // The lock is held to the end because the catalog is read near the start and written back whole
  // near the end. A second writer in between would have its row overwritten.
  auto lock = lock_write();
  // The checks down to the seal need no key, so refused text costs neither a key derivation nor a
  // catalog read.
  if (scalar_count(w.text) > kMaxTextChars) return err(MemoryMutateError(MK::TextTooLong));
  const auto excluded = folder_key::canonical_excluded(w.excluded_folders);
  for (const auto& folder : w.source_folders)
    if (folder_key::folder_matches_excluded(folder, excluded)) return err(MemoryMutateError(MK::ExcludedSource));
  const bool is_new = !w.memory_id.has_value();
  const bool clean = injection_scan_clean(w.text);
  // Text that fails the scan gets through in one case, a new entry by the model, and its row is
  // then marked quarantined. A user's new entry, a user's edit and a model's edit are all refused.
  if (!clean && !(w.by_model && is_new)) return err(MemoryMutateError(MK::ScanRejected));
  auto seal = seal_from_slot(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = load_catalog_for_mutation_inner(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  if (is_new) {
    // Tombstone rows do not count towards the limit, so deleting an entry frees its place at once.
    const auto live = std::count_if(catalog->begin(), catalog->end(), [](const auto& e) { return !e.second.deleted_at; });
    if (static_cast<std::size_t>(live) >= kMaxLiveEntries) return err(MemoryMutateError(MK::EntryLimitReached));
  }
  std::array<std::uint8_t, 16> id{};
  std::string id_hex;
  // This points into the catalog's own row, so its values must be copied out before that row is
  // replaced further down.
  const MemoryEntryRow* old = nullptr;
  if (!is_new) {
    auto raw = hex_decode_16(*w.memory_id);
    if (!raw) return err(MemoryMutateError(MK::EntryNotFound));
    auto it = catalog->find(std::string(*w.memory_id));
    if (it == catalog->end()) return err(MemoryMutateError(MK::EntryNotFound));
    id = *raw;
    id_hex = it->first;
    old = &it->second;
  } else {
    kelo_core::rng::OsRng rng;
    // A version 7 id begins with the time, so the hex keys of later entries sort after those of
    // earlier ones.
    auto uuid = kelo::Uuid::new_v7(w.now_ms, rng);
    if (!uuid) return err(MemoryMutateError(MK::RandomnessUnavailable));
    id = uuid->bytes;
    id_hex = kelo::hex::encode_lower(id);
  }
  // The model may replace just what a model wrote, and the stored payload decides that, not the
  // catalog row. An entry that cannot be read is refused as well.
  if (w.by_model && !is_new) {
    auto stored = read_entry_in_dir(io, dir, *seal, id_hex);
    if (!stored || entry_is_user_authored(*stored)) return err(MemoryMutateError(MK::ModelOverwriteRefused));
  }
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // A model write without a source conversation is stored with null. entry_is_user_authored later
  // takes it for the user's own, so the model cannot overwrite it.
  if (w.by_model && w.source_conversation) {
    payload["source_conversation"] = std::string(*w.source_conversation);
  } else {
    payload["source_conversation"] = nullptr;
  }
  payload["text"] = std::string(w.text);
  std::string plain = payload.dump();
  kelo::wipe_json_strings(payload);
  // The entry file goes before the catalog. If the catalog write then fails, a new entry leaves a
  // file no row names, and not a row whose file is missing.
  auto stored = write_entry_in_dir(io, dir, *seal, id, bytes_of(plain));
  // The plaintext is wiped before the result is checked, so the error path does not leave it
  // behind either.
  kelo::wipe_string(plain);
  if (!stored) return err(stored.error());
  MemoryEntryRow row;
  if (old) {
    // An edit keeps creation time and origin and raises the version, say from 3 to 4. An edited
    // seed therefore still counts as a seed when memory_seed_apply_with_dir replaces the old ones.
    row.created_at = old->created_at;
    row.origin = old->origin;
    row.version = old->version + 1;
  } else {
    row.created_at = w.now_ms;
    row.version = 1;
  }
  row.updated_at = w.now_ms;
  row.quarantined = !clean;
  (*catalog)[id_hex] = std::move(row);
  if (auto written = write_catalog_in_dir(io, dir, *seal, *catalog); !written) return err(written.error());
  hooks.bump_local_change();
  return id_hex;
}

kelo::Result<void, MemoryMutateError> memory_delete_with_dir(const VaultRuntimeState& state,
                                                             const kelo_format::VaultIo& io, const fs::path& dir,
                                                             std::string_view memory_id, std::uint64_t now_ms,
                                                             VaultLifecycleHooks& hooks) {
  auto lock = lock_write();
  auto seal = seal_from_slot(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = load_catalog_for_mutation_inner(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  auto it = catalog->find(std::string(memory_id));
  if (it == catalog->end()) return err(MemoryMutateError(MK::EntryNotFound));
  // Deleting twice succeeds without a write and without a change signal, and the first deletion
  // time stays.
  if (it->second.deleted_at) return {};
  // The row stays in the catalog as a tombstone with a higher version; just the entry file goes.
  it->second.deleted_at = now_ms;
  it->second.updated_at = now_ms;
  it->second.version += 1;
  // Once this write is through the entry is out of the listing, whatever happens in the steps
  // after it.
  if (auto written = write_catalog_in_dir(io, dir, *seal, *catalog); !written) return err(written.error());
  // Every catalog key is an id (checked on load), so the path below is one.
  const auto raw = hex_decode_16(memory_id);
  (void)add_pending_memory_tombstone(io, dir, *raw);
  // A file that is already gone is what the delete wants, so NotFound is no failure.
  auto removed = io.remove_file(entry_path(dir, memory_id));
  if (!removed && removed.error() != IoFailureKind::NotFound) return err(MemoryMutateError::io_error(removed.error()));
  hooks.bump_local_change();
  return {};
}

kelo::Result<SeedApplyResult, MemoryMutateError> memory_seed_apply_with_dir(
    const VaultRuntimeState& state, const kelo_format::VaultIo& io, const fs::path& dir,
    const std::vector<std::string>& candidates, bool replace_existing, std::uint64_t now_ms,
    VaultLifecycleHooks& hooks) {
  auto lock = lock_write();
  if (candidates.empty()) return err(MemoryMutateError(MK::SeedEmpty));
  // The whole batch is checked before anything is written, so one bad candidate stores none of
  // them. The error names the first one refused by its zero-based index, and the three tests run
  // in order: a blank text is reported as Empty and is not scanned.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string_view text = candidates[i];
    std::optional<SeedCandidateRefusal> refusal;
    // Trimming serves the test alone; the text is stored with its white space.
    if (kelo_core::http::trim_unicode_ws(text).empty()) {
      refusal = SeedCandidateRefusal::Empty;
    } else if (scalar_count(text) > kMaxTextChars) {
      refusal = SeedCandidateRefusal::TextTooLong;
    } else if (!injection_scan_clean(text)) {
      refusal = SeedCandidateRefusal::ScanRejected;
    }
    if (refusal) {
      MemoryMutateError e(MK::SeedCandidateRefused);
      e.index = i;
      e.reason = *refusal;
      return err(e);
    }
  }
  auto seal = seal_from_slot(state, io, dir);
  if (!seal) return err(seal.error());
  auto catalog = load_catalog_for_mutation_inner(io, dir, *seal);
  if (!catalog) return err(catalog.error());
  std::size_t live = 0;
  std::vector<std::string> retired;  // the map's order is the ids' byte order
  for (const auto& [id, row] : *catalog) {
    if (row.deleted_at) continue;
    ++live;
    // Only live rows with the origin "seed" are up for replacement, so entries from other origins
    // outlast a new seeding.
    if (replace_existing && row.origin && *row.origin == "seed") retired.push_back(id);
  }
  // Retired seeds give their places back before the room is worked out. With 10 live rows of which
  // 4 are retired, live becomes 6 and the room is the cap less 6. The min keeps the unsigned
  // subtraction from wrapping.
  live -= std::min(live, retired.size());
  // A store already at or over the cap has room 0; a plain subtraction could wrap to a huge
  // number.
  const std::size_t room = live >= kMaxLiveEntries ? 0 : kMaxLiveEntries - live;
  // A batch that does not fit is refused whole and not cut short, and the error says how many
  // would have fitted.
  if (candidates.size() > room) {
    MemoryMutateError e(MK::SeedCapExceeded);
    e.cap = kMaxLiveEntries;
    e.remaining = room;
    e.requested = candidates.size();
    return err(e);
  }
  std::vector<std::array<std::uint8_t, 16>> ids;
  ids.reserve(candidates.size());
  kelo_core::rng::OsRng rng;
  // Files for the new seeds are written while the stored catalog still names the old ones. A
  // failure part way returns with the old set intact and at most some files no row refers to.
  for (const auto& text : candidates) {
    auto uuid = kelo::Uuid::new_v7(now_ms, rng);
    if (!uuid) return err(MemoryMutateError(MK::RandomnessUnavailable));
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["source_conversation"] = nullptr;
    payload["text"] = text;
    std::string plain = payload.dump();
    kelo::wipe_json_strings(payload);
    auto stored = write_entry_in_dir(io, dir, *seal, uuid->bytes, bytes_of(plain));
    kelo::wipe_string(plain);
    if (!stored) return err(stored.error());
    ids.push_back(uuid->bytes);
  }
  for (const auto& id : retired) {
    auto& row = (*catalog)[id];
    row.deleted_at = now_ms;
    row.updated_at = now_ms;
    // The version stays at its top value, since wrapping to 0 would make a retired row look older
    // than the one it follows.
    if (row.version != UINT64_MAX) row.version += 1;
  }
  SeedApplyResult result;
  for (const auto& id : ids) {
    MemoryEntryRow row;
    row.created_at = now_ms;
    row.updated_at = now_ms;
    row.version = 1;
    row.origin = "seed";
    result.ids.push_back(kelo::hex::encode_lower(id));
    (*catalog)[result.ids.back()] = std::move(row);
  }
  // This single write retires the old seeds and adds the new ones together, so a reader of the
  // catalog finds one set or the other.
  if (auto written = write_catalog_in_dir(io, dir, *seal, *catalog); !written) return err(written.error());
  // Old files go only after the catalog is stored; had that write failed, the rows still in force
  // would need them.
  for (const auto& id : retired) {
    // Every catalog key is an id (checked on load).
    if (const auto raw = hex_decode_16(id)) (void)add_pending_memory_tombstone(io, dir, *raw);
    (void)io.remove_file(entry_path(dir, id));
  }
  result.replaced = retired.size();
  // The count is taken from the final catalog, so it includes the new seeds and leaves out the
  // rows just retired.
  result.live_count = static_cast<std::uint64_t>(
      std::count_if(catalog->begin(), catalog->end(), [](const auto& e) { return !e.second.deleted_at; }));
  hooks.bump_local_change();
  return result;
}

}  // namespace kelo_core::plugins::memory
