/*
 * Checks that a VaultHead survives the way from structure to stored bytes and back. It is encoded
 * into one canonical body, which is sealed with a MAC under the vault key or signed by a person or
 * a device, and the matching open function must return the same head. Most tests start from
 * sample_head, whose fixed values decide the lengths, offsets and hex strings expected below.
 * Patched and hand-built bodies pin down which error each kind of bad input gives, and with it the
 * order of the checks. The last tests cover version vectors, fingerprints and the head state
 * record on their own.
 */
#include "protocol/identity/vault_head.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <string>

#include "identity_rng.hpp"
#include "kelo/hex.hpp"

namespace vault_head_test {

namespace {

using namespace protocol::vault_head;
using identity_test::SeqRng;
using protocol::device_key::DeviceKeyPair;
using protocol::person_key::PersonKeyPair;

template <std::size_t N>
std::array<std::uint8_t, N> fill(std::uint8_t v) {
  std::array<std::uint8_t, N> a{};
  a.fill(v);
  return a;
}
// Only the first byte is set, so these ids sort by that byte: dev(1) comes before dev(2).
Id16 dev(std::uint8_t first) {
  Id16 d{};
  d[0] = first;
  return d;
}
VersionVectorEntry vv(std::uint8_t dev_first, std::uint64_t counter) { return {dev(dev_first), counter}; }

const std::array<std::uint8_t, 32> kVaultKey = fill<32>(0x11);
const Id16 kVault = fill<16>(0xAB);
const Id16 kOtherVault = fill<16>(0xAC);

// One parent and one version entry, which makes a body of 133 bytes. The fixed hex strings in the
// MAC test depend on each value here, so changing one means computing them again.
VaultHead sample_head(std::uint8_t mode = kModeMac) {
  VaultHead h;
  h.parents = {fill<32>(0x22)};
  h.version_vector = {{fill<16>(0x33), 5}};
  h.account_number_hash = kVault;
  h.manifest_hash = fill<32>(0xCD);
  h.sequence = 7;
  h.auth_mode = mode;
  return h;
}

// Built on first use and then shared by the tests. The fill bytes differ from those of the
// stranger and the device, so no two key pairs share a seed.
const PersonKeyPair& person() {
  static const PersonKeyPair p = PersonKeyPair::generate_raw(fill<64>(1), fill<32>(2), fill<32>(3));
  return p;
}
const PersonKeyPair& stranger() {
  static const PersonKeyPair p = PersonKeyPair::generate_raw(fill<64>(4), fill<32>(5), fill<32>(6));
  return p;
}
const DeviceKeyPair& device() {
  static const DeviceKeyPair d = DeviceKeyPair::generate_raw(fill<32>(7), fill<32>(8));
  return d;
}

// ---- Body -------------------------------------------------------------------

TEST(VaultHeadBody, LengthsFollowParentsAndEntries) {
  VaultHead h = sample_head();
  auto one_parent = h.encode_mac_input();
  ASSERT_TRUE(one_parent.has_value());
  // 69 bytes up to and including the parent count, 32 for the parent, 4 for the section length, 4
  // for the entry count and 24 for one entry: 133.
  EXPECT_EQ(one_parent->size(), 133u);
  h.parents.clear();
  EXPECT_EQ(h.encode_mac_input()->size(), 101u);
  h.parents = {fill<32>(1), fill<32>(2)};
  h.version_vector = {vv(1, 1), vv(2, 2), vv(3, 3)};
  // 77 bytes are fixed, each parent adds 32 and each entry 24 (a 16-byte device id and an 8-byte
  // counter), so two parents and three entries give 213.
  EXPECT_EQ(h.encode_mac_input()->size(), 77u + 64u + 72u);
}

TEST(VaultHeadBody, EncodingSortsParentsAndEntries) {
  VaultHead a = sample_head(), b = sample_head();
  a.parents = {fill<32>(0xB0), fill<32>(0xA0)};
  a.version_vector = {vv(2, 20), vv(1, 10)};
  b.parents = {fill<32>(0xA0), fill<32>(0xB0)};
  b.version_vector = {vv(1, 10), vv(2, 20)};
  // Two heads that differ only in the order of their lists must give the same bytes, or the same
  // head would get different MACs and ids.
  EXPECT_EQ(*a.encode_mac_input(), *b.encode_mac_input());
  auto parsed = parse_head_canonical(*a.encode_mac_input(), kModeMac);
  ASSERT_TRUE(parsed.has_value());
  // The parsed head is compared with b, the one already in sorted order, because the body carries
  // that order and not the one a was filled in.
  EXPECT_EQ(*parsed, b);
}

// Sorting cannot repair duplicates, so equal parents or a device listed twice are refused with the
// same Unsorted errors the parser uses: the order has to be strictly rising.
TEST(VaultHeadBody, EncodingRefusals) {
  struct Case {
    const char* name;
    void (*mutate)(VaultHead&);
    VaultHeadError want;
  } cases[] = {
      {"three parents", [](VaultHead& h) { h.parents = {fill<32>(1), fill<32>(2), fill<32>(3)}; },
       VaultHeadError::TooManyParents},
      {"no entry", [](VaultHead& h) { h.version_vector.clear(); }, VaultHeadError::EmptyVersionVector},
      {"equal parents", [](VaultHead& h) { h.parents = {fill<32>(1), fill<32>(1)}; },
       VaultHeadError::UnsortedParents},
      {"same device twice", [](VaultHead& h) { h.version_vector = {vv(1, 1), vv(1, 2)}; },
       VaultHeadError::UnsortedVersionVector},
  };
  for (const auto& c : cases) {
    VaultHead h = sample_head();
    c.mutate(h);
    auto r = h.encode_mac_input();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

// Builds a body by hand so the parser sees what no encoder would write.
std::vector<std::uint8_t> raw_body(std::uint8_t mode, std::vector<std::array<std::uint8_t, 32>> parents,
                                   std::uint32_t section_len, std::uint32_t count,
                                   std::vector<VersionVectorEntry> entries) {
  // Layout by offset: the ten-byte label at 0, the version at 10, the mode at 11, the vault id at
  // 12, the manifest hash at 28, the sequence at 60, the parent count at 68 and the parents from
  // 69.
  std::vector<std::uint8_t> b{'k', 'e', 'l', 'o', '-', 'v', '0', '.', '1', ':', 0x01, mode};
  b.insert(b.end(), kVault.begin(), kVault.end());
  auto m = fill<32>(0xCD);
  b.insert(b.end(), m.begin(), m.end());
  // The sequence 7 as eight big-endian bytes: seven zeros, then 7.
  for (int i = 0; i < 8; ++i) b.push_back(i == 7 ? 7 : 0);
  // The parent count always agrees with the parents given; the cases with a false count patch byte
  // 68 of a good body instead.
  b.push_back(static_cast<std::uint8_t>(parents.size()));
  for (auto& p : parents) b.insert(b.end(), p.begin(), p.end());
  // Section length and entry count are written as given, without looking at the entries, so a case
  // can make them disagree. Both are big-endian: 52 becomes 00 00 00 34. A truthful length is 4
  // for the count plus 24 for each entry.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(section_len >> s));
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(count >> s));
  for (auto& e : entries) {
    b.insert(b.end(), e.device_id.begin(), e.device_id.end());
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(e.counter >> s));
  }
  return b;
}

TEST(VaultHeadBody, ParserRefusals) {
  const auto good = *sample_head().encode_mac_input();
  // Changes one byte of a valid 133-byte body, so that byte is the only reason for the refusal.
  // Offset 8 is the digit after "v0." in the label.
  auto with = [&](std::size_t off, std::uint8_t v) {
    auto b = good;
    b[off] = v;
    return b;
  };
  auto first = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
  // With no parents the section starts at 73. Cutting the body to 73 + 27 makes the length field
  // true, so the refusal comes from 27 - 4 = 23 not being a whole number of 24-byte entries, not
  // from a length mismatch.
  auto shorter_section = raw_body(1, {}, 27, 1, {vv(1, 1)});
  shorter_section.resize(73 + 27);
  // Some cases fix the order of the checks. Three parents would need 69 + 96 = 165 bytes, more
  // than the 133 present, yet the answer is TooManyParents, so the count is judged before the
  // bytes are looked for. Two claimed parents use up all 133 bytes and leave none for the section
  // length, hence TooShort.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    VaultHeadError want;
  } cases[] = {
      {"v0.2 label", with(8, '2'), VaultHeadError::BadPrefix},
      {"version byte 2", with(10, 0x02), VaultHeadError::BadVersion},
      {"mode 2 for mode 1", with(11, 0x02), VaultHeadError::ModeMismatch},
      {"nine bytes", first(9), VaultHeadError::TooShort},
      {"68 bytes", first(68), VaultHeadError::TooShort},
      {"three parents", with(68, 3), VaultHeadError::TooManyParents},
      {"two parents claimed, one present", with(68, 2), VaultHeadError::TooShort},
      {"parents out of order", raw_body(1, {fill<32>(2), fill<32>(1)}, 28, 1, {vv(1, 1)}),
       VaultHeadError::UnsortedParents},
      {"equal parents", raw_body(1, {fill<32>(2), fill<32>(2)}, 28, 1, {vv(1, 1)}), VaultHeadError::UnsortedParents},
      {"section longer than the body", raw_body(1, {}, 52, 1, {vv(1, 1)}), VaultHeadError::LengthMismatch},
      {"body past the section", raw_body(1, {}, 4, 0, {vv(1, 1)}), VaultHeadError::LengthMismatch},
      {"section of 27", shorter_section, VaultHeadError::BadVersionVectorLength},
      {"section below 4", [] {
         // The body is cut to match the claimed length of 3, so the length agrees and the refusal
         // is about a section too small to hold its own four-byte count.
         auto b = raw_body(1, {}, 3, 0, {});
         b.resize(73 + 3);
         return b;
       }(), VaultHeadError::BadVersionVectorLength},
      {"count disagrees", raw_body(1, {}, 52, 1, {vv(1, 1), vv(2, 2)}), VaultHeadError::BadVersionVectorLength},
      {"no entry", raw_body(1, {}, 4, 0, {}), VaultHeadError::EmptyVersionVector},
      {"entries out of order", raw_body(1, {}, 52, 2, {vv(2, 1), vv(1, 1)}), VaultHeadError::UnsortedVersionVector},
      {"same device twice", raw_body(1, {}, 52, 2, {vv(1, 1), vv(1, 1)}), VaultHeadError::UnsortedVersionVector},
  };
  for (const auto& c : cases) {
    auto r = parse_head_canonical(c.body, kModeMac);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << " got " << to_string(r.error());
  }
}

// ---- Mode 1 -----------------------------------------------------------------

TEST(VaultHeadMac, FixedVectorSealsOpensAndNamesItself) {
  auto stored = sample_head().seal(kVaultKey);
  ASSERT_TRUE(stored.has_value());
  // The 133-byte body followed by a 32-byte MAC.
  ASSERT_EQ(stored->bytes.size(), 165u);
  // Computed independently (HKDF-SHA256 subkey, HMAC-SHA256, SHA-256).
  EXPECT_EQ(kelo::hex::encode_lower(std::span(stored->bytes).last(32)),
            "90bf192f9f046b3720d4f3fe2ee03d75fb7f41403a2e611e3c3e8c00979c63c5");
  EXPECT_EQ(kelo::hex::encode_lower(stored->head_id),
            "c24b65a870c973c5e78346399139369ab949c775b6649fe3d8646e234eaa06b0");
  // The id covers the stored bytes as a whole, MAC included, so it can be computed again from a
  // file without the vault key.
  EXPECT_EQ(compute_head_id(stored->bytes), stored->head_id);
  EXPECT_EQ(head_fingerprint(stored->head_id), "R48C-GRS2");

  auto opened = open_vault_head(kVaultKey, stored->bytes);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, sample_head());
}

