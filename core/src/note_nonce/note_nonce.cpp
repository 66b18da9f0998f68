#include "kelo_core/note_nonce.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/vault/blob.hpp"

namespace kelo_core::note_nonce {

std::optional<ContentNonce> read_kln_content_nonce(std::span<const std::uint8_t> blob) noexcept {
  if (blob.size() < kNoncePrefixLen) return std::nullopt;
  if (std::memcmp(blob.data(), "KL01", 4) != 0 && std::memcmp(blob.data(), "NC05", 4) != 0) return std::nullopt;
  ContentNonce nonce{};
  std::copy_n(blob.begin() + protocol::blob::kOffContentNonce, nonce.size(), nonce.begin());
  return nonce;
}

NoteHeaders read_note_headers(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir) {
  NoteHeaders out;
  out.notes_dir = notes_dir;
  const auto entries = io.read_dir(notes_dir);
  if (!entries) {
    out.list_failure = entries.error();
    return out;
  }
  out.ids = plugins::notes::commands::note_ids_from_entries(*entries);
  std::vector<std::string> names;
  names.reserve(out.ids.size());
  for (const auto& id : out.ids) names.push_back(id.file_name());
  // In runs rather than one hop onto the blocking pool per note.
  const auto heads = io.read_prefixes(notes_dir, names, kNoncePrefixLen);
  out.nonces.resize(out.ids.size());
  for (std::size_t i = 0; i < out.ids.size() && i < heads.size(); ++i) {
    if (heads[i]) out.nonces[i] = read_kln_content_nonce(*heads[i]);
  }
  return out;
}

NoteHeaders read_note_headers(const kelo_format::VaultIo& io, const std::filesystem::path& notes_dir,
                              StampedNonceScan& scan) {
  const auto listed = scan.scan(io, notes_dir);
  if (!listed) return read_note_headers(io, notes_dir);
  NoteHeaders out;
  out.notes_dir = notes_dir;
  out.ids.reserve(listed->size());
  out.nonces.reserve(listed->size());
  for (const auto& [id, nonce] : *listed) {
    out.ids.push_back(id);
    out.nonces.emplace_back(nonce);
  }
  return out;
}

NonceManifest NoteHeaders::manifest() const {
  NonceManifest out;
  // The ids ascend: each entry goes at the end.
  for (std::size_t i = 0; i < ids.size() && i < nonces.size(); ++i) {
    if (nonces[i]) out.emplace_hint(out.end(), ids[i].to_string(), *nonces[i]);
  }
  return out;
}

std::optional<NonceManifest> scan_on_disk_manifest_io(const kelo_format::VaultIo& io,
                                                      const std::filesystem::path& notes_dir) {
  const auto headers = read_note_headers(io, notes_dir);
  if (headers.list_failure) return std::nullopt;
  return headers.manifest();
}

bool StampedNonceScan::relist(const std::vector<kelo_format::DirEntry>& entries) {
  // The ids follow from the names alone: the same names listed in the same
  // order (a save replaces a note under its own name) give the same ids.
  const bool same = entries.size() == listing_.listed.size() &&
                    std::equal(entries.begin(), entries.end(), listing_.listed.begin(),
                               [](const kelo_format::DirEntry& e, const std::string& name) { return e.name == name; });
  if (same) return false;
  listing_.listed.clear();
  listing_.listed.reserve(entries.size());
  for (const auto& e : entries) listing_.listed.push_back(e.name);
  listing_.ids = plugins::notes::commands::note_ids_from_entries(entries);
  listing_.names.clear();
  listing_.names.reserve(listing_.ids.size());
  for (const auto& id : listing_.ids) listing_.names.push_back(id.file_name());
  return true;
}

void StampedNonceScan::forget() {
  std::lock_guard lock(mutex_);
  last_.reset();
}

void StampedNonceScan::read_written(const kelo_format::VaultIo& io, const std::vector<std::string>& written,
                                    std::optional<std::int64_t> horizon) {
  std::vector<kelo_format::DirEntry> entries;
  entries.reserve(written.size());
  for (const auto& name : written) entries.push_back(kelo_format::DirEntry{name, false});
  // Ascending and each once; names of anything but a note are left out.
  auto ids = plugins::notes::commands::note_ids_from_entries(entries);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const auto& id : ids) names.push_back(id.file_name());
  auto heads = io.read_stamped_prefixes(dir_, names, kNoncePrefixLen);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& id = ids[i];
    const auto k = std::lower_bound(kept_.begin(), kept_.end(), id, [](const Kept& e, const auto& v) { return e.id < v; });
    if (k != kept_.end() && k->id == id) kept_.erase(k);
    const auto at = std::lower_bound(last_->begin(), last_->end(), id,
                                     [](const auto& e, const auto& v) { return e.first < v; });
    const bool listed = at != last_->end() && at->first == id;
    std::optional<ContentNonce> nonce;
    if (i < heads.size() && heads[i]) nonce = read_kln_content_nonce(heads[i]->bytes);
    // Gone, or no longer readable: left out, as a walk leaves it.
    if (!nonce) {
      if (listed) last_->erase(at);
      continue;
    }
    if (listed)
      at->second = *nonce;
    else
      last_->emplace(at, id, *nonce);
    const auto& stamp = heads[i]->stamp;
    if (horizon && stamp && stamp->ctime_ns < *horizon && stamp->mtime_ns < *horizon) {
      const auto to = std::lower_bound(kept_.begin(), kept_.end(), id,
                                       [](const Kept& e, const auto& v) { return e.id < v; });
      kept_.insert(to, Kept{id, *stamp, *nonce});
    }
  }
}

