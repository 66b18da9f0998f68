#include "kelo_format/note_decode.hpp"

#include "kelo/log/log.hpp"
#include "kelo_format/crdt_decode.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"

namespace kelo_format::note_decode {

namespace {

constexpr const char* kTarget = "kelo_format::note_decode";

const char* stage_name(protocol::blob::DecodeStage stage) {
  // Every name is a literal, so its view ends in a NUL.
  return KELO_ENUM_NAMES(protocol::blob::DecodeStage, KELO_BLOB_DECODE_STAGE_KINDS).name(stage, "Parse").data();
}

// The caller only learns that the note did not open; the stage goes to the
// log, as the protocol layer does not log.
void log_failure(const char* message, const char* stage) {
  kelo::log::debug(kTarget, message, {{"stage", kelo::log::Debug{stage}}});
}

}  // namespace

bool is_nc05_blob(std::span<const std::uint8_t> blob) noexcept {
  return blob.size() >= 4 && blob[0] == 'N' && blob[1] == 'C' && blob[2] == '0' && blob[3] == '5';
}

kelo::Result<kelo::SecretBytes, NoteDecodeError> decode_note_blob(std::span<const std::uint8_t> blob,
                                                                  const NoteKeys& keys, const NoteId& note_id) {
  protocol::blob::DecodeStage stage{};
  auto document = protocol::crdt_note_blob::decode_crdt_note_blob(blob, note_id.bytes(), keys.items_key,
                                                                   keys.items_key_id, &stage);
  if (!document) {
    log_failure("decode_crdt_note_blob failed", stage_name(stage));
    return kelo::err(NoteDecodeError{});
  }
  // `document` is a wiping buffer: dropped (and wiped) on return.
  auto text = crdt_decode::decode_note_text(*document);
  if (!text) {
    const bool too_large = text.error() == crdt_decode::DecodeFailure::TooLarge;
    log_failure("decode_crdt_note_blob failed", too_large ? "TooLarge" : "Document");
    return kelo::err(NoteDecodeError{too_large});
  }
  return std::move(*text);
}

kelo::Result<kelo::SecretBytes, NoteDecodeError> decode_note_any(std::span<const std::uint8_t> blob,
                                                                 const NoteKeys& keys, const NoteId& note_id) {
  if (is_nc05_blob(blob)) return decode_note_blob(blob, keys, note_id);
  protocol::blob::DecodeStage stage{};
  auto note = protocol::blob::decode_note(blob, note_id.bytes(), keys.items_key, keys.items_key_id, &stage);
  if (!note) {
    log_failure("decode_note failed", stage_name(stage));
    return kelo::err(NoteDecodeError{});
  }
  kelo::SecretBytes text(note->text().begin(), note->text().end());
  note->wipe();
  return text;
}

}  // namespace kelo_format::note_decode
