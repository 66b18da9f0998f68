/*
 * Turns the in-memory reference index into a sealed blob and back. seal encodes the map to a
 * payload and passes it with the key and account hash to the blob codec; open runs the same steps
 * in reverse. Encoding and decoding put each entry through storable, so neither side accepts an
 * entry the other would refuse.
 */
#include "plugins/attachments/refs_index.hpp"

#include <algorithm>

#include "kelo_format/note_id.hpp"
#include "protocol/records/attachment_refs_blob.hpp"
#include "compact.hpp"

namespace kelo_core::plugins::attachments::refs_index {

namespace {

using kelo_core::search::compact::Reader;
using kelo_core::search::compact::Writer;

constexpr std::size_t kAttachmentIdLen = 64;

bool is_attachment_id(std::string_view id) {
  return id.size() == kAttachmentIdLen &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Round-trips the text through the parser. The rebuild matches index keys against
// NoteId::to_string() as plain strings, so a key in another spelling would never be found.
bool is_canonical_note_id(std::string_view text) {
  const auto id = kelo_format::NoteId::parse(text);
  return id && id->to_string() == text;
}

}  // namespace

bool storable(std::string_view note, const Entry& entry) {
  if (!is_canonical_note_id(note)) return false;
  // Each id is looked up among those before it: for a, b, a the third finds the first and the
  // entry is refused.
  for (auto it = entry.ids.begin(); it != entry.ids.end(); ++it)
    if (!is_attachment_id(*it) || std::find(entry.ids.begin(), it, *it) != it) return false;
  return true;
}

std::optional<kelo::SecretBytes> encode_payload(const Index& index) {
  // Checked in full before writing starts, so one bad entry yields none rather than a partial
  // payload.
  for (const auto& [note, entry] : index)
    if (!storable(note, entry)) return std::nullopt;
  Writer w;
  w.uleb(index.size());
  for (const auto& [note, entry] : index) {
    w.text(note);
    w.fixed(entry.nonce);
    w.uleb(entry.ids.size());
    for (const auto& id : entry.ids) w.text(id);
  }
  if (!w.ok()) return std::nullopt;
  return std::move(w).take();
}

std::optional<Index> decode_payload(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  Index out;
  const auto notes = r.count();
  if (!notes) return std::nullopt;
  for (std::size_t i = 0; i < *notes; ++i) {
    auto note = r.text();
    Entry entry;
    if (!note || !r.fixed(entry.nonce)) return std::nullopt;
    const auto ids = r.count();
    if (!ids) return std::nullopt;
    entry.ids.reserve(*ids);
    for (std::size_t k = 0; k < *ids; ++k) {
      auto id = r.text();
      if (!id) return std::nullopt;
      entry.ids.push_back(std::move(*id));
    }
    if (!storable(*note, entry)) return std::nullopt;
    // emplace leaves the map unchanged on a repeated note, so its result is what exposes the
    // duplicate.
    if (!out.emplace(std::move(*note), std::move(entry)).second) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, 32> key,
                                              const protocol::types::AccountNumberHash& hash, const Index& index) {
  const auto payload = encode_payload(index);
  if (!payload) return std::nullopt;
  auto blob = protocol::attachment_refs_blob::encode_attachment_refs_blob(key, hash, *payload);
  if (!blob) return std::nullopt;
  return std::move(*blob);
}

std::optional<Index> open(std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& hash,
                          std::span<const std::uint8_t> blob) {
  const auto payload = protocol::attachment_refs_blob::decode_attachment_refs_blob(key, hash, blob);
  if (!payload) return std::nullopt;
  return decode_payload(*payload);
}

}  // namespace kelo_core::plugins::attachments::refs_index