std::optional<StampedNonceScan::NonceList> StampedNonceScan::scan(const kelo_format::VaultIo& io,
                                                                  const std::filesystem::path& notes_dir) {
  // Before anything is listed or stamped: a change made after this instant
  // is stamped after it.
  const auto horizon = io.change_horizon(notes_dir);

  std::lock_guard lock(mutex_);
  // Taken on every scan, so that the record always starts at this one.
  const auto written = io.take_dir_writes(notes_dir, this);
  const auto now = std::chrono::steady_clock::now();
  // A clock set back could stamp a new change before an old horizon.
  const bool clock_back = horizon_ && horizon && *horizon < *horizon_;
  // Many notes written (a re-key writes them all): one walk costs less than
  // patching the lists one note at a time.
  const bool few = written && last_ && written->size() <= 64 + last_->size() / 16;
  if (few && notes_dir == dir_ && !clock_back && now - walked_ < kWalkEvery) {
    horizon_ = horizon;
    read_written(io, *written, horizon);
    return last_;
  }
  if (!horizon || notes_dir != dir_ || clock_back) kept_.clear();
  if (notes_dir != dir_) listing_.clear();
  dir_ = notes_dir;
  horizon_ = horizon;
  last_ = walk(io, horizon);
  walked_ = now;
  return last_;
}

std::optional<StampedNonceScan::NonceList> StampedNonceScan::walk(const kelo_format::VaultIo& io,
                                                                  std::optional<std::int64_t> horizon) {
  const auto& notes_dir = dir_;
  // The notes of the last listing are stamped while the directory is
  // listed again: nearly all of them are still there. A stamp is only ever
  // compared with a kept one, so it does not matter whether its file is
  // listed now.
  const std::span<const std::string> asked =
      kept_.empty() ? std::span<const std::string>{} : std::span<const std::string>(listing_.names);
  auto got = io.read_dir_stamped(notes_dir, asked);
  if (!got.entries) return std::nullopt;
  std::vector<kelo_format::NoteId> asked_ids;
  if (!asked.empty()) asked_ids = listing_.ids;
  const bool changed = relist(*got.entries);
  const auto& ids = listing_.ids;
  const auto& names = listing_.names;
  // Each listed note's stamp, where it was asked for: both lists ascend by id.
  std::vector<std::optional<kelo_format::ChangeStamp>> stamps;
  if (!changed) {
    stamps = std::move(got.stamps);
    stamps.resize(ids.size());
  } else {
    stamps.resize(ids.size());
    std::size_t a = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      while (a < asked_ids.size() && asked_ids[a] < ids[i]) ++a;
      if (a < asked_ids.size() && asked_ids[a] == ids[i] && a < got.stamps.size()) stamps[i] = got.stamps[a];
    }
  }

  // Both lists ascend by id: one pass pairs each note with what was kept.
  std::vector<const Kept*> matched(ids.size(), nullptr);
  std::vector<std::size_t> unread;
  if (!kept_.empty()) {
    auto k = kept_.begin();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      while (k != kept_.end() && k->id < ids[i]) ++k;
      if (k != kept_.end() && k->id == ids[i] && i < stamps.size() && stamps[i] && k->stamp == *stamps[i])
        matched[i] = &*k;
      else
        unread.push_back(i);
    }
  } else {
    unread.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) unread[i] = i;
  }
  std::vector<std::string> unread_names;
  unread_names.reserve(unread.size());
  for (const auto i : unread) unread_names.push_back(names[i]);
  auto heads = io.read_stamped_prefixes(notes_dir, unread_names, kNoncePrefixLen);

  NonceList out;
  std::vector<Kept> kept;
  out.reserve(ids.size());
  kept.reserve(ids.size());
  std::size_t j = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (matched[i] != nullptr) {
      out.emplace_back(ids[i], matched[i]->nonce);
      kept.push_back(*matched[i]);
      continue;
    }
    const std::size_t at = j++;
    if (at >= heads.size() || !heads[at]) continue;
    const auto nonce = read_kln_content_nonce(heads[at]->bytes);
    if (!nonce) continue;
    out.emplace_back(ids[i], *nonce);
    const auto& stamp = heads[at]->stamp;
    // Changed at or after the horizon: a rewrite in the same tick could
    // carry this very stamp, so the next scan reads it again.
    if (horizon && stamp && stamp->ctime_ns < *horizon && stamp->mtime_ns < *horizon)
      kept.push_back(Kept{ids[i], *stamp, *nonce});
  }
  kept_ = std::move(kept);
  return out;
}

}  // namespace kelo_core::note_nonce
