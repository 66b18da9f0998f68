// The run of the singleton phases, the preference and dictionary phases,
// their gate baselines and the push list's singleton rows.
#include "plugins/sync/cycle/singleton_phases.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/plugins/prefs/ai_settings.hpp"
#include "kelo_core/plugins/prefs/set_mutation.hpp"
#include "plugins/sync/cycle/prefs_merge.hpp"
#include "plugins/sync/cycle/singleton_steps.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/records/dictionary_blob.hpp"

namespace kelo_core::plugins::sync::singletons {

namespace fs = std::filesystem;
namespace dp = dictionary_payload;
using orchestrator::SingletonDownload;
using protocol::prefs::PrefsView;
using protocol::subkey::VaultPurpose;
using steps::Failure;
using steps::Read;

// ---- shared steps -----------------------------------------------------------

namespace steps {

// Fixes the log target and the field names, so that records of the phases can be filtered by stage
// and event.
void warn(std::string_view message, std::string_view stage, std::string_view event) {
  kelo::log::warn(kTarget, message, {{"stage", stage}, {"event", event}});
}
// The same record with the cause as a further field.
void warn(std::string_view message, std::string_view stage, std::string_view event, std::string_view error) {
  kelo::log::warn(kTarget, message, {{"stage", stage}, {"event", event}, {"error", error}});
}

// Entries with an attachment id are passed over even when their blob id matches; the first
// remaining match wins. The answer is a copy, so it does not depend on the pulled list.
std::optional<engine::SyncMeta> remote_entry(std::span<const engine::SyncMeta> pulled, const BlobId& id) {
  for (const auto& m : pulled)
    if (m.blob_id == id && !m.attachment_id) return m;
  return std::nullopt;
}

// Recorded baselines are lower-case hex text, so a nonce takes this form before the two are
// compared. An absent nonce stays absent and so equals an absent baseline.
std::optional<std::string> nonce_hex(const std::optional<engine::Nonce>& n) {
  if (!n) return std::nullopt;
  return kelo::hex::encode_lower(*n);
}

// Supplies the format version and account number hash that key derivation and the blob codecs take
// as input.
kelo::Result<Meta, Failure> read_meta(const kelo_format::VaultIo& io, const fs::path& root) {
  auto meta = prefs::commands::read_account_number_hash_for_write(io, root / "vault.meta");
  if (!meta) return kelo::err(Failure::local("vault.meta does not read"));
  return Meta{meta->version, meta->account_number_hash};
}

// Called after the download, when the vault may have been locked, switched or given another key.
// The returned material carries the guard, so callers keep it in a local until their write is
// done.
kelo::Result<SharedSingletonMaterial, Failure> hold_key(const SingletonInputs& in) {
  auto material = in.state.hold_unlocked_shared_singleton_material();
  // The null test must stand first, as the id is read through the material.
  if (!material || material->guard.id() != paths::vault_id_from_root(in.vault_root))
    return kelo::err(Failure::local("the vault is no longer the unlocked one"));
  const auto a = material->key.key();
  const auto b = in.key.key();
  // The tier is compared too, since equal key bytes under another tier would still count as a
  // different key. The four-iterator form of equal also rejects different lengths.
  if (material->key.tier() != in.key.tier() || !std::equal(a.begin(), a.end(), b.begin(), b.end()))
    return kelo::err(Failure::local("the vault's key changed during the cycle"));
  return std::move(*material);
}

// Keeps the typed cycle error beside the text: phases that end the cycle pass on the error, those
// that are skipped log the text.
Failure download_failure(const engine::PullError& e) {
  return Failure{SyncCycleError::of(e), "download failed: " + std::string(engine::to_string(e.kind))};
}

// Takes the bytes by value, so a caller that still has to upload them passes a copy and one that
// is finished moves them in.
kelo::Result<void, Failure> write_file(const kelo_format::VaultIo& io, const fs::path& path, Blob bytes) {
  if (!io.write(path, std::move(bytes), kelo_format::WriteOptions::vault_file()))
    return kelo::err(Failure::local("the local write failed"));
  return {};
}

// Decides on an upload when no remote content was merged. Local N1 with baseline N1 gives false;
// local N2 with baseline N1 gives true; with no baseline at all, only a map with entries goes up,
// so an empty store is not uploaded as a first version.
bool push_without_download(const std::optional<engine::Nonce>& local_nonce, const std::optional<std::string>& baseline,
                           bool has_entries) {
  const auto local = nonce_hex(local_nonce);
  if (local == baseline) return false;
  if (!baseline) return has_entries;
  return true;
}

}  // namespace steps

namespace {

using steps::hold_key;
using steps::nonce_hex;
using steps::read_meta;
using steps::remote_entry;
using steps::warn;
using steps::write_file;

// ---- gate baselines -----------------------------------------------------------

struct GateMap {
  // Per vault root, the content hash last known to match the server. It lives in memory only:
  // after a restart there is no gate, and the nonce comparison alone decides about a push. The
  // mutex guards the map.
  std::mutex mutex;
  std::map<fs::path, std::string> hashes;
};
GateMap& prefs_gates() {
  static auto* map = new GateMap();  // lives for the process
  return *map;
}
GateMap& dictionary_gates() {
  static auto* map = new GateMap();  // lives for the process
  return *map;
}
// Returns a copy made under the lock, so no reference into the map escapes while another thread
// replaces the entry.
std::optional<std::string> gate_of(GateMap& m, const fs::path& root) {
  std::lock_guard lock(m.mutex);
  auto it = m.hashes.find(root);
  if (it == m.hashes.end()) return std::nullopt;
  return it->second;
}
// Takes only the gate's own mutex and calls nothing that locks again, so the phases can use it
// while they hold their file locks.
void set_gate(GateMap& m, const fs::path& root, std::string hash) {
  std::lock_guard lock(m.mutex);
  m.hashes.insert_or_assign(root, std::move(hash));
}

// ---- preferences ----------------------------------------------------------------

constexpr std::string_view kPrefsStage = "prefs";

// One reading of vault.prefs. Bytes, view and nonce belong to the same copy and are filled only
// for Opened; otherwise the view is the default one.
struct LocalPrefs {
  Read kind = Read::Absent;
  Blob bytes;
  PrefsView view;
  std::optional<engine::Nonce> nonce;
};

// Distinguishes a missing file from one that does not open or does not read, which decides between
// seeding, merging and standing down.
LocalPrefs read_local_prefs(const kelo_format::VaultIo& io, const fs::path& path, std::span<const std::uint8_t, 32> key,
                            const protocol::types::AccountNumberHash& hash) {
  LocalPrefs out;
  std::optional<PrefsView> opened;
  auto copy = first_openable_copy(io, path, [&](const Blob& bytes) {
    auto view = protocol::prefs::codec::decode_prefs_blob(key, hash, bytes);
    if (!view) return false;
    // The decoded view is kept, so the accepted copy need not be decrypted again after the search.
    opened.emplace(std::move(*view));
    return true;
  });
  out.kind = steps::read_of(copy.kind);
  if (out.kind != Read::Opened) return out;
  out.nonce = orchestrator::read_prefs_nonce(copy.bytes);
  out.bytes = std::move(copy.bytes);
  out.view = std::move(*opened);
  return out;
}

// Absent is not refused: it leads to seeding. Treating the other two kinds the same way would
// overwrite settings that are still on disk.
bool prefs_local_refused(const LocalPrefs& local) {
  if (local.kind == Read::Unopenable) {
    warn("vault.prefs exists but does not open; the prefs phase stands down rather than replace it", kPrefsStage,
         "local_refused");
    return true;
  }
  if (local.kind == Read::Unreadable) {
    warn("vault.prefs could not be read; refusing to treat the failure as a missing file", kPrefsStage,
         "local_refused");
    return true;
  }
  return false;
}

// A default outcome means the phase stood down. Its empty hash matters: note_singleton_accepted
// sets no gate from an empty hash.
struct PrefsOutcome {
  std::string hash;
  bool push = false;
  bool changed = false;
};

// Seals under the version from vault.meta, the same one the key was derived for.
kelo::Result<Blob, Failure> seal_prefs(const steps::Meta& meta, std::span<const std::uint8_t, 32> key,
                                       const PrefsView& view) {
  auto sealed = protocol::prefs::codec::encode_prefs_blob_versioned(meta.version, key, meta.hash, view);
  if (!sealed) return kelo::err(Failure::local("sealing vault.prefs failed"));
  return std::move(*sealed);
}

// Runs in three steps: compare and download without locks, read again under the locks, then seed,
// merge or only decide about a push. Baselines are recorded after the file is written, so a failed
// write leaves the remote version unrecorded.
kelo::Result<PrefsOutcome, Failure> sync_prefs_phase(const SingletonInputs& in, const BlobId& id) {
  namespace pm = prefs_merge;
  steps::Meta meta;
  KELO_TRY(meta, read_meta(in.io, in.vault_root));
  const Key32 key = in.key.derive(meta.version, VaultPurpose::PrefsKey);
  const fs::path path = in.vault_root / "vault.prefs";
  const std::string id_hex = kelo::hex::encode_lower(id);

  // 1. Before any lock: what the server holds that this device has not seen.
  const LocalPrefs before = read_local_prefs(in.io, path, key.span(), meta.hash);
  if (prefs_local_refused(before)) return PrefsOutcome{};
  const auto entry = remote_entry(in.pulled, id);
  SingletonDownload dl;
  // Taken from the first read. Without a local file there is no nonce or baseline worth comparing,
  // so whatever entry the server lists is wanted.
  const bool seeding = before.kind == Read::Absent;
  if (seeding) {
    dl = orchestrator::verified_singleton_download(in.waits, in.transport, in.bearer, entry, true,
                                                   orchestrator::read_prefs_nonce, "prefs-seed");
  } else {
    const auto baseline = orchestrator::state_baseline_nonce(in.sync_state, id_hex);
    // Both the file and the baseline must differ from the server. With file N2, baseline N1 and
    // server N1 there are only local edits, so nothing is downloaded and step 3 decides about the
    // push. With server N3 the download and merge run.
    const bool want = entry && before.nonce != entry->content_nonce &&
                      baseline != kelo::hex::encode_lower(entry->content_nonce);
    dl = orchestrator::verified_singleton_download(in.waits, in.transport, in.bearer, entry, want,
                                                   orchestrator::read_prefs_nonce, "prefs");
  }
  if (dl.kind == SingletonDownload::Kind::Failed) return kelo::err(steps::download_failure(dl.error));
  std::optional<PrefsView> remote;
  if (dl.kind == SingletonDownload::Kind::Verified) {
    auto view = protocol::prefs::codec::decode_prefs_blob(key.span(), meta.hash, dl.bytes);
    if (!view) {
      warn("the served vault.prefs does not open; no local mutation", kPrefsStage, "remote_refused");
      return PrefsOutcome{};
    }
    remote.emplace(std::move(*view));
  }

  // 2. Under the store's locks, against the file as it is now.
  auto material = hold_key(in);
  if (!material) return kelo::err(material.error());
  auto quiesce = singleton_quiesce::shared();
  std::unique_lock writer(prefs::commands::write_mutex());
  // Settings may have been saved during the download. The merge must use this reading; using the
  // earlier one would lose that edit.
  const LocalPrefs local = read_local_prefs(in.io, path, key.span(), meta.hash);
  if (prefs_local_refused(local)) return PrefsOutcome{};

  // If a file appeared since the first read, this is skipped and the new file is merged with the
  // remote record like any other.
  if (remote && local.kind == Read::Absent && seeding) {
    // A new device adopts the server's record, but not the other device's
    // consent to a model provider, its AI switch or its provider key.
    PrefsView view = remote->clone();
    // Works on a clone and must come before sealing, so the withheld values do not reach this
    // device's file.
    withhold_from_enrollment_seed(view);
    prefs::ai_settings::withhold_provider_key(view);
    Blob sealed;
    KELO_TRY(sealed, seal_prefs(meta, key.span(), view));
    if (auto w = write_file(in.io, path, std::move(sealed)); !w) return kelo::err(w.error());
    orchestrator::record_blob_baseline(in.sync_state, id_hex, *dl.entry);
    std::string h = pm::shared_subset_hash(view);
    // The file was sealed here, so its nonce can differ from the recorded baseline. The gate,
    // equal to the hash of this content, keeps the next cycle from taking that difference for an
    // edit and uploading the reduced view.
    set_prefs_gate_baseline(in.vault_root, h);
    return PrefsOutcome{std::move(h), false, true};
  }

  if (remote) {
    PrefsView merged = pm::merge_prefs(local.view, *remote);
    (void)prefs::set_mutation::shed_retained_clocks(merged);
    // Evaluated after the clocks are shed, so a view altered by that alone also counts as changed
    // and is written.
    const bool changed = merged != local.view;
    std::string h_m = pm::shared_subset_hash(merged);
    const std::string h_r = pm::shared_subset_hash(*remote);
    // Full equality, device-local fields included. Only then can the served bytes replace the
    // file, and with them comes the server's nonce, so both sides agree in the next cycle.
    if (merged == *remote) {
      if (auto w = write_file(in.io, path, std::move(dl.bytes)); !w) return kelo::err(w.error());
      orchestrator::record_blob_baseline(in.sync_state, id_hex, *dl.entry);
      set_prefs_gate_baseline(in.vault_root, h_m);
      return PrefsOutcome{std::move(h_m), false, changed};
    }
    // Compares the hashes of the shared subset and not the whole views: a difference in
    // device-local fields alone must not cause an upload.
    const bool push = h_m != h_r;
    // When neither holds, the file already has the merged content and is left untouched, nonce
    // included.
    if (push || changed) {
      Blob sealed;
      KELO_TRY(sealed, seal_prefs(meta, key.span(), merged));
      if (auto w = write_file(in.io, path, std::move(sealed)); !w) return kelo::err(w.error());
    }
    // The remote version counts as seen in either case, since its content is now merged. For a
    // push it also gives the base version of the upload.
    orchestrator::record_blob_baseline(in.sync_state, id_hex, *dl.entry);
    // After an upload the cycle sets the gate; here the two differ only in
    // device-local fields, so the server already holds the synced state.
    if (!push) set_prefs_gate_baseline(in.vault_root, h_m);
    return PrefsOutcome{std::move(h_m), push, changed};
  }

  // 3. Nothing downloaded.
  std::string h_l = pm::shared_subset_hash(local.view);
  // A refused download does not count as seen; recording it would stop later cycles from fetching
  // that version.
  if (dl.kind != SingletonDownload::Kind::Refused && entry) {
    orchestrator::record_blob_baseline(in.sync_state, id_hex, *entry);
    // The file is the server's own copy, so its hash is a true gate. This restores the gate after
    // a restart, but does not replace one already set.
    if (local.nonce == entry->content_nonce && !prefs_gate_baseline(in.vault_root))
      set_prefs_gate_baseline(in.vault_root, h_l);
  }
  const auto baseline = orchestrator::state_baseline_nonce(in.sync_state, id_hex);
  const auto gate = prefs_gate_baseline(in.vault_root);
  // Pushes an opened file that has no baseline, or one whose nonce and content hash both differ
  // from what is known. With baseline N1, file N2 and a gate equal to h_l, the file was only
  // sealed again and stays here; with no gate or another hash it goes up.
  const bool push = local.kind == Read::Opened &&
                    (!baseline || (baseline != nonce_hex(local.nonce) && (!gate || *gate != h_l)));
  return PrefsOutcome{std::move(h_l), push, false};
}

// ---- dictionary -----------------------------------------------------------------

constexpr std::string_view kDictionaryStage = "dictionary";

// As with preferences, bytes, data and nonce come from one reading and are filled only for Opened.
struct LocalDictionary {
  Read kind = Read::Absent;
  Blob bytes;
  dp::PersonalDictionaryData data;
  std::optional<engine::Nonce> nonce;
};

// Shared by local and remote blobs, so both pass the same checks. Data is returned in canonical
// form, which lets the phase compare merged, local and remote values with plain equality.
std::optional<dp::PersonalDictionaryData> open_dictionary(const steps::Meta& meta, std::span<const std::uint8_t, 32> key,
                                                          std::span<const std::uint8_t> bytes) {
  // The plaintext is a wiping buffer, cleared when it goes.
  auto plaintext = protocol::dictionary_blob::decode_dictionary_blob_versioned(meta.version, key, meta.hash, bytes);
  if (!plaintext) return std::nullopt;
  // The format byte is the sixth byte of the sealed blob, index 5. A blob of 5 bytes or fewer has
  // none and is refused; the 0 passed with it is not looked at.
  auto parsed = parse_dictionary_payload(bytes.size() > 5, bytes.size() > 5 ? bytes[5] : 0,
                                         std::span<const std::uint8_t>(plaintext->data(), plaintext->size()));
  if (!parsed) return std::nullopt;
  return parsed->canonicalized();
}

LocalDictionary read_local_dictionary(const kelo_format::VaultIo& io, const fs::path& path, const steps::Meta& meta,
                                      std::span<const std::uint8_t, 32> key) {
  LocalDictionary out;
  auto bytes = io.read(path);
  if (!bytes) {
    // Only NotFound means there is no dictionary. Any other read error must not look like an empty
    // one, or a merge would overwrite the words on disk.
    out.kind = bytes.error() == kelo_format::IoFailureKind::NotFound ? Read::Absent : Read::Unreadable;
    return out;
  }
  auto data = open_dictionary(meta, key, *bytes);
  if (!data) {
    out.kind = Read::Unopenable;
    return out;
  }
  out.kind = Read::Opened;
  out.nonce = orchestrator::read_dictionary_nonce(*bytes);
  out.bytes = std::move(*bytes);
  out.data = std::move(*data);
  return out;
}

// Stands down for both kinds before a download and again under the locks, as the file may have
// become unreadable in between.
bool dictionary_local_refused(const LocalDictionary& local) {
  if (local.kind == Read::Unreadable) {
    warn("vault.dictionary could not be read; refusing to treat the failure as empty", kDictionaryStage,
         "phase_skipped");
    return true;
  }
  if (local.kind == Read::Unopenable) {
    warn("vault.dictionary exists but could not be read; refusing to treat it as empty", kDictionaryStage,
         "phase_skipped");
    return true;
  }
  return false;
}

// Follows the preference phase but has no seeding case: an absent file merges as an empty
// dictionary. The outcome carries the sealed blob itself, while preferences are read again at
// upload.
kelo::Result<DictionaryPhase, Failure> sync_dictionary_phase(const SingletonInputs& in, const BlobId& id) {
  steps::Meta meta;
  KELO_TRY(meta, read_meta(in.io, in.vault_root));
  const Key32 key = in.key.derive(meta.version, VaultPurpose::PersonalDictionaryKey);
  const fs::path path = orchestrator::dictionary_file_path(in.vault_root);
  const std::string id_hex = kelo::hex::encode_lower(id);

  const LocalDictionary before = read_local_dictionary(in.io, path, meta, key.span());
  if (dictionary_local_refused(before)) return DictionaryPhase{};
  const auto entry = remote_entry(in.pulled, id);
  const auto baseline = orchestrator::state_baseline_nonce(in.sync_state, id_hex);
  // The same rule as for preferences: a file that differs from a server version already recorded
  // holds local edits only, so the push test at the end handles it.
  const bool want = entry && before.nonce != entry->content_nonce &&
                    baseline != kelo::hex::encode_lower(entry->content_nonce);
  auto dl = orchestrator::verified_singleton_download(in.waits, in.transport, in.bearer, entry, want,
                                                      orchestrator::read_dictionary_nonce, "dictionary");
  if (dl.kind == SingletonDownload::Kind::Failed) return kelo::err(steps::download_failure(dl.error));
  std::optional<dp::PersonalDictionaryData> remote;
  if (dl.kind == SingletonDownload::Kind::Verified) {
    remote = open_dictionary(meta, key.span(), dl.bytes);
    if (!remote) {
      warn("a remote vault.dictionary could not be read; refusing to overwrite it", kDictionaryStage,
           "phase_skipped");
      return DictionaryPhase{};
    }
  }

  // Keeps the vault's key material held until the function returns; together with the two locks
  // below it covers the second read and the write.
  auto material = hold_key(in);
  if (!material) return kelo::err(material.error());
  auto quiesce = singleton_quiesce::shared();
  std::lock_guard writer(dp::write_mutex());
  const LocalDictionary local = read_local_dictionary(in.io, path, meta, key.span());
  if (dictionary_local_refused(local)) return DictionaryPhase{};

  if (remote) {
    dp::PersonalDictionaryData merged = dp::merge_personal_dictionaries(local.data, *remote);
    // Taken against the second reading, so it tells whether the file on disk gets new content.
    const bool changed = merged != local.data;
    std::string h = dictionary_payload_hash(merged);
    // Nothing local is missing from the server, so its bytes are stored unaltered and the gate can
    // be set at once; no upload will follow to set it.
    if (merged == *remote) {
      if (auto w = write_file(in.io, path, std::move(dl.bytes)); !w) return kelo::err(w.error());
      orchestrator::record_blob_baseline(in.sync_state, id_hex, *dl.entry);
      set_dictionary_gate_baseline(in.vault_root, h);
      return DictionaryPhase{std::move(h), std::nullopt, false, changed};
    }
    auto payload = merged.try_encode();
    if (!payload) return kelo::err(Failure::local("encoding the dictionary failed"));
    auto sealed =
        protocol::dictionary_blob::encode_dictionary_blob_versioned(meta.version, key.span(), meta.hash, *payload);
    // The encoded words are plain text in an ordinary buffer. They are wiped before the seal is
    // checked, so the failure path clears them too.
    kelo::secure_wipe(payload->data(), payload->size());
    if (!sealed) return kelo::err(Failure::local("sealing vault.dictionary failed"));
    // Writes a copy, since the sealed blob itself moves into the outcome for the upload.
    if (auto w = write_file(in.io, path, *sealed); !w) return kelo::err(w.error());
    orchestrator::record_blob_baseline(in.sync_state, id_hex, *dl.entry);
    // The gate is left alone here. It is set by note_singleton_accepted once the upload is
    // accepted, so a failed upload leaves the old gate and the next cycle can push again.
    return DictionaryPhase{std::move(h), std::move(*sealed), true, changed};
  }

  if (dl.kind != SingletonDownload::Kind::Refused && entry)
    orchestrator::record_blob_baseline(in.sync_state, id_hex, *entry);
  // Hashed from the reading made under the lock, so the hash, the bytes and the push decision
  // describe the same content.
  std::string h = dictionary_payload_hash(local.data);
  const auto now_baseline = orchestrator::state_baseline_nonce(in.sync_state, id_hex);
  const auto gate = dictionary_gate_baseline(in.vault_root);
  // A changed nonce alone is not enough while the gate still matches the hash. A missing gate, as
  // after a restart, lets the nonce decide.
  const bool push = local.kind == Read::Opened &&
                    (!now_baseline || (now_baseline != nonce_hex(local.nonce) && (!gate || *gate != h)));
  DictionaryPhase out{std::move(h), std::nullopt, push, false};
  // The file's bytes are uploaded as they stand, nonce included, so after the upload file and
  // server carry the same one.
  if (push) out.blob = local.bytes;
  return out;
}

// Turns a failure into a log record and an empty result, whose push flag and hash trigger neither
// an upload nor a gate. The caller names T even where it discards the value.
template <class T>
T skipped(std::string_view message, std::string_view stage, const Failure& f) {
  warn(message, stage, "phase_skipped", f.what);
  return T{};
}

}  // namespace

// ---- the run --------------------------------------------------------------------

SingletonSyncIds singleton_sync_ids(const SharedSingletonKey& key) {
  using P = VaultPurpose;
  return {orchestrator::shared_sync_id(key, P::PrefsSyncId), orchestrator::shared_sync_id(key, P::ThemesSyncId),
          orchestrator::shared_sync_id(key, P::PersonalDictionarySyncId), orchestrator::member_names_sync_id(key),
          orchestrator::device_bindings_sync_id(key)};
}

// Preference and dictionary failures are logged and the run goes on; an error from themes, member
// names or device bindings returns at once. Phases that finished before such an error have already
// written their files and recorded their baselines.
kelo::Result<SingletonPhases, SyncCycleError> run_singleton_phases(const SingletonInputs& in) {
  const SingletonSyncIds ids = singleton_sync_ids(in.key);
  SingletonPhases out;

  // On failure the preference fields of out keep their defaults, so nothing is pushed for them.
  if (auto p = sync_prefs_phase(in, ids.prefs)) {
    out.prefs_hash = std::move(p->hash);
    out.prefs_push = p->push;
    out.prefs_changed = p->changed;
  } else {
    (void)skipped<int>("the prefs phase failed; syncing notes anyway and retrying prefs next cycle", kPrefsStage,
                       p.error());
  }

  auto themes = steps::sync_themes_phase(in, ids.themes);
  if (!themes) return kelo::err(themes.error().error);
  out.themes = std::move(*themes);

  if (auto d = sync_dictionary_phase(in, ids.dictionary)) {
    out.dictionary = std::move(*d);
  } else {
    out.dictionary = skipped<DictionaryPhase>(
        "the dictionary phase failed; syncing notes anyway and retrying next cycle", kDictionaryStage, d.error());
  }

  // Other tiers have neither of these files. The ids are optional even in a group vault, and a
  // file without an id is passed over.
  if (in.key.tier() == SingletonTier::Group) {
    if (ids.member_names) {
      auto names = steps::sync_member_names_phase(in, *ids.member_names);
      if (!names) return kelo::err(names.error().error);
      out.member_names = std::move(*names);
    }
    if (ids.device_bindings) {
      // The conflict list is handed over by reference so that it survives the empty outcome of a
      // refused merge.
      auto bindings = steps::sync_device_bindings_phase(in, *ids.device_bindings, out.binding_conflicts);
      if (!bindings) return kelo::err(bindings.error().error);
      out.device_bindings = std::move(*bindings);
    }
  }
  return out;
}

// Resetting the consent leaves it unanswered on this device instead of recording a refusal. The
// provider key is withheld by a separate call in the seeding branch, so both calls are needed.
void withhold_from_enrollment_seed(PrefsView& view) {
  view.ai_provider_consent.reset();
  view.ai_enabled = false;
}

// Checks the format byte before decoding, so a payload in an unknown format is refused and not
// read under the rules of a known one.
std::optional<dp::PersonalDictionaryData> parse_dictionary_payload(bool has_format_byte, std::uint8_t format_byte,
                                                                    std::span<const std::uint8_t> plaintext) {
  if (!has_format_byte) return std::nullopt;
  if (format_byte != dp::kPayloadV1 && format_byte != dp::kPayloadV2) return std::nullopt;
  return dp::decode_dictionary_payload(format_byte, plaintext);
}

// Hashes the canonical encoding, so equal dictionaries give equal hashes whatever sealed blob they
// came from; the sealed bytes would not do, as their nonce can differ.
std::string dictionary_payload_hash(const dp::PersonalDictionaryData& dictionary) {
  auto payload = dictionary.canonicalized().try_encode();
  // An encoding failure gives the hash of empty input and not an empty string, so the result still
  // counts as a hash in the gate checks.
  if (!payload) return orchestrator::sha256_hex({});
  std::string out = orchestrator::sha256_hex(*payload);
  kelo::secure_wipe(payload->data(), payload->size());
  return out;
}

// Empty until this process has set a gate for that root. Callers treat that as unknown and not as
// a match.
std::optional<std::string> prefs_gate_baseline(const fs::path& vault_root) { return gate_of(prefs_gates(), vault_root); }
void set_prefs_gate_baseline(const fs::path& vault_root, std::string hash) {
  set_gate(prefs_gates(), vault_root, std::move(hash));
}
std::optional<std::string> dictionary_gate_baseline(const fs::path& vault_root) {
  return gate_of(dictionary_gates(), vault_root);
}
void set_dictionary_gate_baseline(const fs::path& vault_root, std::string hash) {
  set_gate(dictionary_gates(), vault_root, std::move(hash));
}

// ---- the push list's rows --------------------------------------------------------

std::optional<Blob> prefs_upload_copy(const kelo_format::VaultIo& io, const fs::path& vault_root,
                                      const SharedSingletonKey& key) {
  // Reads the file again at upload time, because the preference outcome carries a hash but no
  // blob.
  auto meta = read_meta(io, vault_root);
  if (!meta) return std::nullopt;
  const Key32 prefs_key = key.derive(meta->version, VaultPurpose::PrefsKey);
  LocalPrefs local = read_local_prefs(io, vault_root / "vault.prefs", prefs_key.span(), meta->hash);
  // A file that vanished or no longer opens gives no copy, and singleton_push_records then adds no
  // row for it.
  if (local.kind != Read::Opened) return std::nullopt;
  // The provider key is this device's credential: every member of a group
  // vault reads what goes up.
  if (!local.view.ai_provider_key) return std::move(local.bytes);
  // Changes only the copy in memory: the file on disk keeps the key, so this device can go on
  // using it.
  prefs::ai_settings::withhold_provider_key(local.view);
  // Sealed again because the view changed. The uploaded blob may therefore carry another nonce
  // than the file, and the gate hash set on acceptance keeps that from looking like a new edit.
  auto sealed = seal_prefs(*meta, prefs_key.span(), local.view);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

// Turns the phase outcomes into upload rows after the run. A row needs the push flag and the
// bytes, so a phase that stood down adds nothing.
void singleton_push_records(const kelo_format::VaultIo& io, const fs::path& vault_root, const SharedSingletonKey& key,
                            const SingletonSyncIds& ids, const SingletonPhases& phases,
                            const state::SyncState& sync_state, std::vector<engine::PushBlob>& out) {
  auto add = [&](const BlobId& id, const Blob& blob, orchestrator::NonceReader reader) {
    // The nonce is read from the blob that goes up, not from the phase, so the row describes its
    // own ciphertext even for preferences sealed again. A blob without a readable nonce is left
    // out.
    const auto nonce = reader(blob);
    if (!nonce) return;
    engine::PushBlob b;
    b.ciphertext = blob;
    b.blob_id = id;
    const auto it = sync_state.blobs.find(kelo::hex::encode_lower(id));
    // The version this device last merged or saw, or 0 for an id with no recorded baseline. If the
    // phase merged version 7, the row is based on 7.
    b.base_version = it == sync_state.blobs.end() ? 0 : it->second.version;
    b.content_nonce = *nonce;
    out.push_back(std::move(b));
  };
  // Goes through prefs_upload_copy so that the provider key is stripped from what is uploaded.
  if (phases.prefs_push)
    if (auto copy = prefs_upload_copy(io, vault_root, key)) add(ids.prefs, *copy, orchestrator::read_prefs_nonce);
  if (phases.themes.push && phases.themes.blob) add(ids.themes, *phases.themes.blob, orchestrator::read_themes_nonce);
  if (phases.dictionary.push && phases.dictionary.blob)
    add(ids.dictionary, *phases.dictionary.blob, orchestrator::read_dictionary_nonce);
  // The id is tested first, because it is dereferenced in the call and is absent outside a vault
  // that has this file.
  if (ids.member_names && phases.member_names.push && phases.member_names.blob)
    add(*ids.member_names, *phases.member_names.blob, orchestrator::read_member_names_nonce);
  if (ids.device_bindings && phases.device_bindings.push && phases.device_bindings.blob)
    add(*ids.device_bindings, *phases.device_bindings.blob, orchestrator::read_device_bindings_nonce);
}

// Call it with the id of an accepted blob and the phases of the same run, whose hashes describe
// what was uploaded. Until then the gate keeps its old value. Themes, member names and device
// bindings have no gate, so their ids do nothing here.
void note_singleton_accepted(const fs::path& vault_root, const SingletonSyncIds& ids, const SingletonPhases& phases,
                             const BlobId& accepted) {
  // The empty-hash test covers a phase that stood down or failed: storing its empty text would
  // replace a real gate.
  if (accepted == ids.prefs && !phases.prefs_hash.empty()) set_prefs_gate_baseline(vault_root, phases.prefs_hash);
  if (accepted == ids.dictionary && !phases.dictionary.payload_hash.empty())
    set_dictionary_gate_baseline(vault_root, phases.dictionary.payload_hash);
}

// Adds to the summary and does not reset it, so results of several runs can be gathered: a flag
// once true stays true, and a conflicting id already listed is not added twice.
void summarise(const SingletonPhases& phases, cycle::SyncSummary& summary) {
  summary.prefs_changed = summary.prefs_changed || phases.prefs_changed;
  summary.themes_changed = summary.themes_changed || phases.themes.changed;
  summary.dictionary_changed = summary.dictionary_changed || phases.dictionary.changed;
  summary.member_names_changed = summary.member_names_changed || phases.member_names.changed;
  for (const auto& id : phases.binding_conflicts)
    if (std::find(summary.binding_conflicts.begin(), summary.binding_conflicts.end(), id) ==
        summary.binding_conflicts.end())
      summary.binding_conflicts.push_back(id);
}

}  // namespace kelo_core::plugins::sync::singletons
