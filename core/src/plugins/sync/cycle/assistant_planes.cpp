// The chats, assistant-memory and personality planes and their push rows.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "kelo/log/log.hpp"
#include "kelo_core/plugins/chats/store.hpp"
#include "kelo_core/plugins/memory/store.hpp"
#include "plugins/sync/cycle/chat_conversation.hpp"
#include "plugins/sync/cycle/conflict.hpp"
#include "plugins/sync/cycle/planes_common.hpp"
#include "protocol/records/agent_memory_catalog_blob.hpp"
#include "protocol/records/agent_memory_entry_blob.hpp"
#include "protocol/records/agent_personality_blob.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"
#include "singleton.hpp"

namespace kelo_core::plugins::sync::planes {

namespace fs = std::filesystem;
namespace o = orchestrator;
using attempt::AttemptContext;
using kelo::err;
using kelo_format::IoFailureKind;
using protocol::subkey::VaultPurpose;
using Bytes = std::vector<std::uint8_t>;
using namespace detail;

namespace {

using Opened = kelo::Result<kelo::SecretBytes, protocol::blob_envelope::EnvelopeError>;

// The view points into the secret buffer and copies nothing, so it must not outlive b.
std::string_view text_of(const kelo::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Dereferences owner_root_key without a check, so callers must have made sure the plan holds one.
// The purpose separates the keys: catalog, conversations, entries and personality each get their
// own from the same root.
Key32 owner_key(const AttemptContext& ctx, const Identity& id, VaultPurpose purpose) {
  return SharedSingletonKey(SingletonTier::Owner, ctx.plan.owner_root_key->span()).derive(id.version, purpose);
}

void warn(std::string_view message, std::string_view stage) {
  kelo::log::warn(kTarget, message, {{"stage", stage}});
}
void warn_io(std::string_view message, std::string_view stage, IoFailureKind kind) {
  kelo::log::warn(kTarget, message, {{"stage", stage}, {"io_failure_kind", kelo_format::to_string(kind)}});
}

// ---- the catalog phase both assistant catalogs share ------------------------

struct CatalogTexts {
  // The stage goes into the log fields and the family to the download; the rest are whole log
  // messages, one for each way catalog_phase can skip. They are views, so they must point at
  // storage that outlives the codec, as the literals used here do.
  std::string_view stage;
  std::string_view family;
  std::string_view read_failed;
  std::string_view unreadable;
  std::string_view reread_failed;
  std::string_view does_not_parse;
  std::string_view remote_does_not_decrypt;
  std::string_view remote_does_not_parse;
};

// All that catalog_phase needs to know about one kind of catalog. The phase itself stays free of
// chats or memory details, so a rule changed there changes for both planes.
template <class Catalog>
struct CatalogCodec {
  fs::path path;
  BlobId sync_id{};
  // Reads the nonce from sealed bytes without a key. Nonces are how this code tells versions of a
  // blob apart without opening them.
  o::NonceReader reader = nullptr;
  // Used only while the sweep picks among the candidate files; the chosen file is opened again
  // with `open`, which may still refuse it, and the plane is then skipped.
  std::function<Opened(std::span<const std::uint8_t>)> open_candidate;
  std::function<Opened(std::span<const std::uint8_t>)> open;
  std::function<kelo::Result<Bytes, protocol::blob_envelope::EnvelopeError>(std::span<const std::uint8_t>)> seal;
  std::function<std::optional<Catalog>(std::string_view)> parse;
  std::function<std::string(const Catalog&)> serialise;
  std::function<Catalog(const Catalog&, const Catalog&)> merge;
  CatalogTexts texts;
};

// What catalog_phase hands back. The upload holds sealed bytes and is set exactly when push_needed
// is true; a skipped run has an empty catalog, so a walk over it does nothing.
template <class Catalog>
struct CatalogRun {
  std::optional<Bytes> upload;
  Catalog catalog;
  // The memory plane compares row versions in this copy with the merged catalog to learn which
  // entries the server has moved on.
  Catalog local;  // as read before the merge
  bool push_needed = false;
  bool local_changed = false;
  bool skipped = false;
};

// A skip is a success with nothing to do: the cycle goes on with the other planes, while an error
// from catalog_phase ends run_assistant_planes.
template <class Catalog>
CatalogRun<Catalog> skipped_run() {
  CatalogRun<Catalog> r;
  r.skipped = true;
  return r;
}

// Brings the local catalog and the server's copy together in three steps: read and open the local
// file, download the server's copy if its nonce differs, then merge and store. Local trouble in
// reading or opening skips the plane before anything is uploaded, so an unreadable catalog is
// never mistaken for an empty one.
template <class Catalog>
kelo::Result<CatalogRun<Catalog>, SyncCycleError> catalog_phase(AttemptContext& ctx, const CatalogCodec<Catalog>& c) {
  const auto& t = c.texts;
  CatalogRun<Catalog> run;
  std::optional<Bytes> local_bytes;
  std::optional<Nonce> local_nonce;
  auto opened = singleton::open_newest_and_sweep(ctx.io, c.path, [&](const kelo_format::Bytes& b) {
    return c.open_candidate(b);
  });
  if (!opened) {
    const auto& outcome = opened.error();
    // Two kinds of failure skip the plane. The one left over falls through with an empty local
    // catalog and no bytes, so the server's copy can still be taken.
    if (outcome.is_io()) {
      warn_io(t.read_failed, t.stage, outcome.io_kind());
      return skipped_run<Catalog>();
    }
    if (outcome.is_unopenable()) {
      warn(t.unreadable, t.stage);
      return skipped_run<Catalog>();
    }
  } else {
    // The sweep only settles which file stands at the path; the bytes are read again here, so that
    // nonce, plaintext and a possible upload all come from one read.
    auto bytes = ctx.io.read(c.path);
    if (!bytes) {
      warn_io(t.reread_failed, t.stage, bytes.error());
      return skipped_run<Catalog>();
    }
    auto plain = c.open(*bytes);
    auto parsed = plain ? c.parse(text_of(*plain)) : std::nullopt;
    if (!parsed) {
      warn(t.does_not_parse, t.stage);
      return skipped_run<Catalog>();
    }
    run.local = std::move(*parsed);
    local_nonce = c.reader(*bytes);
    local_bytes = std::move(*bytes);
  }

  const std::string key = hex(c.sync_id);
  const auto baseline = baseline_nonce(ctx, key);
  const auto record = record_of(ctx, c.sync_id);
  // Compared with the nonce on disk, not with the baseline: a device without a local catalog wants
  // any recorded copy, and one that already holds the served bytes downloads nothing.
  const bool want = record && (!local_nonce || *local_nonce != record->content_nonce);
  auto dl = o::verified_singleton_download(ctx.waits, ctx.transport, ctx.bearer, record, want, c.reader, c.texts.family);
  if (dl.kind == o::SingletonDownload::Kind::Failed) return err(SyncCycleError::of(dl.error));
  if (dl.kind == o::SingletonDownload::Kind::Refused) hold(ctx);

  // No verified server copy, so there is nothing to merge: the local file is uploaded as it is if
  // it changed since the baseline.
  if (dl.kind != o::SingletonDownload::Kind::Verified) {
    // A fresh device with an empty catalog and no baseline has nothing to tell the server. An
    // empty catalog that does have a baseline is a real change and may go up.
    const bool never_synced_empty = !baseline && run.local.empty();
    if (local_bytes && differs(local_nonce, baseline) && !never_synced_empty) run.upload = std::move(local_bytes);
    run.push_needed = run.upload.has_value();
    run.catalog = run.local;
    return run;
  }

  // A server copy that does not open or parse skips the plane with the local file and baseline
  // untouched, so the next cycle meets the same difference and tries again.
  auto remote_plain = c.open(dl.bytes);
  if (!remote_plain) {
    warn(t.remote_does_not_decrypt, t.stage);
    return skipped_run<Catalog>();
  }
  auto remote = c.parse(text_of(*remote_plain));
  if (!remote) {
    warn(t.remote_does_not_parse, t.stage);
    return skipped_run<Catalog>();
  }
  Catalog merged = c.merge(run.local, *remote);
  run.local_changed = merged != run.local;
  Bytes to_store;
  // If the merge adds nothing to the server's copy, its sealed bytes are stored verbatim. The file
  // then has the nonce of the baseline recorded below and is not pushed back. Example: local {a},
  // server {a, b}, merged {a, b} stores the download; local {a, c} against the same server gives
  // {a, b, c}, which is sealed anew and pushed.
  if (merged == *remote) {
    to_store = std::move(dl.bytes);
  } else {
    const std::string json = c.serialise(merged);
    auto sealed = c.seal(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    if (!sealed) return err(local_failure());
    to_store = std::move(*sealed);
    run.push_needed = true;
  }
  // Written before the baseline moves. The other way round, a failed write would leave a baseline
  // claiming a server version that the disk does not hold.
  if (!ctx.io.write(c.path, to_store, kelo_format::WriteOptions::vault_file())) return err(local_failure());
  // The baseline is the server's entry even when the merge differs from it, so the upload names
  // the version it was merged from as its base.
  o::record_blob_baseline(ctx.working, key, *dl.entry);
  if (run.push_needed) run.upload = std::move(to_store);
  run.catalog = std::move(merged);
  return run;
}

// ---- the per-blob loop both assistant planes share -----------------------

enum class Adoption : std::uint8_t { Adopted, Nothing };
using PhaseResult = kelo::Result<Adoption, std::string>;

// Maps each blob file in a directory to the nonce it carries now. Directories, names that are no
// blob id and files without a readable nonce are left out, and a directory that cannot be read
// gives an empty map; to reconcile_live such blobs look gone from disk.
std::map<BlobId, Nonce> scan_nonces(const AttemptContext& ctx, const fs::path& dir, o::NonceReader reader) {
  std::map<BlobId, Nonce> out;
  auto entries = ctx.io.read_dir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    const auto id = o::from_hex16(e.name);
    if (!id || e.is_dir) continue;
    // Only the head is read, so the scan does not load whole conversations; the reader must find
    // the nonce within this prefix.
    auto head = ctx.io.read_prefix(dir / e.name, 30);
    if (!head) continue;
    if (auto n = reader(*head)) out.emplace(*id, *n);
  }
  return out;
}

// Whether the loop reconciles a live blob: never synced, unchanged since
// its baseline, gone from disk, or changed on the server too (merged before
// any push, so a push never goes over a version this device did not see).
bool reconcile_live(const AttemptContext& ctx, const std::string& key, const BlobId& id,
                    const std::map<BlobId, Nonce>& nonces) {
  // Examples with baseline n1: file n1 reconciles; file n2 with server n1 does not, as only this
  // device changed it and push_changed can send it; file n2 with server n3 does, so the two are
  // brought together first. With no server record a changed file is left to the push as well.
  const auto baseline = baseline_nonce(ctx, key);
  if (!baseline) return true;
  const auto local = nonces.find(id);
  if (local == nonces.end() || hex(local->second) == *baseline) return true;
  const auto record = record_of(ctx, id);
  return record && hex(record->content_nonce) != *baseline;
}

// Deleted: the file goes; the baseline goes with it or when the file was
// already gone.
void remove_deleted(AttemptContext& ctx, const fs::path& file, const std::string& key, const BlobId& id,
                    std::map<BlobId, Nonce>& nonces) {
  // Any failure other than NotFound keeps both the nonce and the baseline, so the deletion is
  // tried again later.
  auto removed = ctx.io.remove_file(file);
  // The version is saved before the baseline is erased below. push_deletions needs it as the base
  // of the tombstone, and takes its presence as proof that the blob was once synced.
  if (const auto b = ctx.working.blobs.find(key); b != ctx.working.blobs.end() &&
                                                   (removed || removed.error() == IoFailureKind::NotFound))
    ctx.planes.deleted_versions[key] = b->second.version;
  if (removed) {
    nonces.erase(id);
    ctx.working.blobs.erase(key);
  } else if (removed.error() == IoFailureKind::NotFound) {
    ctx.working.blobs.erase(key);
  }
}

// Moves the baseline to the server's record and takes the nonce from the file itself. The two
// differ when the phase stored a merge or kept a local edit, and that difference is what makes
// push_changed upload the file.
void after_adoption(AttemptContext& ctx, const std::string& key, const BlobId& id, const fs::path& file,
                    o::NonceReader reader, std::map<BlobId, Nonce>& nonces) {
  if (auto record = record_of(ctx, id)) o::record_blob_baseline(ctx.working, key, *record);
  auto head = ctx.io.read_prefix(file, 30);
  if (!head) return;
  if (auto n = reader(*head)) nonces[id] = *n;
}

// The served copy of one blob when the local one differs from it.
kelo::Result<std::optional<Bytes>, std::string> fetch_changed(AttemptContext& ctx,
                                                              const std::optional<engine::SyncMeta>& record,
                                                              const std::optional<Nonce>& local_nonce,
                                                              o::NonceReader reader, std::string_view family) {
  // An empty result means there is nothing to adopt: no record, the same nonce already on disk, or
  // a refused download. Only a failed download is an error, and it costs this one blob, not the
  // cycle.
  const bool want = record && (!local_nonce || *local_nonce != record->content_nonce);
  auto dl = o::verified_singleton_download(ctx.waits, ctx.transport, ctx.bearer, record, want, reader, family);
  switch (dl.kind) {
    case o::SingletonDownload::Kind::Failed:
      return err(std::string("download failed: ") + std::string(engine::to_string(dl.error.kind)));
    case o::SingletonDownload::Kind::Refused: hold(ctx); return std::optional<Bytes>();
    case o::SingletonDownload::Kind::Skipped: return std::optional<Bytes>();
    case o::SingletonDownload::Kind::Verified: break;
  }
  return std::optional<Bytes>(std::move(dl.bytes));
}

// A missing file is a normal answer, an empty optional. Every other read failure is an error,
// because treating it as missing would let the server's copy overwrite a local one that was never
// merged.
kelo::Result<std::optional<Bytes>, std::string> read_local(const AttemptContext& ctx, const fs::path& file) {
  auto bytes = ctx.io.read(file);
  if (bytes) return std::optional<Bytes>(std::move(*bytes));
  if (bytes.error() == IoFailureKind::NotFound) return std::optional<Bytes>();
  return err(std::string("local read failed: ") + std::string(kelo_format::to_string(bytes.error())));
}

// Walks a reconciled catalog: deleted entries lose their file, live ones
// that may take the server's copy run `phase`; a failed phase skips the
// entry with a WARN.
struct Walk {
  // The nonces and adopted pointers refer to state owned by the attempt's planes; both must be
  // set, as walk dereferences them unchecked.
  fs::path dir;
  o::NonceReader reader = nullptr;
  std::map<BlobId, Nonce>* nonces = nullptr;
  std::uint64_t* adopted = nullptr;
  std::string_view stage;
  std::string_view failed;
};

// Shared by chats and memory. Catalog keys are also the file names under dir, and a key that does
// not parse as a blob id is passed over before it is used in a path.
template <class Catalog, class Phase>
void walk(AttemptContext& ctx, const Catalog& catalog, const Walk& w, Phase&& phase) {
  for (const auto& [key, entry] : catalog) {
    const auto id = o::from_hex16(key);
    if (!id) continue;
    if (entry.deleted_at) {
      remove_deleted(ctx, w.dir / key, key, *id, *w.nonces);
      continue;
    }
    if (!reconcile_live(ctx, key, *id, *w.nonces)) continue;
    // On an error the baseline stays as it was, so the entry comes up again next cycle. The other
    // entries are still handled.
    PhaseResult r = phase(key, *id, entry);
    if (!r) {
      kelo::log::warn(kTarget, w.failed, {{"stage", w.stage}, {"error", r.error()}});
      continue;
    }
    // Only here does the baseline move and the counter rise; a phase that answers Nothing leaves
    // both alone.
    if (*r == Adoption::Adopted) {
      after_adoption(ctx, key, *id, w.dir / key, w.reader, *w.nonces);
      ++*w.adopted;
    }
  }
}

// ---- chats ---------------------------------------------------------------

PhaseResult conversation_phase(AttemptContext& ctx, const Identity& ident, const std::string& key, const BlobId& id) {
  namespace cc = chat_conversation;
  // Merges one conversation turn by turn with the server's copy and stores the result. Both sides
  // must open; if the local one does not, the phase fails rather than replace turns it could not
  // read.
  const Key32 conv_key = owner_key(ctx, ident, VaultPurpose::ChatsKey);
  const fs::path file = o::chats_dir(ctx.plan.vault_root) / key;
  auto local = read_local(ctx, file);
  if (!local) return err(local.error());
  const std::optional<Nonce> local_nonce = *local ? o::read_chats_blob_nonce(**local) : std::nullopt;
  auto served = fetch_changed(ctx, record_of(ctx, id), local_nonce, o::read_chats_blob_nonce, "chats-conversation");
  if (!served) return err(served.error());
  if (!*served) return Adoption::Nothing;
  auto server = cc::decode_conversation_blob(ident.version, conv_key.span(), ident.vault_id, id, **served);
  if (!server) return err(std::string("remote conversation does not open"));
  cc::ConversationTurns mine;
  if (*local) {
    auto opened = cc::decode_conversation_blob(ident.version, conv_key.span(), ident.vault_id, id, **local);
    if (!opened) return err(std::string("local conversation does not open"));
    mine = std::move(*opened);
  }
  // Turns are looked up by id, while their order comes from the merged id list. Without a local
  // file the left side is empty and the result is built from the server's turns alone.
  std::map<std::string, nlohmann::json> local_turns, server_turns;
  for (std::size_t i = 0; i < mine.turns.size(); ++i) local_turns[mine.turn_ids[i]] = mine.turns[i];
  for (std::size_t i = 0; i < server->turns.size(); ++i) server_turns[server->turn_ids[i]] = server->turns[i];
  const auto ids = conflict::merge_chats_turns(mine.turn_ids, server->turn_ids);
  const auto turns = conflict::assemble_turns(ids, local_turns, server_turns);
  // The local title source wins when there is one, also over a different one from the server.
  const auto& title = mine.title_derived_from ? mine.title_derived_from : server->title_derived_from;
  const auto merged = cc::conversation_document(turns, title);
  Bytes to_store;
  // Documents are compared, not sealed bytes. If the merge equals the server's document, the
  // served bytes are kept, so that file and baseline share a nonce and nothing is pushed back;
  // otherwise the merge is sealed anew.
  if (merged == cc::conversation_document(server->turns, server->title_derived_from)) {
    to_store = std::move(**served);
  } else {
    const std::string json = merged.dump();
    auto sealed = protocol::chats_blob::encode_chats_blob_versioned(
        ident.version, conv_key.span(), ident.vault_id, id,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    if (!sealed) return err(std::string("sealing the merge failed"));
    to_store = std::move(*sealed);
  }
  if (!ctx.io.create_dir_all(o::chats_dir(ctx.plan.vault_root))) return err(std::string("creating chats failed"));
  if (!ctx.io.write(file, std::move(to_store), kelo_format::WriteOptions::vault_file()))
    return err(std::string("writing the conversation failed"));
  return Adoption::Adopted;
}

CatalogCodec<chats::ChatsCatalog> chats_codec(const AttemptContext& ctx, const Identity& ident) {
  namespace cb = protocol::chats_catalog_blob;
  // Held by shared_ptr because the three lambdas below use the same key after this function has
  // returned; it lives as long as the last of them.
  auto key = std::make_shared<Key32>(owner_key(ctx, ident, VaultPurpose::ChatsCatalogKey));
  CatalogCodec<chats::ChatsCatalog> c;
  c.path = o::chats_catalog_file_path(ctx.plan.vault_root);
  c.sync_id = o::sync_id_for(ctx.plan.owner_root_key->span(), VaultPurpose::ChatsCatalogSyncId);
  c.reader = o::read_chats_catalog_nonce;
  // Unlike open below, this decoder is not given the identity's version. A candidate can therefore
  // pass the sweep and still be refused by catalog_phase, which then skips the plane.
  c.open_candidate = [key, ident](std::span<const std::uint8_t> b) {
    return cb::decode_chats_catalog_blob(key->span(), ident.vault_id, b);
  };
  c.open = [key, ident](std::span<const std::uint8_t> b) {
    return cb::decode_chats_catalog_blob_versioned(ident.version, key->span(), ident.vault_id, b);
  };
  c.seal = [key, ident](std::span<const std::uint8_t> p) {
    return cb::encode_chats_catalog_blob_versioned(ident.version, key->span(), ident.vault_id, p);
  };
  c.parse = chats::parse_catalog;
  c.serialise = chats::serialise_catalog;
  c.merge = conflict::merge_chats_catalog;
  c.texts = {"chats-catalog",
             "chats-catalog",
             "local conversations catalog read failed; skipping the chats plane this cycle",
             "local conversations catalog is unreadable; skipping the chats plane this cycle",
             "local conversations catalog re-read failed after a successful sweep; skipping the chats plane this cycle",
             "local conversations catalog does not parse; skipping the chats plane this cycle",
             "verified remote conversations catalog does not decrypt; skipping the chats plane this cycle",
             "verified remote conversations catalog does not parse; skipping the chats plane this cycle"};
  return c;
}

// Holds the chats write mutex through downloads, merges and writes, so code that takes the same
// mutex cannot change the catalog or a conversation between a read here and the write based on it.
kelo::Result<void, SyncCycleError> chats_plane(AttemptContext& ctx, const std::optional<Identity>& ident) {
  std::lock_guard lock(chats::write_mutex());
  auto& st = ctx.planes;
  if (!ctx.plan.owner_root_key || !ident) {
    // The phase is set even when there is nothing to run, because run_assistant_planes
    // dereferences it after every success.
    st.chats = ChatsPhase{};
    st.chats->skipped = true;
    return {};
  }
  auto run = catalog_phase(ctx, chats_codec(ctx, *ident));
  if (!run) return err(run.error());
  st.chats = ChatsPhase{std::move(run->upload), std::move(run->catalog), run->push_needed, run->local_changed,
                        run->skipped};
  const Walk w{o::chats_dir(ctx.plan.vault_root), o::read_chats_blob_nonce, &st.conversations,
               &st.conversations_adopted, "chats-conversation",
               "a conversation failed to reconcile; skipping it for this cycle"};
  // Runs after the catalog phase because the merged catalog decides which conversations are live
  // and which lose their file.
  walk(ctx, st.chats->catalog, w, [&](const std::string& key, const BlobId& id, const chats::ConversationEntry&) {
    return conversation_phase(ctx, *ident, key, id);
  });
  return {};
}

// ---- memory --------------------------------------------------------------

PhaseResult entry_phase(AttemptContext& ctx, const Identity& ident, const std::string& key, const BlobId& id,
                        bool version_changed) {
  // Entries are not merged: either the server's copy replaces the file whole or the local file
  // stays. version_changed, worked out by memory_plane from the catalogs, decides when both sides
  // changed.
  const fs::path file = o::memories_dir(ctx.plan.vault_root) / key;
  auto local = read_local(ctx, file);
  if (!local) return err(local.error());
  const std::optional<Nonce> local_nonce = *local ? o::read_agent_memory_blob_nonce(**local) : std::nullopt;
  const auto baseline = baseline_nonce(ctx, key);
  // A local edit needs a file and a baseline to differ from. Without a baseline this is false and
  // a differing server copy is taken; a file whose nonce cannot be read counts as edited.
  const bool local_differs = *local && baseline && (!local_nonce || hex(*local_nonce) != *baseline);
  auto served = fetch_changed(ctx, record_of(ctx, id), local_nonce, o::read_agent_memory_blob_nonce, "memory-entry");
  if (!served) return err(served.error());
  if (!*served) return Adoption::Nothing;
  const Key32 entry_key = owner_key(ctx, ident, VaultPurpose::AgentMemoryKey);
  // Decrypted only to prove that it opens under this key, vault and id; the plaintext is dropped
  // and the sealed bytes are what is stored.
  if (!protocol::agent_memory_entry_blob::decode_agent_memory_blob_versioned(ident.version, entry_key.span(),
                                                                             ident.vault_id, id, **served)) {
    warn("verified remote memory entry does not decrypt; skipping it for this cycle", "memory-entry");
    return err(std::string("remote memory entry does not open"));
  }
  // Keeps the local edit but still answers Adopted, so that the baseline moves to the server's
  // record. Example: baseline n1, file n2, server n3, row version 4 before and after the merge:
  // the file stays n2, the baseline becomes n3, and push_changed uploads n2 over the server
  // version just seen.
  if (local_differs && !version_changed) return Adoption::Adopted;
  if (!ctx.io.create_dir_all(o::memories_dir(ctx.plan.vault_root))) return err(std::string("creating memories failed"));
  if (!ctx.io.write(file, std::move(**served), kelo_format::WriteOptions::vault_file()))
    return err(std::string("writing the memory entry failed"));
  return Adoption::Adopted;
}

CatalogCodec<memory::MemoryCatalog> memory_codec(const AttemptContext& ctx, const Identity& ident) {
  namespace mb = protocol::agent_memory_catalog_blob;
  auto key = std::make_shared<Key32>(owner_key(ctx, ident, VaultPurpose::AgentMemoryCatalogKey));
  CatalogCodec<memory::MemoryCatalog> c;
  c.path = o::agent_memory_catalog_file_path(ctx.plan.vault_root);
  c.sync_id = o::sync_id_for(ctx.plan.owner_root_key->span(), VaultPurpose::AgentMemoryCatalogSyncId);
  c.reader = o::read_agent_memory_catalog_nonce;
  c.open = [key, ident](std::span<const std::uint8_t> b) {
    return mb::decode_agent_memory_catalog_blob_versioned(ident.version, key->span(), ident.vault_id, b);
  };
  // Memory candidates go through the same versioned decoder as the final open, which the chats
  // catalog does not do.
  c.open_candidate = c.open;
  c.seal = [key, ident](std::span<const std::uint8_t> p) {
    return mb::encode_agent_memory_catalog_blob_versioned(ident.version, key->span(), ident.vault_id, p);
  };
  c.parse = memory::parse_catalog;
  c.serialise = memory::serialise_catalog;
  c.merge = conflict::merge_memory_catalog;
  c.texts = {
      "memory-catalog",
      "memory-catalog",
      "local agent-memory catalog read failed; skipping the memory plane this cycle",
      "local agent-memory catalog is unreadable; skipping the memory plane this cycle",
      "local agent-memory catalog re-read failed after a successful sweep; skipping the memory plane this cycle",
      "local agent-memory catalog does not parse; skipping the memory plane this cycle",
      "verified remote agent-memory catalog does not decrypt;                      skipping the memory plane this cycle",
      "verified remote agent-memory catalog does not parse;                          skipping the memory plane this "
      "cycle"};
  return c;
}

kelo::Result<void, SyncCycleError> memory_plane(AttemptContext& ctx, const Identity& ident) {
  auto& st = ctx.planes;
  // Released on return, before personality_plane takes the same mutex for its own work.
  std::lock_guard lock(memory::write_mutex());
  auto run = catalog_phase(ctx, memory_codec(ctx, ident));
  if (!run) return err(run.error());
  st.memory = MemoryPhase{};
  st.memory->skipped = run->skipped;
  if (run->skipped) return {};
  // Taken from the catalog as it was before the merge. The merged one would give every row its own
  // version back, and no entry would ever look newer on the server.
  for (const auto& [key, row] : run->local) st.memory->local_versions[key] = row.version;
  st.memory->upload = std::move(run->upload);
  st.memory->catalog = std::move(run->catalog);
  st.memory->push_needed = run->push_needed;
  st.memory->local_changed = run->local_changed;
  const Walk w{o::memories_dir(ctx.plan.vault_root), o::read_agent_memory_blob_nonce, &st.memories,
               &st.memory_adopted, "memory-entry", "a memory entry failed to reconcile; skipping it for this cycle"};
  const auto& before = st.memory->local_versions;
  walk(ctx, st.memory->catalog, w, [&](const std::string& key, const BlobId& id, const memory::MemoryEntryRow& row) {
    // The merged catalog carries a version this device did not have.
    const auto had = before.find(key);
    // Example: row version 3 here and 4 after the merge gives true, as does a row this device
    // lacked; 4 and 4 gives false, and a local edit of that entry is then kept.
    return entry_phase(ctx, ident, key, id, had == before.end() || had->second != row.version);
  });
  return {};
}

// ---- personality ------------------------------------------------------------

std::uint64_t newest_directive(const kelo::SecretBytes& plain) {
  return o::personality_max_updated_at(text_of(plain)).value_or(0);
}

// Reconciles the single personality document. There is no merge: the side with the newer directive
// wins whole, and the local side can win only if it changed since the baseline.
kelo::Result<PersonalityPhase, SyncCycleError> personality_plane(AttemptContext& ctx, const Identity& ident) {
  namespace pb = protocol::agent_personality_blob;
  constexpr std::string_view kStage = "personality";
  std::lock_guard lock(memory::write_mutex());
  PersonalityPhase skipped;
  skipped.skipped = true;
  const Key32 key = owner_key(ctx, ident, VaultPurpose::AgentPersonalityKey);
  const fs::path path = o::personality_file_path(ctx.plan.vault_root);
  auto open = [&](std::span<const std::uint8_t> b) {
    return pb::decode_agent_personality_blob_versioned(ident.version, key.span(), ident.vault_id, b);
  };
  std::optional<Bytes> local;
  auto opened = singleton::open_newest_and_sweep(ctx.io, path, [&](const kelo_format::Bytes& b) { return open(b); });
  if (!opened) {
    if (opened.error().is_io()) {
      warn_io("local personality read failed; skipping the personality plane this cycle", kStage,
              opened.error().io_kind());
      return skipped;
    }
    // As in catalog_phase, the remaining failure leaves local empty and goes on.
    if (opened.error().is_unopenable()) {
      warn("local personality blob is unreadable; skipping the personality plane this cycle", kStage);
      return skipped;
    }
  } else {
    auto bytes = ctx.io.read(path);
    if (!bytes) {
      warn_io("local personality re-read failed after a successful sweep; skipping the personality plane this cycle",
              kStage, bytes.error());
      return skipped;
    }
    local = std::move(*bytes);
  }
  const std::optional<Nonce> local_nonce = local ? o::read_personality_nonce(*local) : std::nullopt;
  const BlobId sync_id = o::sync_id_for(ctx.plan.owner_root_key->span(), VaultPurpose::AgentPersonalitySyncId);
  const std::string id_hex = hex(sync_id);
  const auto baseline = baseline_nonce(ctx, id_hex);
  const auto record = record_of(ctx, sync_id);
  // Compared with the baseline, not the local nonce, so a document edited only here is pushed
  // without downloading the copy it came from.
  const bool remote_changed = record && (!baseline || hex(record->content_nonce) != *baseline);
  auto dl = o::verified_singleton_download(ctx.waits, ctx.transport, ctx.bearer, record, remote_changed,
                                           o::read_personality_nonce, "personality");
  if (dl.kind == o::SingletonDownload::Kind::Failed) return err(SyncCycleError::of(dl.error));
  if (dl.kind == o::SingletonDownload::Kind::Refused) hold(ctx);

  PersonalityPhase out;
  if (dl.kind != o::SingletonDownload::Kind::Verified) {
    out.current_blob = local;
    out.needs_push = differs(local_nonce, baseline);
    // Empty bytes stand for a document removed here; add_assistant_rows turns them into a
    // tombstone instead of an upload.
    if (out.needs_push) out.upload_blob = local ? *local : Bytes{};
    return out;
  }
  std::uint64_t local_newest = 0;
  if (local) {
    auto plain = open(*local);
    if (!plain) {
      warn("local personality blob does not decrypt; skipping the personality plane this cycle", kStage);
      return skipped;
    }
    local_newest = newest_directive(*plain);
  }
  auto remote_plain = open(dl.bytes);
  if (!remote_plain) {
    warn("verified remote personality blob does not decrypt; skipping the personality plane this cycle", kStage);
    return skipped;
  }
  // Example: local changed with newest 200 against 150 keeps the local document; 150 against 150
  // takes the server's, as the comparison is strict. A missing local file always takes the
  // server's, which brings back a document removed here.
  const bool keep_local = local && differs(local_nonce, baseline) && local_newest > newest_directive(*remote_plain);
  Bytes written = keep_local ? *local : std::move(dl.bytes);
  if (!ctx.io.write(path, written, kelo_format::WriteOptions::vault_file())) return err(local_failure());
  // Set to the server's entry also when the local document is kept, so its push names the version
  // it was weighed against as its base.
  o::record_blob_baseline(ctx.working, id_hex, *dl.entry);
  out.adopted_remote = !keep_local;
  out.needs_push = keep_local;
  // Copies the bytes before the next statement moves them out; the order matters.
  if (keep_local) out.upload_blob = written;
  out.current_blob = std::move(written);
  return out;
}

// ---- push rows ------------------------------------------------------------

using push_list::Section;

// Adds no row when there is no blob or its nonce cannot be read. The base version is that of the
// baseline, which the plane has already moved to the server copy it merged.
void push_singleton(AttemptContext& ctx, Section section, const BlobId& id, const std::optional<Bytes>& blob,
                    o::NonceReader reader) {
  if (!blob) return;
  const auto nonce = reader(*blob);
  if (!nonce) return;
  engine::PushBlob b;
  b.ciphertext = *blob;
  b.blob_id = id;
  b.base_version = baseline_version(ctx, hex(id));
  b.content_nonce = *nonce;
  ctx.push_list.add(section, std::move(b));
}

// Live catalog entries whose file changed since its baseline. The base is
// the baseline's version: the loop merged any newer server copy first, so
// a server that moved on since answers stale and the next attempt merges.
template <class Catalog>
void push_changed(AttemptContext& ctx, Section section, const Catalog& catalog, const fs::path& dir,
                  o::NonceReader reader) {
  for (const auto& [key, entry] : catalog) {
    const auto id = o::from_hex16(key);
    if (!id || entry.deleted_at) continue;
    // Nonce and ciphertext come from this one read, so they match even if the file changed after
    // the scan. A file that cannot be read or has no nonce gets no row.
    auto bytes = ctx.io.read(dir / key);
    if (!bytes) continue;
    const auto nonce = reader(*bytes);
    if (!nonce || !differs(nonce, baseline_nonce(ctx, key))) continue;
    engine::PushBlob b;
    b.ciphertext = std::move(*bytes);
    b.blob_id = *id;
    b.base_version = baseline_version(ctx, key);
    b.content_nonce = *nonce;
    ctx.push_list.add(section, std::move(b));
  }
}

using Pending = std::pair<BlobId, Nonce>;
using Clear = std::function<void(std::span<const BlobId>)>;

// A deletion with a baseline whose entry is not live goes as a tombstone
// and leaves the queue once accepted; every other one leaves it now.
template <class Catalog>
void push_deletions(AttemptContext& ctx, Section section, const Catalog& catalog, const std::vector<Pending>& pending,
                    const Clear& clear) {
  std::vector<BlobId> drop;
  // Shared with the callback below, which runs after this function has returned.
  auto pushed = std::make_shared<std::vector<BlobId>>();
  for (const auto& [id, nonce] : pending) {
    const std::string key = hex(id);
    const auto live = catalog.find(key);
    const auto dropped = ctx.planes.deleted_versions.find(key);
    // Walking the catalog may have erased the baseline already; the version saved by
    // remove_deleted then still proves the blob was synced. Example: baseline version 7 erased
    // there leaves 7 in deleted_versions, and the tombstone goes out with base 7.
    const bool synced = ctx.working.blobs.contains(key) || dropped != ctx.planes.deleted_versions.end();
    // A blob with no synced version has nothing on record to delete, and one that is live in the
    // merged catalog must not be deleted under it. Past this test `dropped` is valid whenever the
    // baseline is gone, as its use below relies on.
    if (!synced || (live != catalog.end() && !live->second.deleted_at)) {
      drop.push_back(id);
      continue;
    }
    engine::PushBlob b;
    b.blob_id = id;
    b.base_version = ctx.working.blobs.contains(key) ? baseline_version(ctx, key) : dropped->second;
    b.content_nonce = nonce;
    b.tombstone = true;
    ctx.push_list.add(section, std::move(b));
    pushed->push_back(id);
  }
  clear(drop);
  if (pushed->empty()) return;
  // Tombstones missing from the accepted set stay in the queue on disk, so a later cycle can offer
  // them again.
  ctx.push_list.after_push([pushed, clear](const std::set<BlobId>& accepted) {
    std::vector<BlobId> done;
    for (const auto& id : *pushed)
      if (accepted.contains(id)) done.push_back(id);
    clear(done);
  });
}

}  // namespace

// Runs the pull side of the planes and leaves its results in ctx.planes, from which
// add_assistant_rows builds the push. A plane that skips does not stop the next one; a plane that
// fails ends the function with its error.
kelo::Result<void, SyncCycleError> run_assistant_planes(AttemptContext& ctx) {
  const auto ident = ctx.plan.owner_root_key ? read_identity(ctx) : std::nullopt;
  if (ctx.plan.owner_root_key && !ident)
    kelo::log::warn(kTarget, "vault.meta does not read; skipping the assistant planes this cycle",
                    {{"stage", "sync_cycle"}});
  // Both scans come before the planes, since the walks decide from these nonces whether a file
  // changed.
  ctx.planes.conversations = scan_nonces(ctx, o::chats_dir(ctx.plan.vault_root), o::read_chats_blob_nonce);
  ctx.planes.memories = scan_nonces(ctx, o::memories_dir(ctx.plan.vault_root), o::read_agent_memory_blob_nonce);
  if (auto c = chats_plane(ctx, ident); !c) return c;
  ctx.summary.pulled += ctx.planes.conversations_adopted;
  // A conversation or entry the catalog names is never a note, also once
  // its file is gone.
  for (const auto& entry : ctx.planes.chats->catalog)
    if (auto id = o::from_hex16(entry.first)) ctx.non_note_ids.insert(*id);
  // The AI setting holds back memory and personality only; chats have run by this point whatever
  // it says.
  if (!ctx.plan.owner_root_key || !ident || !ctx.plan.ai_enabled) return {};
  if (auto m = memory_plane(ctx, *ident); !m) return m;
  // Covers the deleted rows too, as the catalog keeps them; a skipped memory plane has an empty
  // catalog and adds no ids.
  for (const auto& entry : ctx.planes.memory->catalog)
    if (auto id = o::from_hex16(entry.first)) ctx.non_note_ids.insert(*id);
  auto p = personality_plane(ctx, *ident);
  if (!p) return err(p.error());
  ctx.planes.personality = std::move(*p);
  return {};
}

// Must follow run_assistant_planes in the same attempt, as it reads the phases left in ctx.planes.
// While the gate is not open no row is added, though the pull side may still have taken server
// copies.
kelo::Result<void, SyncCycleError> add_assistant_rows(AttemptContext& ctx) {
  if (ctx.gate != cycle::UploadGate::Open || !ctx.plan.owner_root_key) return {};
  const auto& st = ctx.planes;
  const fs::path root = ctx.plan.vault_root;
  const auto& io = ctx.io;
  const auto rk = ctx.plan.owner_root_key->span();
  if (st.chats) {
    if (st.chats->push_needed)
      push_singleton(ctx, Section::Singletons, o::sync_id_for(rk, VaultPurpose::ChatsCatalogSyncId), st.chats->upload,
                     o::read_chats_catalog_nonce);
    push_changed(ctx, Section::Conversations, st.chats->catalog, o::chats_dir(root), o::read_chats_blob_nonce);
    std::vector<Pending> pending;
    for (const auto& t : chats::read_pending_chats_tombstones(io, root)) pending.emplace_back(t.conversation_id, t.nonce);
    // The clear callback may run after the push, when this frame is gone: root is copied into it,
    // and io refers to the context's own object, which must still exist then.
    push_deletions(ctx, Section::ConversationDeletions, st.chats->catalog, pending,
                   [&io, root](std::span<const BlobId> ids) { (void)chats::clear_pending_chats_tombstones(io, root, ids); });
  }
  // Without a usable memory catalog nothing below is added, neither entries and their deletions
  // nor the personality row.
  if (!st.memory || st.memory->skipped) return {};
  if (st.memory->push_needed)
    push_singleton(ctx, Section::MemoryCatalog, o::sync_id_for(rk, VaultPurpose::AgentMemoryCatalogSyncId),
                   st.memory->upload, o::read_agent_memory_catalog_nonce);
  if (st.personality && st.personality->needs_push && st.personality->upload_blob) {
    const BlobId id = o::sync_id_for(rk, VaultPurpose::AgentPersonalitySyncId);
    // Real bytes go up as a normal row. Empty ones become a tombstone, and only if a baseline with
    // a decodable nonce shows the document was synced before.
    if (!st.personality->upload_blob->empty()) {
      push_singleton(ctx, Section::Personality, id, st.personality->upload_blob, o::read_personality_nonce);
    } else if (auto last = baseline_nonce(ctx, hex(id)); last && kelo::hex::decode_lower<24>(*last)) {
      engine::PushBlob b;
      b.blob_id = id;
      b.base_version = baseline_version(ctx, hex(id));
      // There is no new ciphertext to take a nonce from, so the tombstone carries the one from the
      // last baseline.
      b.content_nonce = *kelo::hex::decode_lower<24>(*last);
      b.tombstone = true;
      ctx.push_list.add(Section::Personality, std::move(b));
    }
  }
  push_changed(ctx, Section::MemoryEntries, st.memory->catalog, o::memories_dir(root), o::read_agent_memory_blob_nonce);
  auto queued = memory::read_pending_memory_tombstones(io, root);
  // An unreadable queue fails the attempt instead of passing for an empty one, which would
  // silently leave deletions unsent.
  if (!queued) return err(local_failure());
  std::vector<Pending> pending;
  for (const auto& t : *queued) pending.emplace_back(t.entry_id, t.nonce);
  push_deletions(ctx, Section::MemoryDeletions, st.memory->catalog, pending,
                 [&io, root](std::span<const BlobId> ids) { (void)memory::clear_pending_memory_tombstones(io, root, ids); });
  return {};
}

}  // namespace kelo_core::plugins::sync::planes
