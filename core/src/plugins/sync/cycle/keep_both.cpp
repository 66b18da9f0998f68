/*
 * Plans keep-both copies, checks the names of kept note files, renders quarantine listings as JSON
 * and decrypts a kept note for the user. A read runs in a fixed order: the name is parsed, which
 * confines the path and yields the note id, then the file is read, then open_kept_note decrypts it
 * under that id. No state is held and nothing is written.
 */
#include "plugins/sync/cycle/keep_both.hpp"

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"
#include "protocol/json/canonical_json.hpp"

namespace kelo_core::plugins::sync {

std::string_view to_string(SyncDeviceError e) noexcept {
  return KELO_ENUM_NAMES(SyncDeviceError, KELO_SYNC_DEVICE_ERROR_KINDS).name(e, "Internal");
}

void to_json(nlohmann::json& j, SyncDeviceError e) { j = kelo::command_error_json(to_string(e)); }

namespace conflict {
namespace {

constexpr std::string_view kNoteExtension = ".kln";
// 32 hex digits plus 4 hyphens.
constexpr std::size_t kIdChars = 36;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The id is written without hyphens here, while file names carry the hyphenated form, so the two
// cannot be compared as text.
ConflictCopyPlan plan_note_keep_both(std::span<const std::uint8_t, 16> note_id, const CycleRecord& record) {
  return ConflictCopyPlan{kelo::hex::encode_lower(note_id), record};
}

std::optional<NoteIdBytes> parse_quarantine_file_name(std::string_view name) noexcept {
  if (!name.ends_with(kNoteExtension)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kNoteExtension.size());
  if (stem.size() < kIdChars) return std::nullopt;
  if (stem.size() > kIdChars) {
    const std::string_view suffix = stem.substr(kIdChars);
    // At least one digit must follow the hyphen: after a valid id, "-2" is accepted, while "-"
    // alone or "2" without a hyphen is refused.
    if (suffix.size() < 2 || suffix.front() != '-') return std::nullopt;
    for (char c : suffix.substr(1))
      if (!is_ascii_digit(c)) return std::nullopt;
  }
  NoteIdBytes id{};
  std::size_t nibbles = 0;
  for (std::size_t i = 0; i < kIdChars; ++i) {
    const char c = stem[i];
    // The hyphens of the 8-4-4-4-12 layout. They are skipped without advancing `nibbles`, so the
    // 32 digits fill bytes 0 to 15 exactly.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    // Upper case is refused here because nibble_ci would take it; each id thus has a single
    // accepted spelling.
    const bool lower_hex = is_ascii_digit(c) || (c >= 'a' && c <= 'f');
    if (!lower_hex) return std::nullopt;
    const auto v = static_cast<std::uint8_t>(kelo::hex::nibble_ci(c));
    // The first digit of a pair sets the high half and the second is merged in: "a7" stores 0xa0,
    // then 0xa0 | 0x07 = 0xa7.
    id[nibbles / 2] = static_cast<std::uint8_t>(nibbles % 2 == 0 ? v << 4 : id[nibbles / 2] | v);
    ++nibbles;
  }
  return id;
}

std::filesystem::path quarantine_dir(const std::filesystem::path& vault_dir) { return vault_dir / kQuarantineDirName; }

std::string quarantine_entry_json(const QuarantineEntry& entry) {
  using protocol::canonical_json::push_json_string;
  using protocol::canonical_json::push_json_uint64;
  std::string out = "{\"file_name\":";
  push_json_string(out, entry.file_name);
  out += ",\"note_id_hex\":";
  push_json_string(out, entry.note_id_hex);
  out += ",\"size\":";
  push_json_uint64(out, entry.size);
  out += ",\"modified_epoch_ms\":";
  // The key is written even when the time is unknown, so each row has the same four keys.
  if (entry.modified_epoch_ms)
    push_json_uint64(out, *entry.modified_epoch_ms);
  else
    out += "null";
  out.push_back('}');
  return out;
}

std::string quarantine_entries_json(std::span<const QuarantineEntry> entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += quarantine_entry_json(entries[i]);
  }
  out.push_back(']');
  return out;
}

kelo::Result<kelo::SecretString, SyncDeviceError> open_kept_note(std::span<const std::uint8_t> blob,
                                                                 const NoteIdBytes& note_id,
                                                                 const VaultRuntimeState& state) {
  auto material = state.peek_unlocked_attachment_material();
  if (!material) return kelo::err(SyncDeviceError::Internal);
  // These are views into `material`, which has to stay alive until decoding is done.
  const kelo_format::note_decode::NoteKeys keys{std::span<const std::uint8_t, 16>(material->binding_id),
                                                material->items_key.span()};
  auto plain = kelo_format::note_decode::decode_note_any(blob, keys, kelo_format::NoteId(kelo::Uuid{note_id}));
  if (!plain) return kelo::err(SyncDeviceError::Internal);
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // Checked before the text is handed out, since a blob can decrypt correctly and still hold bytes
  // that are not text.
  if (!kelo::utf8::is_valid(text)) return kelo::err(SyncDeviceError::Internal);
  return kelo::SecretString(text);
}

kelo::Result<kelo::SecretString, SyncDeviceError> read_quarantine_with_dir(const kelo_format::VaultIo& io,
                                                                           const std::filesystem::path& vault_dir,
                                                                           const VaultRuntimeState& state,
                                                                           std::string_view file_name) {
  // Must precede the path join below. "../x.kln" fails because its stem has 4 characters, not 36;
  // a longer name fails because '/' and '.' fit no position of the stem.
  const auto id = parse_quarantine_file_name(file_name);
  if (!id) return kelo::err(SyncDeviceError::BadRequest);
  // The name passed the grammar: it cannot climb out of the directory.
  auto blob = io.read(quarantine_dir(vault_dir) / file_name);
  // A file that has vanished since it was listed is reported like a malformed name. Conflict
  // copies share the grammar but are not looked for here.
  if (!blob) return kelo::err(SyncDeviceError::BadRequest);
  return open_kept_note(*blob, *id, state);
}

}  // namespace conflict
}  // namespace kelo_core::plugins::sync
