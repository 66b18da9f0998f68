// The paired extensions and the pairing state: constant-time token checks
// that only a live record passes, the listing of paired extensions, the
// tokens and challenges drawn from the random source, revocation, and the
// undo of an accept that never reached the vault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <thread>

#include "desktop/clipper/host.hpp"
#include "desktop/clipper/token.hpp"
#include "desktop/plugins/clipper_pairing/state.hpp"
#include "kelo/hex.hpp"
#include "testkit/address_space_cap.hpp"

namespace clipper_pairing_state_test {

namespace {

namespace tk = desktop::clipper::token;
namespace cp = desktop::clipper_pairing;
using kelo_core::rng::OsRngError;
using tk::TokenCheck;

// Hands out the bytes it was given, then fails.
class ScriptedRandom final : public kelo_core::rng::RandomSource {
 public:
  // With no script given, the first request for at least one byte already fails, which is how a
  // test gets a source that never works.
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes = {}) : bytes_(bytes.begin(), bytes.end()) {}
  bool fail_all = false;
  kelo::Result<void, OsRngError> try_fill_bytes(std::span<std::uint8_t> out) override {
    // The length is checked before a byte is taken, so a script that is too short leaves both
    // itself and `out` untouched instead of filling a part.
    if (fail_all || bytes_.size() < out.size()) return kelo::err(OsRngError{});
    for (auto& b : out) {
      b = bytes_.front();
      bytes_.pop_front();
    }
    return {};
  }

