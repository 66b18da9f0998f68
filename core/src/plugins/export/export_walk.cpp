/*
 * Exports a vault as plain files in two steps: stage_export_tree writes the decrypted notes into a
 * staging directory beside the destination, and finalize_export adds the attachments and moves the
 * whole tree into place. Between them the StagedExport carries the attachment queue and the
 * counts, and a lock kept in live_staging holds sweeps off the directory. One Walk does the
 * staging; its tables of taken names decide how files and folders are called. If either step
 * fails, the staging directory is removed. A caller that stops after a successful
 * stage_export_tree has to call remove_staging itself.
 */
#include "plugins/export/export_walk.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_format/dest_guard.hpp"
#include "plugins/export/export_mtime.hpp"
#include "plugins/export/export_naming.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_meta_identity.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/embed_span.hpp"
#include "kelo_format/fs_walk.hpp"
#include "kelo_format/note_decode.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/title_extract.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "kelo_core/plugins/prefs/store.hpp"

namespace kelo_core::plugins::export_::export_walk {
namespace fs = std::filesystem;
using kelo_format::IoFailureKind;
using Kind = VaultExportError::Kind;
namespace naming = export_naming;
namespace dest_guard = kelo_format::dest_guard;

namespace {

// Where the attachment files go (lower-case ASCII: also its dedup key).
const std::string kAttachmentsDir = "attachments";

kelo::Result<void, VaultExportError> write_os(const kelo_format::atomic_write::WriteResult& r) {
  if (!r) return kelo::err(VaultExportError::from_os(r.error().code()));
  return {};
}

// Empty segments vanish, so /a//b/ gives a and b, and a lone / gives none.
std::vector<std::string> split_segments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > pos) out.emplace_back(text.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// The segments after `scope`, or none when they do not begin with it.
std::optional<std::vector<std::string>> relative_to_scope(std::vector<std::string> segments,
                                                          const std::optional<std::vector<std::string>>& scope) {
  if (!scope) return segments;
  // Whole segments are compared, case included: with the scope work, work/q1 leaves q1, work
  // itself leaves an empty list (the top folder of the export), and workshop does not match.
  if (segments.size() < scope->size() || !std::equal(scope->begin(), scope->end(), segments.begin())) {
    return std::nullopt;
  }
  segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(scope->size()));
  return segments;
}

// "<36 canonical v7 id chars>.kln", exactly 40 bytes.
std::optional<kelo_format::NoteId> note_id_of_entry(std::string_view name) {
  if (name.size() != 40 || !name.ends_with(".kln")) return std::nullopt;
  auto id = kelo_format::NoteId::parse(name.substr(0, 36));
  if (!id) return std::nullopt;
  return *id;
}

kelo::Result<void, VaultExportError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kelo::err(VaultExportError::from_os(ec));
  return {};
}

// The working state of one walk.
class Walk {
 public:
  // io, params and hooks are held by reference and have to outlive the walk; the staging path is
  // copied.
  Walk(const kelo_format::VaultIo& io, const StageParams& params, const ExportHooks& hooks,
       const fs::path& staging)
      : io_(io), p_(params), hooks_(hooks), staging_(staging) {}

  // Runs once per object, since it moves out_ away at the end. The note list, snapshot count and
  // preferences are read first, so a vault that fails there does so before any note is written.
  // The first error ends the walk, and stage_export_tree then removes what was staged.
  kelo::Result<StagedExport, VaultExportError> run() {
    auto ids = list_notes();
    if (!ids) return kelo::err(ids.error());
    auto snaps = count_snapshots();
    if (!snaps) return kelo::err(snaps.error());
    out_.summary.excluded_snapshots = *snaps;
    auto prefs = read_prefs();
    if (!prefs) return kelo::err(prefs.error());

    const auto n = static_cast<std::uint32_t>(ids->size());
    std::uint32_t i = 0;
    for (const auto& id : *ids) {
      ++i;
      if (auto r = hooks_.check_cancel(); !r) return kelo::err(r.error());
      if (auto r = export_note(id); !r) return kelo::err(r.error());
      // Notes left out by scope or trash are ticked too, so i reaches n.
      hooks_.tick(i, n, "notes");
    }
    // Runs after the notes: its folders may still push a note file aside, and they are counted
    // together with the notes' folders just below.
    if (auto r = deliberate_folders(*prefs); !r) return kelo::err(r.error());

    out_.staging_dir = staging_;
    out_.destination = p_.destination;
    out_.summary.folders = static_cast<std::uint32_t>(folders_.size());
    return std::move(out_);
  }

