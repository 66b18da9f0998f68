// People, devices and roster rows for the tests of the shared-vault identity
// records. Key pairs come from fixed seeds, so every run signs with the
// same keys.
#pragma once

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "identity_rng.hpp"
#include "kelo/hex.hpp"
#include "protocol/identity/device_key.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/group_roster.hpp"
#include "protocol/identity/person_invite.hpp"
#include "protocol/identity/person_key.hpp"
#include "protocol/identity/person_key_transition.hpp"
#include "protocol/identity/roster_rotation.hpp"

namespace identity_records {

using protocol::device_key::DeviceKeyPair;
using protocol::person_invite::GroupKeyContinuity;
using protocol::person_invite::GroupMemberState;
using protocol::person_invite::GroupRosterMember;
using protocol::person_invite::GroupRosterPayload;
using protocol::person_invite::GroupRosterRole;
using protocol::person_key::PersonKeyPair;

template <std::size_t N>
std::array<std::uint8_t, N> seeded(std::uint8_t seed) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return a;
}

inline PersonKeyPair person(std::uint8_t seed) {
  return PersonKeyPair::generate_raw(seeded<64>(seed), seeded<32>(seed + 100), seeded<32>(seed + 200));
}

inline DeviceKeyPair device(std::uint8_t seed) {
  return DeviceKeyPair::generate_raw(seeded<32>(seed + 50), seeded<32>(seed + 150));
}

inline std::string hex(std::span<const std::uint8_t> b) { return kelo::hex::encode_lower(b); }

inline const std::array<std::uint8_t, 16> kVault = seeded<16>(9);
inline const std::array<std::uint8_t, 16> kOtherVault = seeded<16>(10);

// A well-formed wrapped-key text (validation looks only at its width and alphabet).
inline std::string fake_wrapped(char c = 'a') { return std::string(2416, c); }

inline GroupRosterMember row_for(const PersonKeyPair& p, GroupRosterRole role, std::string name) {
  GroupRosterMember m;
  m.fingerprint_hex = hex(p.fingerprint());
  m.display_name = std::move(name);
  m.role = role;
  m.state = GroupMemberState::Live;
  m.member_kem_ek_hex = hex(p.kem_ek());
  m.member_ed_pk_hex = hex(p.ed_pk());
  m.member_mldsa_vk_hex = hex(p.mldsa_vk());
  m.continuity = GroupKeyContinuity::Current;
  if (role == GroupRosterRole::Member) m.wrapped_group_key_hex = fake_wrapped();
  return m;
}

// Owner plus the given members at `epoch`, rows in fingerprint order.
inline GroupRosterPayload roster_of(const PersonKeyPair& owner, std::initializer_list<const PersonKeyPair*> members,
                                    std::uint64_t epoch = 1) {
  GroupRosterPayload r;
  r.account_number_hash_hex = hex(kVault);
  r.group_key_epoch = epoch;
  r.owner_fingerprint_hex = hex(owner.fingerprint());
  r.members.push_back(row_for(owner, GroupRosterRole::Owner, "Owner"));
  char n = 'A';
  for (const auto* m : members) r.members.push_back(row_for(*m, GroupRosterRole::Member, std::string("Member ") + n++));
  std::sort(r.members.begin(), r.members.end(),
            [](const auto& a, const auto& b) { return a.fingerprint_hex < b.fingerprint_hex; });
  return r;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// CPU time of the calling thread: a cost bound measured this way holds
// however loaded the machine running the tests is.
inline std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A map of `n` distinct short keys whose values no entry reader accepts: what
// a group-key holder can seal under the 4 MiB cap to stall every reader with
// a quadratic duplicate-key check. The keys sit at the top level, at the top
// level with the last one repeating the first, or inside one entry object.
enum class WideMap { TopLevel, TopLevelDuplicate, InsideOneEntry };
inline std::string wide_map(std::size_t n, WideMap shape) {
  std::string members;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t name = (shape == WideMap::TopLevelDuplicate && i + 1 == n) ? 0 : i;
    members += (i == 0 ? "\"" : ",\"") + std::to_string(name) + "\":0";
  }
  if (shape == WideMap::InsideOneEntry) return "{\"" + std::string(32, 'a') + "\":{" + members + "}}";
  return "{" + members + "}";
}
inline std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// One round of a map codec's round-trip property: when `encode` accepts the
// map, `parse` reads its text back equal and `open` reads back what `seal`
// gave; when it refuses, `seal` refuses too. Returns whether it accepted.
template <class Map, class Encode, class Parse, class Seal, class Open>
bool round_trips(const Map& map, Encode encode, Parse parse, Seal seal, Open open, int round) {
  const auto text = encode(map);
  const auto blob = seal(map);
  if (!text) {
    EXPECT_FALSE(blob) << "round " << round;
    return false;
  }
  EXPECT_EQ(parse(bytes(*text)), map) << "round " << round << ": " << text->substr(0, 300);
  if (!blob) {
    ADD_FAILURE() << "round " << round << ": sealing refused what the encoder accepted";
    return true;
  }
  EXPECT_EQ(open(*blob), map) << "round " << round;
  return true;
}

