// The sync engine against the loopback fake server: status mappings, wire
// tolerance, head checks, paging, blob and attachment transfers.
#include "plugins/sync/cycle/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "sync_wire_rig.hpp"
#include "testkit/address_space_cap.hpp"

namespace sync_engine_test {
namespace {

using namespace kelo_core::plugins::sync;
using namespace kelo_core::plugins::sync::engine;
using head_authority::HeadOpenError;
using nlohmann::json;
using sync_wire_rig::id32_of;
using sync_wire_rig::pattern;
namespace vh = protocol::vault_head;

// Thirty-two hex digits, so each reads as a 16-byte id. The freeze and reclaim commands name
// kAccount, and the tests expect those commands to affect the rig's own requests, so it has to be
// the account the rig's bearer acts for.
const std::string kAccount(32, 'a');
const std::string kDevice(32, 'b');
// Bytes 0x40 to 0x5F, each different. mac_head seals with this key and MacAuthority opens with it,
// so a head made here verifies unless a test alters it.
const std::array<std::uint8_t, 32> kVaultKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}();

// Every byte is n, so ids sort in the order of n and their hex is one pair repeated: id_of(0xAB)
// prints as "ab" sixteen times. The paging tests rely on that order.
BlobId id_of(std::uint8_t n) {
  BlobId id{};
  id.fill(n);
  return id;
}
// The first byte is the salt and the rest are n ^ salt, so the same n with another salt gives
// another nonce. nonce_of(1) is 0 followed by ones, while nonce_of(1, 1) is 1 followed by zeros.
Nonce nonce_of(std::uint8_t n, std::uint8_t salt = 0) {
  Nonce x{};
  x.fill(static_cast<std::uint8_t>(n ^ salt));
  x[0] = salt;
  return x;
}

// Opens heads with the shared vault key and ignores the bound devices, since heads from mac_head
// carry a MAC and need no signer lookup.
class MacAuthority final : public head_authority::HeadAuthority {
 public:
  kelo::Result<vh::VaultHead, HeadOpenError> open_with(std::span<const std::uint8_t> record,
                                                       std::span<const vh::BoundDevice>) const override {
    auto head = vh::open_vault_head(kVaultKey, record);
    // Whatever made the record fail to open is reported as Invalid. Tests that need AuthorUnknown
    // or SignatureMismatch use RefusingAuthority instead.
    if (!head) return kelo::err(HeadOpenError::Invalid);
    return std::move(*head);
  }
};

// Refuses every record with one error.
class RefusingAuthority final : public head_authority::HeadAuthority {
 public:
  // The record is not looked at, so a test can pair a chosen open error with a record whose header
  // bytes it sets itself.
  explicit RefusingAuthority(HeadOpenError e) : e_(e) {}
  kelo::Result<vh::VaultHead, HeadOpenError> open_with(std::span<const std::uint8_t>,
                                                       std::span<const vh::BoundDevice>) const override {
    return kelo::err(e_);
  }

 private:
  HeadOpenError e_;
};

// Seals a head under kVaultKey in which just the version vector and the sequence vary. It returns
// a value, so it checks with EXPECT_TRUE; the ASSERT macros compile only in functions that return
// void.
vh::StoredHead mac_head(std::vector<vh::VersionVectorEntry> vv, std::uint64_t seq = 1) {
  vh::VaultHead head;
  head.version_vector = std::move(vv);
  head.sequence = seq;
  head.account_number_hash = id_of(0x77);
  auto sealed = head.seal(kVaultKey);
  EXPECT_TRUE(sealed.has_value());
  return std::move(*sealed);
}

// Deterministic, so a test can call blob(1) again to get the expected ciphertext and nonce instead
// of keeping a copy. The base version salts the nonce: blob(1) and blob(1, 1) share id and
// ciphertext but differ in nonce, which is how a replaced blob is told apart.
PushBlob blob(std::uint8_t n, std::uint64_t base = 0, std::size_t size = 40) {
  PushBlob b;
  b.blob_id = id_of(n);
  b.base_version = base;
  b.content_nonce = nonce_of(n, static_cast<std::uint8_t>(base));
  b.ciphertext = pattern(size, n);
  return b;
}

// Adds push and pull shorthands to the wire rig and remembers the id of the last head pushed,
// because a new head has to name its predecessor.
struct Rig : sync_wire_rig::WireRig {
  using WireRig::WireRig;

  // A failed push is recorded as a test failure and gives an empty outcome, so the caller goes on
  // and may report further failures that follow from this one.
  PushOutcome push_ok(std::vector<PushBlob> blobs, std::optional<NewHead> head = std::nullopt) {
    auto r = push(transport, bearer(), blobs, head);
    EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error().kind));
    return r ? *r : PushOutcome{};
  }
  // Pushes a head after the current one.
  Id32 push_head(const vh::StoredHead& stored) {
    // The first head names the all-zero id as its predecessor. current_head moves on only when the
    // server returned an id, so it keeps matching the server as long as heads are pushed through
    // this method.
    auto out = push_ok({}, NewHead{current_head, stored.bytes});
    EXPECT_TRUE(out.head_id.has_value());
    if (out.head_id) current_head = *out.head_id;
    return current_head;
  }

  // The defaults describe a fresh client: cursor 0, an empty version vector, no known nonces and
  // no tolerance for a head that fails to open.
  kelo::Result<PullPage, PullError> pull(std::uint64_t cursor = 0,
                                         std::span<const vh::VersionVectorEntry> vv = {}, bool tolerate = false,
                                         const head_authority::HeadAuthority* authority = nullptr,
                                         const std::map<BlobId, Nonce>& known = {}) {
    // Without an explicit authority, heads are opened by the rig's own MacAuthority.
    const head_authority::HeadAuthority& opener =
        authority != nullptr ? *authority : static_cast<const head_authority::HeadAuthority&>(mac);
    // The fields are positional, and the version vector comes before the cursor, the reverse of
    // this method's own parameter order.
    const PullRequest req{transport, opener, bearer(), vv, cursor, known, false, tolerate, {}};
    return pull_to_stable(req);
  }

  MacAuthority mac;
  Id32 current_head{};
};