 private:
  kelo::Result<std::vector<kelo_format::NoteId>, VaultExportError> list_notes() {
    std::vector<kelo_format::NoteId> ids;
    auto entries = io_.read_dir(p_.vault_root / "notes");
    if (!entries) {
      // A vault without a notes directory counts as empty; other read failures end the export.
      if (entries.error() == IoFailureKind::NotFound) return ids;
      return kelo::err(VaultExportError::io_error(entries.error()));
    }
    for (const auto& e : *entries) {
      if (auto id = note_id_of_entry(e.name)) ids.push_back(*id);
    }
    // The first note to claim a name gets it without a suffix. Sorting the ids makes that
    // independent of the order in which the directory is listed.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Snapshots are not exported, just counted for the summary, so this looks at names and opens no
  // snapshot.
  kelo::Result<std::uint32_t, VaultExportError> count_snapshots() {
    auto entries = io_.read_dir(p_.vault_root / "snapshots");
    if (!entries) {
      if (entries.error() == IoFailureKind::NotFound) return 0u;
      return kelo::err(VaultExportError::io_error(entries.error()));
    }
    std::uint32_t count = 0;
    for (const auto& e : *entries) {
      if (!e.is_dir && fs::path(e.name).extension() == ".kln") ++count;
    }
    return count;
  }

  kelo::Result<protocol::types::AccountNumberHash, VaultExportError> account_hash() {
    auto hash = read_account_number_hash_blocking(io_, p_.vault_root);
    if (!hash) return kelo::err(VaultExportError::io_error(hash.error()));
    if (!*hash) return kelo::err(VaultExportError::of(Kind::InvalidVaultMeta));
    return **hash;
  }

  kelo::Result<protocol::prefs::PrefsView, VaultExportError> read_prefs() {
    auto hash = account_hash();
    if (!hash) return kelo::err(hash.error());
    const Key32 subkey = p_.singleton_key.derive(p_.root_key_version, protocol::subkey::VaultPurpose::PrefsKey);
    return plugins::prefs::commands::read_or_default_reporting_origin(io_, p_.vault_root / "vault.prefs",
                                                                      subkey.span(), *hash)
        .record;
  }

  // Loads the catalog on first need, which is the first embed without a name yet; later calls
  // return at once. A missing file gives an empty catalog, and the embed that asked for it then
  // fails as AttachmentMissing in export_note.
  kelo::Result<void, VaultExportError> load_catalog() {
    if (catalog_) return {};
    auto hash = account_hash();
    if (!hash) return kelo::err(hash.error());
    auto bytes = io_.read(p_.vault_root / "vault.attachments");
    if (!bytes) {
      if (bytes.error() != IoFailureKind::NotFound) return kelo::err(VaultExportError::io_error(bytes.error()));
      catalog_.emplace();
      return {};
    }
    const Key32 subkey =
        p_.singleton_key.derive(p_.root_key_version, protocol::subkey::VaultPurpose::AttachmentsCatalogKey);
    catalog_ = protocol::attachments_catalog::read_or_empty(
        subkey.span(), *hash, std::optional<std::span<const std::uint8_t>>(*bytes));
    return {};
  }

  // Work and work lead to the same set, because the directory is looked up by its dedup key. The
  // set is created empty on first use, and references to it survive later insertions into taken_.
  std::unordered_set<std::string>& taken_in(const std::string& rel_dir) {
    return taken_[naming::export_dedup_key(rel_dir)];
  }

  // Records the folder chain and claims each folder's name in its parent, so
  // no note file takes it; a note file that already has it moves to the next
  // free name (notes reference attachments only, never each other's files).
  // An attachment file cannot move (notes already point at it), so a folder
  // meeting one takes the next free name instead, for every note in it.
  kelo::Result<std::string, VaultExportError> record_folders(std::vector<std::string> components) {
    // Built from the names in use, after any change to c, so deeper folders are looked up below
    // the folder that was really chosen.
    std::string parent;
    for (auto& c : components) {
      const std::string parent_key = naming::export_dedup_key(parent);
      const std::string key = naming::export_dedup_key(c);
      auto& taken = taken_[parent_key];
      // Asked first, since the original key is still in taken through the attachment file; without
      // this each further note of the folder would pick a new number.
      if (auto moved = moved_folders_.find(parent_key + '/' + key); moved != moved_folders_.end()) {
        c = moved->second;
      } else if (taken.insert(key).second) {
        // Fresh claim: nothing placed here under this name yet.
      } else if (parent_key == kAttachmentsDir && attachment_files_.contains(key)) {
        // With an attachment file logo.png, a note folder attachments/logo.png becomes
        // attachments/logo (1).png, and moved_folders_ gives later notes the same one.
        auto name = pick_deduped(taken, c);
        if (!name) return kelo::err(name.error());
        taken.insert(naming::export_dedup_key(*name));
        moved_folders_.emplace(parent_key + '/' + key, *name);
        c = *name;
      } else if (auto files = files_.find(parent_key); files != files_.end()) {
        if (auto file = files->second.find(key); file != files->second.end()) {
          if (auto r = move_file_aside(parent, taken, files->second, file); !r) return kelo::err(r.error());
        }
      }
      if (!parent.empty()) parent.push_back('/');
      parent.append(c);
    }
    return record_dir_chain(folders_, components);
  }

  // Frees a note file's name for a folder: Ideas.md becomes Ideas (1).md when a folder named
  // ideas.md arrives. The old key stays in taken, where it now stands for the folder.
  kelo::Result<void, VaultExportError> move_file_aside(
      const std::string& rel_dir, std::unordered_set<std::string>& taken,
      std::unordered_map<std::string, std::string>& files,
      std::unordered_map<std::string, std::string>::iterator file) {
    auto name = pick_deduped(taken, file->second);
    if (!name) return kelo::err(name.error());
    const fs::path dir = rel_dir.empty() ? staging_ : staging_ / rel_dir;
    // RENAME_NOREPLACE makes the kernel refuse an existing target instead of overwriting it. The
    // tables change only after the rename has worked.
    if (::renameat2(AT_FDCWD, (dir / file->second).c_str(), AT_FDCWD, (dir / *name).c_str(), RENAME_NOREPLACE) != 0) {
      return kelo::err(VaultExportError::io_error(kelo_format::from_errno(errno)));
    }
    const std::string key = naming::export_dedup_key(*name);
    taken.insert(key);
    files.erase(file);
    files.emplace(key, *name);
    return {};
  }

  // Decrypts one note, places it and writes it. Folder and trash state are known only from the
  // decrypted text, so a note that cannot be decrypted fails the whole export even if the scope
  // would have left it out.
  kelo::Result<void, VaultExportError> export_note(const kelo_format::NoteId& id) {
    auto blob = io_.read(p_.vault_root / "notes" / id.file_name());
    if (!blob) return kelo::err(VaultExportError::io_error(blob.error()));
    const kelo_format::note_decode::NoteKeys keys{p_.binding_id, p_.items_key.span()};
    auto decoded = kelo_format::note_decode::decode_note_any(*blob, keys, id);
    if (!decoded) return kelo::err(VaultExportError::of(Kind::CannotDecrypt));
    if (!kelo::utf8::is_valid(std::span<const std::uint8_t>(*decoded))) {
      return kelo::err(VaultExportError::of(Kind::InvalidPlaintextEncoding));
    }
    const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    const auto fm = kelo_format::title_extract::scan_frontmatter(text);

    std::vector<std::string> segments;
    if (fm.text) {
      if (auto folder = kelo_format::title_extract::fm_scalar(*fm.text, "folder:")) {
        segments = split_segments(*folder);
      }
    }
    // A note without a folder has no segments: it goes to the top of an unscoped export and falls
    // outside a scope, as normalize_scope never returns an empty one.
    auto relative = relative_to_scope(std::move(segments), p_.scope);
    if (!relative) return {};
    // Only a trashed: value that parses as a date-time counts as trashed. The scope is tested
    // first, so the count covers just the notes inside it.
    if (fm.text && export_mtime::fm_rfc3339_field_in(*fm.text, "trashed:")) {
      ++out_.summary.excluded_trashed;
      return {};
    }

    // The title the note list and search show, so [[links]] by title find
    // the exported file.
    std::string title = "Untitled";
    if (auto t = kelo_format::title_extract::resolve_note_title(text)) {
      const auto trimmed = kelo_format::title_extract::trim_unicode_ws(*t);
      if (!trimmed.empty()) title = naming::sanitize_export_component(trimmed, "attachment");
    }
    // Follows the scope test, which needs the raw folder names. A segment .. loses its dots and
    // turns into the fallback _, so the path cannot climb out of the staging directory.
    for (auto& seg : *relative) seg = naming::sanitize_export_component(seg, "_");
    auto rel_dir = record_folders(*relative);
    if (!rel_dir) return kelo::err(rel_dir.error());
    const fs::path dir = rel_dir->empty() ? staging_ : staging_ / *rel_dir;
    if (auto r = create_dirs(dir); !r) return r;

    auto& taken = taken_in(*rel_dir);
    // The title alone can fill 255 bytes; pick_deduped then shortens the stem, so .md survives.
    auto name = pick_deduped(taken, title + ".md");
    if (!name) return kelo::err(name.error());
    const std::string key = naming::export_dedup_key(*name);
    taken.insert(key);
    // Remembered as a note file so that a folder arriving later can move it aside.
    files_[naming::export_dedup_key(*rel_dir)][key] = *name;

    const auto spans = kelo_format::embed_span::extract_att_embed_spans(text);
    for (const auto& span : spans) {
      const std::string att_id(span.id);
      // An attachment embedded by several notes is named once and queued once.
      if (names_.contains(att_id)) continue;
      if (auto r = load_catalog(); !r) return r;
      auto entry = catalog_->find(att_id);
      if (entry == catalog_->end()) return kelo::err(VaultExportError::of(Kind::AttachmentMissing));
      auto& att_taken = taken_in(kAttachmentsDir);
      auto file_name = pick_deduped(att_taken, naming::sanitize_export_component(entry->second.filename, "attachment"));
      if (!file_name) return kelo::err(file_name.error());
      att_taken.insert(naming::export_dedup_key(*file_name));
      // Kept apart from att_taken so that record_folders can tell an attachment file from a folder
      // beside it.
      attachment_files_.insert(naming::export_dedup_key(*file_name));
      names_.emplace(att_id, *file_name);
      // Only queued here: the name is fixed now because the note text needs it, while
      // finalize_export reads and decrypts the blob.
      out_.pending_attachments.push_back({att_id, *file_name, entry->second.content_type});
    }

    std::optional<export_mtime::Instant> mtime;
    if (fm.text) mtime = export_mtime::fm_rfc3339_field_in(*fm.text, "updated:");

    const fs::path target = dir / *name;
    if (spans.empty()) {
      if (auto r = write_os(kelo_format::atomic_write::atomic_write_unclobbered(target, *decoded, false)); !r) {
        return r;
      }
    } else {
      // Holds decrypted note text, hence a SecretString and not a std::string.
      kelo::SecretString rewritten;
      rewritten.reserve(text.size());
      naming::rewrite_embeds_to_final_names_into(text, spans, names_, rewritten);
      if (auto r = write_os(kelo_format::atomic_write::atomic_write_unclobbered(target, rewritten.bytes(), false));
          !r) {
        return r;
      }
    }
    // Has to follow the write, which sets the time to now.
    export_mtime::apply_updated_mtime_from(target, mtime);
    ++out_.summary.notes;
    return {};
  }

  // Creates the folders listed in the preferences, so that those without notes appear in the
  // export too.
  kelo::Result<void, VaultExportError> deliberate_folders(const protocol::prefs::PrefsView& prefs) {
    for (const auto& entry : prefs.deliberate_folders) {
      auto relative = relative_to_scope(split_segments(entry), p_.scope);
      // An empty rest is the scope folder itself, which is the staging directory and exists
      // already.
      if (!relative || relative->empty()) continue;
      for (auto& seg : *relative) seg = naming::sanitize_export_component(seg, "_");
      auto rel_dir = record_folders(*relative);
      if (!rel_dir) return kelo::err(rel_dir.error());
      if (auto r = create_dirs(staging_ / *rel_dir); !r) return r;
    }
    return {};
  }

  const kelo_format::VaultIo& io_;
  const StageParams& p_;
  const ExportHooks& hooks_;
  fs::path staging_;
  StagedExport out_;
  // By directory key (see taken_in): the keys of the names in use there, files and folders alike.
  std::unordered_map<std::string, std::unordered_set<std::string>> taken_;
  // Per directory key: the note files placed there, by their name's key.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> files_;
  std::set<std::string> folders_;
  // By dedup key of the attachments folder's entries: the attachment files.
  std::unordered_set<std::string> attachment_files_;
  // By "<parent key>/<name key>": the name a folder took instead of an
  // attachment file's.
  std::unordered_map<std::string, std::string> moved_folders_;
  // Attachment id to file name, without the attachments folder in front; embeds are rewritten from
  // it.
  naming::FinalNameMap names_;
  std::optional<protocol::attachments_catalog::AttachmentsCatalog> catalog_;
};

}  // namespace

