/*
 * Gathers the ids of the attachments embedded in a vault's notes and snapshots by decoding each
 * file and reading its Markdown. Notes are collected first and snapshots add to the same set; both
 * go through the same per-file scan. A file or directory that is not found counts as holding no
 * references, but any other read or decoding failure ends the whole collection with an error. A
 * caller thus never receives a set that silently lacks the ids of an unreadable note.
 */
#include "plugins/attachments/ref_scan.hpp"

#include <algorithm>
#include <string_view>

#include "kelo/utf8.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/snapshot_store.hpp"
#include "kelo_format/embed_span.hpp"

namespace kelo_core::plugins::attachments {

namespace {

ScanFailure scan_io_failure(kelo_format::IoFailureKind kind) { return {ScanFailureKind::Io, kind}; }
ScanFailure scan_content_failure() { return {ScanFailureKind::NoteContent}; }

}  // namespace

// Three outcomes: an error, an empty optional when the file does not exist, and a list, which may
// itself be empty for a note without attachments. The collectors need the middle one because a
// file can vanish between the directory listing and the read.
kelo::Result<std::optional<std::vector<std::string>>, ScanFailure> scan_note_attachment_ids(
    const kelo_format::VaultIo& io, const std::filesystem::path& path, const kelo_format::NoteId& note_id,
    const kelo_format::note_decode::NoteKeys& keys) {
  const auto blob = io.read(path);
  if (!blob) {
    if (blob.error() == kelo_format::IoFailureKind::NotFound) return std::optional<std::vector<std::string>>();
    return kelo::err(scan_io_failure(blob.error()));
  }
  auto ids = attachment_ids_of_blob(*blob, note_id, keys);
  if (!ids) return kelo::err(ids.error());
  return std::optional<std::vector<std::string>>(std::move(*ids));
}

// Works on bytes already read, so it needs no file access. The id must be the one the note was
// written under, as decoding takes it along with the keys.
kelo::Result<std::vector<std::string>, ScanFailure> attachment_ids_of_blob(
    std::span<const std::uint8_t> blob, const kelo_format::NoteId& note_id,
    const kelo_format::note_decode::NoteKeys& keys) {
  auto text = kelo_format::note_decode::decode_note_any(blob, keys, note_id);
  if (!text) return kelo::err(scan_content_failure());
  // Text that decodes but is not valid UTF-8 is reported as a content failure too, instead of
  // being searched for embeds.
  if (!kelo::utf8::is_valid(std::span<const std::uint8_t>(*text))) return kelo::err(scan_content_failure());
  std::vector<std::string> ids;
  const std::string_view markdown(reinterpret_cast<const char*>(text->data()), text->size());
  for (const auto& span : kelo_format::embed_span::extract_att_embed_spans(markdown)) {
    // Keeps the order of first appearance and drops repeats. The ids are stored as strings of
    // their own, so they outlive the decoded text they were found in.
    if (std::find(ids.begin(), ids.end(), span.id) == ids.end()) ids.emplace_back(span.id);
  }
  return ids;
}

kelo::Result<std::set<std::string>, ScanFailure> collect_from_notes(const kelo_format::VaultIo& io,
                                                                    const std::filesystem::path& notes_dir,
                                                                    const kelo_format::note_decode::NoteKeys& keys) {
  std::set<std::string> found;
  const auto entries = io.read_dir(notes_dir);
  if (!entries) {
    if (entries.error() == kelo_format::IoFailureKind::NotFound) return found;
    return kelo::err(scan_io_failure(entries.error()));
  }
  for (const auto& note : notes::commands::note_ids_from_entries(*entries)) {
    auto ids = scan_note_attachment_ids(io, notes_dir / note.file_name(), note, keys);
    // One failing note discards what was found so far; a partial set would make attachments look
    // unreferenced.
    if (!ids) return kelo::err(ids.error());
    if (*ids) found.insert((*ids)->begin(), (*ids)->end());
  }
  return found;
}

// Adds to the caller's set as it goes, so after an error the set may hold part of the snapshots'
// ids and should not be used.
kelo::Result<void, ScanFailure> collect_from_snapshots(const kelo_format::VaultIo& io,
                                                       const std::filesystem::path& notes_dir,
                                                       const kelo_format::note_decode::NoteKeys& keys,
                                                       std::set<std::string>& into) {
  const auto root = notes_dir.parent_path();
  // A bare relative name such as "notes" has no parent path, so there is no place to look for
  // snapshots and the set stays as it is.
  if (root.empty()) return {};
  const auto dir = root / "snapshots";
  const auto entries = io.read_dir(dir);
  if (!entries) {
    if (entries.error() == kelo_format::IoFailureKind::NotFound) return {};
    return kelo::err(scan_io_failure(entries.error()));
  }
  for (const auto& entry : *entries) {
    if (entry.is_dir) continue;
    const auto parsed = snapshot_store::parse_snapshot_filename(entry.name);
    // Names that do not follow the snapshot pattern are passed over, not reported as errors.
    if (!parsed) continue;
    // Our snapshot names carry the note id as written; the note blob inside
    // is bound to that id's bytes, so the canonical form opens it.
    std::string note_text = parsed->first;
    std::transform(note_text.begin(), note_text.end(), note_text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    const auto note = kelo_format::NoteId::parse(note_text);
    if (!note) continue;
    // The file is opened by its name as listed; only the id used for decoding is in lower case.
    auto ids = scan_note_attachment_ids(io, dir / entry.name, *note, keys);
    if (!ids) return kelo::err(ids.error());
    if (*ids) into.insert((*ids)->begin(), (*ids)->end());
  }
  return {};
}

kelo::Result<std::set<std::string>, ScanFailure> collect_referenced_attachment_ids(
    const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir,
    const kelo_format::note_decode::NoteKeys& keys) {
  auto found = collect_from_notes(io, notes_dir, keys);
  if (!found) return kelo::err(found.error());
  // The snapshots are needed as well because an attachment removed from a note can still be
  // embedded in an older state of it. On failure the set filled so far is dropped and only the
  // error returned.
  if (auto snapshots = collect_from_snapshots(io, notes_dir, keys, *found); !snapshots)
    return kelo::err(snapshots.error());
  return found;
}

}  // namespace kelo_core::plugins::attachments
