/*
 * Implements the attachment commands on a CommandEnv: reading plaintext and cached text, storing
 * transcripts, importing, exporting, cleaning up, and filling the text cache for notes and for the
 * OCR backlog. Most readers first copy the keys out of the unlocked state, then resolve the active
 * vault's directory, then decode, some of them on a blocking worker. Decrypted text is wiped in
 * many places once it has been handed on or dropped, so new code paths have to do the same.
 * Several commands simply pass parts of the environment to the functions that do the work.
 */
#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/attachments/library.hpp"
#include "plugins/attachments/scheme_core.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"
#include "plugins/attachments/import.hpp"

namespace kelo_core::plugins::attachments {

namespace {

void log_join_failure() {
  kelo::log::error(kReadLogTarget, "", {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
}

// The keys of one read, copied out of the Unlocked slot, and the active
// vault's directory.
struct ReadTarget {
  ServeKeys keys;
  std::filesystem::path root;
};
// Locked is decided first, so a locked vault gives that answer even if its directory cannot be
// resolved either.
kelo::Result<ReadTarget, AttachmentReadError> read_target(const CommandEnv& env) {
  auto material = env.state.peek_unlocked_attachment_material();
  if (!material) return kelo::err(AttachmentReadError::Locked);
  auto keys = ServeKeys::from(*material);
  // Only the serve keys are needed from here on; the fuller key material is dropped before the
  // directory lookup.
  material.reset();
  auto root = paths::active_vault_root_io_from_host(env.host, env.state.active_vault_id());
  if (!root) return kelo::err(AttachmentReadError::Io);
  return ReadTarget{std::move(keys), std::move(*root)};
}

// A bad id, an unreadable meta file, a missing record and one without usable text all come back as
// nullopt. The caller learns that there is no text, not why.
std::optional<text_cache::ExtractedText> cached_extracted_text(const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& root,
                                                                const SharedSingletonKey& key, std::string_view id) {
  const auto raw = hex_decode_id(id);
  // The id must survive decoding and re-encoding unchanged, so another spelling of the same bytes
  // is refused.
  if (!raw || hex_encode(*raw) != id) return std::nullopt;
  const auto meta = read_account_number_hash(io, root / kMetaFile);
  if (!meta) return std::nullopt;
  const auto text_key = text_cache_key_for(key, generation_of(*meta));
  auto record = text_cache::read_extracted(io, root, text_key.span(), meta->account_number_hash, *raw);
  if (!record || !text_cache::ok_text(*record)) {
    // The record was decrypted even though it is not used, so its text is wiped before it is
    // dropped.
    if (record) kelo::wipe_string(record->text);
    return std::nullopt;
  }
  return record;
}

// The text-cache key and the account-number hash of the unlocked vault at
// `vault_dir`.
struct TextCacheKey {
  Key32 key;
  protocol::types::AccountNumberHash account_number_hash;
};
// Nullopt when the vault is locked or its meta cannot be read. The version in the meta chooses the
// derivation, so the key matches the vault's own generation.
std::optional<TextCacheKey> text_cache_key(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                           const std::filesystem::path& vault_dir) {
  const auto shared = state.peek_unlocked_shared_singleton_key();
  if (!shared) return std::nullopt;
  const auto meta = notes::search_sync_core::account_number_hash(io, vault_dir);
  if (!meta) return std::nullopt;
  return TextCacheKey{text_cache_key_for(*shared, meta->version), meta->account_number_hash};
}

CleanupNeighbours neighbours_of(const CommandEnv& env) {
  return {*env.states->attachment_sync_queue, *env.states->conversation_refs, open_session_embeds(*env.states)};
}

// An entry may hold no text, which has nothing to wipe. The map itself keeps its entries.
void wipe_memo(text_cache::TextMemo& memo) {
  for (auto& [id, text] : memo)
    if (text) kelo::wipe_string(*text);
}

}  // namespace

std::string_view to_string(AttachmentReadError e) noexcept {
  switch (e) {
    case AttachmentReadError::Locked: return "Locked";
    case AttachmentReadError::NotFound: return "NotFound";
    case AttachmentReadError::Denied: return "Denied";
    // Leaves the switch so that a value outside the enum also ends up as Io. With no default case
    // the compiler can still warn about a new enumerator.
    case AttachmentReadError::Io: break;
  }
  return "Io";
}

nlohmann::json to_json_value(AttachmentReadError e) { return kelo::command_error_json(to_string(e)); }

// A refusal is shown as Denied; internal trouble is folded into Io, so the caller gets no detail
// of it.
AttachmentReadError read_error_of(PlaintextError e) noexcept {
  switch (e) {
    case PlaintextError::NotFound: return AttachmentReadError::NotFound;
    case PlaintextError::Refused: return AttachmentReadError::Denied;
    case PlaintextError::Internal: break;
  }
  return AttachmentReadError::Io;
}

kelo::Result<AttachmentText, AttachmentReadError> attachment_read_text(const CommandEnv& env, std::string_view id) {
  const auto target = read_target(env);
  if (!target) return kelo::err(target.error());
  // The lambda borrows target and id from this frame, so it must have finished before the function
  // returns. There are two layers of failure: job is empty when the worker itself failed, *job
  // when the read did.
  auto job = env.runtime.run_blocking([&] { return read_attachment_text(env.io, target->root, target->keys, id); });
  if (!job) return log_join_failure(), kelo::err(AttachmentReadError::Io);
  if (!*job) return kelo::err(read_error_of((*job).error()));
  return std::move(**job);
}

std::string to_json_text(const AttachmentText& t) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["text"] = t.text;
  out["truncated"] = t.truncated;
  auto text = out.dump();
  // The JSON object holds its own copy of the text, which would otherwise be freed unwiped. The
  // returned string is the caller's to wipe.
  kelo::wipe_string(out["text"].get_ref<std::string&>());
  return text;
}

// Three outcomes: an error when the vault is locked or has no directory, nullopt when there is no
// usable cached text, and otherwise the record. This only reads the cache; nothing is extracted
// here.
kelo::Result<std::optional<text_cache::ExtractedText>, AttachmentReadError> attachment_read_extracted_text(
    const CommandEnv& env, std::string_view id) {
  auto key = env.state.peek_unlocked_shared_singleton_key();
  if (!key) return kelo::err(AttachmentReadError::Locked);
  const auto root = paths::active_vault_root_io_from_host(env.host, env.state.active_vault_id());
  if (!root) return kelo::err(AttachmentReadError::Io);
  auto job = env.runtime.run_blocking([&] { return cached_extracted_text(env.io, *root, *key, id); });
  if (!job) return log_join_failure(), kelo::err(AttachmentReadError::Io);
  return std::move(*job);
}

std::string extracted_text_json(const text_cache::ExtractedText& t) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["text"] = t.text;
  out["source_format"] = text_cache::to_string(t.source_format);
  out["truncated"] = t.truncated;
  auto text = out.dump();
  // Same rule as for the attachment text: the object's copy is wiped and the dumped string goes to
  // the caller.
  kelo::wipe_string(out["text"].get_ref<std::string&>());
  return text;
}

// Decodes on the calling thread, unlike attachment_read_text, so a large attachment blocks the
// caller.
kelo::Result<kelo::SecretBytes, AttachmentReadError> attachment_plaintext(const CommandEnv& env, std::string_view id) {
  const auto target = read_target(env);
  if (!target) return kelo::err(target.error());
  auto plain = decode_attachment_plaintext(env.io, target->root, target->keys, id);
  if (!plain) return kelo::err(read_error_of(plain.error()));
  return std::move(*plain);
}

// Takes keys and directory once. The other two methods work from these and do not ask the state
// again, so a lock or a vault switch during a long transcription neither stops them nor sends the
// transcript to another vault.
kelo::Result<TranscriptVault, AttachmentReadError> TranscriptVault::of_active(const VaultRuntimeState& state,
                                                                              const HostCtx& host) {
  auto material = state.peek_unlocked_attachment_material();
  if (!material) return kelo::err(AttachmentReadError::Locked);
  auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  if (!root) return kelo::err(AttachmentReadError::Io);
  return TranscriptVault(std::move(*root), std::move(*material));
}

// The plaintext is lent to use for the length of the call and belongs to this function; use must
// not keep a reference to it. On an error use is not called.
kelo::Result<void, AttachmentReadError> TranscriptVault::with_plaintext(
    const kelo_format::VaultIo& io, std::string_view id, const std::function<void(kelo::SecretBytes&)>& use) const {
  auto plain = decode_attachment_plaintext(io, root_, ServeKeys::from(material_), id);
  if (!plain) return kelo::err(read_error_of(plain.error()));
  use(*plain);
  return {};
}

// Meta is read at the time of the call, so the cache key follows the generation the vault has
// then. A bad id gives invalid_argument and an unreadable meta file io_error.
kelo::Result<void, std::error_code> TranscriptVault::store_transcript(
    const kelo_format::VaultIo& io, std::string_view id, std::string_view transcript,
    std::optional<std::array<std::uint8_t, 32>> model_hash) const {
  const auto raw = hex_decode_id(id);
  if (!raw) return kelo::err(std::make_error_code(std::errc::invalid_argument));
  const auto meta = read_account_number_hash(io, root_ / kMetaFile);
  if (!meta) return kelo::err(std::make_error_code(std::errc::io_error));
  const auto text_key = text_cache_key_for(material_.key, generation_of(*meta));
  auto written =
      text_cache::write_transcript(io, root_, text_key.span(), meta->account_number_hash, *raw, transcript, model_hash);
  if (!written) return kelo::err(written.error());
  // The writer returns the record with its text, which is not needed here and is wiped.
  kelo::wipe_string(written->text);
  return {};
}

kelo::Result<std::optional<std::string>, AttachmentReadError> read_active_transcript(const VaultRuntimeState& state,
                                                                                     const HostCtx& host,
                                                                                     const kelo_format::VaultIo& io,
                                                                                     std::string_view id) {
  const auto key = state.peek_unlocked_shared_singleton_key();
  if (!key) return kelo::err(AttachmentReadError::Locked);
  const auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  if (!root) return kelo::err(AttachmentReadError::Io);
  auto record = cached_extracted_text(io, *root, *key, id);
  if (!record) return std::optional<std::string>{};
  // The cache also holds text from other formats, such as documents. Only a record of audio is a
  // transcript; anything else is wiped and reported as none.
  if (record->source_format != text_cache::SourceFormat::Audio) {
    kelo::wipe_string(record->text);
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(record->text));
}

kelo::Result<SchemeResponse, AttachmentReadError> attachment_scheme_answer(const CommandEnv& env,
                                                                          std::string_view id) {
  const auto target = read_target(env);
  if (!target) return kelo::err(target.error());
  return build_response(env.io, target->root, target->keys, id);
}

// Preferences that cannot be read count as enabled; OCR is off only when a readable file says so.
bool attachment_ocr_enabled(const CommandEnv& env, const std::filesystem::path& root) {
  const auto prefs = prefs::commands::prefs_read_with_dir(root, env.state, env.io);
  return !prefs || prefs->attachment_ocr_enabled;
}

kelo::Result<ImportedAttachment, AttachmentImportError> attachment_import(const CommandEnv& env,
                                                                          ImportRequest request) {
  // The vault the directory was resolved for: a lock and another unlock
  // before the write must not put the file into that other vault.
  const auto vault = request.vault ? request.vault : env.state.active_vault_id();
  const auto root = paths::active_vault_root_io_from_host(env.host, vault);
  if (!root) return kelo::err(AttachmentImportError{AttachmentImportErrorKind::Io, root.error().kind});
  ImportOptions options;
  options.vault = vault;
  options.created_at = request.created_at;
  using protocol::attachments_catalog::Scope;
  options.scope = request.chat ? Scope::Chat : Scope::Note;
  // Only one of the two extractors is moved into the options; the OCR preference is read here,
  // once per import.
  options.extract = attachment_ocr_enabled(env, *root) ? std::move(request.extract)
                                                       : std::move(request.extract_without_ocr);
  auto imported = attachment_import_with_dir_ext(env.runtime, env.state, env.io, env.host, *root,
                                                 std::move(request.source), options);
  // A deduplicated import does not announce a local change, since the attachment was already in
  // the vault.
  if (imported && !imported->deduplicated) env.hooks.bump_local_change();
  return imported;
}

// Reads what is cached and extracts nothing. Nullopt means the key could not be had; an unlocked
// vault whose note has no cached text still gets a list.
std::optional<std::vector<std::pair<std::string, std::string>>> cached_note_attachment_texts(
    const VaultRuntimeState& state, const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
    std::string_view note_text) {
  const auto key = text_cache_key(state, io, vault_dir);
  if (!key) return std::nullopt;
  // Lives for this one call, so it is wiped right after the texts are collected.
  text_cache::TextMemo memo;
  auto texts = text_cache::collect_attachment_texts(io, note_text, vault_dir, key->key.span(),
                                                    key->account_number_hash, memo);
  wipe_memo(memo);
  return texts;
}

// For work that ran unlocked for a while: true only if a vault is still unlocked and is still the
// one the work began with. The id alone would not show a lock.
bool attachment_texts_current(const VaultRuntimeState& state, const std::optional<VaultId>& vault) {
  return state.peek_unlocked_shared_singleton_key() && state.active_vault_id() == vault;
}

// What the notes of one indexing run share: the keys, one reading of the catalog and the memo of
// texts. An attachment imported after open is not in this catalog.
struct NoteAttachmentTexts::Keys {
  Key32 text_key;
  protocol::types::AccountNumberHash account_number_hash;
  AttachmentMaterial blob_keys;
  AttachmentsCatalog catalog;
  text_cache::TextMemo memo;
};

NoteAttachmentTexts::NoteAttachmentTexts(const kelo_format::VaultIo& io, std::filesystem::path vault_dir,
                                         std::unique_ptr<Keys> keys)
    : io_(io), vault_dir_(std::move(vault_dir)), keys_(std::move(keys)) {}

NoteAttachmentTexts::~NoteAttachmentTexts() {
  // The catalog and the memo hold decrypted names and text, so they are wiped before their memory
  // is freed. keys_ must not be null here; open always supplies it.
  protocol::attachments_catalog::wipe_attachments_catalog(keys_->catalog);
  wipe_memo(keys_->memo);
}

// Null when the vault is locked or its meta cannot be read; the caller has to check before using
// it.
std::unique_ptr<NoteAttachmentTexts> NoteAttachmentTexts::open(const VaultRuntimeState& state,
                                                               const kelo_format::VaultIo& io,
                                                               const std::filesystem::path& vault_dir) {
  auto material = state.peek_unlocked_attachment_material();
  if (!material) return nullptr;
  const auto meta = notes::search_sync_core::account_number_hash(io, vault_dir);
  if (!meta) return nullptr;
  const auto catalog_key = catalog_key_for(material->key, meta->version);
  // A catalog that does not read is an empty one: the notes are indexed all
  // the same, with no attachment text.
  auto catalog = read_catalog(io, vault_dir / kCatalogFile, catalog_key.span(), meta->account_number_hash,
                              meta->version);
  // Has to come before the next statement, which moves the material, and the key inside it, into
  // Keys.
  auto text_key = text_cache_key_for(material->key, meta->version);
  auto keys = std::make_unique<Keys>(Keys{std::move(text_key), meta->account_number_hash, std::move(*material),
                                          catalog ? std::move(*catalog) : AttachmentsCatalog{}, {}});
  return std::unique_ptr<NoteAttachmentTexts>(new NoteAttachmentTexts(io, vault_dir, std::move(keys)));
}

std::vector<std::pair<std::string, std::string>> NoteAttachmentTexts::for_note(std::string_view note_text,
                                                                              const Extractor& extract) {
  // Held through extraction as well, since both calls below use the shared memo. Calls for two
  // notes on one object therefore run one after the other.
  const std::lock_guard hold(memo_mutex_);
  // Backfill goes first so that text it extracts now is already there when collect looks for it;
  // the other way round, new text would show up only at the next call.
  text_cache::backfill_note_attachment_text(io_, note_text, vault_dir_, keys_->text_key.span(),
                                            keys_->account_number_hash, keys_->blob_keys, keys_->catalog, keys_->memo,
                                            extract);
  return text_cache::collect_attachment_texts(io_, note_text, vault_dir_, keys_->text_key.span(),
                                              keys_->account_number_hash, keys_->memo);
}

CrudResult<std::vector<CatalogEntry>> catalog_list(const CommandEnv& env) {
  return catalog_list_from_host(env.host, env.state, env.io);
}

CrudResult<void> attachment_set_folders(const CommandEnv& env, const std::vector<FolderAssignment>& assignments) {
  return attachment_set_folders_from_host(env.host, env.state, env.io, env.hooks, assignments);
}

CrudResult<void> attachment_rename(const CommandEnv& env, std::string_view id, std::string_view filename) {
  return attachment_rename_from_host(env.host, env.state, env.io, env.hooks, id, filename);
}

// Also takes the sync queue, which rename and the folder change do not need.
CrudResult<void> attachment_delete(const CommandEnv& env, std::string_view id) {
  return attachment_delete_from_host(env.host, env.state, env.io, env.hooks, *env.states->attachment_sync_queue, id);
}

kelo::Result<std::vector<CatalogEntry>, CleanupError> attachment_unused_list(const CommandEnv& env) {
  return attachment_unused_list_from_host(env.host, env.state, env.io, neighbours_of(env));
}

kelo::Result<CleanUnusedReport, CleanupError> attachment_clean_unused(const CommandEnv& env,
                                                                      const std::vector<std::string>& ids) {
  return attachment_clean_unused_from_host(env.host, env.state, env.io, env.hooks, neighbours_of(env), ids);
}

kelo::Result<void, AttachmentExportError> attachment_export(const CommandEnv& env, const ExportRequest& request) {
  return attachment_export_with_dir(env.runtime, env.host, env.state, env.io, request.id, request.destination,
                                    request.overwrite);
}

// Calls the overload that takes the state and the reference index, not itself; the same holds for
// the remove and referencing commands below.
kelo::Result<void, AttachmentRefsError> attachment_refs_apply(const CommandEnv& env, std::string_view note_id,
                                                              const std::vector<std::string>& attachment_ids) {
  return attachment_refs_apply(env.state, *env.states->attachment_refs, note_id, attachment_ids);
}

kelo::Result<void, AttachmentRefsError> attachment_refs_remove(const CommandEnv& env, std::string_view note_id) {
  return attachment_refs_remove(env.state, *env.states->attachment_refs, note_id);
}

kelo::Result<std::vector<std::string>, AttachmentRefsError> attachment_refs_referencing(
    const CommandEnv& env, std::string_view attachment_id) {
  return attachment_refs_referencing(env.state, *env.states->attachment_refs, attachment_id);
}

// Lists attachments without a cache record that the filter wants. Nullopt means the run cannot or
// should not start, be it OCR turned off, a locked vault or an unreadable file; a run with no
// items means there is nothing left to do.
std::optional<OcrBacklog> ocr_backlog(const CommandEnv& env, const BacklogFilter& wanted) {
  OcrBacklog run;
  // Fixed first; the directory, the meta and every later step refer to this vault, whatever
  // becomes active meanwhile.
  run.vault = env.state.active_vault_id();
  const auto root = paths::active_vault_root_io_from_host(env.host, run.vault);
  if (!root) return std::nullopt;
  run.root = *root;
  if (!attachment_ocr_enabled(env, run.root)) return std::nullopt;
  const auto meta = read_account_number_hash(env.io, run.root / kMetaFile);
  if (!meta) return std::nullopt;
  run.generation = generation_of(*meta);
  run.account_number_hash = meta->account_number_hash;
  const auto material = env.state.peek_unlocked_attachment_material();
  // The keys were peeked after the directory was resolved. If another vault was unlocked in
  // between they belong to that one, so the id is compared once more.
  if (!material || env.state.active_vault_id() != run.vault) return std::nullopt;
  const auto text_key = text_cache_key_for(material->key, run.generation);
  const auto catalog_key = catalog_key_for(material->key, run.generation);
  auto catalog = read_catalog(env.io, run.root / kCatalogFile, catalog_key.span(), run.account_number_hash,
                              run.generation);
  if (!catalog) return std::nullopt;
  for (const auto& [id, entry] : *catalog) {
    // The filter looks only at type and name and runs first, which saves a cache read and a
    // decryption for files that are of no interest.
    if (!wanted(entry.content_type, entry.filename)) continue;
    const auto raw = hex_decode_id(id);
    if (!raw || hex_encode(*raw) != id) continue;
    // Whatever record can be read counts as done, even one that holds no usable text, so such a
    // file is not tried again in each run.
    if (text_cache::read_extracted(env.io, run.root, text_key.span(), run.account_number_hash, *raw)) continue;
    run.items.push_back({id, entry.content_type, entry.filename});
  }
  protocol::attachments_catalog::wipe_attachments_catalog(*catalog);
  return run;
}

// Handles one item and takes fresh keys for it, so no key is kept between items. Passed means
// nothing to write and go on; Locked and VaultSwitched tell the caller that the run no longer fits
// the state.
BacklogStep ocr_backlog_step(const CommandEnv& env, const OcrBacklog& run, const OcrBacklogItem& item,
                             const StoppableExtract& extract) {
  // Taken before the keys, so a lock that falls between the two is noticed as well.
  const auto ticket = env.state.lock_ticket();
  auto material = env.state.peek_unlocked_attachment_material();
  if (!material) return BacklogStep::Locked;
  if (env.state.active_vault_id() != run.vault) return BacklogStep::VaultSwitched;
  const auto keys = ServeKeys::from(*material);
  material.reset();
  const auto text_key = text_cache_key_for(keys.key, run.generation);
  const auto raw = hex_decode_id(item.id);
  if (!raw) return BacklogStep::Passed;
  // Asked again because the text may have been cached since the backlog was listed, for example by
  // an import or by indexing.
  if (text_cache::read_extracted(env.io, run.root, text_key.span(), run.account_number_hash, *raw))
    return BacklogStep::Passed;
  // A lock ends the item in flight too: its job holds the decrypted
  // attachment and the keys.
  const std::function<bool()> left = [&] {
    // The vault id alone would miss a lock followed by unlocking the same vault; the ticket
    // catches that, as it has changed by then.
    return env.state.lock_ticket() != ticket || env.state.active_vault_id() != run.vault;
  };
  auto job = env.runtime.run_blocking([&]() -> std::optional<text_cache::ExtractedText> {
    auto plain = decode_attachment_plaintext(env.io, run.root, keys, item.id);
    // An attachment that cannot be decrypted ends as Passed below, so one bad file does not hold
    // up the rest.
    if (!plain) return std::nullopt;
    return extract(item.content_type, item.filename, std::span<const std::uint8_t>(plain->data(), plain->size()),
                   left);
  });
  // Checked once more after the job, because extract may have finished before it asked. Text from
  // a vault that was left is wiped and not written.
  if (left()) {
    if (job && *job) kelo::wipe_string((**job).text);
    // With a vault open again the answer is VaultSwitched, even if it is the same vault as before;
    // the caller has to start over in either case.
    return env.state.peek_unlocked_attachment_material() ? BacklogStep::VaultSwitched : BacklogStep::Locked;
  }
  // An unsupported file gets no cache record in this step, so a later backlog will list it again
  // if the filter still wants it.
  if (!job || !*job || (**job).status == text_cache::ExtractStatus::Unsupported) return BacklogStep::Passed;
  (void)text_cache::write_extracted(env.io, run.root, text_key.span(), run.account_number_hash, *raw, **job);
  kelo::wipe_string((**job).text);
  return BacklogStep::Written;
}

}  // namespace kelo_core::plugins::attachments