std::string vault_export_summary_json(const VaultExportSummary& s) {
  auto field = [](const char* key, std::uint32_t v) { return "\"" + std::string(key) + "\":" + std::to_string(v); };
  return "{" + field("notes", s.notes) + "," + field("attachments", s.attachments) + "," +
         field("folders", s.folders) + "," + field("excluded_trashed", s.excluded_trashed) + "," +
         field("excluded_snapshots", s.excluded_snapshots) + "," + field("failed", s.failed) + "," +
         field("trashed", s.trashed) + "," + field("snapshots", s.snapshots) + "}";
}

// A scope without segments, such as a lone /, means the whole vault and becomes nullopt.
std::optional<std::vector<std::string>> normalize_scope(std::optional<std::string_view> scope) {
  if (!scope) return std::nullopt;
  auto segments = split_segments(*scope);
  if (segments.empty()) return std::nullopt;
  return segments;
}

// /out/Notes in process 4242 gives /out/Notes.staging-4242. Staying in the destination's directory
// keeps both on one file system, which a rename cannot leave. sweep_stale_staging and staging_pid
// rely on the same pattern and have to follow any change to it. A bare name without a parent is
// refused.
std::optional<fs::path> staging_sibling(const fs::path& destination) {
  const fs::path trimmed = kelo_format::fs_walk::without_trailing_separators(destination);
  const std::string name = trimmed.filename().string();
  if (name.empty() || name == "." || name == ".." || !kelo::utf8::is_valid(name)) return std::nullopt;
  const fs::path parent = trimmed.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent / (name + ".staging-" + std::to_string(::getpid()));
}

