#include "plugins/sync/note_queue.hpp"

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
  std::set<std::string> ids;
  auto bytes = io.read(pending_tombstones_path(vault_dir));
  if (!bytes) {
    if (bytes.error() == kelo_format::IoFailureKind::NotFound) return ids;
    return kelo::err(bytes.error());
  }
  if (!kelo::utf8::is_valid(std::span<const std::uint8_t>(*bytes))) return kelo::err(kelo_format::IoFailureKind::Other);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const auto line = trimmed(text.substr(start, end - start));
    if (!line.empty()) ids.insert(lower(line));
    start = end + 1;
  }
  return ids;
}

kelo_format::IoResult<void> write_pending_tombstones(const kelo_format::VaultIo& io,
                                                     const std::filesystem::path& vault_dir,
                                                     const std::set<std::string>& ids) {
  kelo_format::Bytes out;
  for (const auto& id : ids) {
    if (!out.empty()) out.push_back('\n');
    out.insert(out.end(), id.begin(), id.end());
  }
  return io.write(pending_tombstones_path(vault_dir), std::move(out), kelo_format::WriteOptions::vault_file());
}

kelo_format::IoResult<void> add_pending_tombstones(const kelo_format::VaultIo& io,
                                                   const std::filesystem::path& vault_dir,
                                                   std::span<const std::string> ids) {
  const std::lock_guard hold(note_queue_lock());
  auto queued = read_pending_tombstones(io, vault_dir);
  if (!queued) return kelo::err(queued.error());
  bool grew = false;
  for (const auto& id : ids) {
    const auto line = trimmed(id);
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
