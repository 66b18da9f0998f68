/*
 * Provides the shared sealing and opening of vault blobs, driven by constant descriptions that the
 * record modules supply. Singletons bind a label and vault id, envelopes bind ids joined by the
 * caller, and records bind a record id and a vault id. The first two leave the byte layout to env,
 * while records are laid out and parsed here. Opening must rebuild the very associated data used
 * in sealing, so label, version, ids and their order are part of the format.
 */
#include "records/vault_blob_framing.hpp"

#include <algorithm>

#include "format_bytes.hpp"
#include "kelo/rng.hpp"
#include "protocol/crypto/aead.hpp"

namespace protocol::vault_blob_framing {
namespace fb = protocol::format_bytes;

namespace {

// Records are laid out as magic at 0, version at 4, format at 5, nonce at 6, ciphertext length at
// 30 and ciphertext from here on.
constexpr std::size_t kHeaderLen = env::ENVELOPE_HEADER_LEN;

bool starts_with(std::span<const std::uint8_t> b, const env::Magic& m) {
  // The size test must come first, since std::equal would read past a shorter blob.
  return b.size() >= 4 && std::equal(m.begin(), m.end(), b.begin());
}

// Needed for opening only: seal_singleton passes label and vault id to env, which has to arrive at
// the same associated data for the version.
std::vector<std::uint8_t> singleton_aad(const SingletonKind& k, aead::AadVersion version, const VaultId& vault_id) {
  return version == aead::AadVersion::V0_2 ? protocol::aead::aad_singleton_blob_v0_2(k.label, vault_id)
                                           : protocol::aead::aad_singleton_blob(k.label, vault_id);
}

}  // namespace

Sealed seal_singleton(const SingletonKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                      std::span<const std::uint8_t> plaintext, std::uint8_t format) {
  return env::encode_singleton_versioned(version, key, k.magic_v0_1, k.magic_v0_2, format, k.label, vault_id, k.cap,
                                         plaintext);
}

Opened open_singleton(const SingletonKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                      std::span<const std::uint8_t> blob, std::span<const std::uint8_t> formats) {
  const auto aad = singleton_aad(k, version, vault_id);
  // The version selects both the magic and the associated data, so a blob of the other version
  // cannot open.
  auto out = env::decode_blob_envelope_formats(key, version == aead::AadVersion::V0_2 ? k.magic_v0_2 : k.magic_v0_1,
                                               formats, aad, k.cap, blob);
  // Leaving here on failure means that the length at offset 30 is read only from a blob that has
  // decoded. With exact_end, a length of 132 calls for a blob of exactly 34 + 132 = 166 bytes.
  if (!out) return out;
  // The opened plaintext is dropped (and wiped) when the blob runs on.
  if (k.exact_end && blob.size() != kHeaderLen + fb::be32(blob, 30)) return kelo::err(EnvelopeError::Truncated);
  return out;
}

Opened open_singleton_by_magic(const SingletonKind& k, Key key, const VaultId& vault_id,
                               std::span<const std::uint8_t> blob) {
  if (blob.size() < 4) return kelo::err(EnvelopeError::TooShort);
  // Just the kind's own format is accepted on this path; reading several formats takes
  // open_singleton with a list.
  const std::uint8_t format[] = {k.format};
  if (starts_with(blob, k.magic_v0_2)) return open_singleton(k, aead::AadVersion::V0_2, key, vault_id, blob, format);
  if (starts_with(blob, k.magic_v0_1)) return open_singleton(k, aead::AadVersion::V0_1, key, vault_id, blob, format);
  // An unknown magic is reported as such only when a full 34-byte header is there; 4 to 33 bytes
  // count as TooShort.
  return kelo::err(blob.size() > 33 ? EnvelopeError::MagicMismatch : EnvelopeError::TooShort);
}

std::vector<std::uint8_t> envelope_aad(const EnvelopeKind& k, std::span<const std::uint8_t> ids) {
  auto aad = protocol::aead::aad_begin(k.version, k.label);
  // The ids go in as one run of bytes, so a caller with several must join them in the same order
  // for sealing and opening.
  protocol::aead::aad_push_bytes(aad, ids);
  return aad;
}

Sealed seal_envelope(const EnvelopeKind& k, Key key, std::span<const std::uint8_t> ids,
                     std::span<const std::uint8_t> plaintext) {
  return env::encode_blob_envelope(key, k.magic, k.format, envelope_aad(k, ids), k.cap, plaintext);
}

Opened open_envelope(const EnvelopeKind& k, Key key, std::span<const std::uint8_t> ids,
                     std::span<const std::uint8_t> blob) {
  const std::uint8_t format[] = {k.format};
  return env::decode_blob_envelope_formats(key, k.magic, format, envelope_aad(k, ids), k.cap, blob);
}

std::vector<std::uint8_t> record_aad(const RecordKind& k, aead::AadVersion version,
                                     std::span<const std::uint8_t, 16> record_id, const VaultId& vault_id) {
  auto aad = protocol::aead::aad_begin(version, k.label);
  // Record id first, then vault id; swapping them would make existing blobs fail authentication.
  protocol::aead::aad_push_bytes(aad, record_id);
  protocol::aead::aad_push_bytes(aad, vault_id.bytes);
  return aad;
}

// Takes the nonce from the caller, who must not repeat it under the same key; seal_record is the
// variant that draws a random one.
Sealed seal_record_raw(const RecordKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                       std::span<const std::uint8_t, 16> record_id, std::span<const std::uint8_t> plaintext,
                       std::span<const std::uint8_t, 24> nonce) {
  if (plaintext.size() > k.cap) return kelo::err(EnvelopeError::PlaintextTooLarge);
  auto sealed = protocol::aead::aead_seal_ctx(key, nonce, plaintext, record_aad(k, version, record_id, vault_id));
  if (!sealed) return kelo::err(EnvelopeError::AeadFailure);
  const auto& magic = version == aead::AadVersion::V0_2 ? k.magic_v0_2 : k.magic_v0_1;
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + sealed->size());
  out.insert(out.end(), magic.begin(), magic.end());
  // The numeric value of the enum is stored, so renumbering AadVersion would change the format.
  out.push_back(static_cast<std::uint8_t>(version));
  out.push_back(0x01);
  fb::append(out, nonce);
  fb::append_be32(out, static_cast<std::uint32_t>(sealed->size()));
  fb::append(out, *sealed);
  return out;
}