// The components a and b add a and a/b to the set and return a/b; no components return an empty
// path, the top folder.
std::string record_dir_chain(std::set<std::string>& folders, const std::vector<std::string>& components) {
  std::string path;
  for (const auto& c : components) {
    if (!path.empty()) path.push_back('/');
    path.append(c);
    folders.insert(path);
  }
  return path;
}

// Returns a free name but does not claim it: the caller adds its key to taken, or the next call
// gives the same name again. With plan.md taken, Plan.md becomes Plan (1).md.
kelo::Result<std::string, VaultExportError> pick_deduped(const std::unordered_set<std::string>& taken,
                                                        std::string_view candidate) {
  const std::string fitted = naming::shorten_component(candidate);
  if (!taken.contains(naming::export_dedup_key(fitted))) return fitted;
  for (std::uint32_t n = 1; n <= kMaxDedupSuffix; ++n) {
    // Built from candidate, not from fitted, so the name is cut once, with room for the suffix.
    std::string name = naming::suffixed_fitting(candidate, n);
    if (!taken.contains(naming::export_dedup_key(name))) return name;
  }
  return kelo::err(VaultExportError::io_error(IoFailureKind::Other));
}

// A failed read is an error; other failures to get an identity give an empty value, which
// account_hash reports as InvalidVaultMeta.
kelo::Result<std::optional<protocol::types::AccountNumberHash>, IoFailureKind>
read_account_number_hash_blocking(const kelo_format::VaultIo& io, const fs::path& vault_root) {
  auto meta = read_meta_identity(io, vault_root / "vault.meta");
  if (!meta) {
    if (meta.error().failure == MetaIdentityFailure::Io) return kelo::err(meta.error().io);
    return std::optional<protocol::types::AccountNumberHash>{};
  }
  return std::optional<protocol::types::AccountNumberHash>(meta->account_number_hash);
}