// Builds the action of a fault that answers with a fixed status. An error code or body kind that
// is not given is left out of the JSON, so status(401) is a refusal without a code.
json status(int code, std::optional<std::string> error_code = std::nullopt, std::string body = "") {
  json a{{"kind", "status"}, {"status", code}};
  if (error_code) a["error_code"] = *error_code;
  if (!body.empty()) a["body"] = body;
  return a;
}

// ---- status tables

TEST(SyncEngineStatus, PullMapsEveryRefusal) {
  Rig rig;
  rig.push_ok({blob(1)});
  struct Case {
    const char* name;
    json action;
    std::optional<PullErrorKind> want;  // none: the page
  };
  // A recognised error code wins over the status: 500 with cursor_expired is CursorExpired, just
  // like a bare 410. An unknown code such as overloaded falls back to the status, and a 502 has no
  // meaning of its own, so the result is BadResponse.
  const Case cases[] = {
      {"200", json(), std::nullopt},
      {"401 revoked", status(401, "device_revoked"), PullErrorKind::DeviceRevoked},
      {"401 empty", status(401), PullErrorKind::Unauthenticated},
      {"410", status(410), PullErrorKind::CursorExpired},
      {"429", status(429), PullErrorKind::RateLimited},
      {"500 cursor_expired", status(500, "cursor_expired"), PullErrorKind::CursorExpired},
      {"503 unauthenticated", status(503, "unauthenticated"), PullErrorKind::Unauthenticated},
      {"500 device_revoked", status(500, "device_revoked"), PullErrorKind::DeviceRevoked},
      {"500 html", status(500, std::nullopt, "html"), PullErrorKind::BadResponse},
      {"502 other code", status(502, "overloaded"), PullErrorKind::BadResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null action of the first row sets no fault, so that row checks a real page. A fault
    // without a count serves one request, which is why no row has to clear the one before.
    if (!c.action.is_null()) rig.fault({{"route", "pull"}}, c.action);
    auto r = rig.pull();
    if (!c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->all.size(), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      // Compares the whole error, not just its kind, so a stray transport error beside the right
      // kind would fail too.
      EXPECT_EQ(r.error(), PullError::of(*c.want));
    }
  }
}

TEST(SyncEngineStatus, PushMapsEveryRefusal) {
  Rig rig;
  const json html = status(409, std::nullopt, "html");
  struct Case {
    const char* name;
    json action;
    PushErrorKind want;
  };
  // A 409 is HeadStale only with the exact code head_stale. Another code, or a body that is not
  // JSON, counts as BlobStale.
  const Case cases[] = {
      {"401", status(401), PushErrorKind::Unauthenticated},
      {"401 revoked", status(401, "device_revoked"), PushErrorKind::DeviceRevoked},
      {"403", status(403), PushErrorKind::Frozen},
      {"409 head_stale", status(409, "head_stale"), PushErrorKind::HeadStale},
      {"409 other code", status(409, "blob_stale"), PushErrorKind::BlobStale},
      {"409 html", html, PushErrorKind::BlobStale},
      {"413", status(413), PushErrorKind::PayloadTooLarge},
      {"429", status(429), PushErrorKind::RateLimited},
      {"507", status(507), PushErrorKind::QuotaExceeded},
      {"418", status(418), PushErrorKind::BadResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault answers in place of the server, so blob 1 is not stored by these pushes. If it
    // were, the push_ok after the loop, with base version 0, would be refused as stale.
    rig.fault({{"route", "push"}}, c.action);
    auto r = push(rig.transport, rig.bearer(), std::vector{blob(1)}, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PushError::of(c.want));
  }
  // The server's own refusals map the same way.
  rig.push_ok({blob(1)});
  // Blob 1 is now at version 1, so a second push that still claims base version 0 is stale.
  EXPECT_EQ(push(rig.transport, rig.bearer(), std::vector{blob(1, 0)}, std::nullopt).error(),
            PushError::of(PushErrorKind::BlobStale));
  const auto stored = mac_head({{id_of(0xA0), 1}});
  rig.push_head(stored);
  // The all-zero previous id is right only while the account has no head. One was just pushed, so
  // the same record is refused as HeadStale.
  EXPECT_EQ(push(rig.transport, rig.bearer(), {}, NewHead{Id32{}, stored.bytes}).error(),
            PushError::of(PushErrorKind::HeadStale));
  // Freezing comes last because the account then refuses pushes, which would hide the two stale
  // results above.
  ASSERT_TRUE(rig.server.command("freeze", json{{"account", kAccount}}.dump()).ok);
  EXPECT_EQ(push(rig.transport, rig.bearer(), std::vector{blob(2)}, std::nullopt).error(),
            PushError::of(PushErrorKind::Frozen));
}

TEST(SyncEngineStatus, BlobFetchTellsMissingFromReclaimed) {
  Rig rig;
  rig.push_ok({blob(1), blob(2)});
  // Blob 2 was stored and then reclaimed, while blob 9 was never pushed. Both have no bytes to
  // serve, yet the two cases must stay distinct for the caller.
  ASSERT_TRUE(rig.server.command("reclaim", json{{"account", kAccount}, {"blob", hex_lower(id_of(2))}}.dump()).ok);
  auto served = download_blob(rig.transport, rig.bearer(), id_of(1));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, blob(1).ciphertext);
  EXPECT_EQ(download_blob(rig.transport, rig.bearer(), id_of(9)).error(), PullError::of(PullErrorKind::BlobNotFound));
  EXPECT_EQ(download_blob(rig.transport, rig.bearer(), id_of(2)).error(), PullError::of(PullErrorKind::BlobReclaimed));
  rig.fault({{"route", "blob"}}, status(401, "device_revoked"));
  EXPECT_EQ(download_blob(rig.transport, rig.bearer(), id_of(1)).error(),
            PullError::of(PullErrorKind::DeviceRevoked));
  // A 200 alone is not enough: a body that is not the expected blob reply is BadResponse.
  rig.fault({{"route", "blob"}}, status(200, std::nullopt, "html"));
  EXPECT_EQ(download_blob(rig.transport, rig.bearer(), id_of(1)).error(), PullError::of(PullErrorKind::BadResponse));

  const std::vector<BlobId> ids{id_of(1), id_of(2), id_of(9)};
  auto batch = download_blobs(rig.transport, rig.bearer(), ids);
  // There are two layers: the Result fails on an error, and the optional inside is empty when the
  // server has no batch route. Both must hold before the batch can be read.
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  const auto& b = **batch;
  // In a batch a missing blob does not fail the call. Each id gets its own outcome, so one reply
  // carries a served, a reclaimed and an unknown blob together.
  EXPECT_EQ(b.outcome(id_of(1)), (std::variant<BlobBatch::Served, OmitReason>(blob(1).ciphertext)));
  EXPECT_EQ(b.outcome(id_of(2)), (std::variant<BlobBatch::Served, OmitReason>(OmitReason::Reclaimed)));
  EXPECT_EQ(b.outcome(id_of(9)), (std::variant<BlobBatch::Served, OmitReason>(OmitReason::NotFound)));
  // Id 5 was not requested and is in neither list of the reply. That is nullopt, which differs
  // from an omission with a reason.
  EXPECT_EQ(b.outcome(id_of(5)), std::nullopt);
}

TEST(SyncEngineStatus, BatchRouteMissingIsNoBatchNotAnError) {
  for (int code : {404, 405}) {
    SCOPED_TRACE(code);
    Rig rig(json{{"batch_route", "off"}, {"batch_off_status", code}}.dump());
    auto r = download_blobs(rig.transport, rig.bearer(), std::vector{id_of(1)});
    ASSERT_TRUE(r.has_value());
    // The call succeeds with an empty optional, so a caller can tell a server without the batch
    // route from a failed request and fetch blobs one at a time.
    EXPECT_FALSE(r->has_value());
  }
  Rig rig;
  // Only the missing route is forgiven. Other statuses on the batch route are mapped as errors,
  // here RateLimited and BadResponse.
  rig.fault({{"route", "blobs"}}, status(429));
  EXPECT_EQ(download_blobs(rig.transport, rig.bearer(), std::vector{id_of(1)}).error(),
            PullError::of(PullErrorKind::RateLimited));
  rig.fault({{"route", "blobs"}}, status(500));
  EXPECT_EQ(download_blobs(rig.transport, rig.bearer(), std::vector{id_of(1)}).error(),
            PullError::of(PullErrorKind::BadResponse));
}

TEST(SyncEngineStatus, TransportFailureIsCarried) {
  Rig rig;
  rig.fault({{"route", "pull"}}, {{"kind", "drop"}});
  auto r = rig.pull();
  ASSERT_FALSE(r.has_value());
  // The kind says that the transport failed and the transport member says how. Checking them one
  // by one covers the detail that PullError::of(kind) is not given.
  EXPECT_EQ(r.error().kind, PullErrorKind::Transport);
  EXPECT_EQ(r.error().transport, TransportError::Network);
}

// ---- wire format and tolerance

TEST(SyncEngineWire, PushBodyIsCompactAndOrdered) {
  const auto times = [](std::string_view pair, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pair;
    return s;
  };
  // Without a head the new_head member is left out, not written as null.
  EXPECT_EQ(encode_push_body({}, std::nullopt), R"({"blobs":[]})");
  // The nonce keeps its zero bytes, so the expected text holds "00" 24 times. Both blobs share
  // everything up to the ciphertext, which lets one lead string serve both checks.
  PushBlob tomb;
  tomb.blob_id = id_of(0xAB);
  tomb.base_version = 7;
  tomb.ciphertext = {1, 2, 3};
  tomb.tombstone = true;
  PushBlob att = tomb;
  att.tombstone = false;
  att.attachment_id = id32_of(0xCD);
  const std::string lead = R"({"blobs":[{"blob_id_hex":")" + times("ab", 16) +
                           R"(","base_version":7,"content_nonce_hex":")" + times("00", 24) +
                           R"(","ciphertext_b64":"AQID")";
  // The tombstone flag is written only when set, and the attachment id only when present; either
  // one follows the ciphertext. The strings are compared byte for byte, so a change of member
  // order or added whitespace fails here.
  EXPECT_EQ(encode_push_body(std::vector{tomb}, std::nullopt), lead + R"(,"tombstone":true}]})");
  // The byte 0xFF becomes "/w==", which pins the standard base64 alphabet with padding. The
  // URL-safe alphabet would give "_w==".
  EXPECT_EQ(encode_push_body(std::vector{att}, NewHead{id32_of(0x01), {0xFF}}),
            lead + R"(,"attachment_id_hex":")" + times("cd", 32) + R"("}],"new_head":{"prev_head_hash_hex":")" +
                times("01", 32) + R"(","record_b64":"/w=="}})");
}

