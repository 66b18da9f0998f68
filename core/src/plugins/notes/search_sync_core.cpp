#include <thread>
#include "kelo_core/notes.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/runtime/beside.hpp"
#include "kelo/runtime/in_order.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/note_nonce.hpp"
#include "kelo_core/plugins/notes/drawing_text.hpp"
#include "kelo_core/search.hpp"
#include "singleton.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_meta_identity.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/title_extract.hpp"
#include "protocol/records/search_delta.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "plugins/notes/note_commands.hpp"
#include "kelo_core/plugins/search/index_steps.hpp"

namespace kelo_core::plugins::notes::search_sync_core {
namespace {

namespace fs = std::filesystem;
namespace sd = protocol::search_delta;
using kelo_core::search::CoveredManifest;
using kelo_core::search::DeltaCursor;
using kelo_core::search::DirtySnapshot;
using kelo_core::search::InvertedIndex;

constexpr std::string_view kTarget = "kelo_core::plugins::notes::search_sync_core";
constexpr std::string_view kSnapshotName = "vault.search";
constexpr std::string_view kDeltaName = "vault.search.delta";
// The envelope header of a snapshot blob, from which its base tag comes.
constexpr std::size_t kBaseTagSource = 34;
constexpr std::uint64_t kMinCompactionThreshold = 262144;
// A record's bytes beyond its payload, as budgeted against the log cap.
constexpr std::uint64_t kRecordBudgetOverhead = 68;
// Notes a rebuild reads per pool call at most: enough to make the hop of a
// call small beside its notes, few enough that the last calls end together.
constexpr std::size_t kNotesPerRun = 8;
// Notes let go per pool call once a rebuild is done with them.
constexpr std::size_t kLetGoRun = 64;

using Tag = std::array<std::uint8_t, 16>;

// One mutex per vault, never removed (a handful of vaults per process).
std::mutex& search_persist_mutex(const VaultId& id) {
  static std::mutex registry_mutex;
  static std::map<VaultId, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::optional<Tag> current_tag(const kelo_format::VaultIo& io, const fs::path& snapshot) {
  const auto prefix = io.read_prefix(snapshot, kBaseTagSource);
  if (!prefix || prefix->size() != kBaseTagSource) return std::nullopt;
  const auto tag = sd::search_delta_base_tag(*prefix);
  if (!tag) return std::nullopt;
  return *tag;
}

std::optional<Tag> blob_tag(const kelo_format::Bytes& blob) {
  const auto tag = sd::search_delta_base_tag(blob);
  if (!tag) return std::nullopt;
  return *tag;
}

struct KeyAndBinding {
  kelo_core::Key32 key;
  MetaBinding binding;
};

SyncResult<KeyAndBinding> search_key(const kelo_format::VaultIo& io, const fs::path& root,
                                     const SharedSingletonKey& material) {
  auto binding = account_number_hash(io, root);
  if (!binding) return kelo::err(binding.error());
  return KeyAndBinding{material.derive(binding->version, protocol::subkey::VaultPurpose::SearchIndexKey), *binding};
}

std::optional<kelo_core::note_nonce::ContentNonce> read_note_nonce(const kelo_format::VaultIo& io,
                                                                   const fs::path& notes_dir,
                                                                   const kelo_format::NoteId& id) {
  namespace nn = kelo_core::note_nonce;
  const auto head = io.read_prefix(notes_dir / id.file_name(), nn::kNoncePrefixLen);
  if (!head) return std::nullopt;
  return nn::read_kln_content_nonce(*head);
}

// The notes' content nonces, their headers read on the blocking pool: one
// read after another, they were a large part of an unlock's wait (and of each
// persist's) in a big vault.
kelo_core::note_nonce::NonceManifest scan_notes_on_pool(kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io,
                                                        const fs::path& notes_dir) {
  namespace nn = kelo_core::note_nonce;
  const auto entries = io.read_dir(notes_dir);
  if (!entries) return {};
  const auto ids = commands::note_ids_from_entries(*entries);
  std::vector<std::optional<nn::ContentNonce>> nonces(ids.size());
  // A header is a few dozen bytes: handed out one at a time, the hand-offs
  // cost more than the reads, so each call takes a run of files, on the
  // blocking pool as a whole (the calling thread's runs too), where each
  // read runs in place rather than hopping there on its own.
  constexpr std::size_t kRun = 64;
  kelo::runtime::for_each_in_order(
      rt, (ids.size() + kRun - 1) / kRun,
      [&](std::size_t run) {
        const std::size_t end = std::min(ids.size(), (run + 1) * kRun);
        (void)rt.run_blocking([&] {
          for (std::size_t i = run * kRun; i < end; ++i) nonces[i] = read_note_nonce(io, notes_dir, ids[i]);
        });
      },
      [](std::size_t) {});
  nn::NonceManifest manifest;
  // The ids come in ascending order: each entry goes at the end.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (nonces[i]) manifest.emplace_hint(manifest.end(), ids[i].to_string(), *nonces[i]);
  }
  return manifest;
}

// ---------------------------------------------------------------------------
// Hydration

// The delta log that continues the snapshot, its records up to the first
// that does not open or decode; wiped when it goes.
struct ReadLog {
  ReadLog() = default;
  ReadLog(ReadLog&&) = default;
  ReadLog& operator=(ReadLog&&) = default;
  ~ReadLog() {
    for (auto& ops : records) kelo_core::search::wipe_delta_ops(ops);
  }
  // Records are kept whole: a record's vector moves without moving the
  // texts it holds.
  std::vector<std::vector<kelo_core::search::DeltaOp>> records;
  DeltaCursor cursor;
};

// `tag` is that of the snapshot copy the log would continue: a log opens
// only onto the copy it was written for.
std::optional<ReadLog> read_log(const kelo_format::VaultIo& io, const fs::path& root, const KeyAndBinding& k,
                                const std::optional<Tag>& tag) {
  if (!tag) return std::nullopt;
  const fs::path log_path = delta_log_path(root);
  if (const auto st = io.stat(log_path); st && *st && (*st)->len > sd::kMaxLogLen) return std::nullopt;
  const auto log = io.read(log_path);
  if (!log) return std::nullopt;
  auto reader = sd::SearchDeltaReader::open(k.key.span(), k.binding.account_number_hash, *tag, *log);
  if (!reader) return std::nullopt;
  ReadLog out;
  std::uint64_t offset = sd::kHeaderLen;
  for (;;) {
    auto next = reader->next_record();
    if (!next) break;
    auto* record = std::get_if<sd::SearchDeltaRecord>(&*next);
    if (!record) break;
    auto ops = kelo_core::search::decode_delta_record(record->payload);
    if (!ops) break;
    out.records.push_back(std::move(*ops));
    offset = record->end_offset;
  }
  out.cursor = DeltaCursor{*tag, reader->header().base_generation, offset};
  return out;
}

// The note's own words: wiped when they go, whether the index took them
// (moved out, nothing left) or the note was let go.
struct ReadNote {
  std::string title;
  std::string body;
  std::optional<std::vector<AttachmentDoc>> attachments;  // none for a drawing
  ReadNote() = default;
  ReadNote(ReadNote&&) noexcept = default;
  ReadNote& operator=(ReadNote&& o) noexcept {
    if (this != &o) {
      wipe();
      title = std::move(o.title);
      body = std::move(o.body);
      attachments = std::move(o.attachments);
    }
    return *this;
  }
  ~ReadNote() { wipe(); }
  void wipe() noexcept {
    kelo::wipe_string(title);
    kelo::wipe_string(body);
  }
};

// With `nonce`, the note's content nonce comes from the same bytes as its
// text, and a note whose header does not parse is not read.
std::optional<ReadNote> read_note(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                  const kelo_format::VaultIo& io, const kelo_format::HeldDir& notes,
                                  const std::string& id, const AttachmentDocs& attachments,
                                  std::optional<kelo_core::note_nonce::ContentNonce>* nonce = nullptr) {
  const auto text = commands::note_read_in(rt, notes, id, state, io, nonce);
  if (nonce && !*nonce) return std::nullopt;
  if (!text) return std::nullopt;
  const std::string_view md = text->view();
  ReadNote out;
  out.title = kelo_format::title_extract::resolve_note_title(md).value_or("");
  if (drawing_text::is_drawing(md)) {
    out.body = drawing_text::project_drawing_text(md).value_or("");
  } else {
    out.body = std::string(md);
    out.attachments = attachments.for_note(id, out.title, md);
  }
  return out;
}

struct PreparedNote {
  ReadNote read;
  kelo_core::search::DocumentTerms terms;
};

// What a rebuild leaves once the index holds its notes.
struct Leftovers {
  std::vector<std::optional<PreparedNote>> prepared;
  std::unique_ptr<kelo_core::search::StemMemo> memo;
  kelo_core::search::FreshDocuments fresh;
  std::map<std::string, std::vector<AttachmentDoc>> attachment_map;
  CoveredManifest covered;
  kelo_core::note_nonce::NonceManifest on_disk;
  std::vector<std::string> listed;
  std::vector<kelo_format::NoteId> listed_ids;
  std::vector<kelo_core::search::ReindexedNote> left;
};

// Lets go of `rest` on the blocking pool without waiting: one task, which
// spreads it over the pool as a rebuild spreads its notes (each map, the
// stems and the lists a call, the notes a run a call); a task a part was a
// queue of hundreds for this thread to hand out.
void let_go_on_pool(kelo::runtime::Runtime& rt, Leftovers rest) {
  rt.blocking().post([&rt, rest = std::make_unique<Leftovers>(std::move(rest))]() mutable {
    Leftovers& l = *rest;
    constexpr std::size_t kWhole = 6;
    const std::size_t notes = (l.prepared.size() + kLetGoRun - 1) / kLetGoRun;
    const std::size_t left = (l.left.size() + kLetGoRun - 1) / kLetGoRun;
    kelo::runtime::for_each_in_order(
        rt, kWhole + notes + left,
        [&](std::size_t call) {
          switch (call) {
            case 0: l.fresh.clear(); return;
            case 1: l.attachment_map.clear(); return;
            case 2: l.covered.clear(); return;
            case 3: l.on_disk.clear(); return;
            case 4: l.memo.reset(); return;
            case 5:
              decltype(l.listed)().swap(l.listed);
              decltype(l.listed_ids)().swap(l.listed_ids);
              return;
            default: break;
          }
          if (call < kWhole + notes) {
            const std::size_t first = (call - kWhole) * kLetGoRun;
            for (std::size_t i = first; i < std::min(l.prepared.size(), first + kLetGoRun); ++i) l.prepared[i].reset();
            return;
          }
          // Each note is moved out to go: assigned an empty one, it would
          // keep its text's buffer for the vector's end to free.
          const std::size_t first = (call - kWhole - notes) * kLetGoRun;
          for (std::size_t i = first; i < std::min(l.left.size(), first + kLetGoRun); ++i) {
            [[maybe_unused]] const kelo_core::search::ReindexedNote gone = std::move(l.left[i]);
          }
        },
        [](std::size_t) {});
  });
}

std::optional<PreparedNote> prepare_note(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                         const kelo_format::VaultIo& io, const kelo_format::HeldDir& notes,
                                         const std::string& id, const AttachmentDocs& attachments,
                                         kelo_core::search::StemMemo& memo,
                                         std::optional<kelo_core::note_nonce::ContentNonce>* nonce = nullptr) {
  auto note = read_note(rt, state, io, notes, id, attachments, nonce);
  if (!note) return std::nullopt;
  // The text is lent to the tokeniser and taken back, not copied: a copy
  // was a second allocation of the whole note, freed unwiped.
  kelo_core::search::Document doc{id, std::move(note->title), std::move(note->body)};
  auto terms = kelo_core::search::document_terms(doc, &memo);
  note->title = std::move(doc.title);
  note->body = std::move(doc.body);
  // A short title moved keeps its bytes in the small-string buffer it left.
  kelo::wipe_string(doc.title);
  kelo::wipe_string(doc.body);
  return PreparedNote{std::move(*note), std::move(terms)};
}

// ---------------------------------------------------------------------------
// Persistence

struct FlushInput {
  const KeyAndBinding& key;
  const DirtySnapshot& dirty;
  const CoveredManifest& covered;
  const InvertedIndex& index;
  std::optional<DeltaCursor> cursor;
};

std::optional<kelo::SecretBytes> plan_payload(const FlushInput& in) {
  if (in.dirty.overflowed) return std::nullopt;
  auto ops = kelo_core::search::plan_delta_ops(in.dirty.inputs, in.covered, in.index);
  if (!ops || ops->empty()) return std::nullopt;
  auto payload = kelo_core::search::encode_delta_record(*ops);
  kelo_core::search::wipe_delta_ops(*ops);
  if (!payload || payload->empty() || payload->size() > sd::kMaxPayloadLen) return std::nullopt;
  return payload;
}

SyncResult<std::vector<std::uint8_t>> seal_record(kelo::runtime::Runtime& rt, const KeyAndBinding& k, const Tag& tag,
                                                  std::uint64_t generation, const kelo::SecretBytes& payload) {
  auto sealed = rt.run_blocking([&] {
    return sd::encode_search_delta_record(k.key.span(), k.binding.account_number_hash,
                                          sd::SearchDeltaHeader{tag, generation}, payload);
  });
  if (!sealed) return kelo::err(SearchSyncError::Join);
  if (!*sealed) return kelo::err(SearchSyncError::Encode);
  return std::move(**sealed);
}

SyncResult<DeltaCursor> append_record(kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io,
                                      const fs::path& root, const FlushInput& in, const Tag& tag,
                                      const kelo::SecretBytes& payload) {
  const std::uint64_t generation = in.cursor ? in.cursor->generation : 1;
  auto record = seal_record(rt, in.key, tag, generation, payload);
  if (!record) return kelo::err(record.error());
  const fs::path log_path = delta_log_path(root);
  std::uint64_t offset = sd::kHeaderLen;
  if (in.cursor) {
    // Drops whatever a failed or interrupted earlier append left behind.
    if (!io.truncate(log_path, in.cursor->offset)) return kelo::err(SearchSyncError::Io);
    offset = in.cursor->offset;
  } else {
    const auto header = sd::SearchDeltaHeader{tag, generation}.to_bytes();
    if (!header) return kelo::err(SearchSyncError::Encode);
    if (!io.write(log_path, kelo_format::Bytes(header->begin(), header->end()), kelo_format::WriteOptions::vault_file()))
      return kelo::err(SearchSyncError::Io);
  }
  const std::uint64_t len = record->size();
  if (!io.append(log_path, std::move(*record))) return kelo::err(SearchSyncError::Io);
  return DeltaCursor{tag, generation, offset + len};
}

SyncResult<DeltaCursor> write_full(kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io, const fs::path& root,
                                   const FlushInput& in, const std::optional<kelo::SecretBytes>& payload) {
  const std::uint64_t generation = in.cursor ? in.cursor->generation + 1 : 1;
  auto blob = rt.run_blocking([&] {
    return kelo_core::search::encode_snapshot(in.key.key.span(), in.key.binding.account_number_hash, in.covered,
                                              in.index);
  });
  if (!blob) return kelo::err(SearchSyncError::Join);
  if (!*blob) return kelo::err(SearchSyncError::Encode);
  const auto tag = sd::search_delta_base_tag(**blob);
  if (!tag) return kelo::err(SearchSyncError::Encode);
  if (!io.write(root / kSnapshotName, std::move(**blob), kelo_format::WriteOptions::vault_file()))
    return kelo::err(SearchSyncError::Io);

  const auto header = sd::SearchDeltaHeader{*tag, generation}.to_bytes();
  if (!header) return kelo::err(SearchSyncError::Encode);
  kelo_format::Bytes log(header->begin(), header->end());
  if (payload) {
    auto record = seal_record(rt, in.key, *tag, generation, *payload);
    if (!record) return kelo::err(record.error());
    log.insert(log.end(), record->begin(), record->end());
  }
  const std::uint64_t len = log.size();
  if (!io.write(delta_log_path(root), std::move(log), kelo_format::WriteOptions::vault_file()))
    return kelo::err(SearchSyncError::Io);
  return DeltaCursor{*tag, generation, len};
}

struct Flushed {
  DeltaCursor cursor;
  bool full = false;  // a new snapshot and log rather than one appended record
};

SyncResult<Flushed> run_flush(kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io, const fs::path& root,
                              const FlushInput& in) {
  const auto payload = plan_payload(in);
  const auto tag = current_tag(io, root / kSnapshotName);
  const bool log_exists = io.exists(delta_log_path(root)).value_or(false);
  // Every note a log holds is tokenised again at each unlock, while a new
  // snapshot costs only this (background) persist: the log is folded in
  // once it reaches a quarter of the snapshot.
  std::uint64_t threshold = kMinCompactionThreshold;
  if (const auto st = io.stat(root / kSnapshotName); st && *st && (*st)->len / 4 > kMinCompactionThreshold)
    threshold = (*st)->len / 4;

  if (tag && payload) {
    const bool continues = in.cursor && log_exists && in.cursor->base_tag == *tag && in.cursor->offset < threshold &&
                           in.cursor->offset + payload->size() + kRecordBudgetOverhead <= sd::kMaxLogLen;
    const bool starts = !in.cursor && !log_exists;
    if (continues || starts) {
      auto appended = append_record(rt, io, root, in, *tag, *payload);
      if (!appended) return kelo::err(appended.error());
      return Flushed{*appended, false};
    }
  }
  auto written = write_full(rt, io, root, in, payload);
  if (!written) return kelo::err(written.error());
  return Flushed{*written, true};
}

// ---------------------------------------------------------------------------
// Search pass

std::optional<double> score_json_value(float score) {
  if (!std::isfinite(score)) return std::nullopt;
  // The float's shortest round-trip decimal, carried as the double of that
  // decimal so the JSON writer prints the same digits.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, score);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

std::string_view to_string(SearchSyncError e) noexcept {
  switch (e) {
    case SearchSyncError::SlotNotUnlocked: return "slot_not_unlocked";
    case SearchSyncError::InvalidVaultMeta: return "invalid_vault_meta";
    case SearchSyncError::Io: return "io";
    case SearchSyncError::Encode: return "encode";
    case SearchSyncError::Join: break;
  }
  return "join";
}

fs::path delta_log_path(const fs::path& vault_root) { return vault_root / kDeltaName; }
fs::path snapshot_path(const fs::path& vault_root) { return vault_root / kSnapshotName; }

SyncResult<MetaBinding> account_number_hash(const kelo_format::VaultIo& io, const fs::path& vault_root) {
  const auto meta = read_meta_identity(io, vault_root / "vault.meta");
  if (!meta) {
    if (meta.error().failure == MetaIdentityFailure::Io) return kelo::err(SearchSyncError::Io);
    return kelo::err(SearchSyncError::InvalidVaultMeta);
  }
  MetaBinding out;
  out.version = meta->v0_2 ? protocol::aead::AadVersion::V0_2 : protocol::aead::AadVersion::V0_1;
  out.account_number_hash = meta->account_number_hash;
  return out;
}

SyncResult<void> hydrate_search_index_core(kelo::runtime::Runtime& rt, const HostCtx& /*host*/,
                                           const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                           const fs::path& vault_root, SearchIndexState& search,
                                           const AttachmentDocs& attachments,
                                           const note_nonce::HeadersRead& headers) {
  const auto material = state.peek_unlocked_shared_singleton_key();
  if (!material) return kelo::err(SearchSyncError::SlotNotUnlocked);
  auto key = search_key(io, vault_root, *material);
  if (!key) return kelo::err(key.error());
  const auto notes_dir = kelo_core::paths::notes_dir_under_io(io, vault_root);
  if (!notes_dir) return kelo::err(SearchSyncError::Io);
  // The notes' headers are read on the pool while this thread opens the
  // snapshot and its log: neither needs the other until the reconcile. The
  // scan starts once the snapshot's bytes are read, so that read does not
  // wait behind it for the pool.
  // Headers another check read already are taken when the snapshot needs
  // them, rather than read a second time.
  kelo_core::note_nonce::NonceManifest on_disk;
  std::optional<kelo::runtime::Beside> scan;
  bool scanned = false;
  const auto start_scan = [&] {
    if (scanned) return;
    scanned = true;
    if (!headers) scan.emplace(rt, [&] { on_disk = scan_notes_on_pool(rt, io, *notes_dir); });
  };
  // The log that continues the snapshot is read and its notes tokenised
  // beside the snapshot's decoding too: they need no index until applied.
  // The whole log applies as one batch: removing a note's old terms costs a
  // scan of the index, which one batch pays once rather than per record.
  // The log is read for the first copy tried; when an older copy is the
  // one that opens, it is read again for that copy.
  std::optional<ReadLog> log;
  kelo_core::search::PreparedDelta delta;
  std::optional<kelo::runtime::Beside> log_read;
  std::optional<Tag> log_tag;
  std::optional<Tag> opened_tag;
  const auto read_log_for = [&](const std::optional<Tag>& tag) {
    delta = {};
    log.reset();
    log = read_log(io, vault_root, *key, tag);
    if (log) delta = kelo_core::search::prepare_delta_records(log->records, rt);
  };
  const auto start_log = [&](const kelo_format::Bytes& blob) {
    if (log_read) return;
    log_tag = blob_tag(blob);
    log_read.emplace(rt, [&] { read_log_for(log_tag); });
  };

  InvertedIndex index;
  CoveredManifest covered;
  std::optional<DeltaCursor> cursor;
  struct Undecodable {};
  auto loaded = kelo_core::singleton::open_newest_and_sweep(
      io, vault_root / kSnapshotName,
      [&](const kelo_format::Bytes& blob) -> kelo::Result<kelo_core::search::LoadedSnapshot, Undecodable> {
        start_log(blob);
        start_scan();
        auto s = kelo_core::search::decode_snapshot(key->key.span(), key->binding.account_number_hash, blob);
        if (!s) return kelo::err(Undecodable{});
        opened_tag = blob_tag(blob);
        return std::move(*s);
      });
  if (loaded) {
    index = std::move(loaded->index);
    covered = std::move(loaded->covered);
    log_read->finish();
    if (opened_tag != log_tag) read_log_for(opened_tag);
    if (log) {
      kelo_core::search::apply_prepared_delta(index, covered, delta);
      cursor = log->cursor;
    }
  }
  search.set_delta_cursor(cursor);

  // The notes are listed and opened by name in the directory held here,
  // its path walked once rather than once a note; held by path alone where
  // it cannot be held open, each read then taking the path as before.
  auto held_notes = io.hold_dir(*notes_dir);
  std::optional<kelo_format::HeldDir> by_path;
  if (!held_notes) by_path.emplace(*notes_dir);
  const kelo_format::HeldDir& notes = held_notes ? *held_notes : *by_path;
  std::vector<std::string> vanished;
  std::vector<const std::string*> stale;
  // With no snapshot copy there at all, every note is read whatever its
  // header says: the header is read in the call that reads the note, rather
  // than every header first while no note is read yet.
  const bool from_listing = !scanned;
  std::vector<kelo_format::NoteId> listed_ids;
  std::vector<std::string> listed;
  std::vector<std::optional<kelo_core::note_nonce::ContentNonce>> listed_nonces;
  if (from_listing) {
    if (auto ids = commands::note_ids_in(rt, io, notes)) listed_ids = std::move(*ids);
    // Thousands of ids, written out on the pool a run at a time.
    constexpr std::size_t kIdRun = 64;
    listed.resize(listed_ids.size());
    kelo::runtime::for_each_in_order(
        rt, (listed.size() + kIdRun - 1) / kIdRun,
        [&](std::size_t run) {
          for (std::size_t i = run * kIdRun; i < std::min(listed.size(), (run + 1) * kIdRun); ++i)
            listed[i] = listed_ids[i].to_string();
        },
        [](std::size_t) {});
    listed_nonces.resize(listed.size());
    stale.reserve(listed.size());
    for (const std::string& id : listed) stale.push_back(&id);
  } else {
    if (scan) {
      scan->finish();
    } else if (const auto* read = headers(); read && read->notes_dir == *notes_dir) {
      on_disk = read->manifest();
    } else {
      on_disk = scan_notes_on_pool(rt, io, *notes_dir);
    }
    // Both lists are sorted by id: one walk down the two side by side, where
    // a lookup per note was a run of cache misses through the tree.
    auto have = covered.begin();
    for (const auto& [id, nonce] : on_disk) {
      while (have != covered.end() && have->first < id) vanished.push_back((have++)->first);
      const bool same = have != covered.end() && have->first == id;
      const bool current = same && have->second == nonce;
      if (same) ++have;
      if (current && index.contains_doc(id)) continue;
      stale.push_back(&id);
    }
    for (; have != covered.end(); ++have) vanished.push_back(have->first);
  }
  // Opening and tokenising the notes is most of a rebuild and needs no
  // index: it runs on the blocking pool, and the index takes the results in
  // note order, as it would one note at a time.
  const bool held = std::any_of(stale.begin(), stale.end(), [&](const std::string* id) { return index.contains_doc(*id); });
  kelo_core::search::FreshDocuments fresh;
  kelo_core::search::FreshTerms fresh_terms;
  if (!held) kelo_core::search::reconcile(index, covered, on_disk, fresh);  // drops the vanished notes only
  std::map<std::string, std::vector<AttachmentDoc>> attachment_map;
  // The fresh notes in the order taken, ascending by id as `fresh` holds
  // them, and where each attachment list's note is among them.
  std::vector<kelo_core::search::FreshDocuments::value_type*> fresh_at;
  std::vector<std::pair<std::size_t, decltype(attachment_map)::iterator>> attachments_at;
  std::size_t reindexed = 0;
  std::size_t attached = 0;  // notes with an attachment document to add
  std::vector<std::optional<PreparedNote>> prepared(stale.size());
  // Under the index's key the notes' terms come hashed as the index takes them.
  auto memo = std::make_unique<kelo_core::search::StemMemo>(index.term_key());
  // Without held notes, each note's terms wait for the fill, its title in
  // `fresh` (whose nodes stay put).
  std::vector<InvertedIndex::PreparedDoc> docs;
  if (!held) docs.reserve(stale.size());
  const auto take = [&](std::size_t i) {
    auto& note = prepared[i];
    const std::string& id = *stale[i];
    if (!note) return;
    ++reindexed;
    if (note->read.attachments) {
      if (!note->read.attachments->empty()) ++attached;
      attachments_at.emplace_back(fresh_at.size(), attachment_map.emplace(id, std::move(*note->read.attachments)).first);
    }
    // Only the reconcile of held notes reads the manifests again: without
    // held notes they are not brought up to date, a node per note for none
    // to read.
    if (held) fresh_terms.emplace(id, std::move(note->terms));
    // The ids come in ascending order: each entry goes at the end.
    const auto at = fresh.emplace_hint(
        fresh.end(), id, kelo_core::search::NoteContent{std::move(note->read.title), std::move(note->read.body)});
    fresh_at.push_back(&*at);
    if (held) {
      note.reset();
    } else {
      docs.push_back({id, at->second.title, &note->terms});
    }
  };
  // Held notes leave the index in one scan at the reconcile, their new terms
  // taken as they come. Otherwise the index is filled once every note is
  // tokenised, on the pool too, a shard of its terms per call: filling it on
  // this thread as the notes came in, or merging indexes filled per run of
  // notes, was most of a rebuild. Either way the numbers and postings are
  // those of adding the notes one at a time.
  // Each call takes a run of notes, run in place on the blocking pool: the
  // calling thread's runs hop there once per run rather than twice a note.
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t per_run = std::clamp<std::size_t>(stale.size() / (16 * cores), 1, kNotesPerRun);
  const std::size_t runs = (stale.size() + per_run - 1) / per_run;
  const auto run_end = [&](std::size_t r) { return std::min(stale.size(), (r + 1) * per_run); };
  kelo::runtime::for_each_in_order(
      rt, runs,
      [&](std::size_t r) {
        std::exception_ptr thrown;
        (void)rt.run_blocking([&] {
          try {
            for (std::size_t i = r * per_run; i < run_end(r); ++i) {
              // Without a scan the header comes from the bytes the note is read from.
              prepared[i] = prepare_note(rt, state, io, notes, *stale[i], attachments, *memo,
                                         from_listing ? &listed_nonces[i] : nullptr);
              // Hashing reads only the index's key, which nothing here replaces.
              if (prepared[i]) index.hash_terms(prepared[i]->terms);
            }
          } catch (...) {
            thrown = std::current_exception();
          }
        });
        if (thrown) std::rethrow_exception(thrown);
      },
      [&](std::size_t r) {
        for (std::size_t i = r * per_run; i < run_end(r); ++i) take(i);
      });
  // An index that held no document before the fill holds no attachment
  // document after it: the fill adds notes only.
  const bool no_attachment_docs = !held && index.docs().empty();
  if (!held) index.add_prepared_sharded(rt, docs);
  // What the notes leave once the index holds them, and the stems, are let
  // go (their texts wiped) on the pool, a run of notes per call, beside the
  // steps that finish the index, which read neither. Without held notes the
  // list of reindexed notes is written there too, a run per call: each
  // entry's id and text by its run, its attachments by the call that
  // finishes the index, once the index has read them.
  std::vector<kelo_core::search::ReindexedNote> reindexed_notes;
  if (!held) reindexed_notes.resize(fresh_at.size());
  const auto finish_index = [&] {
    if (held) {
      // The reconcile of held notes reads the texts again: they are copied
      // before it. Otherwise they move, and a rebuild copies no note's text a
      // second time.
      reindexed_notes.reserve(fresh_at.size());
      for (const auto* note : fresh_at) reindexed_notes.push_back({note->first, note->second, {}});
      kelo_core::search::reconcile(index, covered, on_disk, fresh, fresh_terms);
    }
    // The notes owning attachment documents, found in one look over the
    // documents: replacing a note's attachments looks over all of them, which
    // for every note of a rebuild grew with the square of the vault.
    std::set<std::string, std::less<>> owners;
    if (!no_attachment_docs) {
      for (const auto& [doc, n] : index.doc_numbers()) {
        if (const auto owner = kelo_core::search::attachment_note_id(doc)) owners.emplace(*owner);
      }
    }
    for (const std::string& id : vanished) {
      if (owners.contains(id)) index.remove_note_attachments(id);
    }
    // A rebuild lists every note's attachments, nearly always none: with no
    // document to add and none to replace there is nothing to walk.
    if (attached == 0 && owners.empty()) return;
    for (const auto& [id, docs] : attachment_map) {
      if (owners.contains(id)) {
        index.set_note_attachments(id, docs);
      } else {
        index.add_note_attachments(id, docs);
      }
    }
    // The attachment lists move to the notes that own them.
    for (const auto& [at, owned] : attachments_at) reindexed_notes[at].attachments = std::move(owned->second);
  };
  const auto write_run = [&](std::size_t run) {
    for (std::size_t i = run * kLetGoRun; i < std::min(fresh_at.size(), (run + 1) * kLetGoRun); ++i) {
      reindexed_notes[i].note_id = fresh_at[i]->first;
      reindexed_notes[i].content = std::move(fresh_at[i]->second);
    }
  };
  const std::size_t writes = held ? 0 : (fresh_at.size() + kLetGoRun - 1) / kLetGoRun;
  kelo::runtime::for_each_in_order(
      rt, 1 + writes,
      [&](std::size_t call) {
        if (call == 0) {
          finish_index();
        } else {
          write_run(call - 1);
        }
      },
      [](std::size_t) {});

  search.replace(std::move(index));
  auto left = search.notes_reindexed(std::move(reindexed_notes));
  for (const std::string& id : vanished) search.note_removed(id);
  const std::size_t total =
      from_listing ? static_cast<std::size_t>(std::count_if(listed_nonces.begin(), listed_nonces.end(),
                                                            [](const auto& n) { return n.has_value(); }))
                   : on_disk.size();
  // What is left of a rebuild (the notes read, their texts the dirty list
  // did not keep, the stems, a node and an id per note in each map) is let
  // go on the pool once the index is in place, and not waited for: on this
  // thread it was a tenth of a rebuild, and even spread over the pool the
  // unlock waited for its slowest call. Each text is wiped as it goes; a
  // pool shut down first drops the calls, which wipes them as well.
  let_go_on_pool(rt, Leftovers{std::move(prepared), std::move(memo), std::move(fresh), std::move(attachment_map),
                               std::move(covered), std::move(on_disk), std::move(listed), std::move(listed_ids),
                               std::move(left)});

  kelo::log::info(kTarget, "", {{"event", "search_index_hydrated"}, {"reindexed", reindexed}, {"total", total}});
  return {};
}

SyncResult<void> persist_search_index_core(kelo::runtime::Runtime& rt, const VaultRuntimeState& state,
                                           const kelo_format::VaultIo& io, const fs::path& vault_root,
                                           SearchIndexState& search) {
  DirtySnapshot dirty = search.dirty_snapshot();
  if (dirty.inputs.empty() && !dirty.overflowed) {
    search.settle_persisted(dirty.revision, {});
    return {};
  }
  auto hold = state.hold_unlocked_shared_singleton_material();
  if (!hold) return kelo::err(SearchSyncError::SlotNotUnlocked);
  const auto quiesce = kelo_core::singleton_quiesce::shared();
  std::lock_guard persist_lock(search_persist_mutex(hold->guard.id()));
  // A persist that held the mutex before us may have written these changes
  // already: look again now that the log is ours.
  dirty = search.dirty_snapshot();
  if (dirty.inputs.empty() && !dirty.overflowed) {
    search.settle_persisted(dirty.revision, {});
    return {};
  }

  auto key = search_key(io, vault_root, hold->key);
  if (!key) return kelo::err(key.error());
  const auto notes_dir = kelo_core::paths::notes_dir_under_io(io, vault_root);
  if (!notes_dir) return kelo::err(SearchSyncError::Io);
  const auto on_disk = scan_notes_on_pool(rt, io, *notes_dir);

  // A writer failed half-way: writing this index would replace the stored
  // one with a damaged copy.
  const auto copy = search.snapshot();
  if (!copy) return kelo::err(SearchSyncError::Encode);
  CoveredManifest covered;
  for (const auto& [id, nonce] : on_disk) {
    if (copy->contains_doc(id)) covered.emplace(id, nonce);
  }
  if (covered.size() < on_disk.size()) {
    kelo::log::debug(kTarget, "notes on disk that the index does not cover are left out of the manifest",
                     {{"stage", "persist_search_index"}, {"omitted", on_disk.size() - covered.size()}});
  }
  std::vector<std::string> written;
  written.reserve(dirty.inputs.size());
  for (const auto& in : dirty.inputs) written.push_back(in.note_id);

  const auto flushed = run_flush(rt, io, vault_root, FlushInput{*key, dirty, covered, *copy, search.delta_cursor()});
  if (!flushed) return kelo::err(flushed.error());
  search.set_delta_cursor(flushed->cursor);
  search.settle_persisted(dirty.revision, written);
  kelo::log::info(kTarget, "",
                  {{"event", "search_index_persisted"},
                   {"total", on_disk.size()},
                   {"mode", flushed->full ? "full" : "delta"}});
  return {};
}

std::vector<SearchResult> note_search_pass_core(const VaultRuntimeState& state, const SearchIndexState& search,
                                                std::string_view query, bool folded) {
  if (state.slot_kind_active() != SlotKind::Unlocked) return {};
  const auto hits = folded ? search.query_folded(query, kMaxResults) : search.query_exact(query, kMaxResults);
  std::vector<SearchResult> rows;
  rows.reserve(std::min(hits.size(), kMaxResults));
  for (std::size_t i = 0; i < hits.size() && i < kMaxResults; ++i) {
    const auto& h = hits[i];
    SearchResult row{{}, h.title, h.score, h.matched_in, std::nullopt, h.terms};
    const auto id = kelo_core::search::parse_search_doc_id(h.doc_id);
    if (const auto* att = std::get_if<kelo_core::search::AttachmentDocId>(&id)) {
      row.note_id = att->note_id;
      row.attachment_id = att->attachment_id;
    } else {
      row.note_id = h.doc_id;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<SearchResult> note_search_core(const VaultRuntimeState& state, const SearchIndexState& search,
                                           std::string_view query) {
  auto rows = note_search_pass_core(state, search, query, false);
  if (!rows.empty()) return rows;
  return note_search_pass_core(state, search, query, true);
}

std::string search_results_json(const std::vector<SearchResult>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SearchResult& r : rows) {
    nlohmann::ordered_json row;
    row["note_id"] = r.note_id;
    row["title"] = r.title;
    if (const auto s = score_json_value(r.score)) {
      row["score"] = *s;
    } else {
      row["score"] = nullptr;
    }
    row["matched_in"] = {{"title", r.matched_in.title}, {"body", r.matched_in.body}};
    if (r.attachment_id) {
      row["attachment_id"] = *r.attachment_id;
    } else {
      row["attachment_id"] = nullptr;
    }
    // The index terms the hit matched (stems among them): what lets a
    // caller mark the words a stemmed query found, without a stemmer of
    // its own. Added last; readers of the older form ignore it.
    row["terms"] = r.terms;
    out.push_back(std::move(row));
  }
  return out.dump();
}

std::string note_search(const VaultRuntimeState& state, const SearchIndexState& search, std::string_view query,
                           std::optional<std::string_view> pass) {
  if (pass == "exact") return search_results_json(note_search_pass_core(state, search, query, false));
  if (pass == "folded") return search_results_json(note_search_pass_core(state, search, query, true));
  return search_results_json(note_search_core(state, search, query));
}

}  // namespace kelo_core::plugins::notes::search_sync_core
