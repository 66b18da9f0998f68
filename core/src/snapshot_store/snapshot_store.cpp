/*
 * Keeps earlier versions of a note as files named by note id and snapshot id, the latter a uuid
 * that carries the capture time. A capture finds the directory, skips if the newest snapshot is
 * recent and it is not forced, writes the blob, then prunes with the new snapshot marked as kept.
 * Listing goes through the filename parser, so pruning neither counts nor deletes files with other
 * names. Capture failures are logged and returned as a kind, while a restore point turns them into
 * an error.
 */
#include "kelo_core/snapshot_store.hpp"

#include <algorithm>

#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo/utf8.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/plugins/snapshot_store/store_steps.hpp"

namespace kelo_core::snapshot_store {
namespace {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

constexpr std::string_view kTarget = "kelo_core::snapshot_store";
constexpr std::string_view kSuffix = ".kln";
constexpr std::string_view kSeparator = "__";

kelo::log::Debug kind_field(IoFailureKind kind) { return kelo::log::Debug{std::string(kelo_format::to_string(kind))}; }

IoError io_error(IoFailureKind kind) { return IoError{kind, std::string(kelo_format::to_string(kind))}; }

// A stat that fails or yields nothing counts as 0 bytes, so the listing goes on and that file adds
// nothing to the byte total in pruning.
std::uint64_t size_of(const kelo_format::VaultIo& io, const fs::path& p) {
  const auto st = io.stat(p);
  return st && *st ? (*st)->len : 0;
}

// Removes a listed file; one already gone counts as removed.
kelo::Result<void, IoError> remove_listed(const kelo_format::VaultIo& io, const fs::path& p) {
  auto removed = io.remove_file(p);
  if (!removed && removed.error() != IoFailureKind::NotFound) return kelo::err(io_error(removed.error()));
  return {};
}

// The (note id, snapshot id) of a snapshot write's temporary,
// "<snapshot file name>.tmp". Names that are not UTF-8 come back from a
// directory listing altered and are never matched.
std::optional<std::pair<std::string, std::string>> temporary_of(std::string_view name) {
  static constexpr std::string_view kTmp = ".tmp";
  if (!name.ends_with(kTmp)) return std::nullopt;
  name.remove_suffix(kTmp.size());
  return parse_snapshot_filename(name);
}

}  // namespace

// Strips at most one wrapper, the nine-character prefix or a pair of braces around 36 characters,
// and leaves the rest to the case-insensitive parser.
std::optional<std::array<std::uint8_t, 16>> parse_uuid_any(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const auto uuid = kelo::Uuid::parse_hex_ci(text);
  if (!uuid) return std::nullopt;
  return uuid->bytes;
}

// A version 7 uuid holds Unix milliseconds in its first six bytes, most significant first: bytes
// 00 00 00 00 01 02 give 258. The high half of byte 6 is the version, and with a version other
// than 7 the result is 0, which the listing sorts as oldest.
std::uint64_t uuid_timestamp_ms(const std::array<std::uint8_t, 16>& uuid) {
  if ((uuid[6] >> 4) != 7) return 0;
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | uuid[i];
  return ms;
}

// The inverse of parse_snapshot_filename: a name built here is listed again only if both ids pass
// the checks there.
std::string snapshot_filename(std::string_view note_id, std::string_view snapshot_id) {
  std::string name(note_id);
  name.append(kSeparator).append(snapshot_id).append(kSuffix);
  return name;
}

// Splits at the first separator and needs a uuid on both sides. The halves come back as they were
// spelled, not normalised, so callers that compare them with an id match exactly, letter case
// included.
std::optional<std::pair<std::string, std::string>> parse_snapshot_filename(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const std::size_t sep = name.find(kSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view note = name.substr(0, sep);
  const std::string_view snap = name.substr(sep + kSeparator.size());
  for (std::string_view half : {note, snap}) {
    // Versions above 7 pass here too, though uuid_timestamp_ms gives them no time.
    const auto uuid = parse_uuid_any(half);
    if (!uuid || ((*uuid)[6] >> 4) < 7) return std::nullopt;
  }
  return std::make_pair(std::string(note), std::string(snap));
}

// Newest first, an order the callers rely on: the capture reads the front entry as the latest. A
// directory that does not exist yet is an empty list, not an error.
kelo::Result<std::vector<SnapshotFile>, IoError> list_note_snapshots(const kelo_format::VaultIo& io, const fs::path& dir,
                                                                     std::string_view note_id) {
  std::vector<SnapshotFile> out;
  auto entries = io.read_dir(dir);
  if (!entries) {
    if (entries.error() == IoFailureKind::NotFound) return out;
    return kelo::err(io_error(entries.error()));
  }
  for (const auto& e : *entries) {
    // Names that are not UTF-8 come back altered and are never matched.
    auto parsed = parse_snapshot_filename(e.name);
    if (!parsed || parsed->first != note_id) continue;
    const auto uuid = parse_uuid_any(parsed->second);
    out.push_back({dir / e.name, parsed->second, uuid ? uuid_timestamp_ms(*uuid) : 0, size_of(io, dir / e.name)});
  }
  std::sort(out.begin(), out.end(), [](const SnapshotFile& a, const SnapshotFile& b) {
    // Equal times fall back to the id text, so the order does not depend on how the directory was
    // read.
    if (a.captured_at_ms != b.captured_at_ms) return a.captured_at_ms > b.captured_at_ms;
    return a.snapshot_uuid > b.snapshot_uuid;
  });
  return out;
}

// Covers the temporaries of every note in the directory, so it must not run during a snapshot
// write, whose temporary it would take. An unreadable directory gives 0, and a file that cannot be
// removed is just left out of the count.
std::size_t sweep_snapshot_temporaries(const kelo_format::VaultIo& io, const fs::path& dir) {
  auto entries = io.read_dir(dir);
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const auto& e : *entries) {
    if (e.is_dir || !temporary_of(e.name)) continue;
    if (io.remove_file(dir / e.name)) ++removed;
  }
  return removed;
}

kelo::Result<fs::path, IoError> write_snapshot_blob(const kelo_format::VaultIo& io, const fs::path& dir,
                                                    std::string_view note_id, std::string_view snapshot_id,
                                                    std::span<const std::uint8_t> blob) {
  fs::path path = dir / snapshot_filename(note_id, snapshot_id);
  if (auto written = io.write(path, kelo_format::Bytes(blob.begin(), blob.end()), {false, true, false}); !written)
    return kelo::err(io_error(written.error()));
  return path;
}

// Lists one note's snapshots, lets the policy choose, and removes the chosen files. The entries
// are filled in listing order, so an index from the policy also finds the path in the listing.
kelo::Result<std::size_t, IoError> prune_note_snapshots(const kelo_format::VaultIo& io, const fs::path& dir,
                                                        std::string_view note_id, std::uint64_t now_ms,
                                                        const snapshot_policy::SnapshotPolicy& policy,
                                                        std::optional<std::string_view> keep) {
  auto listed = list_note_snapshots(io, dir, note_id);
  if (!listed) return kelo::err(listed.error());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  std::optional<std::size_t> keep_index;
  for (const auto& f : *listed) {
    // Taken before the append, the size is this file's own index. If the id to keep is not listed,
    // the index stays empty and the policy names no entry to spare.
    if (keep && f.snapshot_uuid == *keep) keep_index = entries.size();
    entries.emplace_back(f.captured_at_ms, f.size_bytes);
  }
  const auto selected = snapshot_policy::snapshots_to_prune(entries, now_ms, policy, keep_index);
  for (std::size_t i : selected) {
    // Stops at the first failure. Files removed before it stay removed, and a later call works
    // from a new listing.
    if (auto removed = remove_listed(io, (*listed)[i].path); !removed) return kelo::err(removed.error());
  }
  return selected.size();
}

// Snapshots go first, then the note's leftover temporaries. The count returned covers the
// snapshots alone. With no directory there is nothing to list and the result is 0.
kelo::Result<std::size_t, IoError> remove_all_note_snapshots(const kelo_format::VaultIo& io, const fs::path& dir,
                                                             std::string_view note_id) {
  auto listed = list_note_snapshots(io, dir, note_id);
  if (!listed) return kelo::err(listed.error());
  for (const auto& f : *listed) {
    if (auto removed = remove_listed(io, f.path); !removed) return kelo::err(removed.error());
  }
  // A write cut short leaves a temporary that would otherwise hold the
  // deleted note's text until the next unlock's sweep.
  if (auto entries = io.read_dir(dir)) {
    for (const auto& e : *entries) {
      const auto tmp = e.is_dir ? std::nullopt : temporary_of(e.name);
      if (!tmp || tmp->first != note_id) continue;
      if (auto removed = remove_listed(io, dir / e.name); !removed) return kelo::err(removed.error());
    }
  }
  return listed->size();
}

// The snapshot id is filled in only for a captured result; failed and skipped ones carry an empty
// string.
SnapshotCapture capture_snapshot_reporting_uuid(const kelo_format::VaultIo& io, const fs::path& vault_root,
                                                std::string_view note_id, std::span<const std::uint8_t> blob,
                                                std::uint64_t now_ms, bool force) {
  using Kind = SnapshotCapture::Kind;
  auto dir = paths::snapshots_dir_under_io(io, vault_root);
  if (!dir) {
    kelo::log::warn(kTarget, "snapshot dir create failed (best-effort; note save unaffected)",
                    {{"stage", "snapshot_mkdir"}, {"io_failure_kind", kind_field(dir.error().kind)}});
    return {Kind::Failed, {}};
  }
  if (!force) {
    const auto listed = list_note_snapshots(io, *dir, note_id);
    // A failed listing does not stop the capture: as with an empty one, control goes on to the
    // write.
    if (listed && !listed->empty()) {
      const std::uint64_t newest = listed->front().captured_at_ms;
      // A newest snapshot dated ahead of the clock gets age 0 instead of a wrapped, huge one, so
      // it counts as recent.
      const std::uint64_t age = now_ms > newest ? now_ms - newest : 0;
      if (age < snapshot_policy::kSpacingMs) {
        kelo::log::debug(kTarget, "snapshot skipped: within window", {{"stage", "snapshot_coalesced"}});
        return {Kind::Skipped, {}};
      }
    }
  }
  kelo_core::rng::OsRng rng;
  // The id is made from the caller's time, which is where later listings get the capture time;
  // file times are not consulted.
  const auto uuid = kelo::Uuid::new_v7(now_ms, rng);
  if (!uuid) {
    kelo::log::warn(kTarget, "snapshot write failed (best-effort; note save unaffected)",
                    {{"stage", "snapshot_write"}, {"io_failure_kind", kind_field(IoFailureKind::Other)}});
    return {Kind::Failed, {}};
  }
  const std::string id = uuid->to_string();
  if (auto written = write_snapshot_blob(io, *dir, note_id, id, blob); !written) {
    kelo::log::warn(kTarget, "snapshot write failed (best-effort; note save unaffected)",
                    {{"stage", "snapshot_write"}, {"io_failure_kind", kind_field(written.error().kind)}});
    return {Kind::Failed, {}};
  }
  kelo::log::debug(kTarget, "pre-overwrite snapshot captured", {{"stage", "snapshot_created"}});
  // Snapshots dated ahead of the clock (a clock set back, a copied vault)
  // sort before this one; the version just kept must not be what goes.
  if (auto pruned = prune_note_snapshots(io, *dir, note_id, now_ms, snapshot_policy::kDefaultPolicy, id); !pruned) {
    kelo::log::warn(kTarget, "snapshot prune scan failed (best-effort; snapshot already written)",
                    {{"stage", "snapshot_prune"}, {"io_failure_kind", kind_field(pruned.error().kind)}});
  }
  return {Kind::Captured, id};
}

// True means the capture failed. A skip within the spacing window returns false, as a capture
// does.
bool capture_snapshot_best_effort(const kelo_format::VaultIo& io, const fs::path& vault_root, std::string_view note_id,
                                  std::span<const std::uint8_t> blob, std::uint64_t now_ms, bool force) {
  return capture_snapshot_reporting_uuid(io, vault_root, note_id, blob, now_ms, force).kind ==
         SnapshotCapture::Kind::Failed;
}

// Success has two forms: the new snapshot's id, or an empty optional when the note has no file
// yet. Other read failures, and a capture that does not succeed, are errors, so a caller can hold
// back its change when no restore point exists.
kelo::Result<std::optional<std::string>, RestorePointFailed> capture_restore_point(const kelo_format::VaultIo& io,
                                                                                   const fs::path& vault_root,
                                                                                   std::string_view note_id,
                                                                                   std::uint64_t now_ms) {
  const fs::path note = vault_root / "notes" / (std::string(note_id) + std::string(kSuffix));
  const auto blob = io.read(note);
  if (!blob) {
    // A new note needs no restore point.
    if (blob.error() == IoFailureKind::NotFound) return std::optional<std::string>{};
    return kelo::err(RestorePointFailed{});
  }
  // Forced past the spacing check, because a recent snapshot need not hold the note's present
  // bytes.
  auto captured = capture_snapshot_reporting_uuid(io, vault_root, note_id, *blob, now_ms, true);
  if (captured.kind != SnapshotCapture::Kind::Captured) return kelo::err(RestorePointFailed{});
  return std::optional<std::string>(std::move(captured.snapshot_id));
}

}  // namespace kelo_core::snapshot_store