TEST(SyncEngineWire, RevocationNeedsTheExactCode) {
  const auto bytes = [](std::string_view t) {
    return std::vector<std::uint8_t>(t.begin(), t.end());
  };
  struct Case {
    const char* body;
    bool revoked;
  };
  // Surrounding whitespace and other members are accepted, but the value must match byte for byte.
  // A duplicated error_code is refused even though both copies agree, and a body that merely
  // contains the words does not count as a revocation.
  const Case cases[] = {
      {R"({"error_code":"device_revoked"})", true},
      {R"( {"other":1,"error_code":"device_revoked"} )", true},
      {R"({"error_code":"device_revoked "})", false},
      {R"({"error_code":"Device_revoked"})", false},
      {R"({"error_code":"device_revoked","error_code":"device_revoked"})", false},
      {R"({"error_code":7})", false},
      {"", false},
      {"<html>device_revoked</html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(is_device_revoked(bytes(c.body)), c.revoked);
  }
  BlobId id{};
  // Gives 0xF0 to 0xFF, so each low digit appears once and the letters have to come out in lower
  // case.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xF0 + i % 16);
  EXPECT_EQ(hex_lower(id), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(attachment_path(id32_of(0xAB)), "/attachments/" + ab);
  // The prefix "/attachments/" has 13 characters and the 32-byte id gives 64 digits, 77 together.
  // An all-zero id shows that leading zeros are kept.
  EXPECT_EQ(attachment_path(id32_of(0)).size(), 77u);
}

TEST(SyncEngineWire, PullToleratesWhatTheServerMayVaryAndRefusesTheRest) {
  Rig rig;
  PushBlob att = blob(1);
  rig.push_ok({att, blob(2)});
  rig.push_head(mac_head({{id_of(0xA0), 1}}));
  struct Case {
    const char* mutation;
    bool ok;
  };
  // Hex case, unknown members, a missing size and a null attachment id are tolerated. A short id,
  // a duplicate member, a missing next cursor or a head that cannot be decoded makes the page
  // unusable.
  const Case cases[] = {
      {"upper_hex", true},         {"unknown_member", true},  {"no_size", true},
      {"null_attachment_id", true}, {"short_id", false},       {"duplicate_member", false},
      {"no_next_cursor", false},   {"undecodable_head", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mutation);
    // With "after" the server handles the request first and its real reply is then altered, so
    // everything but the mutated part is genuine.
    rig.fault({{"route", "pull"}}, {{"kind", "mutate"}, {"what", c.mutation}}, "after");
    auto r = rig.pull();
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), PullError::of(PullErrorKind::BadResponse));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << to_string(r.error().kind);
    ASSERT_EQ(r->all.size(), 2u);
    EXPECT_EQ(r->all[0].blob_id, id_of(1));
    EXPECT_EQ(r->all[0].content_nonce, att.content_nonce);
    // A missing size reads as 0 and does not fail the page. In the other rows it is the 40 bytes
    // that blob() uses by default.
    EXPECT_EQ(r->all[0].size, std::string_view(c.mutation) == "no_size" ? 0u : 40u);
    EXPECT_FALSE(r->all[0].attachment_id.has_value());
    ASSERT_TRUE(r->head.has_value());
    EXPECT_EQ(r->head->head_id, rig.current_head);
  }
}

