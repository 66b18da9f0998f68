// The search delta log ("KLS2"): an append-only file of sealed records that
// extends one particular search index snapshot. The 30-byte header names the
// snapshot by its slot generation and by a tag of its envelope header; each
// record is bound to the vault id, that generation and that tag, so a record
// opens only in the log of the same vault and snapshot. A partial record at
// the end (a torn append) ends the log quietly.
//
//   header: "KLS2" | 0x01 | kind 0x01 | base generation (u64, never 0) |
//           base tag (16)
//   record: L (u32, 65..4194300) | generation (u64) | nonce (24) |
//           sealed payload (L - 32 bytes)
//
// Pure functions, and a reader owned by one task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "protocol/crypto/types.hpp"

namespace protocol::search_delta {

inline constexpr std::size_t kHeaderLen = 30;
inline constexpr std::size_t kMinRecordLen = 65;         // L
inline constexpr std::size_t kMaxRecordLen = 4194300;    // L; a whole record is at most 4 MiB
inline constexpr std::size_t kMaxPayloadLen = 4194236;
inline constexpr std::size_t kMaxLogLen = 32u * 1024 * 1024;
inline constexpr std::size_t kMaxRecords = 8192;

// The values are the list order, from 0.
#define KELO_SEARCH_DELTA_ERROR_KINDS(X) \
  X(TooShort)                            \
  X(MagicMismatch)                       \
  X(VersionMismatch)                     \
  X(KindMismatch)                        \
  X(ZeroBaseGeneration)                  \
  X(BaseTooShort)                        \
  X(BaseTagMismatch)                     \
  X(BadRecordLength)                     \
  X(Truncated)                           \
  X(GenerationMismatch)                  \
  X(EmptyPayload)                        \
  X(PlaintextTooLarge)                   \
  X(LogTooLarge)                         \
  X(TooManyRecords)                      \
  X(AeadFailure)                         \
  X(Csprng)
enum class SearchDeltaError : std::uint8_t { KELO_SEARCH_DELTA_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(SearchDeltaError e) noexcept;

struct SearchDeltaHeader {
  std::array<std::uint8_t, 16> base_tag{};
  std::uint64_t base_generation = 0;
  // The 30 header bytes; nothing when the base generation is 0.
  std::optional<std::array<std::uint8_t, kHeaderLen>> to_bytes() const;
};

struct SearchDeltaRecord {
  kelo::SecretBytes payload;
  std::uint64_t base_generation = 0;
  std::size_t end_offset = 0;  // file offset just past this record
};

// First 16 bytes of SHA-256 over the snapshot blob's first 34 bytes (its
// envelope header). BaseTooShort under 34 bytes.
kelo::Result<std::array<std::uint8_t, 16>, SearchDeltaError> search_delta_base_tag(
    std::span<const std::uint8_t> snapshot_blob);

kelo::Result<std::vector<std::uint8_t>, SearchDeltaError> encode_search_delta_record(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    const SearchDeltaHeader& header, std::span<const std::uint8_t> payload);
kelo::Result<std::vector<std::uint8_t>, SearchDeltaError> encode_search_delta_record_raw(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    const SearchDeltaHeader& header, std::span<const std::uint8_t> payload,
    std::span<const std::uint8_t, 24> nonce);

// Decodes the record at the start of `rest` (the bytes from the record's
// start to the end of the file). Errors 7, 8, 9, 14; the payload and the
// record's length (L + 4) on success.
struct DecodedRecord {
  kelo::SecretBytes payload;
  std::size_t length = 0;
};
kelo::Result<DecodedRecord, SearchDeltaError> decode_search_delta_record(
    std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
    const SearchDeltaHeader& header, std::span<const std::uint8_t> rest);

// End of the log: no more records (also after a torn tail).
struct EndOfLog {};

class SearchDeltaReader {
 public:
  // Errors 0 to 4, 6, 12. The reader keeps its own copy of the key and the
  // log bytes.
  static kelo::Result<SearchDeltaReader, SearchDeltaError> open(
      std::span<const std::uint8_t, 32> key, const protocol::types::AccountNumberHash& vault_id,
      std::span<const std::uint8_t, 16> expected_base_tag, std::span<const std::uint8_t> log);

  // The next record, the end of the log, or an error (the offset does not
  // move past a faulty record).
  kelo::Result<std::variant<SearchDeltaRecord, EndOfLog>, SearchDeltaError> next_record();

  const SearchDeltaHeader& header() const noexcept { return header_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  SearchDeltaReader() = default;
  kelo::SecretArray<32> key_;
  protocol::types::AccountNumberHash vault_id_;
  std::vector<std::uint8_t> log_;
  SearchDeltaHeader header_;
  std::size_t offset_ = kHeaderLen;
  std::size_t returned_ = 0;
};

}  // namespace protocol::search_delta
