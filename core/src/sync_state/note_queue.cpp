/*
 * Keeps a queue of ids in one text file of the vault, one id per line, held in memory as a set of
 * trimmed, lower-cased strings. Adding and clearing each read the whole file, change the set and
 * write it back under one process-wide mutex, so two threads cannot lose each other's changes. The
 * plain read and write take no lock: a caller that pairs them itself has to hold the mutex across
 * both.
 */
#include "kelo_core/sync_state.hpp"

#include <algorithm>
#include <vector>

#include "kelo/utf8.hpp"

namespace kelo_core::plugins::sync::note_queue {

namespace {

bool unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The line without white space at either end; the text is valid UTF-8.
std::string_view trimmed(std::string_view line) {
  // These start crossed, so a line of nothing but white space ends with first >= last and gives an
  // empty view. For " ab " first becomes 1 and last 3, which leaves "ab".
  std::size_t first = line.size();
  std::size_t last = 0;
  for (std::size_t at = 0; at < line.size();) {
    const auto d = kelo::utf8::decode_one(line.substr(at));
    if (!unicode_space(d.cp)) {
      first = std::min(first, at);
      last = at + d.len;
    }
    at += d.len;
  }
  if (first >= last) return {};
  return line.substr(first, last - first);
}

std::string lower(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::filesystem::path pending_tombstones_path(const std::filesystem::path& vault_dir) {
  return vault_dir / kQueueFileName;
}

std::mutex& note_queue_lock() {
  static std::mutex lock;
  return lock;
}

kelo_format::IoResult<std::set<std::string>> read_pending_tombstones(const kelo_format::VaultIo& io,
                                                                     const std::filesystem::path& vault_dir) {
  auto lines = queue_file::read_lines(io, pending_tombstones_path(vault_dir));
  if (!lines) return kelo::err(lines.error());
  std::set<std::string> ids;
  for (const auto& l : *lines) {
    const auto line = trimmed(l);
    if (!line.empty()) ids.insert(lower(line));
  }
  return ids;
}

kelo_format::IoResult<void> write_pending_tombstones(const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& vault_dir,
                                                     const std::set<std::string>& ids) {
  return queue_file::write_sorted_lines(io, pending_tombstones_path(vault_dir), {ids.begin(), ids.end()});
}

kelo_format::IoResult<void> add_pending_tombstones(const kelo_format::VaultIo& io,
                                                   const std::filesystem::path& vault_dir,
                                                   std::span<const std::string> ids) {
  // The mutex is not recursive, so a caller that already holds it would deadlock here.
  const std::lock_guard hold(note_queue_lock());
  auto queued = read_pending_tombstones(io, vault_dir);
  // Stopping on a failed read keeps a queue that could not be read from being overwritten with the
  // new ids alone.
  if (!queued) return kelo::err(queued.error());
  bool grew = false;
  for (const auto& id : ids) {
    const auto line = trimmed(id);
    // insert() reports false for an id already queued, so a call that brings nothing new leaves
    // the file untouched.
    if (!line.empty()) grew |= queued->insert(lower(line)).second;
  }
  if (!grew) return {};
  return write_pending_tombstones(io, vault_dir, *queued);
}

kelo_format::IoResult<void> clear_pending_tombstones(const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& vault_dir,
                                                     std::span<const std::string> ids) {
  if (ids.empty()) return {};
  const std::lock_guard hold(note_queue_lock());
  auto queued = read_pending_tombstones(io, vault_dir);
  if (!queued) return kelo::err(queued.error());
  for (const auto& id : ids) queued->erase(lower(id));
  return write_pending_tombstones(io, vault_dir, *queued);
}

}  // namespace kelo_core::plugins::sync::note_queue