TEST(SyncEngineWire, PushReplyIdsAreCheckedAtTheirLength) {
  Rig rig;
  const std::string upper(32, 'A');
  struct Case {
    const char* name;
    std::string body;
    std::optional<PushOutcome> want;  // none: BadResponse
  };
  PushOutcome upper_out;
  // The server's 32 upper-case 'A' digits decode to sixteen bytes of 0xAA, so the expected id is
  // built from bytes and not from text.
  upper_out.accepted = {{[] {
                           BlobId id{};
                           id.fill(0xAA);
                           return id;
                         }(),
                         3}};
  // Missing results and an empty head id both mean that nothing was reported. An id that is
  // present must have its full length, so 30 digits for a blob or "abcd" for a head spoils the
  // reply, as does a result without a version.
  const Case cases[] = {
      {"empty object", "{}", PushOutcome{}},
      {"empty head id", R"({"results":[],"head_id_hex":""})", PushOutcome{}},
      {"upper-case id", R"({"results":[{"blob_id_hex":")" + upper + R"(","version":3}]})", upper_out},
      {"30 characters", R"({"results":[{"blob_id_hex":")" + std::string(30, 'a') + R"(","version":3}]})",
       std::nullopt},
      {"short head id", R"({"head_id_hex":"abcd"})", std::nullopt},
      {"no version", R"({"results":[{"blob_id_hex":")" + upper + R"("}]})", std::nullopt},
      {"not json", "<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "raw" body kind sends the case's text as it stands, which allows replies the fake server
    // would not produce itself.
    rig.fault({{"route", "push"}}, {{"kind", "status"}, {"status", 200}, {"body", "raw"}, {"raw", c.body}});
    auto r = push(rig.transport, rig.bearer(), {}, std::nullopt);
    if (!c.want) {
      EXPECT_EQ(r.error(), PushError::of(PushErrorKind::BadResponse));
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->accepted, c.want->accepted);
    EXPECT_EQ(r->head_id, c.want->head_id);
  }
}

TEST(SyncEngineWire, BatchOutcomePrefersServedAndReadsOmissionCodes) {
  Rig rig;
  const std::string a = hex_lower(id_of(1)), b = hex_lower(id_of(2)), c = hex_lower(id_of(3));
  // Id 1 is both served and omitted, and the served bytes must win. Id 3 is omitted without an
  // error code and must still get an outcome, Other.
  const std::string body = R"({"blobs":[{"blob_id_hex":")" + a + R"(","ciphertext_b64":"AQID"}],"omitted":[)" +
                           R"({"blob_id_hex":")" + a + R"(","error_code":"not_found"},)" + R"({"blob_id_hex":")" + b +
                           R"(","error_code":"blob_reclaimed"},)" + R"({"blob_id_hex":")" + c + R"("}]})";
  rig.fault({{"route", "blobs"}}, {{"kind", "status"}, {"status", 200}, {"body", "raw"}, {"raw", body}});
  // The request names id 1 alone, yet outcomes for ids 2 and 3 are read below: the batch is built
  // from what the reply lists, not from what was asked.
  auto r = download_blobs(rig.transport, rig.bearer(), std::vector{id_of(1)});
  ASSERT_TRUE(r.has_value() && r->has_value());
  using O = std::variant<BlobBatch::Served, OmitReason>;
  EXPECT_EQ((*r)->outcome(id_of(1)), O(BlobBatch::Served{1, 2, 3}));
  EXPECT_EQ((*r)->outcome(id_of(2)), O(OmitReason::Reclaimed));
  EXPECT_EQ((*r)->outcome(id_of(3)), O(OmitReason::Other));
  // "AQI" lacks the padding that "AQI=" would have. One ciphertext that does not decode fails the
  // whole batch instead of being dropped from it.
  rig.fault({{"route", "blobs"}},
            {{"kind", "status"},
             {"status", 200},
             {"body", "raw"},
             {"raw", R"({"blobs":[{"blob_id_hex":")" + a + R"(","ciphertext_b64":"AQI"}]})"}});
  EXPECT_EQ(download_blobs(rig.transport, rig.bearer(), std::vector{id_of(1)}).error(),
            PullError::of(PullErrorKind::BadResponse));
}

