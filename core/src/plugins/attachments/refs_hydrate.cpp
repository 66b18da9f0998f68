#include <utility>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/attachments.hpp"
#include "plugins/attachments/ref_scan.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace kelo_core::plugins::attachments {

namespace {

constexpr std::string_view kRefsLogTarget = "kelo_core::plugins::attachments::reconcile";

void refs_rebuild_skipped(std::string_view reason) {
  kelo::log::warn(kRefsLogTarget, "", {{"event", "attachment_refs_rebuild_skipped"}, {"reason", reason}});
}

}  // namespace

void hydrate_attachment_refs(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                             AttachmentRefsState& refs) {
  const auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  if (!root) return refs_rebuild_skipped("vault_dir_resolution_failed");
  const auto material = state.peek_unlocked_attachment_material();
  if (!material) return refs_rebuild_skipped("slot_not_unlocked");
  const kelo_format::note_decode::NoteKeys keys{material->binding_id, material->items_key.span()};

  const auto notes_dir = *root / "notes";
  std::vector<kelo_format::DirEntry> entries;
  if (auto listed = io.read_dir(notes_dir)) {
    entries = std::move(*listed);
  } else if (listed.error() != kelo_format::IoFailureKind::NotFound) {
    return refs_rebuild_skipped("scan_failed");
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> found;
  std::uint64_t skipped = 0;
  for (const auto& note : notes::commands::note_ids_from_entries(entries)) {
    auto ids = scan_note_attachment_ids(io, notes_dir / note.file_name(), note, keys);
    if (!ids) {
      ++skipped;
      continue;
    }
    if (*ids && !(*ids)->empty()) found.emplace_back(note.to_string(), std::move(**ids));
  }
  for (const auto& [note, ids] : found) refs.apply(note, ids);
  kelo::log::info(kRefsLogTarget, "",
                  {{"event", "attachment_refs_rebuilt"}, {"notes", found.size()}, {"skipped", skipped}});
}

}  // namespace kelo_core::plugins::attachments
