// Column ids of the Automerge binary format, named once for the change
// codec, the document reader and the document writer. A column's
// specification is (id << 4) | type; the values below are whole
// specifications with the deflate bit (8) clear.
#pragma once

#include <cstdint>

namespace automerge::detail::col {

inline constexpr std::uint32_t kDeflated = 8;

// Besides ascending specifications, the reference implementation requires
// each column's low byte without the deflate bit to be no lower than the
// previous column's, so it refuses, say, spec 324 after 128 (0x44 < 0x80).
// Files it refuses are refused here too.
inline bool below_in_low_byte(std::uint32_t prev, std::uint32_t spec) {
  return (spec & 0xf7u) < (prev & 0xf7u);
}

// Op columns, shared by change chunks and document chunks (a change stores
// pred lists, a document succ lists and op ids).
inline constexpr std::uint32_t kObjActor = 1;
inline constexpr std::uint32_t kObjCtr = 2;
inline constexpr std::uint32_t kKeyActor = 17;
inline constexpr std::uint32_t kKeyCtr = 19;
inline constexpr std::uint32_t kKeyStr = 21;
inline constexpr std::uint32_t kIdActor = 33;
inline constexpr std::uint32_t kIdCtr = 35;
inline constexpr std::uint32_t kInsert = 52;
inline constexpr std::uint32_t kAction = 66;
inline constexpr std::uint32_t kValMeta = 86;
inline constexpr std::uint32_t kVal = 87;
inline constexpr std::uint32_t kPredNum = 112;
inline constexpr std::uint32_t kPredActor = 113;
inline constexpr std::uint32_t kPredCtr = 115;
inline constexpr std::uint32_t kSuccNum = 128;
inline constexpr std::uint32_t kSuccActor = 129;
inline constexpr std::uint32_t kSuccCtr = 131;
inline constexpr std::uint32_t kExpand = 148;
inline constexpr std::uint32_t kMarkName = 165;

// Change columns of a document chunk.
inline constexpr std::uint32_t kChangeActor = 1;
inline constexpr std::uint32_t kChangeSeq = 3;
inline constexpr std::uint32_t kChangeMaxOp = 19;
inline constexpr std::uint32_t kChangeTime = 35;
inline constexpr std::uint32_t kChangeMessage = 53;
inline constexpr std::uint32_t kChangeDepsNum = 64;
inline constexpr std::uint32_t kChangeDepsIndex = 67;
inline constexpr std::uint32_t kChangeExtraMeta = 86;
inline constexpr std::uint32_t kChangeExtra = 87;

}  // namespace automerge::detail::col