// ---- head checks

TEST(SyncEngineHead, IdIsCheckedBeforeTheRecordOpens) {
  Rig rig;
  rig.push_head(mac_head({{id_of(0xA0), 1}}));
  for (const char* mutation : {"head_id_mismatch"}) {
    // The altered id no longer matches the hash of the record, although the record itself would
    // still open.
    rig.fault({{"route", "pull"}}, {{"kind", "mutate"}, {"what", mutation}}, "after");
    EXPECT_EQ(rig.pull().error(), PullError::of(PullErrorKind::HeadIdMismatch));
  }
  // A record that would not open, under a wrong id, is still an id mismatch.
  const RefusingAuthority refusing(HeadOpenError::Invalid);
  rig.fault({{"route", "pull"}}, {{"kind", "mutate"}, {"what", "head_id_mismatch"}}, "after");
  EXPECT_EQ(rig.pull(0, {}, false, &refusing).error(), PullError::of(PullErrorKind::HeadIdMismatch));
  // A record that does not open under the vault key.
  rig.fault({{"route", "pull"}}, {{"kind", "mutate"}, {"what", "garbage_head"}}, "after");
  // The id check runs first, so HeadInvalid here also shows that the garbage record came with an
  // id that matches it.
  EXPECT_EQ(rig.pull().error(), PullError::of(PullErrorKind::HeadInvalid));
}

TEST(SyncEngineHead, MacMismatchIsInvalidAndToleranceReportsTheComputedId) {
  Rig rig;
  auto stored = mac_head({{id_of(0xA0), 1}});
  // The id is computed over the record bytes, so the altered record still gets a consistent id and
  // passes the id check. What fails is opening it.
  stored.bytes.back() ^= 1;  // the MAC no longer holds
  const Id32 id = rig.push_head(stored);
  EXPECT_EQ(id, vh::compute_head_id(stored.bytes));
  EXPECT_EQ(rig.pull().error(), PullError::of(PullErrorKind::HeadInvalid));
  // With tolerance the pull succeeds but gives no head. The id moves to unverified_head_id, so a
  // caller cannot mistake it for a verified one.
  auto tolerated = rig.pull(0, {}, /*tolerate=*/true);
  ASSERT_TRUE(tolerated.has_value());
  EXPECT_FALSE(tolerated->head.has_value());
  EXPECT_EQ(tolerated->unverified_head_id, id);
}

TEST(SyncEngineHead, CallerAheadOfTheHeadIsARollback) {
  Rig rig;
  const BlobId a = id_of(0xA0), b = id_of(0xB0);
  const std::vector<vh::VersionVectorEntry> caller{{a, 5}, {b, 2}};
  struct Case {
    std::vector<vh::VersionVectorEntry> head;
    std::vector<vh::VersionVectorEntry> caller;
    std::optional<VvComparison> want;  // none: RollbackRejected
  };
  // With the caller at a=5, b=2, a head at a=4, b=2 is behind on a and ahead nowhere, so it is a
  // rollback. With b=3 each side is ahead on one entry, which is Concurrent and accepted. An equal
  // or newer head is NotAhead, and a caller with no entries has nothing to compare.
  const Case cases[] = {
      {{{a, 4}, {b, 2}}, caller, std::nullopt},
      {{{a, 4}, {b, 3}}, caller, VvComparison::Concurrent},
      {{{a, 5}, {b, 2}}, caller, VvComparison::NotAhead},
      {{{a, 6}, {b, 2}}, caller, VvComparison::NotAhead},
      {{{a, 1}}, {}, VvComparison::EmptyCaller},
  };
  std::uint64_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(seq);
    // Each head follows the previous one with a higher sequence, so the server accepts even the
    // heads whose vectors go backwards. The rollback has to be noticed by the pull itself.
    rig.push_head(mac_head(c.head, seq++));
    auto r = rig.pull(0, c.caller);
    if (!c.want) {
      EXPECT_EQ(r.error(), PullError::of(PullErrorKind::RollbackRejected));
      continue;
    }
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->head.has_value());
    EXPECT_EQ(r->head->comparison, *c.want);
    EXPECT_EQ(r->head->head.version_vector, c.head);
    EXPECT_EQ(r->head->head_id, rig.current_head);
  }
}

TEST(SyncEngineHead, UnknownDeviceSignerIsNamedAndLogged) {
  Rig rig;
  // The record is filler apart from its format byte and signer id. That is enough because
  // RefusingAuthority does not parse it, and the engine reads those two fields to classify and log
  // the failure.
  std::vector<std::uint8_t> record = pattern(3500, 9);
  record[vh::kSignatureFormatOffset] = vh::kModeDevice;
  const BlobId signer = id_of(0x5E);
  std::copy(signer.begin(), signer.end(), record.begin() + vh::kSignerIdOffset);
  rig.push_head(vh::StoredHead{record, vh::compute_head_id(record)});
  struct Case {
    HeadOpenError open;
    std::uint8_t format;
    PullErrorKind want;
    const char* cause;  // logged, or null
  };
  // HeadSignerUnknown needs both a device-format record and an open error about its author or
  // signature. The same AuthorUnknown on a person-format record is plain HeadInvalid and logs no
  // warning.
  const Case cases[] = {
      {HeadOpenError::AuthorUnknown, vh::kModeDevice, PullErrorKind::HeadSignerUnknown, "author_unknown"},
      {HeadOpenError::SignatureMismatch, vh::kModeDevice, PullErrorKind::HeadSignerUnknown, "signature_mismatch"},
      {HeadOpenError::Invalid, vh::kModeDevice, PullErrorKind::HeadInvalid, nullptr},
      {HeadOpenError::AuthorUnknown, vh::kModePerson, PullErrorKind::HeadInvalid, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause ? c.cause : "invalid");
    // The record is pushed again only when the format byte changes, which is just before the last
    // case. The first three share one stored head.
    if (record[vh::kSignatureFormatOffset] != c.format) {
      record[vh::kSignatureFormatOffset] = c.format;
      rig.push_head(vh::StoredHead{record, vh::compute_head_id(record)});
    }
    const RefusingAuthority authority(c.open);
    // A fresh capture for each case keeps the warning of one case from being counted in the next.
    kelo_core::testing::LogCapture logs;
    EXPECT_EQ(rig.pull(0, {}, false, &authority).error(), PullError::of(c.want));
    std::vector<std::string> warned;
    for (const auto& l : *logs.lines)
      if (l.find("head_signer_unresolved") != std::string::npos) warned.push_back(l);
    if (c.cause == nullptr) {
      EXPECT_TRUE(warned.empty());
      continue;
    }
    // One pull gives exactly one warning, and it has to carry the cause, the signer's hex id and
    // the level.
    ASSERT_EQ(warned.size(), 1u);
    const std::string& line = warned.front();
    EXPECT_NE(line.find("head_signer_unresolved"), std::string::npos) << line;
    EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    EXPECT_NE(line.find(hex_lower(signer)), std::string::npos) << line;
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  }
}

