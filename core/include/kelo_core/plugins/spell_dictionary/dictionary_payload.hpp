// The spell checker's personal dictionary as it travels between devices: the
// words added and the words ignored in one vault, with a clock per word
// ("personal_words/<word>", "ignore_words/<word>"; an entry whose word is no
// longer listed is a removal clock). Its payload, sealed in
// `vault.dictionary`, is a compact LEB128 layout whose version is the sealed
// blob's format byte: 1 holds the two lists, 2 the lists and the clocks.
//
// Thread safety: the record is a plain value and the functions are pure;
// `write_mutex` serialises the writers of the file across the process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_core::plugins::sync::dictionary_payload {

inline constexpr std::uint8_t kPayloadV1 = 1;
inline constexpr std::uint8_t kPayloadV2 = 2;

// Payload version 2. Canonical form: words in NFC, each list strictly
// ascending by bytes, clock keys with NFC word parts. A word may stand in both
// lists.
struct PersonalDictionaryData {
  std::vector<std::string> personal_words;
  std::vector<std::string> ignore_words;
  std::map<std::string, std::uint64_t> clocks;

  // Lists the word (in NFC; duplicates are removed by canonicalisation) and
  // stamps its clock at `now_ms`, never below the clock it held plus one, so an
  // edit under a clock that runs behind still wins. Returns the clock held
  // before.
  std::optional<std::uint64_t> add_personal(std::string_view word, std::uint64_t now_ms);
  std::optional<std::uint64_t> add_ignore(std::string_view word, std::uint64_t now_ms);

  PersonalDictionaryData canonicalized() const;
  // The version 2 payload of the canonical copy; nothing only if encoding
  // failed, which no record in memory causes.
  std::optional<std::vector<std::uint8_t>> try_encode() const;

  friend bool operator==(const PersonalDictionaryData&, const PersonalDictionaryData&) = default;
};

// Payload version 1: the two lists alone.
struct PersonalDictionaryV1 {
  std::vector<std::string> personal_words;
  std::vector<std::string> ignore_words;
};

// The list name, "/", the word in NFC.
std::string clock_key(std::string_view list, std::string_view word);

// The record of a payload, as read (not canonicalised), or nothing for a
// missing or unknown version and for any malformed payload (a length or
// varint past the end, a varint over 64 bits, a word that is not UTF-8).
// Bytes after the last field are ignored; version 1 reads with no clocks.
std::optional<PersonalDictionaryData> decode_dictionary_payload(std::optional<std::uint8_t> version,
                                                                std::span<const std::uint8_t> payload);

// Keeps every word either copy lists unless the copy lacking it holds a newer
// clock for it, and every clock of both; the result is canonical and does not
// depend on the order of the arguments.
PersonalDictionaryData merge_personal_dictionaries(const PersonalDictionaryData& first,
                                                   const PersonalDictionaryData& second);

// Held from reading `vault.dictionary` until the new file is written or
// removed, by the spell checker and the sync cycle alike. Lock order: one of
// the single-file locks at the end of the order; hold no other single-file
// lock while waiting for it.
std::mutex& write_mutex();

}  // namespace kelo_core::plugins::sync::dictionary_payload
