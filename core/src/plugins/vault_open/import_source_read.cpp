/*
 * Reads notes out of the vault that is open as an import source: one path lists note ids from file
 * names, the other decrypts a single note into UTF-8 text. The string-taking functions at the end
 * parse the vault id and forward to list_note_ids, read_note or close. Both readers need the slot
 * installed by the open step and report SessionClosed without it. Listing touches no keys, while
 * read_note keeps the slot's read guard until decoding is done.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/vault_open.hpp"
#include "kelo_format/disk_uuid.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"

namespace kelo_core::plugins::vault_unlock::import_source {

namespace import_source_read_impl {
namespace {

using K = ImportSourceReadErrorKind;
using kelo_format::IoFailureKind;
constexpr std::string_view kNoteSuffix = ".kln";

ImportSourceReadError read_error(K kind) { return ImportSourceReadError{kind}; }

}  // namespace
}  // namespace import_source_read_impl

std::string_view to_string(ImportSourceReadErrorKind kind) noexcept {
  using K = ImportSourceReadErrorKind;
  return KELO_ENUM_NAMES(K, KELO_IMPORT_SOURCE_READ_ERROR_KINDS).name(kind, "JoinFailure");
}

nlohmann::json to_json_value(const ImportSourceReadError& e) { return kind_error_json(to_string(e.kind), io_detail(e)); }

ReadResult<std::vector<std::string>> list_note_ids(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                                   const VaultId& source) {
  using import_source_read_impl::K;
  using import_source_read_impl::read_error;
  if (state.slot_kind(source) != SlotKind::ImportSource) return kelo::err(read_error(K::SessionClosed));
  const auto root = state.import_source_root(source);
  // The source can be closed between the two queries, so a missing root also means SessionClosed.
  if (!root) return kelo::err(read_error(K::SessionClosed));
  auto entries = io.read_dir(*root / "notes");
  if (!entries) {
    // A vault without a notes directory simply has no notes. Other failures stay errors, so an
    // unreadable directory is not mistaken for an empty one.
    if (entries.error() == kelo_format::IoFailureKind::NotFound) return std::vector<std::string>{};
    kelo::log::error(kImportSourceTarget, "source notes directory listing failed",
                     {{"stage", "read_dir"},
                      {"error_kind", "Io"},
                      {"io_failure_kind", std::string(kelo_format::to_string(entries.error()))}});
    return kelo::err(ImportSourceReadError::io_failure(entries.error()));
  }
  std::vector<std::string> ids;
  for (const auto& entry : *entries) {
    if (entry.is_dir) continue;
    const std::string_view name(entry.name);
    if (!name.ends_with(import_source_read_impl::kNoteSuffix)) continue;
    // The suffix test guarantees the name is at least four characters long, so the subtraction
    // cannot wrap: "abc.kln" has 7 characters and leaves the 3 of "abc".
    const auto stem = name.substr(0, name.size() - import_source_read_impl::kNoteSuffix.size());
    // Files whose stem is not a disk UUID are skipped silently, so "abc.kln" does not fail the
    // listing.
    if (kelo_format::disk_uuid::is_disk_uuid(stem)) ids.emplace_back(stem);
  }
  // Sorting makes the result independent of the order in which the directory was read.
  std::sort(ids.begin(), ids.end());
  return ids;
}

ReadResult<kelo::SecretString> read_note(const CommandEnv& env, const VaultId& source, std::string_view note_id) {
  using import_source_read_impl::K;
  using import_source_read_impl::read_error;
  // The id is checked before the slot, so a malformed one gives InvalidNoteId even when no source
  // is open.
  const auto parsed = kelo_format::NoteId::parse(note_id);
  if (!parsed) {
    kelo::log::debug(kImportSourceTarget, "import source read: note_id strict-parse failed",
                     {{"stage", kelo::log::Debug{std::string(kelo_format::to_string(parsed.error()))}}});
    return kelo::err(read_error(K::InvalidNoteId));
  }
  // Declared outside the block so the plaintext outlives the guard; the UTF-8 check and the final
  // copy then run without holding up a close.
  kelo::SecretBytes markdown;
  {
    // Held to the end of the decode, so a close waits for this read.
    const auto guard = env.state.slot_read(source);
    // Null when the slot holds no import source. The pointer must not be used once the guard is
    // gone.
    const auto* material = guard->import_source();
    if (!material) {
      kelo::log::debug(kImportSourceTarget, "import source read rejected: no import slot for that vault",
                       {{"stage", "slot_check"}, {"outcome", "session_closed"}});
      return kelo::err(read_error(K::SessionClosed));
    }
    const Key32 items_key = copy_key(material->items_key);
    const Id16 binding_id = material->binding_id;
    // The file name comes from the parsed id, so the caller's raw string does not become part of
    // the path.
    auto blob = env.io.read(material->root / "notes" / parsed->file_name());
    if (!blob) {
      if (blob.error() == kelo_format::IoFailureKind::NotFound) return kelo::err(read_error(K::NoteNotFound));
      kelo::log::error(kImportSourceTarget, "import source blob read failed",
                       {{"stage", "read_blob"}, {"error_kind", "Io"}});
      return kelo::err(ImportSourceReadError::io_failure(blob.error()));
    }
    auto decoded = env.runtime.run_blocking([&] {
      const kelo_format::note_decode::NoteKeys keys{binding_id, items_key.span()};
      return kelo_format::note_decode::decode_note_any(*blob, keys, *parsed);
    });
    // The outer test is for a job that delivered no result, the inner one for a failed decode;
    // only after both may the double dereference below run.
    if (!decoded) return kelo::err(read_error(K::JoinFailure));
    if (!*decoded) return kelo::err(read_error(K::CannotDecrypt));
    markdown = std::move(**decoded);
  }
  const std::string_view text(reinterpret_cast<const char*>(markdown.data()), markdown.size());
  // Bytes that decode but are not valid UTF-8 are also reported as CannotDecrypt, so callers
  // receive only valid text.
  if (!kelo::utf8::is_valid(text)) return kelo::err(read_error(K::CannotDecrypt));
  return kelo::SecretString(text);
}

ReadResult<std::vector<std::string>> import_source_list_notes(const VaultRuntimeState& state,
                                                              const kelo_format::VaultIo& io,
                                                              std::string_view source_vault_id) {
  const auto id = VaultId::parse_optional(source_vault_id);
  // An id that does not parse cannot name an open source, so it gets the same answer as a closed
  // one.
  if (!id) return kelo::err(ImportSourceReadError{ImportSourceReadErrorKind::SessionClosed});
  return list_note_ids(state, io, *id);
}

ReadResult<kelo::SecretString> import_source_read_note(const CommandEnv& env, std::string_view source_vault_id,
                                                       std::string_view note_id) {
  const auto id = VaultId::parse_optional(source_vault_id);
  if (!id) return kelo::err(ImportSourceReadError{ImportSourceReadErrorKind::SessionClosed});
  return read_note(env, *id, note_id);
}

void import_source_close(VaultRuntimeState& state, std::string_view source_vault_id) {
  // An unparsable id is ignored, just as close ignores an id with no open source.
  if (const auto id = VaultId::parse_optional(source_vault_id)) close(state, *id);
}

}  // namespace kelo_core::plugins::vault_unlock::import_source
