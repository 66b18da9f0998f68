// The memory errors' names and the JSON the page reads.
#include <nlohmann/json.hpp>

#include "kelo_core/memory.hpp"

namespace kelo_core::plugins::memory {

// The second argument to name is the fallback, so a kind missing from the list is reported as
// "Io". to_json_value tests the enum value and not this text, so such a kind gets no detail.
std::string_view to_string(MemoryReadErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(MemoryReadErrorKind, KELO_MEMORY_READ_ERROR_KINDS).name(kind, "Io");
}

std::string_view to_string(MemoryMutateErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(MemoryMutateErrorKind, KELO_MEMORY_MUTATE_ERROR_KINDS).name(kind, "Io");
}

std::string_view to_string(SeedCandidateRefusal r) noexcept {
  switch (r) {
    case SeedCandidateRefusal::Empty: return "empty";
    case SeedCandidateRefusal::TextTooLong: return "textTooLong";
    case SeedCandidateRefusal::ScanRejected: return "scanRejected";
  }
  // Reached only when r holds a value outside the enumerators; the page then still gets a known
  // word.
  return "empty";
}

namespace {

nlohmann::json io_detail(kelo_format::IoFailureKind io) {
  nlohmann::json d = nlohmann::json::object();
  d["io_error_kind"] = std::string(kelo_format::to_string(io));
  return d;
}

}  // namespace

// Only Io carries a "detail" key. For other kinds the key is absent, not null, so a reader must
// test for it.
nlohmann::json to_json_value(const MemoryReadError& e) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(to_string(e.kind));
  if (e.kind == MemoryReadErrorKind::Io) out["detail"] = io_detail(e.io);
  return out;
}

nlohmann::json to_json_value(const MemoryMutateError& e) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(to_string(e.kind));
  if (e.kind == MemoryMutateErrorKind::Io) {
    out["detail"] = io_detail(e.io);
  } else if (e.kind == MemoryMutateErrorKind::SeedCandidateRefused) {
    // nlohmann turns a braced list of pairs that start with a string into an object, so this
    // becomes {"index":2,"reason":"textTooLong"} and not an array.
    out["detail"] = {{"index", e.index}, {"reason", std::string(to_string(e.reason))}};
  } else if (e.kind == MemoryMutateErrorKind::SeedCapExceeded) {
    out["detail"] = {{"cap", e.cap}, {"remaining", e.remaining}, {"requested", e.requested}};
  }
  return out;
}

}  // namespace kelo_core::plugins::memory