TEST(VaultHeadMac, EveryBitFlipIsMacMismatchAndLengthFloorIs105) {
  const auto stored = sample_head().seal(kVaultKey)->bytes;
  // Walks all 165 * 8 = 1320 bits. Flipping bit 0 spoils the first letter of the label, yet the
  // answer must be MacMismatch and not BadPrefix: nothing in the body is judged before the MAC has
  // been checked.
  for (std::size_t bit = 0; bit < stored.size() * 8; ++bit) {
    auto b = stored;
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = open_vault_head(kVaultKey, b);
    ASSERT_FALSE(r.has_value()) << bit;
    ASSERT_EQ(r.error(), VaultHeadError::MacMismatch) << bit;
  }
  EXPECT_EQ(open_vault_head(fill<32>(0x12), stored).error(), VaultHeadError::MacMismatch);
  // The floor is 73 bytes of body, for no parents and the section length, plus 32 of MAC. At 104
  // the length is refused; at 105 the zeros get as far as the MAC.
  EXPECT_EQ(open_vault_head(kVaultKey, std::vector<std::uint8_t>(104, 0)).error(), VaultHeadError::TooShort);
  EXPECT_EQ(open_vault_head(kVaultKey, std::vector<std::uint8_t>(105, 0)).error(), VaultHeadError::MacMismatch);

  // 105 bytes with a valid MAC pass the floor and the MAC, then fail on the
  // body (73 bytes claiming one parent).
  std::vector<std::uint8_t> body(stored.begin(), stored.begin() + 73);
  const auto mac = compute_vault_head_mac(kVaultKey, body);
  body.insert(body.end(), mac.begin(), mac.end());
  ASSERT_EQ(body.size(), 105u);
  // The same error as below the floor, but from the parser: the count at offset 68 says one
  // parent, and only 4 of its 32 bytes are there.
  EXPECT_EQ(open_vault_head(kVaultKey, body).error(), VaultHeadError::TooShort);
}

