/*
 * Supplies the search index with the cached text of the attachments a note's body refers to. A
 * provider built by attachment_docs_for serves one hydration and fills missing cache entries
 * before it reads, while index_note_attachments and refresh_attachment_docs_for only collect what
 * the cache already holds. These paths need an unlocked vault and a readable vault.meta, from
 * which the cache key's version and the account-number hash come. Decrypted texts sit in memos and
 * document lists that are wiped once used; the texts a provider returns pass to its caller.
 */
#include "plugins/attachments/attachment_docs.hpp"

#include <utility>

#include "kelo/log/log.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/title_extract.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "kelo_core/plugins/notes/note_commands.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"

namespace kelo_core::plugins::notes::search_sync_core {

namespace {

namespace att = kelo_core::plugins::attachments;
using kelo_core::search::AttachmentDoc;
using protocol::subkey::VaultPurpose;

constexpr std::string_view kAttachmentDocsTarget = "kelo_core::plugins::notes::attachment_docs";

// Takes the texts by value so each id and text moves into its document without leaving a second
// copy in the caller's list; the title is copied into every one. An empty list gives an empty
// result.
std::vector<AttachmentDoc> docs_of(std::vector<std::pair<std::string, std::string>> texts, std::string_view title) {
  std::vector<AttachmentDoc> docs;
  docs.reserve(texts.size());
  for (auto& [id, text] : texts) docs.push_back({std::move(id), std::string(title), std::move(text)});
  return docs;
}

// The text-cache key and the account-number hash of the unlocked vault at
// `vault_dir`; nothing when no vault is unlocked or vault.meta does not read.
struct TextCacheKey {
  kelo_core::Key32 key;
  protocol::types::AccountNumberHash account_number_hash;
};
std::optional<TextCacheKey> text_cache_key(const kelo_core::VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                           const std::filesystem::path& vault_dir) {
  // The key is looked up first, so a locked vault returns before vault.meta is read.
  const auto shared = state.peek_unlocked_shared_singleton_key();
  if (!shared) return std::nullopt;
  const auto meta = account_number_hash(io, vault_dir);
  if (!meta) return std::nullopt;
  // The derivation mixes in the version from vault.meta and a purpose of its own, so this key
  // differs from the catalog key. attachment_docs_for derives with the same purpose and version;
  // change both together or one path stops reading what the other wrote.
  return TextCacheKey{shared->derive(meta->version, VaultPurpose::ExtractedTextKey), meta->account_number_hash};
}

}  // namespace

VaultAttachmentDocs::VaultAttachmentDocs(const kelo_format::VaultIo& io, std::filesystem::path vault_dir,
                                             kelo_core::Key32 text_key,
                                             const protocol::types::AccountNumberHash& account_number_hash,
                                             kelo_core::AttachmentMaterial blob_keys,
                                             protocol::attachments_catalog::AttachmentsCatalog catalog,
                                             att::text_cache::Extractor extract)
    : io_(io),
      vault_dir_(std::move(vault_dir)),
      text_key_(std::move(text_key)),
      account_number_hash_(account_number_hash),
      blob_keys_(std::move(blob_keys)),
      catalog_(std::move(catalog)),
      extract_(std::move(extract)) {}

// The catalog and memo hold decrypted data, so both are wiped before their storage is released. A
// memo entry may hold no text, hence the check. No for_note call may still be running.
VaultAttachmentDocs::~VaultAttachmentDocs() {
  protocol::attachments_catalog::wipe_attachments_catalog(catalog_);
  for (auto& [id, text] : memo_)
    if (text) kelo::wipe_string(*text);
}

std::vector<AttachmentDoc> VaultAttachmentDocs::for_note(std::string_view, std::string_view title,
                                                           std::string_view body) const {
  // Held over back-fill and collection, since both use memo_ and workers share this object.
  // Concurrent calls therefore run one note at a time.
  const std::lock_guard hold(memo_mutex_);
  // Must come before the collection below: a text extracted here is then found in the same call,
  // not only at the next hydration.
  att::text_cache::backfill_note_attachment_text(io_, body, vault_dir_, text_key_.span(), account_number_hash_, blob_keys_,
                                                 catalog_, memo_, extract_);
  return docs_of(att::text_cache::collect_attachment_texts(io_, body, vault_dir_, text_key_.span(), account_number_hash_,
                                                           memo_),
                 title);
}

// Returns null when no attachment material is unlocked or vault.meta does not read. An unreadable
// catalog is no reason for null. The provider works on its own copies of keys and catalog, so it
// does not look at the session state again.
std::unique_ptr<AttachmentDocs> attachment_docs_for(const kelo_core::VaultRuntimeState& state,
                                                    const kelo_format::VaultIo& io,
                                                    const std::filesystem::path& vault_dir,
                                                    att::text_cache::Extractor extract) {
  auto material = state.peek_unlocked_attachment_material();
  if (!material) return nullptr;
  const auto meta = account_number_hash(io, vault_dir);
  if (!meta) return nullptr;
  const auto catalog_key = att::catalog_key_for(material->key, meta->version);
  // A catalog that does not read is an empty one: the notes are indexed all
  // the same, with no attachment text.
  auto catalog = att::read_catalog(io, vault_dir / att::kCatalogFile, catalog_key.span(), meta->account_number_hash,
                                   meta->version);
  // Derived before the material is moved into the provider below, after which material->key can't
  // be relied on.
  auto text_key = material->key.derive(meta->version, VaultPurpose::ExtractedTextKey);
  return std::make_unique<VaultAttachmentDocs>(
      io, vault_dir, std::move(text_key), meta->account_number_hash, std::move(*material),
      catalog ? std::move(*catalog) : protocol::attachments_catalog::AttachmentsCatalog{}, std::move(extract));
}

// Collects the note's attachment texts, reports through `collected`, and only then touches the
// index. A body without attachment ids skips the key and cache work but still sends its empty list
// to the index.
void index_note_attachments(const CommandEnv& env, std::string_view note_id, std::string_view title,
                            std::string_view body, const std::function<void()>& collected) {
  const auto& state = env.state;
  const auto& io = env.io;
  auto* search = env.states ? env.states->search.get() : nullptr;
  // Remembered at the start so that a switch to another vault during the collection shows up in
  // the comparison before indexing.
  const auto vault = state.active_vault_id();
  std::vector<AttachmentDoc> docs;
  if (!att::extract_att_ids(body).empty()) {
    if (const auto dir = kelo_core::paths::vault_dir_for_id_from_host(env.host, vault)) {
      if (const auto key = text_cache_key(state, io, *dir)) {
        att::text_cache::TextMemo memo;
        docs = docs_of(att::text_cache::collect_attachment_texts(io, body, *dir, key->key.span(),
                                                                 key->account_number_hash, memo),
                       title);
        for (auto& [id, text] : memo)
          if (text) kelo::wipe_string(*text);
      }
    }
  }
  // Runs on every path that reaches this point, including when nothing was collected, so a caller
  // waiting for it isn't left hanging by a note without attachments.
  if (collected) collected();
  // A lock or a switch since the collection: these texts belong to a vault
  // no longer open, and the index has been wiped.
  if (search && state.peek_unlocked_shared_singleton_key() && state.active_vault_id() == vault)
    search->set_note_attachments(note_id, docs);
  // Wiped after the index call, and also when a lock or switch made that call be skipped.
  for (auto& doc : docs) kelo::wipe_string(doc.text);
}

// Re-indexes the notes that refer to one attachment, for when its text has changed. Does nothing
// without the reference map, the index or a referencing note.
void refresh_attachment_docs_for(const CommandEnv& env, std::string_view attachment_id) {
  if (!env.states || !env.states->attachment_refs || !env.states->search) return;
  auto& refs = *env.states->attachment_refs;
  auto& search = *env.states->search;
  const auto& state = env.state;
  const auto& io = env.io;
  const auto notes = refs.referencing_notes(attachment_id);
  if (notes.empty()) return;
  std::size_t refreshed = 0;
  for (const auto& note_id : notes) {
    // Folder and key are looked up anew for each note, so a lock between two notes ends the loop.
    // Failures that concern the whole vault break; a note that can't be read is merely skipped.
    const auto root = kelo_core::paths::vault_dir_for_id_from_host(env.host, state.active_vault_id());
    if (!root) break;
    const auto notes_dir = kelo_core::paths::notes_dir_under_io(io, *root);
    if (!notes_dir) break;
    const auto text = kelo_core::plugins::notes::commands::note_read_with_dir(env.runtime, *notes_dir, note_id,
                                                                              state, io, env.host);
    if (!text) continue;
    const auto key = text_cache_key(state, io, *root);
    if (!key) break;
    // A view into `text`, which has to stay alive until the collection below is done.
    const std::string_view md = text->view();
    const auto title = kelo_format::title_extract::resolve_note_title(md).value_or("");
    // A fresh memo per note means its decrypted texts are wiped before the next note is read.
    att::text_cache::TextMemo memo;
    auto docs = docs_of(
        att::text_cache::collect_attachment_texts(io, md, *root, key->key.span(), key->account_number_hash, memo), title);
    search.set_note_attachments(note_id, docs);
    for (auto& doc : docs) kelo::wipe_string(doc.text);
    for (auto& [id, cached] : memo)
      if (cached) kelo::wipe_string(*cached);
    // Counts only notes handed to the index: with three referencing notes of which one can't be
    // read, the log says 2. The entry carries the count alone, no ids or titles.
    ++refreshed;
  }
  kelo::log::info(kAttachmentDocsTarget, "",
                  {{"event", "transcript_search_docs_refreshed"}, {"notes", static_cast<std::uint64_t>(refreshed)}});
}

}  // namespace kelo_core::plugins::notes::search_sync_core