// Returns the staging path once nothing is found at the destination, its parent is usable and it
// lies in no forbidden root. Creates nothing itself.
kelo::Result<fs::path, VaultExportError> validate_destination(
    const fs::path& destination, const std::vector<std::optional<fs::path>>& forbidden_roots) {
  std::error_code ec;
  // A dangling link is something at the destination too.
  const auto st = fs::symlink_status(kelo_format::fs_walk::without_trailing_separators(destination), ec);
  // The lookup strips trailing separators because link/ would be followed to its target instead of
  // showing the link.
  if (!ec && st.type() != fs::file_type::not_found) {
    return kelo::err(VaultExportError::of(Kind::DestinationAlreadyExists));
  }
  switch (dest_guard::containment_refused(destination, forbidden_roots)) {
    case dest_guard::ContainmentVerdict::Refused:
      return kelo::err(VaultExportError::of(Kind::DestinationNotAllowed));
    case dest_guard::ContainmentVerdict::ParentUnusable:
    case dest_guard::ContainmentVerdict::Unverifiable:
      return kelo::err(VaultExportError::of(Kind::InvalidDestination));
    case dest_guard::ContainmentVerdict::Allowed:
      break;
  }
  auto staging = staging_sibling(destination);
  if (!staging) return kelo::err(VaultExportError::of(Kind::InvalidDestination));
  return *staging;
}