// ---- paging

TEST(SyncEnginePaging, WalksEveryPageToTheStableCursor) {
  Rig rig(R"({"page_size":2})");
  // Pushed from 5 down to 1, so the server's order is the reverse of the id order and the sorted
  // result below cannot come about by accident. The loop ends when n reaches 0, before the
  // unsigned value could wrap.
  for (std::uint8_t n = 5; n >= 1; --n) rig.push_ok({blob(n)});
  rig.push_head(mac_head({{id_of(0xA0), 1}}));
  // Blob 2 is known under its current nonce and must be missing from changed. Blob 4 is known
  // under a different nonce, so it counts as changed like the blobs that are not known at all.
  std::map<BlobId, Nonce> known{{id_of(2), blob(2).content_nonce}, {id_of(4), nonce_of(9)}};
  rig.mark("walk");
  auto r = rig.pull(0, {}, false, nullptr, known);
  ASSERT_TRUE(r.has_value());
  // Five blobs at two per page need three requests. The fourth, at cursor 5, returns the same
  // cursor, and that is what tells the walk it is stable.
  EXPECT_EQ(rig.log_since("walk").size(), 4u);  // cursors 0, 2, 4, 5
  EXPECT_EQ(r->next_cursor, 5u);
  ASSERT_EQ(r->all.size(), 5u);
  for (std::uint8_t n = 1; n <= 5; ++n) EXPECT_EQ(r->all[n - 1].blob_id, id_of(n));  // sorted by id
  std::vector<BlobId> changed;
  for (const auto& m : r->changed) changed.push_back(m.blob_id);
  EXPECT_EQ(changed, (std::vector{id_of(1), id_of(3), id_of(4), id_of(5)}));
  EXPECT_TRUE(r->head.has_value());

  // A cursor that does not advance, or goes back, ends the walk at once.
  for (const char* mutation : {"", "cursor_below"}) {
    SCOPED_TRACE(mutation);
    if (*mutation) rig.fault({{"route", "pull"}}, {{"kind", "mutate"}, {"what", mutation}}, "after");
    rig.mark(std::string("again") + mutation);
    auto again = rig.pull(5);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(rig.log_since(std::string("again") + mutation).size(), 1u);
    // The cursor of the reply is handed back even when it is below the one sent: 4 for the lowered
    // reply, 5 for the plain one.
    EXPECT_EQ(again->next_cursor, *mutation ? 4u : 5u);
    EXPECT_TRUE(again->all.empty());
  }
}

TEST(SyncEnginePaging, LaterPagesReplaceEarlierEntriesButChangedEntriesStay) {
  Rig rig(R"({"page_size":1})");
  rig.push_ok({blob(1)});
  rig.push_ok({blob(2)});
  // Base version 1 salts the nonce, so this replacement differs from the first blob 1 in its nonce
  // while id and ciphertext stay the same.
  const PushBlob newer = blob(1, /*base=*/1);
  // The walk is held at its second page while blob 1 is replaced, so the
  // walk meets blob 1 twice.
  rig.fault({{"route", "pull"}, {"nth", 2}}, {{"kind", "hold"}});
  // The caller already knows the newer nonce. Version 1 on the first page therefore counts as
  // changed, while version 3, met later, does not.
  std::map<BlobId, Nonce> known{{id_of(1), newer.content_nonce}};
  // Needs a starting value because the walker thread assigns it. It is read after join(), so the
  // two threads do not touch it at the same time.
  kelo::Result<PullPage, PullError> r = kelo::err(PullError{});
  std::thread walker([&] {
    // The walk has its own transport because the main thread pushes through the rig's transport
    // while this request is held.
    http_transport::HttpTransport own("127.0.0.1", rig.server.port());
    const PullRequest req{own, rig.mac, rig.bearer(), {}, 0, known, false, false, {}};
    r = pull_to_stable(req);
  });
  // The push must wait until the second request is held, and the release must wait for the push.
  // Otherwise the walk could finish before blob 1 is replaced and would meet it once.
  ASSERT_TRUE(rig.server.wait_event("held").has_value());
  rig.push_ok({newer});
  ASSERT_TRUE(rig.server.command("release").ok);
  walker.join();
  ASSERT_TRUE(r.has_value()) << to_string(r.error().kind);
  ASSERT_EQ(r->all.size(), 2u);
  EXPECT_EQ(r->all[0].content_nonce, newer.content_nonce);
  // The two first pushes took versions 1 and 2, so the replacement is version 3. It takes over the
  // entry in all, which keeps one entry per id.
  EXPECT_EQ(r->all[0].version, 3u);
  ASSERT_EQ(r->changed.size(), 2u);
  // The entry from the first page stays in changed with version 1, although the later page brought
  // a version the caller knows.
  EXPECT_EQ(r->changed[0].content_nonce, blob(1).content_nonce);
  EXPECT_EQ(r->changed[0].version, 1u);
}