 private:
  std::deque<std::uint8_t> bytes_;
};

// The value is copied into the secret and the id moved; the order is token value, extension id,
// pairing time, revoked flag. A null `at` stands for a record without a pairing time.
tk::TokenRecord record(std::string ext, std::string value, std::optional<std::uint64_t> at, bool revoked) {
  return {{kelo::SecretString(value), std::move(ext)}, at, revoked};
}

std::string upper(std::string s) {
  // The cast to unsigned char comes first because std::toupper is undefined for a negative char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool lower_hex_of(std::string_view s, std::size_t len) { return s.size() == len && kelo::hex::is_lower_hex(s); }

TEST(ClipperTokens, HexLowerWritesHighNibbleFirst) {
  const std::vector<std::uint8_t> two{0x00, 0xff};
  EXPECT_EQ(tk::hex_lower(two), "00ff");
  // Two different nibbles per byte show the order: with the low one written first, 0x1a 0x9b would
  // give "a1b9".
  EXPECT_EQ(tk::hex_lower(std::vector<std::uint8_t>{0x1a, 0x9b}), "1a9b");
  EXPECT_EQ(tk::hex_lower({}), "");
  const std::vector<std::uint8_t> thirty_two(32, 0xc7);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "c7";
  EXPECT_EQ(tk::secret_hex_lower(thirty_two).view(), want);
}

TEST(ClipperTokens, OnlyALiveRecordOfTheSameExtensionValidates) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  // ext-b has only a revoked record, while ext-c has the same token twice, the revoked record
  // first. A check that stopped at the first match would call ext-c revoked.
  tk::TokenRegistry registry;
  registry.records.push_back(record("ext-a", a, 10, false));
  registry.records.push_back(record("ext-b", b, 11, true));
  registry.records.push_back(record("ext-c", c, 12, true));
  registry.records.push_back(record("ext-c", c, 13, false));
  struct Case {
    std::string ext;
    std::string token;
    TokenCheck want;
  };
  // The near misses change one thing at a time: letter case, 63 digits, 65 digits, no token, the
  // id's case. Asking for ext-b with the token of ext-a gives NotPaired, not Revoked, since the
  // revoked record of ext-b holds another value.
  const std::vector<Case> cases{
      {"ext-a", a, TokenCheck::Valid},
      {"ext-a", upper(a), TokenCheck::NotPaired},
      {"ext-a", a.substr(1), TokenCheck::NotPaired},
      {"ext-a", a + "a", TokenCheck::NotPaired},
      {"ext-a", "", TokenCheck::NotPaired},
      {"EXT-A", a, TokenCheck::NotPaired},  // ids differing in case are other extensions
      {"ext-b", a, TokenCheck::NotPaired},
      {"ext-b", b, TokenCheck::Revoked},
      {"ext-c", c, TokenCheck::Valid},  // live in one record, revoked in another
      {"", "", TokenCheck::NotPaired},
  };
  for (const auto& k : cases) EXPECT_EQ(registry.validate(k.ext, k.token), k.want) << k.ext << " " << k.token;
  EXPECT_EQ(tk::TokenRegistry{}.validate("ext-a", a), TokenCheck::NotPaired);
}

TEST(ClipperTokens, TheLiveListingIsBytewiseWithEachIdOnceAtItsFirstTime) {
  // The ids are added out of order, and a-ext twice with times 5 and 7, so the listing has to
  // sort, drop the repeat and keep the 5 of the earlier record.
  tk::TokenRegistry registry;
  registry.records.push_back(record("a-ext", "1", 5, false));
  registry.records.push_back(record("B-ext", "2", 9, false));
  registry.records.push_back(record("a-ext", "3", 7, false));
  registry.records.push_back(record("c-ext", "4", 1, true));
  registry.records.push_back(record("a", "5", std::nullopt, false));
  using Row = std::pair<std::string, std::optional<std::uint64_t>>;
  // Bytewise, 'B' (0x42) comes before 'a' (0x61), and "a" before "a-ext" because it is its prefix.
  // c-ext is missing as its one record is revoked, and a record without a time is still listed.
  EXPECT_EQ(registry.live_paired(), (std::vector<Row>{{"B-ext", 9}, {"a", std::nullopt}, {"a-ext", 5}}));
  EXPECT_EQ(registry.live_extension_ids(), (std::vector<std::string>{"B-ext", "a", "a-ext"}));
  tk::TokenRegistry all_revoked;
  all_revoked.records.push_back(record("x", "6", 1, true));
  EXPECT_TRUE(all_revoked.live_paired().empty());
  EXPECT_TRUE(all_revoked.live_extension_ids().empty());
}

TEST(ClipperTokens, TheStoredFormKeepsEveryRecordInOrder) {
  tk::TokenRegistry registry;
  // "z" goes in before "a" so that a sorted stored form would show. One record is revoked and the
  // other has no time, the two details a round trip could lose.
  registry.records.push_back(record("z", std::string(64, 'f'), 3, true));
  registry.records.push_back(record("a", std::string(64, '0'), std::nullopt, false));
  const auto stored = tk::to_stored(registry);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].extension_id, "z");
  EXPECT_EQ(stored[0].token_value.view(), std::string(64, 'f'));
  EXPECT_TRUE(stored[0].revoked);
  EXPECT_EQ(stored[0].paired_at, 3u);
  EXPECT_FALSE(stored[1].paired_at);
  const auto back = tk::from_stored(stored);
  ASSERT_EQ(back.records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.records[i].token.extension_id, registry.records[i].token.extension_id);
    EXPECT_EQ(back.records[i].token.value, registry.records[i].token.value);
    EXPECT_EQ(back.records[i].paired_at, registry.records[i].paired_at);
    EXPECT_EQ(back.records[i].revoked, registry.records[i].revoked);
  }
}

TEST(ClipperConfirm, SixteenLowerHexDigitsOrTheWordAccepted) {
  const auto first = desktop::clipper::host::mint_confirm();
  EXPECT_TRUE(lower_hex_of(first, 16)) << first;
  // Two draws of 16 hex digits are equal by chance once in 2^64, so equal values would mean the
  // source is not being drawn from.
  EXPECT_NE(desktop::clipper::host::mint_confirm(), first);
  // Eight scripted bytes become the sixteen digits in the order they were drawn, leading zeros
  // kept.
  ScriptedRandom fixed({0x00, 0x01, 0x02, 0x03, 0xa4, 0xb5, 0xc6, 0xff});
  EXPECT_EQ(desktop::clipper::host::mint_confirm(fixed), "00010203a4b5c6ff");
  // An empty script fails the draw. The caller still gets a text to send, the fixed word, rather
  // than an error.
  ScriptedRandom failing;
  EXPECT_EQ(desktop::clipper::host::mint_confirm(failing), "accepted");
}

