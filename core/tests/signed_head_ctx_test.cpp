// Sealing and opening a shared vault's heads through the signed context:
// who signs (the device wins over the person), which heads open, and the
// signatures checked by the public reference libraries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo/rng.hpp"
#include "plugins/sync/cycle/head_authority.hpp"
#include "testkit/oracle.hpp"

namespace signed_head_ctx_test {

namespace {

namespace ha = kelo_core::plugins::sync::head_authority;
namespace vh = protocol::vault_head;
using protocol::device_key::DeviceKeyPair;
using protocol::person_key::PersonKeyPair;
using E = vh::VaultHeadError;
using Id16 = std::array<std::uint8_t, 16>;
using kelo::hex::encode_lower;

// Byte i is start + 3 * i reduced modulo 256, so the same start gives the same bytes on every
// call. counting<16>(0x40) runs 0x40, 0x43, 0x46 and ends at 0x6d, and starts 0x90 and 0x91 differ
// in every byte.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t start) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + 3 * i);
  return a;
}

// The same s rebuilds the same key pair, so the tests call person(1) again wherever they need that
// person. The seeds start at s, s + 1 and s + 2; the reference-library test spells out 1, 2 and 3
// for person(1) and must change along with this.
PersonKeyPair person(std::uint8_t s) {
  return PersonKeyPair::generate_raw(counting<64>(s), counting<32>(s + 1), counting<32>(s + 2));
}
// Takes the starts s and s + 1, so device(0x20) and device(0x21) would have one seed in common.
// The tests keep their values at least 0x10 apart.
DeviceKeyPair device(std::uint8_t s) { return DeviceKeyPair::generate_raw(counting<32>(s), counting<32>(s + 1)); }

const Id16 kVault = counting<16>(0x40), kDevice = counting<16>(0x90), kOtherDevice = counting<16>(0x91);

// Leaves auth_mode at its default, which a test below compares with the head after sealing. The
// sequence 42 is the value open_error looks for in an opened head.
vh::VaultHead sample_head() {
  vh::VaultHead head;
  head.parents = {counting<32>(7)};
  head.version_vector = {{kDevice, 3}};
  head.account_number_hash = kVault;
  head.manifest_hash = counting<32>(11);
  head.sequence = 42;
  return head;
}

// Binds a public half to whatever id is passed. Nothing ties the two together here, which lets the
// tests list a wrong key under a real device id.
ha::SignedHeadCtx::BoundSigner signer_of(const DeviceKeyPair& key, const Id16& id) { return {key.public_half(), id}; }

// Holds the person's keys and lists the matching public half, so this context opens the heads it
// seals. It lists no device.
ha::SignedHeadCtx person_ctx(std::uint8_t s) {
  return ha::SignedHeadCtx::create(person(s), kVault, {person(s).public_half()});
}

// A failed seal is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller then gets an empty vector, so check the size before
// indexing into it.
std::vector<std::uint8_t> seal(const ha::SignedHeadCtx& ctx, const vh::VaultHead& head = sample_head()) {
  kelo_core::rng::OsRng rng;
  auto sealed = ha::Signed(ctx).seal(head, rng);
  EXPECT_TRUE(sealed) << (sealed ? "" : vh::to_string(sealed.error()));
  return sealed ? sealed->bytes : std::vector<std::uint8_t>{};
}

// Turns the outcome into an optional, where nullopt means the head was sealed, so that a table row
// can state either outcome.
std::optional<E> seal_error(const ha::SignedHeadCtx& ctx) {
  kelo_core::rng::OsRng rng;
  auto sealed = ha::Signed(ctx).seal(sample_head(), rng);
  if (sealed) return std::nullopt;
  return sealed.error();
}

// nullopt means the record opened and its sequence was checked too; a head that opens with other
// content fails the test here.
std::optional<E> open_error(const ha::SignedHeadCtx& ctx, std::span<const std::uint8_t> record,
                            std::span<const ha::SignedHeadCtx::BoundSigner> extra = {}) {
  auto opened = ctx.open_with(record, extra);
  if (opened) {
    EXPECT_EQ(opened->sequence, 42u);
    return std::nullopt;
  }
  return opened.error();
}

// The first context has both a person and a device to sign with, the second only the person. The
// mode byte and the signer id of the sealed bytes show which key was used.
TEST(SignedHeadCtx, WhoSignsAndInWhichMode) {
  const auto key = device(0x20);
  const auto with_device =
      ha::SignedHeadCtx::with_device(person_ctx(1), device(0x20), kDevice, {signer_of(device(0x30), kOtherDevice)});
  const auto head = sample_head();
  const auto by_device = seal(with_device, head);
  ASSERT_GT(by_device.size(), vh::kSignatureFormatOffset);
  EXPECT_EQ(by_device[vh::kSignatureFormatOffset], vh::kModeDevice);
  // The signer id fills the bytes from kSignerIdOffset up to the end of the signed header, and for
  // a device head it is the device's own id.
  EXPECT_EQ(std::vector(by_device.begin() + vh::kSignerIdOffset, by_device.begin() + vh::kSignedHeaderBytes),
            std::vector(kDevice.begin(), kDevice.end()));
  // The head handed in keeps its own mode.
  EXPECT_EQ(head.auth_mode, vh::kModeMac);

  const auto by_person = seal(person_ctx(1));
  ASSERT_GT(by_person.size(), vh::kSignatureFormatOffset);
  EXPECT_EQ(by_person[vh::kSignatureFormatOffset], vh::kModePerson);

  // Both contexts can open the person's heads but seal nothing: the first is built as a reader,
  // the second gets only the public half.
  const auto reader = ha::SignedHeadCtx::person_only_reader(person(1), kVault, person(1).public_half());
  const auto nobody = ha::SignedHeadCtx::create(std::nullopt, kVault, {person(1).public_half()});
  const auto person_only = person_ctx(1);
  const struct {
    const char* name;
    const ha::SignedHeadCtx& ctx;
    std::optional<E> seal;
    std::optional<E> open_device_head;
    std::optional<E> open_person_head;
  } cases[] = {
      {"with the device", with_device, std::nullopt, std::nullopt, std::nullopt},
      {"person only", person_only, std::nullopt, E::UnknownSigner, std::nullopt},
      {"person-only reader", reader, E::NoSigner, E::UnknownSigner, std::nullopt},
      {"no person, no device", nobody, E::NoSigner, E::UnknownSigner, std::nullopt},
  };
  // Without a listed device, a device head ends in UnknownSigner, even where the context belongs
  // to the person whose device sealed it.
  for (const auto& c : cases) {
    EXPECT_EQ(seal_error(c.ctx), c.seal) << c.name;
    EXPECT_EQ(open_error(c.ctx, by_device), c.open_device_head) << c.name;
    EXPECT_EQ(open_error(c.ctx, by_person), c.open_person_head) << c.name;
  }
  EXPECT_FALSE(reader.may_sign());
  EXPECT_TRUE(reader.signers().empty());
}

TEST(SignedHeadCtx, OpeningRulesAndTheExtraSigners) {
  const auto key = device(0x20);
  const auto stranger = device(0x50);
  const auto by_device = seal(ha::SignedHeadCtx::with_device(person_ctx(1), device(0x20), kDevice, {}));
  const auto by_stranger_person = seal(person_ctx(9));
  // Knows only the stranger, under kOtherDevice. A head from kDevice therefore finds no entry
  // among the context's own signers, and the extras decide the result.
  const auto listed = ha::SignedHeadCtx::with_readers(person_ctx(1), {signer_of(stranger, kOtherDevice)});
  const std::vector<ha::SignedHeadCtx::BoundSigner> extra{signer_of(key, kDevice)};
  // The right id with the wrong key: the lookup by id succeeds and the check of the signature
  // fails, so the result is BadSignature and not UnknownSigner.
  const std::vector<ha::SignedHeadCtx::BoundSigner> wrong_extra{signer_of(stranger, kDevice)};
  auto tampered = by_device;
  // Flips one bit and leaves the signer id intact, so the extras still find the key and the
  // failure comes from the signature.
  tampered[5] ^= 0x01;
  // The extras know this signer, yet the row expects TooShort: a record cut to 3400 bytes is
  // refused for its length.
  const std::vector<std::uint8_t> short_record(by_device.begin(), by_device.begin() + 3400);
  const struct {
    const char* name;
    std::span<const std::uint8_t> record;
    std::span<const ha::SignedHeadCtx::BoundSigner> extra;
    std::optional<E> expect;
  } cases[] = {
      {"device head, own signers fail, no extras", by_device, {}, E::UnknownSigner},
      {"device head, the extras know it", by_device, extra, std::nullopt},
      {"device head, the extras give the second error", by_device, wrong_extra, E::BadSignature},
      {"person head of another person ignores the extras", by_stranger_person, extra, E::UnknownSigner},
      {"a broken signature", tampered, extra, E::BadSignature},
      {"3400 bytes", short_record, extra, E::TooShort},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(listed, c.record, c.extra), c.expect) << c.name;

  // The authority tells a bad signature and an unknown author apart.
  const ha::Signed authority(listed);
  // The authority maps the context's errors to its own: BadSignature becomes SignatureMismatch,
  // UnknownSigner becomes AuthorUnknown and TooShort becomes Invalid. The plain open at the end
  // still reports the vault head error itself.
  EXPECT_EQ(authority.open_with(tampered, extra).error(), ha::HeadOpenError::SignatureMismatch);
  EXPECT_EQ(authority.open_with(by_device, {}).error(), ha::HeadOpenError::AuthorUnknown);
  EXPECT_EQ(authority.open_with(short_record, {}).error(), ha::HeadOpenError::Invalid);
  EXPECT_TRUE(authority.has_signed_head_context());
  EXPECT_EQ(authority.open(by_device).error(), E::UnknownSigner);
}

// An entry counts as already listed only if both id and key match. With kDevice listed under
// another key, the own entry is still added, which makes 2; with the exact entry present, the list
// stays at 2.
TEST(SignedHeadCtx, WithDeviceListsItsOwnEntryOnce) {
  const auto key = device(0x20);
  const auto other = signer_of(device(0x30), kOtherDevice);
  const struct {
    const char* name;
    std::vector<ha::SignedHeadCtx::BoundSigner> given;
    std::size_t expect;
  } cases[] = {
      {"empty", {}, 1},
      {"another device", {other}, 2},
      {"already listed", {other, signer_of(key, kDevice)}, 2},
      {"same id, another key", {signer_of(device(0x60), kDevice)}, 2},
  };
  for (const auto& c : cases) {
    const auto ctx = ha::SignedHeadCtx::with_device(person_ctx(1), device(0x20), kDevice, c.given);
    EXPECT_EQ(ctx.signers().size(), c.expect) << c.name;
    EXPECT_TRUE(ctx.holds_device());
  }
}

TEST(SignedHeadCtx, TheReferenceLibrariesVerifyBothModes) {
  // Missing reference tools fail this test instead of skipping it.
  ASSERT_TRUE(testkit::oracles_available());
  const auto owner = person(1);
  const auto key = device(0x20);
  const auto by_person = seal(person_ctx(1));
  const auto by_device = seal(ha::SignedHeadCtx::with_device(person_ctx(1), device(0x20), kDevice, {}));
  kelo_core::rng::OsRng rng;
  // The script's input also carries a wrapped key. The context bytes counting<16>(200) given here
  // must equal the context_id in the JSON below.
  const auto wrapped = owner.public_half().wrap_key(counting<32>(17), counting<16>(200), rng);
  ASSERT_TRUE(wrapped);
  const auto plain = key.to_plaintext_bytes();
  const auto body = [](const std::vector<std::uint8_t>& r) {
    return std::span(r).subspan(vh::kSignedHeaderBytes);
  };
  // A view into the record, not a copy, so the record has to outlive it.
  const auto signer = [](const std::vector<std::uint8_t>& r) {
    return std::span<const std::uint8_t, 16>(r.data() + vh::kSignerIdOffset, 16);
  };
  const auto signatures = [](const std::vector<std::uint8_t>& r) {
    return encode_lower(std::span(r).first(vh::kSignerIdOffset));
  };
  // Each row carries both signatures but only one message. The signature of the other mode belongs
  // to a different record, so only the verdict named in the row is read.
  const struct {
    const char* name;
    std::vector<std::uint8_t> message;
    std::string person_signature;
    std::string device_signature;
    const char* verdict;
  } cases[] = {
      {"person-signed", vh::head_signature_message(signer(by_person), body(by_person)), signatures(by_person),
       signatures(by_device), "our_signature_mldsa"},
      {"device-signed", vh::device_head_signature_message(signer(by_device), body(by_device)),
       signatures(by_person), signatures(by_device), "device_our_signature"},
  };
  for (const auto& c : cases) {
    // The person seeds repeat those of person(1). The device seeds are cut from its plaintext
    // form: bytes 0 to 31 for ed_seed and bytes 64 to 95 for mldsa_seed.
    const nlohmann::json in = {
        {"kem_seed", encode_lower(counting<64>(1))},
        {"ed_seed", encode_lower(counting<32>(2))},
        {"mldsa_seed", encode_lower(counting<32>(3))},
        {"context_id", encode_lower(counting<16>(200))},
        {"scope_id", encode_lower(kVault)},
        {"message", encode_lower(c.message)},
        {"signature", c.person_signature},
        {"wrapped",
         {{"sealed", encode_lower(std::span(wrapped->sealed.data(), wrapped->sealed.size()))},
          {"kem_ct", encode_lower(wrapped->kem_ct)},
          {"ephemeral_pk", encode_lower(wrapped->ephemeral_pk)},
          {"nonce", encode_lower(wrapped->nonce)}}},
        {"wrap_key", encode_lower(counting<32>(222))},
        {"device",
         {{"ed_seed", encode_lower(std::span(plain.data(), 32))},
          {"mldsa_seed", encode_lower(std::span(plain.data() + 64, 32))},
          {"signature", c.device_signature}}},
    };
    const auto run = testkit::run_oracle("person_key_interop.mjs", in.dump());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto out = nlohmann::json::parse(run.out);
    EXPECT_EQ(out[c.verdict], true) << c.name;
    // Wrapped in a string_view because comparing two const char pointers would compare addresses.
    // A device head has the device id in the signer field, so the author id check fits the person
    // row only.
    if (std::string_view(c.name) == "person-signed") {
      EXPECT_EQ(out["our_signature_ed"], true);
      // The signer id of a person head is the author id for this vault.
      EXPECT_EQ(out["author_id"], encode_lower(signer(by_person)));
    }
  }
}

}  // namespace

}  // namespace signed_head_ctx_test
