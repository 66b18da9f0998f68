/*
 * Keeps a vault's queue of pending attachment tombstones in a text file, one line of three
 * lowercase hex fields per entry. Adding and clearing take one process-wide lock, read the whole
 * file, change the list and write it all back; reading by itself takes no lock. The corpus check
 * beside it is derived from the stored sync state. SyncAttachmentQueue passes both on to the
 * attachments plugin, supplying the random source and translating the corpus result.
 */
#include "kelo_core/sync.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include "kelo/hex.hpp"
#include "kelo/utf8.hpp"
#include "plugins/sync/attachment_queue.hpp"
#include "plugins/sync/state.hpp"

namespace kelo_core::plugins::sync::attachment_queue {

namespace {

// Newline is missing from the set because the reader has already split on it. Counting \r as space
// lets a line that ends in CRLF parse like the others.
bool queue_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The first three words of a line, or fewer when the line has fewer.
std::vector<std::string_view> first_words(std::string_view line) {
  // The words are views into the caller's text and must not outlive it.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < 3) {
    while (at < line.size() && queue_space(line[at])) ++at;
    if (at == line.size()) break;
    const std::size_t start = at;
    while (at < line.size() && !queue_space(line[at])) ++at;
    words.push_back(line.substr(start, at - start));
  }
  return words;
}

// A line with too few words, or with a field that does not decode, yields nothing and the reader
// skips it; words past the third are ignored. What is dropped here is also gone from the file
// after the next rewrite.
std::optional<PendingAttachmentTombstone> parse_queue_line(std::string_view line) {
  const auto words = first_words(line);
  if (words.size() < 3) return std::nullopt;
  const auto blob = kelo::hex::decode_lower<16>(words[0]);
  const auto attachment = kelo::hex::decode_lower<32>(words[1]);
  const auto nonce = kelo::hex::decode_lower<24>(words[2]);
  if (!blob || !attachment || !nonce) return std::nullopt;
  // The line starts with the blob id, but the struct takes the attachment id first.
  return PendingAttachmentTombstone{*attachment, *blob, *nonce};
}

std::string queue_line(const PendingAttachmentTombstone& e) {
  return kelo::hex::encode_lower(e.blob_id) + ' ' + kelo::hex::encode_lower(e.attachment_id) + ' ' +
         kelo::hex::encode_lower(e.content_nonce);
}

kelo_format::IoResult<void> write_queue(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
                                        const std::vector<PendingAttachmentTombstone>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) lines.push_back(queue_line(e));
  // Sorting makes the file's bytes depend on the entries alone, not on the order in which they
  // were queued.
  std::sort(lines.begin(), lines.end());
  kelo_format::Bytes out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.insert(out.end(), lines[i].begin(), lines[i].end());
  }
  // An empty list is written as an empty file; the file is not removed.
  return io.write(pending_attachment_tombstones_path(vault_dir), std::move(out),
                  kelo_format::WriteOptions::vault_file());
}

}  // namespace

// One mutex serves all vault directories. It is not recursive, so code that already holds it must
// not call add or clear.
std::mutex& attachment_queue_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path pending_attachment_tombstones_path(const std::filesystem::path& vault_dir) {
  return vault_dir / kQueueFileName;
}

kelo_format::IoResult<std::vector<PendingAttachmentTombstone>> read_pending_attachment_tombstones(
    const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  std::vector<PendingAttachmentTombstone> entries;
  auto bytes = io.read(pending_attachment_tombstones_path(vault_dir));
  if (!bytes) {
    // A file that does not exist is an empty queue. Other failures are passed on, so that add and
    // clear stop before they overwrite a file they could not read.
    if (bytes.error() == kelo_format::IoFailureKind::NotFound) return entries;
    return kelo::err(bytes.error());
  }
  if (!kelo::utf8::is_valid(std::span<const std::uint8_t>(*bytes))) return kelo::err(kelo_format::IoFailureKind::Other);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::size_t start = 0;
  // With no newline left, end becomes the text size and start moves one past it, which ends the
  // loop. An empty file or a final newline gives one last empty line, which parses to nothing.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (auto entry = parse_queue_line(text.substr(start, end - start))) entries.push_back(*entry);
    start = end + 1;
  }
  return entries;
}

kelo_format::IoResult<void> add_pending_attachment_tombstone(const kelo_format::VaultIo& io,
                                                             const std::filesystem::path& vault_dir,
                                                             const std::array<std::uint8_t, 32>& id,
                                                             kelo_core::rng::RandomSource& rng) {
  const std::lock_guard hold(attachment_queue_lock());
  auto entries = read_pending_attachment_tombstones(io, vault_dir);
  if (!entries) return kelo::err(entries.error());
  // Queuing an id twice succeeds without a write, so the entry keeps the nonce it was first given.
  if (std::any_of(entries->begin(), entries->end(), [&](const auto& e) { return e.attachment_id == id; })) return {};
  PendingAttachmentTombstone added;
  added.attachment_id = id;
  // The blob id is the first 16 bytes of the 32-byte attachment id.
  std::copy_n(id.begin(), added.blob_id.size(), added.blob_id.begin());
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
  // The list was read again under the lock, so entries queued since the caller took its own
  // reading stay unless their id is in the delivered set.
  std::erase_if(*entries, [&](const auto& e) { return delivered.contains(e.attachment_id); });
  return write_queue(io, vault_dir, *entries);
}

CorpusState corpus_state(const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir) {
  const auto stored = state::read_sync_state(io, vault_dir);
  if (!stored) return CorpusState::NotProvenComplete;
  // Without a device id the answer is LocalOnly, whatever corpus_complete says.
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
  // LocalOnly and Complete both count as proven; a state that could not be read does not.
  return attachment_queue::corpus_state(io, vault_root) == CorpusState::NotProvenComplete ? Proof::NotProven
                                                                                           : Proof::Proven;
}

}  // namespace kelo_core::plugins::sync::attachment_queue
