/*
 * Writes and reads a log of encrypted deltas that extend one search index snapshot. A header names
 * the snapshot by generation and tag, and length-prefixed records follow it. Both values are also
 * bound into the associated data of each record, so a record does not open under a header for
 * another base. SearchDeltaReader::open checks the header once, after which next_record yields one
 * record per call until EndOfLog.
 */
#include "protocol/records/search_delta.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "format_bytes.hpp"
#include "kelo/rng.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"

namespace protocol::search_delta {
namespace fb = protocol::format_bytes;

namespace {

// Offsets count from the record's length prefix: 4 bytes of length, 8 of generation and 24 of
// nonce put the ciphertext at 36.
constexpr std::size_t kOffGeneration = 4;
constexpr std::size_t kOffNonce = 12;
constexpr std::size_t kOffSealed = 36;
constexpr std::size_t kBaseHeaderLen = 34;  // envelope header of the snapshot

std::vector<std::uint8_t> record_aad(const protocol::types::AccountNumberHash& vault_id,
                                     const SearchDeltaHeader& h) {
  return protocol::aead::aad_search_index_delta_record(vault_id, h.base_generation, h.base_tag);
}

}  // namespace

std::optional<std::array<std::uint8_t, kHeaderLen>> SearchDeltaHeader::to_bytes() const {
  // Generation zero is not valid; the reader refuses it as well.
  if (base_generation == 0) return std::nullopt;
  // Bytes 4 and 5 are the version and the kind that open compares with 1; the generation follows
  // at 6 and the tag at 14.
  std::array<std::uint8_t, kHeaderLen> out{'K', 'L', 'S', '2', 0x01, 0x01};
  fb::put_be64(out.data() + 6, base_generation);
  std::copy(base_tag.begin(), base_tag.end(), out.begin() + 14);
  return out;
}

kelo::Result<std::array<std::uint8_t, 16>, SearchDeltaError> search_delta_base_tag(
    std::span<const std::uint8_t> snapshot_blob) {
  if (snapshot_blob.size() < kBaseHeaderLen) return kelo::err(SearchDeltaError::BaseTooShort);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  // Only the header is hashed, and half of the digest is kept, so the cost does not grow with the
  // snapshot and bytes after the header do not affect the tag.
  SHA256(snapshot_blob.data(), kBaseHeaderLen, digest.data());
  std::array<std::uint8_t, 16> tag{};
  std::copy_n(digest.begin(), 16, tag.begin());
  return tag;
}

kelo::Result<std::vector<std::uint8_t>, SearchDeltaError> encode_search_delta_record(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    const SearchDeltaHeader& header, std::span<const std::uint8_t> payload) {
  kelo::SecretArray<24> nonce;
  kelo_core::rng::OsRng rng;
  // Without a random nonce nothing is sealed, as a repeated nonce under one key would break the
  // encryption.
  if (!rng.try_fill_bytes(nonce.span())) return kelo::err(SearchDeltaError::Csprng);
  return encode_search_delta_record_raw(key, vault_id, header, payload, nonce.span());
}

kelo::Result<std::vector<std::uint8_t>, SearchDeltaError> encode_search_delta_record_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    const SearchDeltaHeader& header, std::span<const std::uint8_t> payload,
    std::span<const std::uint8_t, 24> nonce) {
  if (payload.empty()) return kelo::err(SearchDeltaError::EmptyPayload);
  if (payload.size() > kMaxPayloadLen) return kelo::err(SearchDeltaError::PlaintextTooLarge);
  auto sealed = protocol::aead::aead_seal_ctx(key, nonce, payload, record_aad(vault_id, header));
  if (!sealed) return kelo::err(SearchDeltaError::AeadFailure);
  std::vector<std::uint8_t> out;
  // The 68 is the 36 bytes before the ciphertext plus 32 for what sealing adds.
  out.reserve(payload.size() + 68);
  // The length leaves out its own 4 bytes: 132 sealed bytes give 8 + 24 + 132 = 164, and the whole
  // record takes 168.
  fb::append_be32(out, static_cast<std::uint32_t>(8 + 24 + sealed->size()));
  fb::append_be64(out, header.base_generation);
  fb::append(out, nonce);
  fb::append(out, *sealed);
  return out;
}