Sealed seal_record(const RecordKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                   std::span<const std::uint8_t, 16> record_id, std::span<const std::uint8_t> plaintext) {
  kelo::SecretArray<24> nonce;
  kelo_core::rng::OsRng rng;
  // A failed draw ends the call before anything is sealed with a predictable nonce.
  if (!rng.try_fill_bytes(nonce.span())) return kelo::err(EnvelopeError::Csprng);
  return seal_record_raw(k, version, key, vault_id, record_id, plaintext, nonce.span());
}

Opened open_record(const RecordKind& k, aead::AadVersion version, Key key, const VaultId& vault_id,
                   std::span<const std::uint8_t, 16> record_id, std::span<const std::uint8_t> blob) {
  // A full header is required before its fields are read; the checks then go from magic to length,
  // so the cheap ones come before decryption.
  if (blob.size() < kHeaderLen) return kelo::err(EnvelopeError::TooShort);
  if (!starts_with(blob, version == aead::AadVersion::V0_2 ? k.magic_v0_2 : k.magic_v0_1))
    return kelo::err(EnvelopeError::MagicMismatch);
  if (blob[4] != static_cast<std::uint8_t>(version)) return kelo::err(EnvelopeError::VersionMismatch);
  if (blob[5] != 0x01) return kelo::err(EnvelopeError::FormatNotAllowed);
  // Held in 64 bits, so that adding the header length cannot wrap even where size_t has 32.
  const std::uint64_t l = fb::be32(blob, 30);
  // The 32 allows for what sealing adds to a plaintext of the full cap.
  if (l > k.cap + 32) return kelo::err(EnvelopeError::CiphertextTooLarge);
  if (blob.size() < kHeaderLen + l) return kelo::err(EnvelopeError::Truncated);
  // The flag decides which error wins, not whether surplus bytes are allowed: with an extra byte
  // and a wrong key, true gives Truncated and false gives AeadFailure.
  if (k.end_checked_before_open && blob.size() != kHeaderLen + l) return kelo::err(EnvelopeError::Truncated);
  auto opened = protocol::aead::aead_open_ctx(key, fb::fixed<24>(blob, 6), blob.subspan(kHeaderLen, l),
                                              record_aad(k, version, record_id, vault_id));
  if (!opened) return kelo::err(EnvelopeError::AeadFailure);
  if (blob.size() != kHeaderLen + l) return kelo::err(EnvelopeError::Truncated);  // plaintext wiped on drop
  return std::move(*opened);
}

}  // namespace protocol::vault_blob_framing