TEST(SyncEnginePaging, RunawayCursorEndsWithinTheBound) {
  Rig rig;
  rig.push_ok({blob(1)});
  // A count of 0 keeps the fault active for every request, so the cursor keeps advancing and the
  // walk never becomes stable. The page limit is what ends it, after exactly kMaxPullPages
  // requests.
  rig.fault({{"route", "pull"}, {"count", 0}}, {{"kind", "mutate"}, {"what", "cursor_runaway"}}, "after");
  rig.mark("runaway");
  EXPECT_EQ(rig.pull().error(), PullError::of(PullErrorKind::BadResponse));
  EXPECT_EQ(rig.log_since("runaway").size(), kMaxPullPages);
  rig.server.take_violations();
}

// ---- attachments

TEST(SyncEngineAttachments, UploadsInChunksAndResumesFromTheServer) {
  Rig rig;
  // Nine MiB is 9437184 bytes: two pieces of 4194304 and a last one of 1048576, so the upload
  // covers both full and short pieces.
  const auto nine = pattern(9 * 1024 * 1024, 3);
  rig.mark("up");
  ASSERT_TRUE(upload_attachment(rig.transport, rig.bearer(), id32_of(1), nine).has_value());
  std::vector<std::string> puts;
  for (const auto& e : rig.log_since("up", "PUT")) puts.push_back(e["path"]);
  const std::string base = attachment_path(id32_of(1));
  EXPECT_EQ(puts, (std::vector<std::string>{base + "?offset=0&total=9437184", base + "?offset=4194304&total=9437184",
                                            base + "?offset=8388608&total=9437184"}));
  // Complete on the server: nothing more is sent.
  rig.mark("again");
  ASSERT_TRUE(upload_attachment(rig.transport, rig.bearer(), id32_of(1), nine).has_value());
  EXPECT_TRUE(rig.log_since("again", "PUT").empty());

  // An empty attachment is one PUT.
  rig.mark("empty");
  // There are no bytes to send, but the request is still needed for the attachment to exist on the
  // server.
  ASSERT_TRUE(upload_attachment(rig.transport, rig.bearer(), id32_of(2), {}).has_value());
  auto empty = rig.log_since("empty", "PUT");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["path"], attachment_path(id32_of(2)) + "?offset=0&total=0");

  // The connection drops after the server stored the second piece. The
  // transport sends the piece again on a fresh connection, the server
  // refuses the stale offset, and the upload goes on from the server's
  // length.
  rig.fault({{"method", "PUT"}, {"nth", 2}}, {{"kind", "drop"}}, "after");
  rig.mark("resume");
  ASSERT_TRUE(upload_attachment(rig.transport, rig.bearer(), id32_of(3), nine).has_value());
  std::vector<std::string> offsets;
  for (const auto& e : rig.log_since("resume", "PUT")) {
    const std::string path = e["path"];
    offsets.push_back(path.substr(path.find('?')));
  }
  // Offset 4194304 appears twice: the stored piece whose reply was lost, and its repeat. The third
  // piece then starts at 8388608, not at 4194304 again.
  EXPECT_EQ(offsets, (std::vector<std::string>{"?offset=0&total=9437184", "?offset=4194304&total=9437184",
                                               "?offset=4194304&total=9437184", "?offset=8388608&total=9437184"}));
  // Comparing the whole download shows that the repeated piece was neither stored twice nor left
  // out.
  auto back = download_attachment(rig.transport, rig.bearer(), id32_of(3), {}, {});
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, nine);
}

TEST(SyncEngineAttachments, UploadRefusals) {
  Rig rig;
  const auto data = pattern(100);
  // Every PUT is answered with a conflict, so asking the server for its length and trying again
  // cannot succeed. The upload gives up after four PUTs.
  rig.fault({{"method", "PUT"}, {"count", 0}}, status(409));
  rig.mark("conflicts");
  EXPECT_EQ(upload_attachment(rig.transport, rig.bearer(), id32_of(1), data).error(),
            PushError::of(PushErrorKind::BadResponse));
  EXPECT_EQ(rig.log_since("conflicts", "PUT").size(), 4u);
  // A fault with count 0 stays until it is cleared and would otherwise answer the cases below with
  // 409.
  rig.clear_faults();
  struct Case {
    json action;
    PushErrorKind want;
  };
  const Case cases[] = {
      {status(401, "device_revoked"), PushErrorKind::DeviceRevoked},
      {status(401), PushErrorKind::Unauthenticated},
      {status(413), PushErrorKind::PayloadTooLarge},
      {status(429), PushErrorKind::RateLimited},
      {status(507), PushErrorKind::QuotaExceeded},
      {status(500), PushErrorKind::BadResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.want));
    rig.fault({{"method", "PUT"}}, c.action);
    EXPECT_EQ(upload_attachment(rig.transport, rig.bearer(), id32_of(2), data).error(), PushError::of(c.want));
  }
  // A 200 that reports no progress ends the upload instead of looping.
  rig.fault({{"method", "PUT"}, {"count", 0}},
            {{"kind", "status"}, {"status", 200}, {"body", "empty"}, {"headers", {{"x-uploaded-length", "0"}}}});
  rig.mark("stuck");
  EXPECT_EQ(upload_attachment(rig.transport, rig.bearer(), id32_of(2), data).error(),
            PushError::of(PushErrorKind::BadResponse));
  EXPECT_EQ(rig.log_since("stuck", "PUT").size(), 1u);
  rig.clear_faults();
  // Revocation told by the header alone.
  rig.fault({{"method", "HEAD"}},
            {{"kind", "status"}, {"status", 401}, {"body", "empty"}, {"headers", {{"x-error-code", "device_revoked"}}}});
  EXPECT_EQ(probe_attachment(rig.transport, rig.bearer(), id32_of(2)).error(),
            PushError::of(PushErrorKind::DeviceRevoked));
}