namespace {

// "<prefix><decimal pid>" with a pid a process can have; none otherwise.
std::optional<pid_t> staging_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  // Nine digits at most keep the value below 10^9, which fits a 32-bit pid_t; std::to_string never
  // writes a leading zero.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return static_cast<pid_t>(value);
}

// A staging directory is live while its writer holds an exclusive flock on
// it: the lock goes with the writer, whatever its pid namespace or clock.
// The writers of this process, by staging path.
std::mutex live_staging_mutex;
// Holding the Fd here keeps the lock after stage_export_tree returns, until finalize_export or
// remove_staging releases it. Guarded by live_staging_mutex.
std::map<std::string, kelo_format::fs_walk::Fd> live_staging;

// Takes the writer's lock on the staging directory just made; fails when a
// sweep got there first (it holds the lock, or removed the directory).
kelo::Result<void, VaultExportError> hold_staging(const fs::path& staging) {
  kelo_format::fs_walk::Root root;
  if (kelo_format::fs_walk::open_root(staging, root) != 0) return kelo::err(VaultExportError::io_error(IoFailureKind::Other));
  kelo_format::fs_walk::Fd fd(kelo_format::fs_walk::open_dir_at(root.parent.get(), root.name));
  if (fd.get() < 0) return kelo::err(VaultExportError::io_error(kelo_format::from_errno(errno)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return kelo::err(VaultExportError::io_error(IoFailureKind::Other));
  struct stat held{};
  struct stat named{};
  // A sweep may have removed the directory between the open and the lock, and the lock would then
  // sit on a directory without a name. Matching device and inode show that the name still leads to
  // the locked one.
  if (::fstat(fd.get(), &held) != 0 ||
      ::fstatat(root.parent.get(), root.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return kelo::err(VaultExportError::io_error(IoFailureKind::Other));
  }
  std::lock_guard lock(live_staging_mutex);
  live_staging.insert_or_assign(staging.string(), std::move(fd));
  return {};
}

// Erasing the entry closes the descriptor, which drops the lock. A path without an entry changes
// nothing, so this also fits a staging directory that was never locked.
void release_staging(const fs::path& staging) {
  std::lock_guard lock(live_staging_mutex);
  live_staging.erase(staging.string());
}

}  // namespace

// Removes staging directories that dead exports left beside this destination and returns how many
// went completely. Best effort: an entry that fails a check is skipped and no error is reported.
std::size_t sweep_stale_staging(const fs::path& destination) {
  kelo_format::fs_walk::Root root;
  if (kelo_format::fs_walk::open_root(destination, root) != 0) return 0;
  std::vector<std::string> names;
  int entry_error = 0;
  if (kelo_format::fs_walk::list_names(root.parent.get(), names, entry_error) != 0) return 0;
  const std::string prefix = root.name + ".staging-";
  std::size_t removed = 0;
  for (const auto& name : names) {
    if (!staging_pid(name, prefix)) continue;
    struct stat st{};
    if (::fstatat(root.parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // AT_SYMLINK_NOFOLLOW makes a link show up as a link, so it is passed over here like a file or
    // another user's directory.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Held through the removal, so no writer can take the directory back.
    const kelo_format::fs_walk::Fd dir(kelo_format::fs_walk::open_dir_at(root.parent.get(), name));
    // A running writer holds the lock, so its directory is skipped. This works for writers in this
    // process too, as a flock belongs to the open file description and not to the process.
    if (dir.get() < 0 || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat locked{};
    // The name may have passed to another directory since the fstatat, so the locked one must be
    // the one whose type and owner were checked.
    if (::fstat(dir.get(), &locked) != 0 || locked.st_dev != st.st_dev || locked.st_ino != st.st_ino) continue;
    kelo_format::fs_walk::Removal steps;
    kelo_format::fs_walk::remove_tree(root.parent.get(), name, steps);
    if (steps.errors.empty()) ++removed;
  }
  return removed;
}

// Deletes the tree as far as possible and gives up the lock in any case, on the early return too,
// because Release acts when the function is left. Errors are not reported.
void remove_staging(const fs::path& staging) {
  // Removed first, then unlocked: a sweep never sees it unlocked.
  struct Release {
    const fs::path& p;
    ~Release() { release_staging(p); }
  } release{staging};
  kelo_format::fs_walk::Root root;
  if (kelo_format::fs_walk::open_root(staging, root) != 0) return;
  kelo_format::fs_walk::Removal steps;
  kelo_format::fs_walk::remove_tree(root.parent.get(), root.name, steps);
}

// On success the staging directory stays on disk, locked, for finalize_export; on failure after
// its creation it is removed again. The order matters: validate, sweep, create, lock, and only
// then write notes.
kelo::Result<StagedExport, VaultExportError> stage_export_tree(const kelo_format::VaultIo& io, StageParams params,
                                                              const ExportHooks& hooks) {
  const fs::path meta = params.vault_root / "vault.meta";
  auto exists = io.exists(meta);
  auto is_dir = io.is_dir(meta);
  if (!exists || !*exists || !is_dir || *is_dir) return kelo::err(VaultExportError::of(Kind::VaultNotFound));

  auto staging = validate_destination(params.destination, params.forbidden_roots);
  if (!staging) return kelo::err(staging.error());
  // Comes before the mkdir, since a dead process with the same pid may have left a directory of
  // exactly this name.
  sweep_stale_staging(params.destination);
  // Not recursive, and refused when anything already has the name: the
  // staging directory is always one this export made itself.
  if (::mkdir(staging->c_str(), 0700) != 0) {
    return kelo::err(VaultExportError::io_error(kelo_format::from_errno(errno)));
  }
  if (auto held = hold_staging(*staging); !held) {
    remove_staging(*staging);
    return kelo::err(held.error());
  }
  Walk walk(io, params, hooks, *staging);
  auto staged = walk.run();
  if (!staged) remove_staging(*staging);
  return staged;
}

// Ends the staging directory either way: published as the destination, or removed with its lock
// given up. publish gathers the steps that can fail, so one place does the cleanup.
kelo::Result<VaultExportSummary, VaultExportError> finalize_export(const kelo_format::VaultIo& io,
                                                                  StagedExport staged, const fs::path& vault_root,
                                                                  const Key32& items_key, const Id16& binding_id,
                                                                  const ExportHooks& hooks) {
  auto publish = [&]() -> kelo::Result<void, VaultExportError> {
    const auto& pending = staged.pending_attachments;
    const fs::path att_dir = staged.staging_dir / kAttachmentsDir;
    if (!pending.empty()) {
      if (auto r = create_dirs(att_dir); !r) return r;
    }
    const auto total = static_cast<std::uint32_t>(pending.size());
    std::uint32_t k = 0;
    for (const auto& att : pending) {
      ++k;
      if (auto r = hooks.check_cancel(); !r) return r;
      // Accepts just 32 bytes of lower-case hex, so att.id is a plain file name by the time it is
      // joined to a path.
      auto id = kelo::hex::decode_lower<32>(att.id);
      if (!id) return kelo::err(VaultExportError::of(Kind::AttachmentMissing));
      auto blob = io.read(vault_root / "attachments" / att.id);
      if (!blob) {
        if (blob.error() == IoFailureKind::NotFound) return kelo::err(VaultExportError::of(Kind::AttachmentMissing));
        return kelo::err(VaultExportError::io_error(blob.error()));
      }
      const std::span<const std::uint8_t> content_type(reinterpret_cast<const std::uint8_t*>(att.content_type.data()),
                                                       att.content_type.size());
      auto plain = protocol::attachment_blob::decode_attachment_blob(*blob, *id, content_type, items_key.span(),
                                                                     binding_id);
      if (!plain) return kelo::err(VaultExportError::of(Kind::AttachmentCorrupt));
      if (auto r = write_os(kelo_format::atomic_write::atomic_write_unclobbered(att_dir / att.file_name, *plain, false));
          !r) {
        return r;
      }
      hooks.tick(k, total, "attachments");
    }
    // Last chance to cancel: once the next line has published the tree, it stays.
    if (auto r = hooks.check_cancel(); !r) return r;
    return write_os(kelo_format::atomic_write::finalize_atomic(staged.staging_dir, staged.destination));
  };
  if (auto r = publish(); !r) {
    remove_staging(staged.staging_dir);
    return kelo::err(r.error());
  }
  release_staging(staged.staging_dir);  // published: the destination now
  VaultExportSummary s = staged.summary;
  // Each pending attachment has been written when this is reached, as a failed one would have
  // returned above.
  s.attachments = static_cast<std::uint32_t>(staged.pending_attachments.size());
  return s;
}

}  // namespace kelo_core::plugins::export_::export_walk