// Seals each wide map's plaintext with `seal` and checks that `open` refuses
// it with `refusal` in well under the bound, measured in CPU time so that a
// loaded machine cannot make it fail: the bound is two orders of magnitude
// above what a reader linear in its input spends on 200,000 keys.
template <class Seal, class Open, class Err>
void expect_wide_maps_refused_quickly(std::size_t cap, Seal seal, Open open, Err refusal) {
  for (const auto shape : {WideMap::TopLevel, WideMap::TopLevelDuplicate, WideMap::InsideOneEntry}) {
    const auto plain = wide_map(200'000, shape);
    ASSERT_LT(plain.size(), cap);
    const auto blob = seal(bytes(plain));
    ASSERT_TRUE(blob);
    const auto start = thread_cpu_time();
    const auto r = open(*blob);
    const auto took = thread_cpu_time() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal);
    EXPECT_LT(took, std::chrono::seconds(5)) << "shape " << static_cast<int>(shape);
  }
}

// Pieces of text for round-trip property tests: first kWellFormedPieces of
// well-formed UTF-8 of every width and characters JSON must escape, then
// byte runs that are not UTF-8 (a character cut short, an overlong form, a
// surrogate, a value above U+10FFFF, a stray continuation byte).
inline constexpr std::size_t kWellFormedPieces = 12;
inline constexpr std::string_view kTextPieces[] = {
    "a", "Z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\"", "\\", "\n", std::string_view("\0", 1), "\x7f",
    "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"};

inline std::string random_lower_hex(std::mt19937_64& gen, std::size_t chars) {
  std::string out(chars, '0');
  for (auto& c : out) c = "0123456789abcdef"[gen() % 16];
  return out;
}

// Usually `good` itself; one time in `odds` bent the way a careless or
// hostile writer would: a letter upper-cased, a character dropped or added,
// or one of kTextPieces put in.
inline std::string maybe_bent(std::mt19937_64& gen, std::string good, unsigned odds = 8) {
  if (gen() % odds != 0) return good;
  const std::size_t at = good.empty() ? 0 : gen() % good.size();
  switch (gen() % 4) {
    case 0:
      if (!good.empty()) good[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(good[at])));
      break;
    case 1:
      if (!good.empty()) good.erase(at, 1);
      break;
    case 2: good.insert(at, 1, 'a'); break;
    default: good.insert(at, kTextPieces[gen() % std::size(kTextPieces)]); break;
  }
  return good;
}

inline std::uint64_t random_version(std::mt19937_64& gen) {
  switch (gen() % 4) {
    case 0: return 0;
    case 1: return UINT64_MAX;
    case 2: return gen() % 10;
    default: return gen();
  }
}

}  // namespace identity_records