TEST(VaultHeadMac, ModeByteIsWrittenAsHeldAndChecked) {
  const auto body = *sample_head().encode_mac_input();
  EXPECT_EQ(parse_head_canonical(body, kModePerson).error(), VaultHeadError::ModeMismatch);
  // Sealing does not check the mode and writes what the head holds. The refusal comes at opening,
  // after a MAC that is correct, so it is the mode check alone that stops this head.
  auto odd = sample_head(kModePerson).seal(kVaultKey);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->bytes[11], kModePerson);
  EXPECT_EQ(open_vault_head(kVaultKey, odd->bytes).error(), VaultHeadError::ModeMismatch);
}

// ---- Mode 2 -----------------------------------------------------------------

TEST(VaultHeadPerson, SignAndOpenWithinTheVaultScope) {
  SeqRng rng;
  // The signer is second in the list, so opening has to look past the first reader.
  const auto readers = std::vector{stranger().public_half(), person().public_half()};
  const Id16 author = head_author_id(person().public_half(), kVault);
  // An author id is derived from the public key and the vault together, so one person has
  // different ids in different vaults.
  EXPECT_NE(author, head_author_id(person().public_half(), kOtherVault));

  auto stored = sign_vault_head(sample_head(kModePerson), author, person(), rng);
  ASSERT_TRUE(stored.has_value());
  // A signature of 3373 bytes, then the 16-byte author id, then the body: 3389 bytes stand before
  // the 133 of the body.
  EXPECT_EQ(stored->bytes.size(), 3389u + 133u);
  EXPECT_TRUE(std::equal(author.begin(), author.end(), stored->bytes.begin() + 3373));

  auto opened = open_signed_vault_head(stored->bytes, readers, kVault);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->head, sample_head(kModePerson));
  EXPECT_EQ(opened->author_id, author);

  const auto only_stranger = std::vector{stranger().public_half()};
  EXPECT_EQ(open_signed_vault_head(stored->bytes, only_stranger, kVault).error(), VaultHeadError::UnknownSigner);
  // The signature is good and the signer is listed, but under the other vault no reader's id
  // matches the one stored, so the answer is UnknownSigner.
  EXPECT_EQ(open_signed_vault_head(stored->bytes, readers, kOtherVault).error(), VaultHeadError::UnknownSigner);

  auto tampered = stored->bytes;
  // Flips the lowest bit of the last version counter, 5 to 4. The author id is untouched, so the
  // signer is still found and the signature is what fails.
  tampered.back() ^= 1;
  EXPECT_EQ(open_signed_vault_head(tampered, readers, kVault).error(), VaultHeadError::BadSignature);
  // Leaves a single byte of body. The signature cannot match either, so TooShort shows that the
  // length is checked first.
  EXPECT_EQ(open_signed_vault_head(std::span(stored->bytes).first(3390), readers, kVault).error(),
            VaultHeadError::TooShort);
}

