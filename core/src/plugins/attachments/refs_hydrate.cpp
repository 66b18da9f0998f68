#include <cstdint>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo/runtime/beside.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/note_nonce.hpp"
#include "plugins/attachments/ref_scan.hpp"
#include "plugins/attachments/refs_index.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "singleton.hpp"

namespace kelo_core::plugins::attachments {

namespace {

constexpr std::string_view kRefsLogTarget = "kelo_core::plugins::attachments::reconcile";

void refs_rebuild_skipped(std::string_view reason) {
  kelo::log::warn(kRefsLogTarget, "", {{"event", "attachment_refs_rebuild_skipped"}, {"reason", reason}});
}

// The index's key and binding; none when vault.meta does not read, and the
// rebuild then reads every note and keeps no index.
struct IndexKey {
  Key32 key;
  protocol::types::AccountNumberHash hash;
};
std::optional<IndexKey> index_key_of(const kelo_format::VaultIo& io, const std::filesystem::path& root,
                                     const AttachmentMaterial& material) {
  const auto meta = notes::search_sync_core::account_number_hash(io, root);
  if (!meta) return std::nullopt;
  return IndexKey{material.key.derive(meta->version, protocol::subkey::VaultPurpose::VaultIndicesKey),
                  meta->account_number_hash};
}

refs_index::Index load_index(const kelo_format::VaultIo& io, const std::filesystem::path& path, const IndexKey& key,
                             bool& loaded) {
  struct Unreadable {};
  auto opened = kelo_core::singleton::open_newest_and_sweep(
      io, path, [&](const kelo_format::Bytes& blob) -> kelo::Result<refs_index::Index, Unreadable> {
        auto index = refs_index::open(key.key.span(), key.hash, blob);
        if (!index) return kelo::err(Unreadable{});
        return std::move(*index);
      });
  loaded = opened.has_value();
  if (!opened) return {};
  return std::move(*opened);
}

// Written only while the vault read at the start is still the one unlocked,
// so a lock or a switch meanwhile leaves no index in a vault that is closed.
bool store_index(const kelo_format::VaultIo& io, const VaultRuntimeState& state, const VaultId& vault,
                 const std::filesystem::path& path, const IndexKey& key, const refs_index::Index& index) {
  const auto hold = state.hold_unlocked_shared_singleton_material();
  if (!hold || hold->guard.id() != vault) return false;
  const auto quiesce = kelo_core::singleton_quiesce::shared();
  auto blob = refs_index::seal(key.key.span(), key.hash, index);
  if (!blob) return false;
  return io.write(path, std::move(*blob), kelo_format::WriteOptions::vault_file()).has_value();
}

}  // namespace

namespace {

// With `shared`, every listed note's header is read (beside the index's
// opening when `rt` is given; through `stamped` when given) and left there for
// the search index's check; without, only the headers of the notes the index
// holds.
void hydrate_refs(kelo::runtime::Runtime* rt, const HostCtx& host, const kelo_format::VaultIo& io,
                  const VaultRuntimeState& state, AttachmentRefsState& refs, note_nonce::NoteHeaders* shared,
                  note_nonce::StampedNonceScan* stamped) {
  const auto vault = state.active_vault_id();
  const auto root = paths::active_vault_root_io_from_host(host, vault);
  if (!root) return refs_rebuild_skipped("vault_dir_resolution_failed");
  const auto material = state.peek_unlocked_attachment_material();
  if (!material || !vault) return refs_rebuild_skipped("slot_not_unlocked");
  const kelo_format::note_decode::NoteKeys keys{material->binding_id, material->items_key.span()};

  const auto notes_dir = *root / "notes";
  const auto index_path = *root / refs_index::kFileName;
  const auto index_key = index_key_of(io, *root, *material);
  bool loaded = false;
  refs_index::Index saved;
  note_nonce::NoteHeaders own;
  note_nonce::NoteHeaders& headers = shared ? *shared : own;
  if (shared) {
    std::optional<kelo::runtime::Beside> scan;
    const auto read_all = [&] {
      headers = stamped ? note_nonce::read_note_headers(io, notes_dir, *stamped)
                        : note_nonce::read_note_headers(io, notes_dir);
    };
    if (rt) {
      scan.emplace(*rt, read_all);
    } else {
      read_all();
    }
    if (index_key) saved = load_index(io, index_path, *index_key, loaded);
    if (scan) scan->finish();
  } else {
    headers.notes_dir = notes_dir;
    if (auto listed = io.read_dir(notes_dir)) {
      headers.ids = notes::commands::note_ids_from_entries(*listed);
    } else {
      headers.list_failure = listed.error();
    }
    const bool unlisted = headers.list_failure && *headers.list_failure != kelo_format::IoFailureKind::NotFound;
    if (!unlisted && index_key) saved = load_index(io, index_path, *index_key, loaded);
    // The headers of the notes the index holds, read together.
    std::vector<std::string> held_names;
    std::vector<std::size_t> held_at;
    for (std::size_t i = 0; i < headers.ids.size(); ++i) {
      if (!saved.contains(headers.ids[i].to_string())) continue;
      held_at.push_back(i);
      held_names.push_back(headers.ids[i].file_name());
    }
    const auto heads = io.read_prefixes(notes_dir, held_names, note_nonce::kNoncePrefixLen);
    headers.nonces.resize(headers.ids.size());
    for (std::size_t k = 0; k < held_at.size() && k < heads.size(); ++k) {
      if (heads[k]) headers.nonces[held_at[k]] = note_nonce::read_kln_content_nonce(*heads[k]);
    }
  }
  if (headers.list_failure && *headers.list_failure != kelo_format::IoFailureKind::NotFound)
    return refs_rebuild_skipped("scan_failed");

  // A note whose header still carries the nonce the index was read from is
  // the version the index describes: its ids come from the index. Any other
  // is read in full, and its nonce taken from the bytes that were opened.
  const auto& listed = headers.ids;
  refs_index::Index fresh;
  std::uint64_t skipped = 0;
  std::uint64_t reread = 0;
  std::size_t applied = 0;
  // Both the listing and the index ascend by id: one walk down the two side
  // by side, each kept entry going at the end of the fresh index.
  auto held = saved.begin();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& note = listed[i];
    auto key = note.to_string();
    while (held != saved.end() && held->first < key) ++held;
    if (held != saved.end() && held->first == key) {
      const auto& nonce = headers.nonces[i];
      if (nonce && *nonce == held->second.nonce) {
        fresh.insert(fresh.end(), saved.extract(held++));
        continue;
      }
    }
    const auto blob = io.read(notes_dir / note.file_name());
    if (!blob) {
      if (blob.error() != kelo_format::IoFailureKind::NotFound) ++skipped;
      continue;
    }
    ++reread;
    auto ids = attachment_ids_of_blob(*blob, note, keys);
    if (!ids) {
      ++skipped;
      continue;
    }
    refs_index::Entry entry{{}, std::move(*ids)};
    const auto nonce = note_nonce::read_kln_content_nonce(*blob);
    if (nonce && refs_index::storable(key, entry)) {
      entry.nonce = *nonce;
      fresh.insert_or_assign(fresh.end(), std::move(key), std::move(entry));
    } else if (!entry.ids.empty()) {
      // Opened but not storable: applied this once, read again next time.
      refs.apply(key, entry.ids);
      ++applied;
    }
  }
  // Whatever the index still holds belongs to notes no longer listed.
  const bool changed = !loaded || reread > 0 || !saved.empty();
  for (const auto& [note, entry] : fresh) {
    if (entry.ids.empty()) continue;
    refs.apply(note, entry.ids);
    ++applied;
  }
  bool stored = false;
  if (index_key && changed) stored = store_index(io, state, *vault, index_path, *index_key, fresh);
  kelo::log::info(kRefsLogTarget, "",
                  {{"event", "attachment_refs_rebuilt"},
                   {"notes", applied},
                   {"skipped", skipped},
                   {"reread", reread},
                   {"index_written", stored}});
}

}  // namespace

void hydrate_attachment_refs(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                             AttachmentRefsState& refs) {
  hydrate_refs(nullptr, host, io, state, refs, nullptr, nullptr);
}

void hydrate_attachment_refs(kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io,
                             const VaultRuntimeState& state, AttachmentRefsState& refs,
                             note_nonce::NoteHeaders& headers, note_nonce::StampedNonceScan* scan) {
  hydrate_refs(&rt, host, io, state, refs, &headers, scan);
}

}  // namespace kelo_core::plugins::attachments
