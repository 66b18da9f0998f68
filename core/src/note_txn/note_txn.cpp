/*
 * Replaces several notes as one transaction built from single-file writes and renames.
 * write_batch_inner stages the blobs, writes the journal as the commit point, then publishes.
 * recover_pending_rename settles an interrupted batch from the directory alone: the file names and
 * the journal are the only state the two share. finish_pending and publish_committed wrap that
 * replay for code about to write, and the name helpers decide which files it may touch.
 */
#include "note_txn.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kelo/utf8.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/note_id.hpp"

namespace kelo_core::note_txn {
namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

bool is_kln_tmp(std::string_view name) noexcept { return name.ends_with(kKlnTmpSuffix); }

fs::path kln_from_tmp(const fs::path& path) {
  const std::string name = path.filename().string();
  // Appending an empty component keeps the directory but leaves filename() empty, which is how a
  // caller can tell that no note name came out.
  if (name.empty() || !kelo::utf8::is_valid(name)) return path.parent_path() / "";
  if (name.size() >= 4 && name.ends_with(".tmp")) return path.parent_path() / name.substr(0, name.size() - 4);
  return path;
}

fs::path staged_path_for(const fs::path& final_path) {
  fs::path staged = final_path;
  staged += ".staged";
  return staged;
}

bool is_kln_staged(std::string_view name) noexcept { return name.ends_with(kStagedSuffix); }

fs::path kln_from_staged(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!is_kln_staged(name)) return path;
  // Drops only ".staged" and keeps ".kln": the suffix has 11 characters, less 4 makes 7, so
  // "abc.kln.staged" becomes "abc.kln".
  return path.parent_path() / name.substr(0, name.size() - (kStagedSuffix.size() - 4));
}

bool is_staging_tmp(std::string_view name) noexcept {
  if (!name.ends_with(kStagedTmpSuffix)) return false;
  const auto id = kelo_format::NoteId::parse(name.substr(0, name.size() - kStagedTmpSuffix.size()));
  // Only the exact name the staging write gives its temporary.
  return id && kelo_format::atomic_write::tmp_path(staged_path_for(id->file_name())).filename() == name;
}

kelo_format::IoResult<void> publish_staged(const kelo_format::VaultIo& io, const fs::path& staged,
                                           const fs::path& final_path) {
  return io.rename(staged, final_path);
}

RecoverOutcome recover_pending_rename(const kelo_format::VaultIo& io, const fs::path& notes_dir) {
  RecoverOutcome out;
  const auto journal_path = notes_dir / kRenameJournal;
  const auto present = io.exists(journal_path);
  out.journal = present && *present;

  const auto entries = io.read_dir(notes_dir);
  if (!entries) {
    out.failure = entries.error();
    return out;
  }
  // Staged names are collected first and handled after the scan, so a failed listing returns
  // before any file is touched.
  std::vector<std::string> staged;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    if (is_kln_staged(e.name)) {
      staged.push_back(e.name);
    } else if (is_staging_tmp(e.name)) {
      // A staging write cut short: never complete, so never published. The
      // removal unlinks the entry itself, whatever it is.
      if (io.remove_file(notes_dir / e.name)) ++out.temporaries;
    }
  }
  // Sorting makes the publish order independent of the listing order, so a replay that stops does
  // so at a predictable note.
  std::sort(staged.begin(), staged.end());

  for (const auto& name : staged) {
    const fs::path path = notes_dir / name;
    if (!out.journal) {
      (void)io.remove_file(path);
      ++out.discarded;
      continue;
    }
    // A retry needs no record of progress, because a published file has lost its staged name. If b
    // fails among a, b and c, a is in place, b and c stay staged, and the next replay starts at b.
    if (auto r = publish_staged(io, path, kln_from_staged(path)); !r) {
      out.failure = r.error();
      return out;
    }
    ++out.published;
  }
  // The journal goes last: removed earlier, a crash would make the remaining staged files look
  // unfinished, and the next replay would delete them.
  if (out.journal) (void)io.remove_file(journal_path);
  return out;
}