TEST(VaultHeadPerson, SigningRefusesTheWrongModeAndAShortBodyUnderAGoodSignatureIsTooShort) {
  SeqRng rng;
  const Id16 author = head_author_id(person().public_half(), kVault);
  // Unlike sealing with a MAC, both signing functions refuse a head whose mode is not their own.
  EXPECT_EQ(sign_vault_head(sample_head(kModeMac), author, person(), rng).error(), VaultHeadError::ModeMismatch);
  EXPECT_EQ(sign_device_vault_head(sample_head(kModePerson), dev(1), device(), rng).error(),
            VaultHeadError::ModeMismatch);

  auto body = *sample_head(kModePerson).encode_mac_input();
  // Ends the body right before the parent count at offset 68. It is signed by hand below because
  // sign_vault_head takes a head and not raw bytes.
  body.resize(68);
  auto sig = person().sign(head_signature_message(author, body), rng);
  ASSERT_TRUE(sig.has_value());
  auto stored = sig->to_bytes();
  stored.insert(stored.end(), author.begin(), author.end());
  stored.insert(stored.end(), body.begin(), body.end());
  const auto readers = std::vector{person().public_half()};
  EXPECT_EQ(open_signed_vault_head(stored, readers, kVault).error(), VaultHeadError::TooShort);
}