TEST(ClipperPairingState, AChallengeIsFourLittleEndianBytesBelowAMillion) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t want;
  };
  // The four bytes form a number, lowest byte first, and its remainder by 1000000 is the
  // challenge. Read the other way round, the first case would be 0x01020304 = 16909060 and give
  // 909060. The second is 4294967295, which leaves 967295.
  const std::vector<Case> cases{
      {{0x01, 0x02, 0x03, 0x04}, 305985},  // 0x04030201 = 67305985
      {{0xff, 0xff, 0xff, 0xff}, 967295},
      {{0x40, 0x42, 0x0f, 0x00}, 0},  // exactly 1000000
  };
  for (const auto& c : cases) {
    // Each script holds exactly four bytes, so a begin that drew more than that would fail here.
    cp::PairingState state(std::make_shared<ScriptedRandom>(c.bytes));
    const auto got = state.begin_pairing_with_request("ext", "pair-0");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(state.pending(), (cp::PendingPairing{"ext", "pair-0", c.want}));
  }
  cp::PairingState os;
  // An unreduced 32-bit draw falls below a million about once in 4300 times, so fifty draws would
  // hardly pass without the reduction.
  for (int i = 0; i < 50; ++i) EXPECT_LT(*os.begin_pairing_with_request("ext", std::nullopt), 1000000u);
}

TEST(ClipperPairingState, AnAcceptIssuesOneLiveTokenForTheLastRequest) {
  // The clock is fixed so that the record's time can be compared exactly. The null random source
  // does not stop the state from drawing: both begins and the accept below succeed.
  cp::PairingState state(nullptr, [] { return std::optional<std::uint64_t>(1700000000); });
  ASSERT_TRUE(state.begin_pairing_with_request("first", "pair-0"));
  // There is a single pending slot: this request replaces the first one, which can then no longer
  // be accepted.
  ASSERT_TRUE(state.begin_pairing_with_request("second", "pair-1"));
  ASSERT_EQ(state.pending()->extension_id, "second");
  const auto issued = state.accept_pending();
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->extension_id, "second");
  EXPECT_TRUE(lower_hex_of(issued->value.view(), 64));
  EXPECT_FALSE(state.pending());
  const auto registry = state.registry_snapshot();
  ASSERT_EQ(registry.records.size(), 1u);
  EXPECT_FALSE(registry.records[0].revoked);
  EXPECT_EQ(registry.records[0].paired_at, 1700000000u);
  EXPECT_EQ(state.validate("second", issued->value.bytes()), TokenCheck::Valid);
  // The token is tied to the extension it was issued for, so the replaced request gains nothing
  // from it.
  EXPECT_EQ(state.validate("first", issued->value.bytes()), TokenCheck::NotPaired);

  // The first accept emptied the slot. A second one reports that and adds no record, so one
  // confirmation cannot issue two tokens.
  const auto again = state.accept_pending();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), cp::AcceptError::NothingPending);
  EXPECT_EQ(state.registry_snapshot().records.size(), 1u);
  // The result tells whether there was a request to reject: false on the empty slot here, true
  // once "third" is waiting.
  EXPECT_FALSE(state.reject_pending());
  ASSERT_TRUE(state.begin_pairing_with_request("third", std::nullopt));
  EXPECT_TRUE(state.reject_pending());
  EXPECT_FALSE(state.pending());
}

TEST(ClipperPairingState, AFailingRandomSourceChangesNothingButTheTakenRequest) {
  // Four bytes are enough for the one challenge of "kept". The test keeps its own pointer to the
  // source so it can make it fail later.
  auto rng = std::make_shared<ScriptedRandom>(std::vector<std::uint8_t>{0, 0, 0, 0});
  cp::PairingState state(rng);
  ASSERT_TRUE(state.begin_pairing_with_request("kept", std::nullopt));
  rng->fail_all = true;
  // A begin that gets no challenge leaves the slot as it was, so the earlier request is still the
  // pending one.
  EXPECT_FALSE(state.begin_pairing_with_request("dropped", std::nullopt));
  EXPECT_EQ(state.pending()->extension_id, "kept");
  // An accept uses up the request even when no token can be drawn: the slot is empty afterwards,
  // no record is added, and the extension has to begin again.
  const auto accepted = state.accept_pending();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), cp::AcceptError::RandomSourceFailed);
  EXPECT_FALSE(state.pending());
  EXPECT_TRUE(state.registry_snapshot().records.empty());
}

