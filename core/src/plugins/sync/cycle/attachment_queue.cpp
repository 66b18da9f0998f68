/*
 * Keeps a text queue of attachment ids whose deletion still has to be delivered, and reports
 * whether the local copy of the vault counts as complete. Both changes to the queue take one path:
 * lock, read and parse the whole file, alter the vector, write everything back. Reading alone
 * takes no lock. SyncAttachmentQueue offers the same functions to the attachment plugin, supplying
 * the operating system's random source and folding the three corpus states into two.
 */
#include "kelo_core/sync_cycle.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include "kelo/hex.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/attachment_queue.hpp"

namespace kelo_core::plugins::sync::attachment_queue {

namespace {

// Carriage return counts as a space, so one left at the end of a line does not become part of the
// nonce word.
bool queue_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The first three words of a line, or fewer when the line has fewer.
std::vector<std::string_view> first_words(std::string_view line) {
  // The words are views into `line`, so they are valid only as long as the text it refers to.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < 3) {
    while (at < line.size() && queue_space(line[at])) ++at;
    // Reached when only spaces were left, so trailing spaces never add an empty word.
    if (at == line.size()) break;
    const std::size_t start = at;
    while (at < line.size() && !queue_space(line[at])) ++at;
    words.push_back(line.substr(start, at - start));
  }
  return words;
}

// Words after the third are ignored: such a line still yields an entry, and the extra text is gone
// after the next rewrite.
std::optional<PendingAttachmentTombstone> parse_queue_line(std::string_view line) {
  const auto words = first_words(line);
  if (words.size() < 3) return std::nullopt;
  const auto blob = kelo::hex::decode_lower<16>(words[0]);
  const auto attachment = kelo::hex::decode_lower<32>(words[1]);
  const auto nonce = kelo::hex::decode_lower<24>(words[2]);
  if (!blob || !attachment || !nonce) return std::nullopt;
  // Positional, in the member order of the struct (attachment, blob, nonce), which differs from
  // the word order in the file.
  return PendingAttachmentTombstone{*attachment, *blob, *nonce};
}

// The inverse of parse_queue_line; the two must change together. With the blob id in front,
// sorting the lines as text orders the file by blob id.
std::string queue_line(const PendingAttachmentTombstone& e) {
  return kelo::hex::encode_lower(e.blob_id) + ' ' + kelo::hex::encode_lower(e.attachment_id) + ' ' +
         kelo::hex::encode_lower(e.content_nonce);
}

// Takes no lock itself: the caller must hold attachment_queue_lock() from its read up to this
// write.
kelo_format::IoResult<void> write_queue(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                        const std::vector<PendingAttachmentTombstone>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) lines.push_back(queue_line(e));
  return queue_file::write_sorted_lines(io, pending_attachment_tombstones_path(vault_dir), std::move(lines));
}

}  // namespace

std::mutex& attachment_queue_lock() {
  // A function-local static is initialised once, even when several threads arrive first. The mutex
  // is not recursive, so code holding it must not call the add or clear functions.
  static std::mutex lock;
  return lock;
}

std::filesystem::path pending_attachment_tombstones_path(const std::filesystem::path& vault_dir) {
  return vault_dir / kQueueFileName;
}

kelo_format::IoResult<std::vector<PendingAttachmentTombstone>> read_pending_attachment_tombstones(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  auto lines = queue_file::read_lines(io, pending_attachment_tombstones_path(vault_dir));
  if (!lines) return kelo::err(lines.error());
  std::vector<PendingAttachmentTombstone> entries;
  for (const auto& line : *lines)
    if (auto entry = parse_queue_line(line)) entries.push_back(*entry);
  return entries;
}

kelo_format::IoResult<void> add_pending_attachment_tombstone(const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& vault_dir,
                                                             const std::array<std::uint8_t, 32>& id,
                                                             kelo_core::rng::RandomSource& rng) {
  // Locked before the read. Two additions that both read the old list would each write their own
  // version, and the later write would drop the other's entry.
  const std::lock_guard hold(attachment_queue_lock());
  auto entries = read_pending_attachment_tombstones(io, vault_dir);
  if (!entries) return kelo::err(entries.error());
  // Decided before the random source or the disk is touched, so adding the same id again succeeds
  // and its nonce stays as first chosen.
  if (std::any_of(entries->begin(), entries->end(), [&](const auto& e) { return e.attachment_id == id; })) return {};
  PendingAttachmentTombstone added;
  added.attachment_id = id;
  // An id of bytes 00, 01 up to 1f gives the blob id 00 up to 0f.
  std::copy_n(id.begin(), added.blob_id.size(), added.blob_id.begin());
  // A failed random source returns before anything is written, so the queue never holds an entry
  // with an unfilled nonce.
  if (!rng.try_fill_bytes(added.content_nonce)) return kelo::err(kelo_format::IoFailureKind::Other);
  entries->push_back(added);
  return write_queue(io, vault_dir, *entries);
}

kelo_format::IoResult<void> clear_pending_attachment_tombstones(const kelo_format::VaultIo& io,
                                                                const std::filesystem::path& vault_dir,
                                                                const std::set<std::array<std::uint8_t, 32>>& delivered) {
  if (delivered.empty()) return {};
  const std::lock_guard hold(attachment_queue_lock());
  auto entries = read_pending_attachment_tombstones(io, vault_dir);
  if (!entries) return kelo::err(entries.error());
  // Ids in `delivered` that are not queued have no effect, though the file is still rewritten.
  std::erase_if(*entries, [&](const auto& e) { return delivered.contains(e.attachment_id); });
  return write_queue(io, vault_dir, *entries);
}

CorpusState corpus_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  const auto stored = state::read_sync_state_fields(io, vault_dir);
  if (!stored) return CorpusState::NotProvenComplete;
  // Tested before the completeness flag, so the flag counts only once a device id is recorded.
  if (!stored->device_id_hex) return CorpusState::LocalOnly;
  return stored->corpus_complete ? CorpusState::Complete : CorpusState::NotProvenComplete;
}

kelo_format::IoResult<void> SyncAttachmentQueue::add_pending_attachment_tombstone(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root,
    const kelo_core::plugins::attachments::AttachmentId& id) {
  kelo_core::rng::OsRng rng;
  return attachment_queue::add_pending_attachment_tombstone(io, vault_root, id, rng);
}

kelo_core::plugins::attachments::CorpusState SyncAttachmentQueue::corpus_state(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_root) {
  using Proof = kelo_core::plugins::attachments::CorpusState;
  // LocalOnly is proof as well: a vault this device never synced has no remote content that could
  // be absent here.
  return attachment_queue::corpus_state(io, vault_root) == CorpusState::NotProvenComplete ? Proof::NotProven
                                                                                           : Proof::Proven;
}

}  // namespace kelo_core::plugins::sync::attachment_queue