// ---- Mode 3 -----------------------------------------------------------------

TEST(VaultHeadDevice, SignAndOpenForTheExpectedVaultOnly) {
  SeqRng rng;
  const Id16 id = dev(0x42);
  const auto other = DeviceKeyPair::generate_raw(fill<32>(9), fill<32>(10));
  // Pairs each device key with the id it is bound to. The signing device is second, so the search
  // has to go on past another entry.
  const std::vector<BoundDevice> bound{{other.public_half(), dev(0x41)}, {device().public_half(), id}};

  auto stored = sign_device_vault_head(sample_head(kModeDevice), id, device(), rng);
  ASSERT_TRUE(stored.has_value());
  auto opened = open_device_signed_vault_head(stored->bytes, bound, kVault);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->device_id, id);
  EXPECT_EQ(opened->head, sample_head(kModeDevice));

  // The device is bound and its signature is good; the expected vault alone makes this fail, and
  // it is reported as UnknownSigner.
  EXPECT_EQ(open_device_signed_vault_head(stored->bytes, bound, kOtherVault).error(), VaultHeadError::UnknownSigner);
  const std::vector<BoundDevice> not_bound{{other.public_half(), dev(0x41)}};
  EXPECT_EQ(open_device_signed_vault_head(stored->bytes, not_bound, kVault).error(), VaultHeadError::UnknownSigner);
  // The device is looked up by its stored id and the signature is then checked with the key bound
  // to that id. A known id with another key therefore gives BadSignature, not UnknownSigner.
  const std::vector<BoundDevice> wrong_key{{other.public_half(), id}};
  EXPECT_EQ(open_device_signed_vault_head(stored->bytes, wrong_key, kVault).error(), VaultHeadError::BadSignature);

  // The two signed modes use different labels: a device signature is not a
  // person signature over the same signer id and body.
  EXPECT_NE(head_signature_message(id, std::span(stored->bytes).subspan(3389)),
            device_head_signature_message(id, std::span(stored->bytes).subspan(3389)));
}

// ---- Version vectors, fingerprints, head state ------------------------------