std::size_t sweep_note_temporaries(const kelo_format::VaultIo& io, const fs::path& notes_dir) {
  const auto entries = io.read_dir(notes_dir);
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const auto& e : *entries) {
    if (e.is_dir || !is_kln_tmp(e.name)) continue;
    const auto id = kelo_format::NoteId::parse(std::string_view(e.name).substr(0, e.name.size() - kKlnTmpSuffix.size()));
    // Rebuilding the name from the parsed id and comparing it whole keeps the sweep away from
    // files that merely end in the suffix.
    if (!id || kelo_format::atomic_write::tmp_path(id->file_name()).filename() != e.name) continue;
    if (io.remove_file(notes_dir / e.name)) ++removed;
  }
  return removed;
}

kelo_format::IoResult<void> finish_pending(const kelo_format::VaultIo& io, const fs::path& notes_dir) {
  const auto outcome = recover_pending_rename(io, notes_dir);
  if (outcome.failure) return kelo::err(*outcome.failure);
  return {};
}

kelo_format::IoResult<void> publish_committed(const kelo_format::VaultIo& io, const fs::path& notes_dir) {
  const auto present = io.exists(notes_dir / kRenameJournal);
  // A failed probe is an error here, not an absent journal, so the writer does not go on without
  // knowing whether a commit is pending.
  if (!present) return kelo::err(present.error());
  if (!*present) return {};
  return finish_pending(io, notes_dir);
}

kelo_format::IoResult<void> stage_write(const kelo_format::VaultIo& io, TxnBlob blob) {
  return io.write(staged_path_for(blob.path), std::move(blob.bytes), kelo_format::WriteOptions::vault_file());
}

kelo::Result<void, TxnFailure> write_batch_inner(const kelo_format::VaultIo& io, const fs::path& notes_dir,
                                                 std::vector<TxnBlob> blobs) {
  std::vector<std::pair<fs::path, fs::path>> staged;
  staged.reserve(blobs.size());
  for (auto& blob : blobs) {
    // The path is copied because the blob is moved into stage_write on the next step, while the
    // publish still needs the final name.
    fs::path final_path = blob.path;
    fs::path staged_path = staged_path_for(final_path);
    // The failed file is not in `staged` yet, so it is removed separately from the earlier ones.
    // No journal exists from this batch, hence committed is false.
    if (auto w = stage_write(io, std::move(blob)); !w) {
      (void)io.remove_file(staged_path);
      for (const auto& [s, f] : staged) (void)io.remove_file(s);
      return kelo::err(TxnFailure{false, w.error()});
    }
    staged.emplace_back(std::move(staged_path), std::move(final_path));
  }

  const fs::path journal = notes_dir / kRenameJournal;
  if (auto j = io.write(journal, {}, kelo_format::WriteOptions::vault_file()); !j) {
    // The journal may be on disk all the same (only the directory flush
    // failed), and the next replay would then publish what the caller is
    // told never happened. Without it, or without staged files, nothing can
    // be published.
    (void)io.remove_file(journal);
    bool staged_left = false;
    for (const auto& [s, f] : staged) {
      if (auto r = io.remove_file(s); !r && r.error() != IoFailureKind::NotFound) staged_left = true;
    }
    if (staged_left) {
      const auto still = io.exists(journal);
      // With a staged file left, a journal that is present or cannot be probed counts as
      // committed, since a later replay could still publish that file.
      if (!still || *still) return kelo::err(TxnFailure{true, j.error()});
    }
    return kelo::err(TxnFailure{false, j.error()});
  }

  std::optional<IoFailureKind> first_failure;
  for (const auto& [s, f] : staged) {
    // If the second of three renames fails, the first and third notes carry new text and the
    // journal stays for the second.
    if (auto p = publish_staged(io, s, f); !p && !first_failure) first_failure = p.error();
  }
  if (first_failure) return kelo::err(TxnFailure{true, *first_failure});
  (void)io.remove_file(journal);
  return {};
}

}  // namespace kelo_core::note_txn