// Pairs `ext` through the state's own accept.
tk::PairingToken pair(cp::PairingState& state, const std::string& ext) {
  // EXPECT is used since gtest's ASSERT macros need a function returning void. A failed accept
  // therefore goes on and returns an empty token.
  EXPECT_TRUE(state.begin_pairing_with_request(ext, std::nullopt));
  auto issued = state.accept_pending();
  EXPECT_TRUE(issued);
  return issued ? std::move(*issued) : tk::PairingToken{};
}

TEST(ClipperPairingState, RevocationMarksEachLiveTokenOnce) {
  cp::PairingState state;
  const auto one = pair(state, "ext");
  // Pairing the same extension again does not revoke its first token; both stay live side by side.
  const auto two = pair(state, "ext");
  const auto other = pair(state, "other");
  EXPECT_EQ(state.validate("ext", one.value.bytes()), TokenCheck::Valid);
  EXPECT_EQ(state.validate("ext", two.value.bytes()), TokenCheck::Valid);
  EXPECT_EQ(state.revoke_extension("nobody"), 0u);
  // The count covers only the records this call changed: 2 for both live tokens, then 0 on the
  // repeat, and 0 for an unknown id.
  EXPECT_EQ(state.revoke_extension("ext"), 2u);
  EXPECT_EQ(state.revoke_extension("ext"), 0u);
  EXPECT_EQ(state.validate("ext", one.value.bytes()), TokenCheck::Revoked);
  EXPECT_EQ(state.validate("other", other.value.bytes()), TokenCheck::Valid);
  // Pairing again gives a new live token; the old one stays revoked.
  const auto three = pair(state, "ext");
  EXPECT_EQ(state.validate("ext", three.value.bytes()), TokenCheck::Valid);
  EXPECT_EQ(state.validate("ext", one.value.bytes()), TokenCheck::Revoked);
}

TEST(ClipperPairingState, ReplacingTheRegistryKeepsThePendingRequest) {
  cp::PairingState state;
  const auto old = pair(state, "old");
  ASSERT_TRUE(state.begin_pairing_with_request("waiting", "pair-3"));
  tk::TokenRegistry restored;
  restored.records.push_back(record("restored", std::string(64, 'e'), 1, false));
  state.replace_registry(std::move(restored));
  EXPECT_EQ(state.pending()->extension_id, "waiting");
  // The old record is gone rather than marked, so its token reads NotPaired and not Revoked.
  EXPECT_EQ(state.validate("old", old.value.bytes()), TokenCheck::NotPaired);
  EXPECT_EQ(state.validate("restored", std::string(64, 'e')), TokenCheck::Valid);
}