TEST(VersionVector, Dominance) {
  using V = std::vector<VersionVectorEntry>;
  struct Case {
    const char* name;
    V a, b;
    // How a compares with b. A device missing from one side counts as 0 there, so a counter of 0
    // against an empty b is not ahead. NotAhead covers both equal vectors and those where b alone
    // is ahead. Empty is the answer when a has no entries, whatever b holds.
    VvDominance want;
  } cases[] = {
      {"equal", {vv(1, 3)}, {vv(1, 3)}, VvDominance::NotAhead},
      {"a ahead", {vv(1, 4)}, {vv(1, 3)}, VvDominance::Dominates},
      {"both ahead somewhere", {vv(1, 4)}, {vv(1, 3), vv(2, 1)}, VvDominance::Concurrent},
      {"b ahead", {vv(1, 3)}, {vv(1, 3), vv(2, 1)}, VvDominance::NotAhead},
      {"a empty", {}, {vv(1, 1)}, VvDominance::Empty},
      {"both empty", {}, {}, VvDominance::Empty},
      {"zero counter against empty", {vv(1, 0)}, {}, VvDominance::NotAhead},
      {"a has a device b lacks", {vv(1, 3), vv(2, 1)}, {vv(1, 3)}, VvDominance::Dominates},
  };
  for (const auto& c : cases) EXPECT_EQ(vv_dominance(c.a, c.b), c.want) << c.name;
}

TEST(HeadFingerprint, NineCharactersOfCrockfordWithAHyphen) {
  // The Crockford alphabet has 32 characters and leaves out I, L, O and U.
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (int i = 0; i < 64; ++i) {
    HeadId id{};
    id[0] = static_cast<std::uint8_t>(i);
    // The cast wraps above 255, as in 63 * 7 = 441, which becomes 185. Only the shape of the
    // fingerprint is tested, so the exact values do not matter.
    id[31] = static_cast<std::uint8_t>(i * 7);
    const auto fp = head_fingerprint(id);
    ASSERT_EQ(fp.size(), 9u);
    EXPECT_EQ(fp[4], '-');
    for (std::size_t j = 0; j < 9; ++j)
      if (j != 4) {
        EXPECT_NE(alphabet.find(fp[j]), std::string::npos) << fp;
      }
  }
}

TEST(HeadState, RecordIsMagicVersionStateThenTheHead) {
  const std::vector<std::uint8_t> head(200, 0x5A);
  const auto rec = encode_head_state(head, 2);
  // Four bytes of magic, one of version and one of state stand before the 200 bytes of the head.
  ASSERT_EQ(rec.size(), 206u);
  EXPECT_EQ(std::string(rec.begin(), rec.begin() + 4), "KLH1");
  EXPECT_EQ(rec[4], 0x01);
  EXPECT_EQ(rec[5], 0x02);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), rec.begin() + 6));
}

TEST(HeadState, DecodeRoundTripsEveryStateAndBodyLength) {
  for (std::uint8_t state = 0; state < 5; ++state)
    for (std::size_t len : {0u, 1u, 101u, 3500u}) {
      std::vector<std::uint8_t> head(len);
      // The contents depend on position and state, so shifted or mixed-up bytes would not compare
      // equal.
      for (std::size_t i = 0; i < len; ++i) head[i] = static_cast<std::uint8_t>(i * 7 + state);
      const auto rec = encode_head_state(head, state);
      const auto back = decode_head_state(rec);
      ASSERT_TRUE(back) << int(state) << " " << len;
      EXPECT_EQ(back->state, state);
      EXPECT_TRUE(std::ranges::equal(back->stored, head));
    }
}

TEST(HeadState, DecodeRefusesShortForeignAndNewerRecords) {
  const std::vector<std::uint8_t> head(40, 0x11);
  auto rec = encode_head_state(head, 1);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    VaultHeadError want;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto r = rec;
    r[at] = v;
    return r;
  };
  // Five bytes are one short of the six-byte header and are refused although the magic and version
  // are right. Version 0 is refused just like 2, so the version must match exactly and is not
  // treated as an upper limit.
  const Case cases[] = {
      {"empty", {}, VaultHeadError::TooShort},
      {"five bytes", {'K', 'L', 'H', '1', 1}, VaultHeadError::TooShort},
      {"other magic", with(3, '2'), VaultHeadError::BadMagic},
      {"lower-case magic", with(0, 'k'), VaultHeadError::BadMagic},
      {"version 2", with(4, 2), VaultHeadError::BadVersion},
      {"version 0", with(4, 0), VaultHeadError::BadVersion},
  };
  for (const auto& c : cases) {
    const auto got = decode_head_state(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

}  // namespace

}  // namespace vault_head_test
