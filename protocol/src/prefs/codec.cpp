/*
 * Seals a preferences view into an encrypted blob and opens such a blob again, with the canonical
 * JSON text as plaintext. On the way out the text is built, measured, read back as a trial and
 * only then passed to the envelope with the key and vault id. On the way in the envelope is opened
 * first and the text parsed afterwards. Envelope errors are translated so that callers see one
 * error type, and small helpers report how many bytes a record or an entry takes.
 */
#include "protocol/prefs/codec.hpp"

#include "protocol/crypto/blob_envelope.hpp"
#include "protocol/json/canonical_json.hpp"
#include "protocol/prefs/canonical.hpp"
#include "protocol/text/nfc.hpp"

namespace protocol::prefs::codec {
namespace {

namespace env = protocol::blob_envelope;

constexpr env::Magic kMagicV01 = env::make_magic("KLP1");
// The digit in the magic is not the version number: KLP5 marks V0_2 blobs, as decode_prefs_blob
// relies on.
constexpr env::Magic kMagicV02 = env::make_magic("KLP5");
constexpr std::uint8_t kFormat = 0;

PrefsBlobError from_envelope(env::EnvelopeError e) noexcept {
  // Without a default label, compilers can warn when a new envelope error has no case. The return
  // after the switch covers a value outside the enumerators.
  switch (e) {
    case env::EnvelopeError::TooShort: return PrefsBlobError::TooShort;
    case env::EnvelopeError::MagicMismatch: return PrefsBlobError::MagicMismatch;
    case env::EnvelopeError::VersionMismatch: return PrefsBlobError::VersionMismatch;
    case env::EnvelopeError::FormatNotAllowed: return PrefsBlobError::FormatMismatch;
    case env::EnvelopeError::CiphertextTooLarge: return PrefsBlobError::TooLarge;
    case env::EnvelopeError::Truncated: return PrefsBlobError::Truncated;
    case env::EnvelopeError::AeadFailure: return PrefsBlobError::AeadFailure;
    case env::EnvelopeError::PlaintextTooLarge: return PrefsBlobError::TooLarge;
    case env::EnvelopeError::Csprng: return PrefsBlobError::CsprngUnavailable;
  }
  return PrefsBlobError::AeadFailure;
}

std::span<const std::uint8_t> bytes_of(const TextBuffer& t) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// The reader is the judge of what may be stored: a text it refuses, or reads
// as a different record (a tail member it drops), would lose the record on
// every device. So the text must read back and write again to the same bytes.
bool reads_back(const TextBuffer& text) {
  auto back = canonical_json_decode(view_of(text));
  return back && canonical_json_encode(*back) == text;
}

}  // namespace

kelo::Result<std::vector<std::uint8_t>, PrefsBlobError> encode_prefs_blob_versioned(
    kelo_core::rng::RandomSource& rng, PrefsVersion version, KeySpan key,
    const types::AccountNumberHash& vault_id, const PrefsView& view) {
  const TextBuffer text = canonical_json_encode(view);
  // Checked before the nonce is drawn: an oversized record is TooLarge
  // whatever the random source does.
  if (text.size() > kMaxPlaintextLen) return kelo::err(PrefsBlobError::TooLarge);
  // If, say, the theme were dropped on reading, the second encoding would lack that member, the
  // bytes would differ and nothing would be sealed.
  if (!reads_back(text)) return kelo::err(PrefsBlobError::InvalidJson);
  auto blob = env::encode_singleton_versioned(rng, version, key, kMagicV01, kMagicV02, kFormat, kPrefsBlobLabel,
                                              vault_id, kMaxPlaintextLen, bytes_of(text));
  if (!blob) return kelo::err(from_envelope(blob.error()));
  return std::move(*blob);
}

kelo::Result<std::vector<std::uint8_t>, PrefsBlobError> encode_prefs_blob_versioned(
    PrefsVersion version, KeySpan key, const types::AccountNumberHash& vault_id,
    const PrefsView& view) {
  kelo_core::rng::OsRng rng;
  return encode_prefs_blob_versioned(rng, version, key, vault_id, view);
}

kelo::Result<PrefsView, PrefsBlobError> decode_prefs_blob_versioned(
    PrefsVersion version, KeySpan key, const types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t> blob) {
  auto plain = env::decode_singleton_versioned(version, key, kMagicV01, kMagicV02, kFormat, kPrefsBlobLabel, vault_id,
                                               kMaxPlaintextLen, blob);
  if (!plain) return kelo::err(from_envelope(plain.error()));
  // The plaintext stays in its wiping buffer; the scanner reads it in place.
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // InvalidJson from here means that the envelope opened correctly but its text was refused; a
  // wrong key is reported earlier, as an envelope error.
  return canonical_json_decode(text);
}

kelo::Result<PrefsView, PrefsBlobError> decode_prefs_blob(KeySpan key,
                                                          const types::AccountNumberHash& vault_id,
                                                          std::span<const std::uint8_t> blob) {
  // The length is checked first because std::equal reads as many bytes from the blob as the magic
  // has.
  if (blob.size() >= 4) {
    const bool v01 = std::equal(kMagicV01.begin(), kMagicV01.end(), blob.begin());
    const bool v02 = std::equal(kMagicV02.begin(), kMagicV02.end(), blob.begin());
    if (v01 || v02)
      return decode_prefs_blob_versioned(v02 ? PrefsVersion::V0_2 : PrefsVersion::V0_1, key,
                                         vault_id, blob);
  }
  // Reached only without a known magic. A 40-byte blob then gives MagicMismatch and a 20-byte one
  // TooShort, whereas a short blob with a known magic gets its error from the envelope.
  return kelo::err(blob.size() > 33 ? PrefsBlobError::MagicMismatch : PrefsBlobError::TooShort);
}

// Encodes the entire view to measure it, so each call costs a full encoding. The result is the
// same size that encoding compares with kMaxPlaintextLen.
std::uint64_t canonical_plaintext_len(const PrefsView& view) {
  return canonical_json_encode(view).size();
}

// Measured after NFC normalisation: an e followed by a combining acute accent is three UTF-8 bytes
// but composes to two. The extra byte leaves room for a separator, which slightly overstates a
// list whose last entry has none.
std::uint64_t canonical_set_entry_cost(std::string_view element) {
  return canonical_json::json_string_len(nfc(element)) + 1;
}

std::uint64_t canonical_clock_member_cost(std::string_view key, std::uint64_t digit_count) {
  return canonical_json::json_string_len(nfc(key)) + digit_count + 2;
}

}  // namespace protocol::prefs::codec
