/*
 * Keeps the table of paired browser extensions and decides whether a presented token belongs to
 * one of them. validate() scans the records in place, while the live listings are sorted copies
 * without the revoked ones. to_stored() and from_stored() carry the whole table, revoked records
 * too, to and from the form that is saved. Token values are duplicated through clone(), here and
 * in the conversions.
 */
#include "desktop/clipper/token.hpp"

#include <sodium.h>

#include <algorithm>

namespace desktop::clipper::token {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// One loop fills both a std::string and a SecretString. The high half of a byte comes first, so
// 0x3f becomes "3f".
template <class Out>
void append_hex(std::span<const std::uint8_t> bytes, Out& out) {
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
}

// Lengths first; equal lengths compared over the whole length, in
// constant time.
bool same_token(const kelo::SecretString& stored, std::span<const std::uint8_t> presented) noexcept {
  if (stored.size() != presented.size()) return false;
  // sodium_memcmp() over zero bytes reports equality, so an empty stored token would otherwise
  // match an empty presented one.
  if (presented.empty()) return false;  // no token is never a pairing
  return sodium_memcmp(stored.data(), presented.data(), presented.size()) == 0;
}

}  // namespace

TokenRegistry TokenRegistry::clone() const {
  TokenRegistry copy;
  copy.records.reserve(records.size());
  for (const auto& r : records) copy.records.push_back(r.clone());
  return copy;
}

TokenCheck TokenRegistry::validate(std::string_view extension_id,
                                   std::span<const std::uint8_t> token) const noexcept {
  // Live records are searched before revoked ones, so a pair that is on file both ways counts as
  // Valid. A known extension with a wrong token is NotPaired, the same as an unknown one.
  for (const bool revoked : {false, true})
    for (const auto& r : records)
      if (r.revoked == revoked && r.token.extension_id == extension_id && same_token(r.token.value, token))
        return revoked ? TokenCheck::Revoked : TokenCheck::Valid;
  return TokenCheck::NotPaired;
}

std::vector<std::pair<std::string, std::optional<std::uint64_t>>> TokenRegistry::live_paired() const {
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> rows;
  for (const auto& r : records)
    if (!r.revoked) rows.emplace_back(r.token.extension_id, r.paired_at);
  // The sort must be stable: unique() keeps the first row of each id, which is then the earliest
  // in the registry. Records (b, 5), (a, 7), (b, 9) give (a, 7), (b, 5).
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
             rows.end());
  return rows;
}

std::vector<std::string> TokenRegistry::live_extension_ids() const {
  std::vector<std::string> ids;
  for (auto& [id, at] : live_paired()) ids.push_back(std::move(id));
  return ids;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(bytes, out);
  return out;
}

// Differs from hex_lower() in its container, so the digits never pass through an ordinary string.
kelo::SecretString secret_hex_lower(std::span<const std::uint8_t> bytes) {
  kelo::SecretString out;
  append_hex(bytes, out);
  return out;
}

std::vector<protocol::paired_extension::PairedExtension> to_stored(const TokenRegistry& registry) {
  std::vector<protocol::paired_extension::PairedExtension> out;
  out.reserve(registry.records.size());
  for (const auto& r : registry.records)
    out.push_back({r.token.extension_id, r.token.value.clone(), r.revoked, r.paired_at});
  return out;
}

TokenRegistry from_stored(const std::vector<protocol::paired_extension::PairedExtension>& stored) {
  TokenRegistry registry;
  registry.records.reserve(stored.size());
  // The two record types order their members differently: here the token value comes before the
  // extension id, in to_stored() after it.
  for (const auto& e : stored)
    registry.records.push_back({{e.token_value.clone(), e.extension_id}, e.paired_at, e.revoked});
  return registry;
}

}  // namespace desktop::clipper::token
