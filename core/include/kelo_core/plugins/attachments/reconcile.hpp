// Which notes embed which attachments: the lenient extractor for single-note
// views, the in-memory reference map the web UI keeps current, and its three
// commands. Decisions that delete attachments never read the map; they scan
// the vault's files (ref_scan.hpp).
//
// Thread safety: AttachmentRefsState's operations may be called from any
// thread; each holds its own lock for one map operation only.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"

namespace kelo_core {
struct VaultRuntimeState;
}

namespace kelo_core::plugins::attachments {

// The ids of every "![[" ... "]]" whose inner text, after leading Unicode
// white space, is "att:" and a non-empty run of ASCII hex digits without an
// upper-case letter (the rest up to "]]" ignored). An unterminated embed ends
// the scan.
std::set<std::string> extract_att_ids(std::string_view markdown);

// Note id -> the attachment ids it embeds (never an empty set). Describes the
// one unlocked vault; nothing entering it is validated.
class AttachmentRefsState {
 public:
  // Replaces the note's set; no ids removes its entry.
  void apply(std::string_view note_id, const std::vector<std::string>& attachment_ids);
  void remove(std::string_view note_id);
  // The notes whose set holds the id, ascending by byte order.
  std::vector<std::string> referencing_notes(std::string_view attachment_id) const;
  // Empties the map, overwriting every text first.
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::set<std::string>> refs_;
};

enum class AttachmentRefsError : std::uint8_t { SlotNotUnlocked = 0 };
// {"kind":"SlotNotUnlocked"}.
nlohmann::json to_json_value(AttachmentRefsError e);

// The three command bodies: only while the active slot is Unlocked.
kelo::Result<void, AttachmentRefsError> attachment_refs_apply(const VaultRuntimeState& runtime,
                                                              AttachmentRefsState& refs, std::string_view note_id,
                                                              const std::vector<std::string>& attachment_ids);
kelo::Result<void, AttachmentRefsError> attachment_refs_remove(const VaultRuntimeState& runtime,
                                                               AttachmentRefsState& refs, std::string_view note_id);
kelo::Result<std::vector<std::string>, AttachmentRefsError> attachment_refs_referencing(
    const VaultRuntimeState& runtime, const AttachmentRefsState& refs, std::string_view attachment_id);

}  // namespace kelo_core::plugins::attachments

namespace kelo_format {
class VaultIo;
}
namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::attachments {

// The unlock-time rebuild: every note of the unlocked vault read with the
// strict embed reader and applied to `refs` (a note embedding nothing is
// left out). A note that cannot be read or opened is passed over and counted
// rather than leaving the whole map empty for the session; the map is for
// display only. Logs "attachment_refs_rebuilt" with `notes` and `skipped`,
// or warns "attachment_refs_rebuild_skipped" with the reason
// ("vault_dir_resolution_failed", "slot_not_unlocked", "scan_failed" when the
// notes cannot be listed). Does not clear the map first.
void hydrate_attachment_refs(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                             AttachmentRefsState& refs);

}  // namespace kelo_core::plugins::attachments