// An accept whose store failed is undone without undoing what others did
// meanwhile: a revocation made between the accept and its undo stands.
TEST(ClipperPairingState, UndoingAnAcceptRemovesOnlyItsTokenAndRestoresOnlyAnEmptyPending) {
  struct Case {
    std::string name;
    bool new_request_meanwhile;
  };
  for (const auto& c : std::vector<Case>{{"nothing pending", false}, {"another request pending", true}}) {
    cp::PairingState state;
    const auto earlier = pair(state, "ext");
    ASSERT_TRUE(state.begin_pairing_with_request("ext", "pair-1"));
    // The accept empties the slot, so the request has to be copied beforehand for the rollback to
    // have something to put back.
    const auto pending_copy = *state.pending();
    const auto a = state.accept_pending();
    ASSERT_TRUE(a);
    // Both live tokens are revoked, the earlier one and the one just accepted. This is the change
    // by another caller that the undo must not lose.
    EXPECT_EQ(state.revoke_extension("ext"), 2u);
    if (c.new_request_meanwhile) {
      ASSERT_TRUE(state.begin_pairing_with_request("newer", "pair-2"));
    }
    // Putting back a registry saved before the accept would make the earlier token live again. The
    // undo has to take out the record of this one token instead.
    state.rollback_accept(pending_copy, *a);

    const auto registry = state.registry_snapshot();
    ASSERT_EQ(registry.records.size(), 1u) << c.name;
    EXPECT_EQ(registry.records[0].token.value, earlier.value) << c.name;
    EXPECT_TRUE(registry.records[0].revoked) << c.name;
    EXPECT_EQ(state.validate("ext", a->value.bytes()), TokenCheck::NotPaired) << c.name;
    // The old request returns only to an empty slot; a newer one that arrived meanwhile keeps its
    // place.
    EXPECT_EQ(state.pending()->extension_id, c.new_request_meanwhile ? "newer" : "ext") << c.name;
  }
}

TEST(ClipperPairingState, ConcurrentCallersSeeWholeOperations) {
  cp::PairingState state;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 50; ++i) {
        const auto ext = "ext-" + std::to_string(t);
        // The accept's result is ignored because another thread may already have taken the one
        // pending request, which leaves nothing to accept.
        if (state.begin_pairing_with_request(ext, std::nullopt)) (void)state.accept_pending();
        (void)state.revoke_extension(ext);
        (void)state.registry_snapshot();
      }
    });
  for (auto& t : threads) t.join();
  // An accept may take another thread's request after that thread's last
  // revocation: every record is whole, and one more revocation per
  // extension leaves none live.
  const auto records = state.registry_snapshot().records;
  for (const auto& r : records) {
    EXPECT_EQ(r.token.value.view().size(), 64u);
    EXPECT_TRUE(r.token.extension_id.rfind("ext-", 0) == 0) << r.token.extension_id;
  }
  // All threads are joined by now, so no accept can add a live record after these revocations.
  for (int t = 0; t < 4; ++t) (void)state.revoke_extension("ext-" + std::to_string(t));
  for (const auto& r : state.registry_snapshot().records) EXPECT_TRUE(r.revoked);
}

// A copy that fails for want of memory while the lock is held leaves the
// state broken for good, rather than half-changed and trusted.
TEST(ClipperPairingState, AnOperationThatThrowsUnderTheLockBreaksTheState) {
  if (!testkit::kAddressSpaceCapUsable) GTEST_SKIP() << "no address-space cap under the sanitizer";
  cp::PairingState state;
  tk::TokenRegistry huge;
  // The token is 256 MiB, so a snapshot, which has to copy it, cannot fit under the 64 MiB cap set
  // below. The registry is built and moved in before the cap applies.
  huge.records.push_back(record("ext", std::string(std::size_t{256} << 20, 'a'), 1, false));
  state.replace_registry(std::move(huge));
  bool threw = false;
  {
    testkit::AddressSpaceCap cap(std::size_t{64} << 20);
    if (!cap.set()) GTEST_SKIP() << "the address space could not be capped";
    try {
      (void)state.registry_snapshot();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }
  ASSERT_TRUE(threw);
  // True only for the poisoned exception with its exact text. A call that returns normally gives
  // false, and another exception type leaves the lambda and fails the test.
  const auto broken = [](auto&& call) {
    try {
      call();
    } catch (const cp::PairingStatePoisoned& e) {
      return std::string(e.what()) == "pairing state mutex poisoned";
    }
    return false;
  };
  // The failed copy touched neither the pending request nor a single record, yet reads and changes
  // alike must now throw.
  EXPECT_TRUE(broken([&] { (void)state.pending(); }));
  EXPECT_TRUE(broken([&] { (void)state.validate("ext", std::string(64, 'a')); }));
  EXPECT_TRUE(broken([&] { (void)state.begin_pairing_with_request("ext", std::nullopt); }));
  EXPECT_TRUE(broken([&] { (void)state.revoke_extension("ext"); }));
}

}  // namespace

}  // namespace clipper_pairing_state_test