TEST(SyncEngineAttachments, ProbeReadsTheUploadedLength) {
  Rig rig;
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // A leading plus sign is accepted, but a minus sign, a bare plus, an empty value and trailing
  // characters are not. The last value is 2^64, one more than a 64-bit length can hold, and must
  // be refused instead of wrapping to 0.
  const Case cases[] = {{"+12", 12}, {"12", 12}, {"-1", std::nullopt}, {"", std::nullopt},
                        {"+", std::nullopt}, {"1x", std::nullopt}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_uploaded_length(c.value), c.want);
    rig.fault({{"method", "HEAD"}},
              {{"kind", "status"}, {"status", 200}, {"body", "empty"}, {"headers", {{"x-uploaded-length", c.value}}}});
    auto r = probe_attachment(rig.transport, rig.bearer(), id32_of(1));
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, AttachmentProbe(AttachmentPresent{*c.want, false}));
    } else {
      // An unreadable length is an error, not an absent attachment, so it is not taken as a reason
      // to start an upload from zero.
      EXPECT_EQ(r.error(), PushError::of(PushErrorKind::BadResponse));
    }
  }
  // The last fault has been used up, so the server itself answers for an id that was never
  // uploaded. A default-constructed probe is the absent state.
  auto absent = probe_attachment(rig.transport, rig.bearer(), id32_of(1));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, AttachmentProbe());
}

TEST(SyncEngineAttachments, DownloadsInRangesAndRefusesWhatDoesNotFit) {
  Rig rig;
  const auto five = pattern(5 * 1024 * 1024, 5);
  ASSERT_TRUE(upload_attachment(rig.transport, rig.bearer(), id32_of(1), five).has_value());
  rig.mark("down");
  std::size_t longest = 0;
  // The callback gets the bytes collected so far, not single pieces, so its longest view equals
  // the whole attachment. With single pieces it would stop at 4194304.
  auto r = download_attachment(rig.transport, rig.bearer(), id32_of(1), {},
                               [&](std::span<const std::uint8_t> buf) { longest = std::max(longest, buf.size()); });
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, five);
  EXPECT_EQ(longest, five.size());
  std::vector<std::string> ranges;
  for (const auto& e : rig.log_since("down", "GET")) ranges.push_back(e["range"]);
  // Range ends are inclusive: 5242880 bytes end at 5242879, and the first 4194304 bytes end at
  // 4194303.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-5242879"}));

  // A prefix as long as the whole is dropped; a shorter one is kept.
  rig.mark("prefix");
  r = download_attachment(rig.transport, rig.bearer(), id32_of(1), std::span(five).first(4194304), {});
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, five);
  r = download_attachment(rig.transport, rig.bearer(), id32_of(1), five, {});
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, five);
  ranges.clear();
  for (const auto& e : rig.log_since("prefix", "GET")) ranges.push_back(e["range"]);
  // The first range belongs to the kept 4 MiB prefix, which leaves one piece to fetch. The other
  // two belong to the full-length prefix, which was dropped, so that download began again at 0.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=4194304-5242879", "bytes=0-4194303", "bytes=4194304-5242879"}));

  // The whole body instead of a range is the result.
  rig.fault({{"method", "GET"}}, {{"kind", "mutate"}, {"what", "200_for_206"}}, "after");
  r = download_attachment(rig.transport, rig.bearer(), id32_of(1), {}, {});
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, five);

  struct Case {
    const char* name;
    json match;
    json action;
  };
  // The length is known from the server beforehand, so a piece longer than its range, an empty one
  // or a 3-byte full body is refused instead of being joined into a wrong result.
  const Case refused[] = {
      {"longer 206", {{"method", "GET"}}, {{"kind", "mutate"}, {"what", "long_206"}}},
      {"empty 206", {{"method", "GET"}}, {{"kind", "status"}, {"status", 206}, {"body", "empty"}}},
      {"short 200", {{"method", "GET"}}, {{"kind", "status"}, {"status", 200}, {"body", "raw"}, {"raw", "abc"}}},
      {"500", {{"method", "GET"}}, status(500)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    rig.fault(c.match, c.action, "after");
    EXPECT_EQ(download_attachment(rig.transport, rig.bearer(), id32_of(1), {}, {}).error(),
              PullError::of(PullErrorKind::BadResponse));
  }
  // Not there, or not whole yet: nothing.
  r = download_attachment(rig.transport, rig.bearer(), id32_of(9), {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // The first piece of 4194304 bytes is stored and the second is refused, so the server holds an
  // incomplete attachment. The download reports it as absent and does not return the part.
  rig.fault({{"method", "PUT"}, {"nth", 2}}, status(500));
  EXPECT_FALSE(upload_attachment(rig.transport, rig.bearer(), id32_of(2), five).has_value());
  r = download_attachment(rig.transport, rig.bearer(), id32_of(2), {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(SyncEngineAttachments, HugeAdvertisedLengthIsRefusedBeforeAnyAllocation) {
  if (!testkit::kAddressSpaceCapUsable) GTEST_SKIP() << "the address-space cap does not work under AddressSanitizer";
  Rig rig;
  ASSERT_TRUE(upload_attachment(rig.transport, rig.bearer(), id32_of(1), pattern(10)).has_value());
  // The real attachment has 10 bytes; just the length in the HEAD reply is altered.
  rig.fault({{"method", "HEAD"}}, {{"kind", "mutate"}, {"what", "uploaded_length_huge"}}, "after");
  // Declared outside the capped block so that the result outlives the cap and is checked with
  // normal memory limits back in place.
  kelo::Result<std::optional<std::vector<std::uint8_t>>, PullError> r = kelo::err(PullError{});
  {
    // The cap turns an attempt to reserve the advertised length into a failed allocation, so a
    // buffer sized before the length is checked would show up here and not pass unnoticed on a
    // machine with plenty of memory.
    const testkit::AddressSpaceCap cap(512u * 1024 * 1024);
    r = download_attachment(rig.transport, rig.bearer(), id32_of(1), {}, {});
  }
  EXPECT_EQ(r.error(), PullError::of(PullErrorKind::BadResponse));
}

}  // namespace
}  // namespace sync_engine_test
