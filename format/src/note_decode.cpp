#include "kelo_format/note_decode.hpp"

#include "kelo_format/crdt_decode.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"

namespace kelo_format::note_decode {

bool is_nc05_blob(std::span<const std::uint8_t> blob) noexcept {
  return blob.size() >= 4 && blob[0] == 'N' && blob[1] == 'C' && blob[2] == '0' && blob[3] == '5';
}

kelo::Result<kelo::SecretBytes, NoteDecodeError> decode_note_blob(std::span<const std::uint8_t> blob,
                                                                  const NoteKeys& keys, const NoteId& note_id) {
  auto document = protocol::crdt_note_blob::decode_crdt_note_blob(blob, note_id.bytes(), keys.items_key,
                                                                   keys.items_key_id);
  if (!document) return kelo::err(NoteDecodeError{});
  // `document` is a wiping buffer: dropped (and wiped) on return.
  auto text = crdt_decode::decode_note(*document);
  if (!text) return kelo::err(NoteDecodeError{});
  return std::move(*text);
}

kelo::Result<kelo::SecretBytes, NoteDecodeError> decode_note_any(std::span<const std::uint8_t> blob,
                                                                 const NoteKeys& keys, const NoteId& note_id) {
  if (is_nc05_blob(blob)) return decode_note_blob(blob, keys, note_id);
  auto note = protocol::blob::decode_note(blob, note_id.bytes(), keys.items_key, keys.items_key_id);
  if (!note) return kelo::err(NoteDecodeError{});
  kelo::SecretBytes text(note->text().begin(), note->text().end());
  note->wipe();
  return text;
}

}  // namespace kelo_format::note_decode