kelo::Result<DecodedRecord, SearchDeltaError> decode_search_delta_record(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    const SearchDeltaHeader& header, std::span<const std::uint8_t> rest) {
  // Truncated means that the input ends too early, which next_record takes for the end of the log,
  // so other faults must not use this code.
  if (rest.size() < 4) return kelo::err(SearchDeltaError::Truncated);
  const std::size_t l = fb::be32(rest, 0);
  // The range check comes before the arithmetic below: l + 4 - 36 would wrap round for l under 32,
  // so kMinRecordLen must not drop below that.
  if (l < kMinRecordLen || l > kMaxRecordLen) return kelo::err(SearchDeltaError::BadRecordLength);
  if (rest.size() < l + 4) return kelo::err(SearchDeltaError::Truncated);
  if (fb::be64(rest, kOffGeneration) != header.base_generation)
    return kelo::err(SearchDeltaError::GenerationMismatch);
  auto opened = protocol::aead::aead_open_ctx(key, fb::fixed<24>(rest, kOffNonce),
                                              rest.subspan(kOffSealed, l + 4 - kOffSealed),
                                              record_aad(vault_id, header));
  if (!opened) return kelo::err(SearchDeltaError::AeadFailure);
  return DecodedRecord{std::move(*opened), l + 4};
}

kelo::Result<SearchDeltaReader, SearchDeltaError> SearchDeltaReader::open(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    std::span<const std::uint8_t, 16> expected_base_tag, std::span<const std::uint8_t> log) {
  using E = SearchDeltaError;
  // Both size checks precede the field reads, so none of them runs past the log.
  if (log.size() > kMaxLogLen) return kelo::err(E::LogTooLarge);
  if (log.size() < kHeaderLen) return kelo::err(E::TooShort);
  if (!fb::has_magic(log, "KLS2")) return kelo::err(E::MagicMismatch);
  if (log[4] != 0x01) return kelo::err(E::VersionMismatch);
  if (log[5] != 0x01) return kelo::err(E::KindMismatch);
  SearchDeltaReader r;
  r.header_.base_generation = fb::be64(log, 6);
  if (r.header_.base_generation == 0) return kelo::err(E::ZeroBaseGeneration);
  r.header_.base_tag = fb::take<16>(log, 14);
  // A log written for another snapshot is turned away here, before any decryption.
  if (!std::equal(expected_base_tag.begin(), expected_base_tag.end(), r.header_.base_tag.begin()))
    return kelo::err(E::BaseTagMismatch);
  r.key_ = kelo::SecretArray<32>(key);
  r.vault_id_ = vault_id;
  // The reader keeps its own copies of key and log, so the caller's spans need not outlive this
  // call.
  r.log_.assign(log.begin(), log.end());
  return r;
}

kelo::Result<std::variant<SearchDeltaRecord, EndOfLog>, SearchDeltaError> SearchDeltaReader::next_record() {
  using Out = std::variant<SearchDeltaRecord, EndOfLog>;
  // The end is tested before the limit, so a log of exactly kMaxRecords records still ends
  // normally.
  if (offset_ >= log_.size()) return Out{EndOfLog{}};
  if (returned_ >= kMaxRecords) return kelo::err(SearchDeltaError::TooManyRecords);
  auto rec = decode_search_delta_record(key_.span(), vault_id_, header_,
                                        std::span<const std::uint8_t>(log_).subspan(offset_));
  if (!rec) {
    // A torn append at the end of the file ends the log without error.
    if (rec.error() == SearchDeltaError::Truncated) return Out{EndOfLog{}};
    return kelo::err(rec.error());
  }
  // Only a decoded record moves the position; after an error, another call meets the same record
  // again.
  offset_ += rec->length;
  ++returned_;
  // The last field is the offset just past this record, which marks how much of the log has been
  // read successfully.
  return Out{SearchDeltaRecord{std::move(rec->payload), header_.base_generation, offset_}};
}

std::string_view to_string(SearchDeltaError e) noexcept {
  return KELO_ENUM_NAMES(SearchDeltaError, KELO_SEARCH_DELTA_ERROR_KINDS).name(e, "TooShort");
}

}  // namespace protocol::search_delta
