// The network half of a member removal against the fake sync server on
// loopback: the outbox drain (what it sends, in which order, and what the
// file holds afterwards), its race with a rotation still committing, and
// the removal command from its checks to its delivery.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/testing/fake_device_key_store.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "member_rotation_rig.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/sync/groups/group_rotation.hpp"
#include "plugins/sync/groups/rotation_outbox_drain.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "plugins/sync/people/rotation_outbox.hpp"
#include "kelo_core/plugins/vault_unlock/core_neighbours.hpp"
#include "testkit/fake_sync_server.hpp"
#include "unlock_rig.hpp"

namespace member_removal_delivery_test {

namespace {

using namespace member_rotation_rig;
namespace sync = kelo_core::plugins::sync;
namespace ro = sync::rotation_outbox;
namespace pa = sync::person_account;
using kelo_format::testing::Op;
using nlohmann::json;
using ro::RotationOutbox;
using sync::SyncDeviceError;
using namespace std::chrono_literals;

const std::string kAcct = "0123456789abcdef0123456789abcdef";
// Neither this person nor the next is created on the fake server. The row about a 404 needs that:
// a DELETE for either of them finds no member to revoke.
const std::string kSecond = std::string(32, 'd');
const std::string kThird = std::string(32, 'e');
const std::string kOwnerHex = kelo::hex::encode_lower(kOwnerId);

std::string origin_of(const testkit::FakeSyncServer& s) { return *sync::http_transport::endpoint_origin(s.endpoint()); }

// The server side of the owner: the owner person of the vault with its
// member token, and the member about to be revoked.
struct Server {
  testkit::FakeSyncServer s;
  std::string acct;
  std::string member_token;

  explicit Server(std::string account = kAcct) : acct(std::move(account)) {
    // In a nlohmann initializer a list of pairs that start with a string becomes an object, so
    // namespaces arrives as {"<acct>": "owner"} and not as an array. The checks here are EXPECT
    // because the ASSERT macros return from the function, which a constructor does not allow.
    auto person = s.command("create_person", json({{"person", kOwnerHex}, {"namespaces", {{acct, "owner"}}}}).dump());
    EXPECT_TRUE(person.ok);
    EXPECT_TRUE(s.command("create_person", json({{"person", kRemovedId}, {"namespaces", {{acct, "member"}}}}).dump()).ok);
    auto t = sync::http_transport::build_transport(s.endpoint());
    EXPECT_TRUE(t);
    // Trades the person token from create_person for the member token of this account. The
    // requests the tests look at must carry the member token, which requests() checks by its
    // fingerprint.
    auto token = pa::bind_owner_request(**t, std::string(json::parse(person.json)["token"]), acct, kOwnerHex);
    EXPECT_TRUE(token);
    // When the binding failed the token stays empty. The EXPECT above has already marked the test
    // as failed, and the later token checks then fail as well.
    if (token) member_token = std::string(token->view());
    // Must come last: the binding above is itself a request to the server, and without a fresh
    // mark it would head the first list a test reads.
    mark();
  }
  void mark() { s.command("mark", R"({"name":"m"})"); }
  // "METHOD path" of every request since the last mark, in order; each
  // carried the owner member token. The server logs a request just after
  // answering it: this waits (up to 2 s) for `at_least` entries, and with
  // none expected gives a late one 200 ms to show.
  std::vector<std::string> requests(std::size_t at_least = 0) {
    if (at_least == 0) std::this_thread::sleep_for(200ms);
    json log;
    for (int i = 0; i < 40; ++i) {
      log = json::parse(s.command("log", R"({"since":"m"})").json);
      // With at_least 0 this holds on the first pass, so the log is read once after the 200 ms
      // wait. Otherwise 40 passes of 50 ms make up the 2 s, after which whatever has arrived is
      // returned, so a missing request shows as a difference between lists and not as a hang.
      if (log["entries"].size() >= at_least) break;
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> out;
    const auto mine = fingerprint_of_member();
    for (const auto& e : log["entries"]) {
      out.push_back(std::string(e["method"]) + " " + std::string(e["path"]));
      EXPECT_EQ(e["token"], mine) << out.back();
    }
    // Moves the mark past what was just returned, so a second call reports only newer requests. A
    // test that wants to compare the same list twice has to keep it.
    mark();
    return out;
  }
  // The requests, once as many as `want` arrived.
  std::vector<std::string> requests_like(const std::vector<std::string>& want) { return requests(want.size()); }
  json fingerprint_of_member() {
    // The server names tokens by fingerprint only; the owner's member token
    // is the one minted for the owner person of this account.
    const json all = dump();
    for (const auto& t : all["tokens"])
      if (t["kind"] == "member" && t["person"] == kOwnerHex && t["account"] == acct) return t["token"];
    // Becomes a JSON null, which equals no token string, so a request that carried some other
    // token still fails the comparison in requests().
    return nullptr;
  }
  json dump() { return json::parse(s.command("dump").json); }
  // The tests count on a fault being used up by one matching request: after a failed delivery they
  // run the drain again with no cleanup and expect it to succeed. The ASSERT leaves only this
  // helper, so the calling test carries on after a failure here.
  void fault(const json& match, const json& action) {
    ASSERT_TRUE(s.command("fault_add", json({{"match", match}, {"action", action}}).dump()).ok);
  }
  // (retired, replacement) of every retirement the server took.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> retired() {
    // Reads the server's whole state and pays no heed to the mark, unlike requests(). A test that
    // shares one server between rows would see the retirements of earlier rows too.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    const json all = dump();
    for (const auto& r : all["retirements"]) out.emplace_back(r["retired_epoch"], r["replacement_epoch"]);
    return out;
  }

  std::string package(const std::string& person) const {
    return "PUT /b2b/vaults/" + acct + "/group-packages/" + person;
  }
  std::string retire() const { return "POST /b2b/vaults/" + acct + "/retire"; }
  std::string revoke(const std::string& person) const { return "DELETE /b2b/vaults/" + acct + "/members/" + person; }
};

const std::string kMetaPut = "PUT /vault.meta";

// The owner's device: the sync state holds the owner member token for the
// server that issued it, which is the configured endpoint.
void enrol_owner(unlock_rig::Rig& rig, const fs::path& root, const Server& server) {
  auto path = sync::config::config_path_from_host(rig.host, rig.disk);
  ASSERT_TRUE(path);
  ASSERT_TRUE(sync::config::write_config(rig.disk, *path, {server.s.endpoint(), std::nullopt, std::nullopt}));
  ASSERT_TRUE(st::update_sync_state(rig.disk, root, [&](st::SyncState& s) {
    s.account_hash_hex = server.acct;
    s.owner_member_token_hex = server.member_token;
    s.owner_member_person_id_hex = kOwnerHex;
    // Ties the token to this server's origin. The drain compares it with the configured endpoint,
    // so a test that repoints the config without touching this field gets NotEnrolled and no
    // request.
    s.token_origin = origin_of(server.s);
    return st::Change<bool>{true, true};
  }));
}

void sign_in(kelo_core::VaultRuntimeState& state, const PersonKeyPair& pair) {
  // The generation is read right before the install, so the install succeeds unless the session
  // changes in between. The person id is kOwnerId whatever pair is passed: the drain tests sign in
  // with kept()'s pair and still deliver, so they show that a session is needed, not that the
  // owner's key is.
  ASSERT_TRUE(state.install_person_session_if_generation({std::nullopt, kelo_core::copy_key_pair(pair), kOwnerId,
                                                          std::nullopt},
                                                         state.person_session_generation()));
}

std::optional<std::string> text_at(const fs::path& p) {
  // A missing file gives nullopt and an empty one an empty string, so comparing two results also
  // tells a removed record from an emptied one.
  if (!fs::exists(p)) return std::nullopt;
  return testkit::read_text(p);
}

// ---- the drain ------------------------------------------------------------------

// A vault.meta whose group tail names `epoch`.
Bytes meta_at(std::uint64_t epoch) {
  // Built on the first call and shared by later ones. Only the epoch in the tail is changed, on a
  // parsed copy, so the metas of different rows differ in nothing else that matters to the drain.
  static const unlock_fixtures::Vault v;
  auto tail = *v02::parse_vault_meta_ntv6(v.ntv6);
  tail.group_key_epoch = epoch;
  return *v02::serialize_vault_meta_ntv6(tail);
}

// Three packages for epoch 5 after 4, one own retirement and one inherited,
// one removal.
RotationOutbox waiting_record() {
  RotationOutbox r;
  r.account_hash_hex = kAcct;
  r.retired_epoch = 4;
  // The rows place the epoch of vault.meta around this 5. At 4 the rotation has not reached
  // vault.meta, at 5 the file is the one this record belongs to, and at 6 a later rotation has
  // replaced it.
  r.replacement_epoch = 5;
  r.reclaim_sync_ids_hex = {std::string(32, '1')};
  r.removed_person_id_hex = kRemovedId;
  r.pending = {{kKeptId, "AAEC"}, {kSecond, "AwQF"}, {kThird, "BgcI"}};
  // Retired epoch, replacement epoch and ids. It goes out before the record's own retirement, so a
  // full delivery leaves the server with (2, 3) and then (4, 5).
  r.inherited_retirements = {{2, 3, {std::string(32, '2')}}};
  return r;
}

struct Drain {
  // The declaration order matters: io wraps rig.disk and root comes from rig, so rig has to be
  // built first. The initializers of all members have run before the constructor body uses them.
  unlock_rig::Rig rig;
  Server server;
  // Only run() goes through this wrapper, while record() and enrol_owner() write through rig.disk.
  // A failure set on it therefore hits the drain and not the setup, and its call list does not mix
  // in those writes.
  kelo_format::testing::FaultyVaultIo io{rig.disk};
  fs::path root = rig.root();
  fs::path outbox = root / "vault.rotation-outbox";
  bool signed_in = true;

  Drain() {
    unlock_rig::open_slot(rig.state, unlock_rig::kVaultA);
    fs::create_directories(root);
    enrol_owner(rig, root, server);
  }
  void record(const RotationOutbox& r) { ASSERT_TRUE(ro::write_rotation_outbox(rig.disk, root, r)); }
  void meta(std::uint64_t epoch) { rig.put_meta(meta_at(epoch)); }
  ro::OutboxResult<bool> run() { return ro::drain_rotation_outbox_from_host(rig.rt, rig.host, io, rig.state); }
};

// The value false is not a failure. The drain gives it when there was nothing to deliver, when it
// discarded a record, and when it left one alone because the permit was taken, so the tests look
// at the file as well to tell these apart.
std::string word(const ro::OutboxResult<bool>& r) {
  if (!r) return std::string(sync::to_string(r.error()));
  return *r ? "true" : "false";
}

// What the outbox file must be after the run: gone, the same bytes as before, the waiting record
// cut down to its second package, or the record that was written while the drain was held.
enum class After { None, AsBefore, SecondOnly, Newer };

// Each row sets up a record, the epoch in vault.meta and perhaps a fault, runs one drain, then
// compares the result word, the requests in order and the file left behind. Rows with `during` are
// stopped at the DELETE, which comes last, so the record changes after the drain has read it and
// before the drain settles the file.
TEST(RotationOutboxDrain, SendsInOrderAndKeepsWhatIsLeft) {
  // Held at the revocation while `during` runs.
  using During = std::function<void(Drain&)>;
  struct Case {
    const char* name;
    std::function<void(Drain&)> arrange;
    std::string want;
    // A function and not a list, because the paths contain the account of a server that exists
    // only once the row runs.
    std::function<std::vector<std::string>(const Server&)> sent;
    After after;
    // (retired, replacement) the server took, when the row looks.
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> retirements{};
    During during{};
  };
  const auto nothing = [](const Server&) { return std::vector<std::string>{}; };
  const auto everything_but_publish = [](const Server& s) {
    return std::vector<std::string>{s.package(kKeptId), s.package(kSecond), s.package(kThird), s.retire(), s.retire(),
                                    s.revoke(kRemovedId)};
  };
  const auto record_over = [](std::uint64_t meta_epoch, RotationOutbox r) {
    // The record is captured by value: the returned function runs long after this call's argument
    // is gone. The rows that capture by reference name only lambdas of this test, which outlive
    // the loop.
    return [meta_epoch, r](Drain& d) {
      d.meta(meta_epoch);
      d.record(r);
    };
  };
  const auto with = [](const std::function<void(RotationOutbox&)>& edit) {
    RotationOutbox r = waiting_record();
    edit(r);
    return r;
  };
  // Differs from the waiting record in its epochs and its packages, so a drain that wrote its own
  // remainder or removed the file would show in either.
  const auto newer = [] {
    RotationOutbox r = waiting_record();
    r.retired_epoch = 5;
    r.replacement_epoch = 6;
    r.pending = {{kThird, "CQoL"}};
    return r;
  };
  const auto journal = [](Drain& d) { testkit::put_file(d.root / ".rekey-journal", "j"); };

  // With vault.meta below the record's epoch the journal decides between discarding and
  // delivering; at the same epoch vault.meta is published first; above it there is no publish. A
  // refused package does not stop the requests behind it, but one that cannot be decoded does.
  // "AB==" has the right alphabet and length, yet its last letter sets bits that the padding
  // leaves unused, so strict decoding refuses it.
  const std::vector<Case> cases = {
      {"no file", [](Drain& d) { d.meta(5); }, "false", nothing, After::None},
      {"a record of version 2",
       [](Drain& d) {
         d.meta(5);
         // A record of this version counts as nothing waiting, so the result is false and no
         // error. The file has to keep its bytes: the drain may neither rewrite nor remove what it
         // did not take.
         testkit::put_file(d.outbox, R"({"version":2,"account_hash_hex":"","retired_epoch":4,"replacement_epoch":5,"pending":[]})");
       },
       "false", nothing, After::AsBefore},
      {"never committed: the record goes unsent", record_over(4, waiting_record()), "false", nothing, After::None},
      {"the journal is there: delivered without the publish",
       [&](Drain& d) {
         record_over(4, waiting_record())(d);
         // The only difference from the row before. The same epochs without a journal mean an
         // abandoned rotation, and with one they mean a commit that has begun, so the record must
         // survive and be delivered.
         journal(d);
       },
       "true", everything_but_publish, After::None, {{{2, 3}, {4, 5}}}},
      {"the journal cannot be looked for: delivered without the publish",
       [&](Drain& d) {
         record_over(4, waiting_record())(d);
         // A failed look counts as a journal that is there. Taking it for absent would discard the
         // record, and with it the packages still to be sent, on the strength of a read error.
         d.io.fail_on(Op::Exists, d.root / ".rekey-journal", kelo_format::IoFailureKind::PermissionDenied);
       },
       "true", everything_but_publish, After::None},
      {"the record's epoch on disk: published first, the publish refused",
       [&](Drain& d) {
         record_over(5, waiting_record())(d);
         // The path is a pattern, hence the anchor and the escaped dot. The publish comes first
         // and its failure ends the drain, so the members get no packages for an epoch whose
         // vault.meta the server has not taken.
         d.server.fault({{"method", "PUT"}, {"path", "^/vault\\.meta"}}, {{"kind", "status"}, {"status", 500}});
       },
       "Transport", [](const Server&) { return std::vector<std::string>{kMetaPut}; }, After::AsBefore},
      {"the record's epoch on disk: published, then everything",
       record_over(5, waiting_record()), "true",
       [&](const Server& s) {
         auto all = everything_but_publish(s);
         all.insert(all.begin(), kMetaPut);
         return all;
       },
       After::None},
      {"a later epoch on disk: no publish", record_over(6, waiting_record()), "true", everything_but_publish,
       After::None},
      {"the second package refused: the rest still sent",
       [&](Drain& d) {
         record_over(6, waiting_record())(d);
         // The three other kinds of request still go out and the first error is what the drain
         // reports. Of the packages only the refused one stays in the record.
         d.server.fault({{"path", "group-packages/" + kSecond}}, {{"kind", "status"}, {"status", 403}});
       },
       "Unauthenticated", everything_but_publish, After::SecondOnly, {{{2, 3}, {4, 5}}}},
      {"the second package not base64: nothing after it",
       record_over(6, with([](RotationOutbox& r) { r.pending[1].package_b64 = "AB=="; })), "Internal",
       [](const Server& s) { return std::vector<std::string>{s.package(kKeptId)}; }, After::AsBefore},
      {"retired epoch 0: only the inherited retirement",
       record_over(6, with([](RotationOutbox& r) {
                     // Epoch 0 stands for no earlier key, so although 0 and 1 are consecutive the
                     // record's own retirement is left out. The inherited one from 2 to 3 is not
                     // affected.
                     r.retired_epoch = 0;
                     r.replacement_epoch = 1;
                   })),
       "true",
       [](const Server& s) {
         return std::vector<std::string>{s.package(kKeptId), s.package(kSecond), s.package(kThird), s.retire(),
                                         s.revoke(kRemovedId)};
       },
       After::None, {{{2, 3}}}},
      {"epochs not consecutive: only the inherited retirement",
       record_over(6, with([](RotationOutbox& r) { r.retired_epoch = 3; })), "true",
       [](const Server& s) {
         // Retired 3 with replacement 5 skips an epoch, so the record's own retirement is dropped
         // while the packages and the revocation still go. One retire request remains, the
         // inherited one.
         return std::vector<std::string>{s.package(kKeptId), s.package(kSecond), s.package(kThird), s.retire(),
                                         s.revoke(kRemovedId)};
       },
       After::None, {{{2, 3}}}},
      {"no ids to reclaim: only the inherited retirement",
       record_over(6, with([](RotationOutbox& r) { r.reclaim_sync_ids_hex.clear(); })), "true",
       [](const Server& s) {
         return std::vector<std::string>{s.package(kKeptId), s.package(kSecond), s.package(kThird), s.retire(),
                                         s.revoke(kRemovedId)};
       },
       After::None, {{{2, 3}}}},
      {"a revocation answered 404 is done",
       record_over(6, with([](RotationOutbox& r) {
                     // Leaves just the record's own retirement and two revocations. The inherited
                     // removal goes before the record's own, so kThird is revoked ahead of
                     // kSecond, and a 404 for either counts as delivered; otherwise the record
                     // could not be cleared.
                     r.pending.clear();
                     r.inherited_retirements.clear();
                     r.removed_person_id_hex = kSecond;  // no member of the server's
                     r.inherited_removals = {kThird};
                   })),
       "true", [](const Server& s) { return std::vector<std::string>{s.retire(), s.revoke(kThird), s.revoke(kSecond)}; },
       After::None},
      {"a newer record written meanwhile stays as it is", record_over(6, waiting_record()), "true",
       everything_but_publish, After::Newer, {}, [&](Drain& d) { d.record(newer()); }},
      {"a newer record written meanwhile stays after a failure",
       [&](Drain& d) {
         record_over(6, waiting_record())(d);
         // Here the drain has a remainder of its own to write back, the refused package. It must
         // notice that the file is no longer the record it read and drop that remainder, or the
         // newer rotation's package would be lost.
         d.server.fault({{"path", "group-packages/" + kSecond}}, {{"kind", "status"}, {"status", 403}});
       },
       "Unauthenticated", everything_but_publish, After::Newer, {}, [&](Drain& d) { d.record(newer()); }},
      {"the record removed meanwhile", record_over(6, waiting_record()), "true", everything_but_publish, After::None,
       {}, [](Drain& d) { ASSERT_TRUE(ro::remove_rotation_outbox(d.rig.disk, d.root)); }},
      {"no signed-in person",
       [&](Drain& d) {
         record_over(6, waiting_record())(d);
         d.signed_in = false;
       },
       "NotEnrolled", nothing, After::AsBefore},
      {"no endpoint",
       [&](Drain& d) {
         record_over(6, waiting_record())(d);
         fs::remove(*sync::config::config_path_from_host(d.rig.host, d.rig.disk));
       },
       "NotConfigured", nothing, After::AsBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh vault and server for each row, so no fault, request or retirement carries over.
    Drain d;
    c.arrange(d);
    // Comes after arrange, since a row may have cleared the flag there.
    if (d.signed_in) sign_in(d.rig.state, kept());
    const auto before = text_at(d.outbox);
    kelo_core::testing::LogCapture log;
    ro::OutboxResult<bool> result = false;
    std::optional<std::string> newer_text;
    if (c.during) {
      d.server.fault({{"method", "DELETE"}}, {{"kind", "hold"}});
      auto running = std::async(std::launch::async, [&] { return d.run(); });
      // From here on the drain waits for the answer to its DELETE, so `during` cannot run before
      // the record was read or after the file was settled.
      ASSERT_TRUE(d.server.s.wait_event("held"));
      c.during(d);
      // Taken while the drain is still held, so it is the state the drain finds when it goes on.
      newer_text = text_at(d.outbox);
      ASSERT_TRUE(d.server.s.command("release").ok);
      result = running.get();
    } else {
      result = d.run();
    }
    EXPECT_EQ(word(result), c.want);
    {
      const auto want = c.sent(d.server);
      EXPECT_EQ(d.server.requests_like(want), want);
    }
    if (c.retirements) {
      EXPECT_EQ(d.server.retired(), *c.retirements);
    }

    const auto now = text_at(d.outbox);
    // In the rows that keep the file, the comparison is on its text, so a rewrite with the same
    // meaning but other bytes would fail too.
    switch (c.after) {
      case After::None:
        EXPECT_FALSE(now) << *now;
        break;
      case After::AsBefore:
        EXPECT_EQ(now, before);
        break;
      case After::SecondOnly: {
        RotationOutbox left = waiting_record();
        // Only the packages are cut down. The retirements and the removal stay in the record
        // although the server has already taken them, so the next drain sends them again along
        // with the second package.
        left.pending = {left.pending[1]};
        EXPECT_EQ(now, ro::encode_outbox(left));
        break;
      }
      case After::Newer:
        EXPECT_EQ(now, newer_text);
        // The first check shows that the drain left the file alone, this one that it really was
        // the newer record and not, say, two missing files that compare equal.
        EXPECT_EQ(now, ro::encode_outbox(newer()));
        break;
    }
    // Bound to the row by the start of its name: renaming that row without changing this makes the
    // count below fail. Discarding is the one outcome that drops undelivered work, so it must log
    // exactly one warning, and the other rows none.
    const bool discarded = std::string(c.name).starts_with("never committed");
    std::size_t warned = 0;
    for (const auto& l : *log.lines) warned += l.find("uncommitted_rotation_discarded") != std::string::npos;
    EXPECT_EQ(warned, discarded ? 1u : 0u);
    if (!before) {
      // Nothing waiting: neither the token nor vault.meta was looked at.
      for (const auto& call : d.io.calls())
        EXPECT_TRUE(call.path != d.root / "vault.meta" && call.path != d.root / "sync-state.json")
            << kelo_format::testing::op_name(call.op) << " " << call.path;
    }
  }
}

// The owner member token goes only to the server that issued it.
TEST(RotationOutboxDrain, TheTokenGoesOnlyToItsServer) {
  Drain d;
  // Has the same account and the same owner person as d.server, so the origin alone sets the two
  // apart. A check of the account hash would let the token through.
  Server other;
  sign_in(d.rig.state, kept());
  d.meta(6);
  d.record(waiting_record());
  const auto before = text_at(d.outbox);
  auto path = sync::config::config_path_from_host(d.rig.host, d.rig.disk);
  // Changes the configured endpoint only. The sync state still names d.server as the origin of the
  // token, and the drain must refuse before it contacts either server.
  ASSERT_TRUE(sync::config::write_config(d.rig.disk, *path, {other.s.endpoint(), std::nullopt, std::nullopt}));
  EXPECT_EQ(word(d.run()), "NotEnrolled");
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(d.server.requests().empty());
  EXPECT_EQ(text_at(d.outbox), before);
}

// A record above the epoch on disk without a journal is discarded only
// while the drain holds the permit: a rotation holds it until its journal
// is gone.
TEST(RotationOutboxDrain, DiscardsOnlyWithThePermit) {
  Drain d;
  sign_in(d.rig.state, kept());
  d.meta(4);
  d.record(waiting_record());
  const auto before = text_at(d.outbox);
  {
    // Stands in for a rotation in progress. The result is false with the permit held and without
    // it, so only the file shows the difference: kept inside this block, gone after the permit is
    // released at its end.
    const auto held = d.rig.state.auth_permit().try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(word(d.run()), "false");
    EXPECT_EQ(text_at(d.outbox), before);
  }
  EXPECT_EQ(word(d.run()), "false");
  EXPECT_FALSE(text_at(d.outbox));
  EXPECT_TRUE(d.server.requests().empty());
}

// ---- a real rotation ------------------------------------------------------------

// The owner's shared vault of the rotation tests, enrolled with the server.
struct Owner {
  unlock_rig::Rig rig;
  fs::path root = rig.root();
  std::array<std::uint8_t, 32> group = make_shared_vault(rig.disk, root);
  // Takes the account from the sync state that make_shared_vault wrote, so group has to be
  // declared before server. With another account the record of a rotation would not match the one
  // the server knows.
  Server server{*st::read_sync_state(rig.disk, root)->account_hash_hex};

  Owner() {
    open_slot(rig.state, root, group);
    enrol_owner(rig, root, server);
    // The kept member is a person of the server too.
    EXPECT_TRUE(server.s.command("create_person", json({{"person", kKeptId}, {"namespaces", {{server.acct, "member"}}}}).dump()).ok);
    server.mark();
  }
  std::uint64_t epoch_on_disk() const { return keys_of(read_file(root / "vault.meta")).epoch; }
  std::optional<RotationOutbox> outbox() {
    auto r = ro::read_rotation_outbox(rig.disk, root);
    // A read error and a missing record both come back as nullopt. The EXPECT keeps them apart:
    // without it a broken file would satisfy the tests that want the record gone.
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
};

// Holds the rotation's journal write until released.
class PausingIo final : public kelo_format::testing::FaultyVaultIo {
 public:
  using FaultyVaultIo::FaultyVaultIo;
  kelo_format::IoResult<void> write(const fs::path& p, Bytes b, kelo_format::WriteOptions o) const override {
    if (p.filename() == ".rekey-journal") {
      // A promise takes its value once and hands out its future once, so an instance serves a
      // single journal write; a second would throw std::future_error. Both promises are mutable
      // because write() is const.
      reached.set_value();
      go.get_future().wait();
    }
    return FaultyVaultIo::write(p, std::move(b), o);
  }
  mutable std::promise<void> reached;
  mutable std::promise<void> go;
};

// Stops a real rotation at the point where its state on disk looks like an abandoned one, and runs
// a drain against it. What sets it apart is the permit, which the rotation holds until its journal
// is gone.
TEST(RotationOutboxDrain, ARotationStillCommittingIsNeverDiscarded) {
  Owner o;
  PausingIo pausing(o.rig.disk);
  // Only the rotation gets the pausing io. The drain below uses rig.disk directly, so it cannot
  // block on the rotation's promises.
  const kelo_core::CommandEnv paused_env{o.rig.rt, o.rig.state, o.rig.host, pausing, o.rig.hooks};
  auto rotation = std::async(std::launch::async, [&] {
    return static_cast<bool>(rotate_group_from_host(paused_env, {fp(removed()), owner(), nullptr}));
  });
  pausing.reached.get_future().wait();
  // The record is on disk, vault.meta still at the old epoch, no journal.
  ASSERT_TRUE(o.outbox());
  ASSERT_EQ(o.epoch_on_disk(), 1u);
  auto drain = std::async(std::launch::async,
                          [&] { return ro::drain_rotation_outbox_from_host(o.rig.rt, o.rig.host, o.rig.disk, o.rig.state); });
  // However far the drain gets before the rotation goes on, it must not
  // take the record for an abandoned one.
  (void)drain.wait_for(300ms);
  pausing.go.set_value();
  ASSERT_TRUE(rotation.get());
  auto first = drain.get();
  ASSERT_TRUE(first) << sync::to_string(first.error());
  // Both orders are allowed. A drain that met the held permit returns false and leaves the record
  // for the second run; one that got going after the commit has already delivered. Had the first
  // run discarded the record, the second would return false and fail here.
  if (!*first) {
    auto again = ro::drain_rotation_outbox_from_host(o.rig.rt, o.rig.host, o.rig.disk, o.rig.state);
    ASSERT_TRUE(again) << sync::to_string(again.error());
    EXPECT_TRUE(*again);
  }
  EXPECT_FALSE(o.outbox());
  const auto dump = o.server.dump()["accounts"][o.server.acct];
  EXPECT_EQ(dump["packages"][kKeptId]["epoch"], 2);
  // The server must hold the committed file byte for byte, not the one that was on disk when the
  // drain started.
  EXPECT_EQ(dump["vault_meta_sha256"],
            kelo::hex::encode_lower(kelo_core::vault_meta_hash::vault_meta_sha256(read_file(o.root / "vault.meta"))));
  EXPECT_FALSE(dump["members"].contains(kRemovedId));
}

// ---- the command ------------------------------------------------------------------

kelo::Result<void, SyncDeviceError> remove(Owner& o, const std::string& fingerprint) {
  return sync::member_removal::remove_member(o.rig.env(), nullptr, fingerprint);
}
std::string word(const kelo::Result<void, SyncDeviceError>& r) {
  return r ? "ok" : std::string(sync::to_string(r.error()));
}

TEST(RemoveMember, RefusesBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::function<void(Owner&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"locked", [](Owner& o) { (void)o.rig.state.take(unlock_rig::kVaultA); }, "NotEnrolled"},
      {"a member's vault",
       [](Owner& o) {
         ASSERT_EQ(o.rig.state.change_unlocked_or_take(unlock_rig::kVaultA,
                                                       [](kelo_core::UnlockedVault& v) {
                                                         // A vault without its root key is how this code sees
                                                         // a member's vault. The session and the group key
                                                         // stay, so the refusal rests on this field alone.
                                                         v.root_key.reset();
                                                         return true;
                                                       }),
                   kelo_core::VaultRuntimeState::HeldChange::Kept);
       },
       "NotOwner"},
      {"no person", [](Owner& o) { (void)o.rig.state.clear_person_session(); }, "NotEnrolled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner o;
    c.arrange(o);
    // Read after arrange, so the comparison below covers what the command did and not the setup.
    const auto meta = read_file(o.root / "vault.meta");
    EXPECT_EQ(word(remove(o, fp(removed()))), c.want);
    EXPECT_EQ(read_file(o.root / "vault.meta"), meta);
    EXPECT_FALSE(o.outbox());
    EXPECT_TRUE(o.server.requests().empty());
    EXPECT_EQ(o.rig.hooks.count("bump_local_change"), 0u);
  }
  Owner o;
  // Held to the end of the test, as a running unlock or rotation would hold it. The command
  // answers Busy and does not wait, and the epoch stays at 1.
  const auto permit = o.rig.state.auth_permit().try_acquire();
  EXPECT_EQ(word(remove(o, fp(removed()))), "Busy");
  EXPECT_EQ(o.epoch_on_disk(), 1u);
  EXPECT_TRUE(o.server.requests().empty());
}

TEST(RemoveMember, DeliversTheRotationAndClearsItsRecord) {
  Owner o;
  EXPECT_EQ(word(remove(o, fp(removed()))), "ok");
  EXPECT_EQ(o.epoch_on_disk(), 2u);
  auto& s = o.server;
  // The vault has one member left besides the owner, hence a single package. The revocation comes
  // last, after the kept member has the new key and the old epoch is retired.
  const std::vector<std::string> want = {kMetaPut, s.package(kKeptId), s.retire(), s.revoke(kRemovedId)};
  EXPECT_EQ(s.requests_like(want), want);
  EXPECT_EQ(s.retired(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}}));
  const auto dump = s.dump();
  const auto& acct = dump["accounts"][s.acct];
  EXPECT_EQ(acct["packages"][kKeptId]["epoch"], 2);
  EXPECT_EQ(acct["vault_meta_sha256"],
            kelo::hex::encode_lower(kelo_core::vault_meta_hash::vault_meta_sha256(read_file(o.root / "vault.meta"))));
  EXPECT_EQ(dump["revocations"][0]["person"], kRemovedId);
  // The ids are derived from the group key before the rotation, which o.group still holds.
  // Computed from the new key they would name nothing the old epoch left on the server.
  std::vector<std::string> reclaimed = dump["retirements"][0]["reclaim_sync_ids_hex"];
  EXPECT_EQ(reclaimed, group_rotation_reclaim_sync_ids(o.group));
  EXPECT_FALSE(o.outbox());
  EXPECT_EQ(o.rig.hooks.count("bump_local_change"), 1u);
}

// The rotation is committed on disk before the first request, so a failed delivery is an error to
// report and not one to undo. A failed meta upload or retirement stops the requests behind it; a
// refused package does not.
TEST(RemoveMember, AFailedDeliveryLeavesTheVaultRotatedAndTheRecordWaiting) {
  struct Case {
    const char* name;
    json match;
    int status;
    std::string want;
    std::function<std::vector<std::string>(const Server&)> sent;
  };
  const std::vector<Case> cases = {
      {"the meta upload fails", {{"method", "PUT"}, {"path", "^/vault\\.meta"}}, 500, "Transport",
       [](const Server&) { return std::vector<std::string>{kMetaPut}; }},
      {"the package is refused", {{"path", "group-packages/"}}, 403, "Unauthenticated",
       [](const Server& s) {
         return std::vector<std::string>{kMetaPut, s.package(kKeptId), s.retire(), s.revoke(kRemovedId)};
       }},
      {"the retirement fails", {{"path", "/retire$"}}, 500, "Transport",
       [](const Server& s) { return std::vector<std::string>{kMetaPut, s.package(kKeptId), s.retire()}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner o;
    o.server.fault(c.match, {{"kind", "status"}, {"status", c.status}});
    EXPECT_EQ(word(remove(o, fp(removed()))), c.want);
    const auto want = c.sent(o.server);
    EXPECT_EQ(o.server.requests_like(want), want);
    EXPECT_EQ(o.epoch_on_disk(), 2u);
    // Where the retirement fails, the server has already taken the package, yet it still stands in
    // the record. The command does not trim as it goes, unlike the drain, so the package is sent a
    // second time below.
    const auto record = o.outbox();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->replacement_epoch, 2u);
    // The command leaves the record as the rotation wrote it.
    EXPECT_EQ(record->pending.size(), 1u);
    // Counted in spite of the error, because the vault on disk did change and other devices need
    // to hear of it.
    EXPECT_EQ(o.rig.hooks.count("bump_local_change"), 1u);

    // The next drain finishes the delivery.
    auto drained = ro::drain_rotation_outbox_from_host(o.rig.rt, o.rig.host, o.rig.disk, o.rig.state);
    ASSERT_TRUE(drained) << sync::to_string(drained.error());
    EXPECT_TRUE(*drained);
    EXPECT_FALSE(o.outbox());
    EXPECT_EQ(o.server.dump()["accounts"][o.server.acct]["packages"][kKeptId]["epoch"], 2);
  }
}

TEST(RemoveMember, WhoIsRevoked) {
  // No member with that fingerprint: whatever the rotation decides, no
  // revocation goes out.
  {
    Owner o;
    (void)remove(o, std::string(64, 'f'));
    for (const auto& r : o.server.requests()) EXPECT_FALSE(r.starts_with("DELETE")) << r;
    EXPECT_TRUE(o.server.dump()["revocations"].empty());
  }
  // A member the roster knows without a person id.
  {
    unlock_rig::Rig rig;
    const auto root = rig.root();
    const auto group = make_shared_vault(rig.disk, root, std::nullopt);
    open_slot(rig.state, root, group);
    auto removed_id = sync::member_removal::member_person_id_from_host(rig.host, rig.disk, rig.state,
                                                                       owner().public_half(), fp(removed()));
    ASSERT_TRUE(removed_id);
    // Success with no value: the member is found or not, but there is no id to revoke. A roster
    // that fails to verify is an error instead, as the last check shows, so a caller can tell the
    // two apart.
    EXPECT_FALSE(*removed_id);
  }
  Owner o;
  auto id = sync::member_removal::member_person_id_from_host(o.rig.host, o.rig.disk, o.rig.state,
                                                             owner().public_half(), fp(removed()));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kRemovedId);
  // Compared byte for byte.
  auto upper = fp(removed());
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // result spells the same hex digits in capitals, and must not match.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  id = sync::member_removal::member_person_id_from_host(o.rig.host, o.rig.disk, o.rig.state, owner().public_half(),
                                                        upper);
  ASSERT_TRUE(id);
  EXPECT_FALSE(*id);
  // Another owner's key does not verify the roster.
  id = sync::member_removal::member_person_id_from_host(o.rig.host, o.rig.disk, o.rig.state, kept().public_half(),
                                                        fp(removed()));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), sync::member_removal::MemberRemovalError::Invalid);
}

// A newer rotation recorded while the delivery runs is not this one's to
// clear.
TEST(RemoveMember, ANewerRecordStays) {
  Owner o;
  o.server.fault({{"method", "DELETE"}}, {{"kind", "hold"}});
  auto removal = std::async(std::launch::async, [&] { return remove(o, fp(removed())); });
  ASSERT_TRUE(o.server.s.wait_event("held"));
  RotationOutbox newer = waiting_record();
  newer.account_hash_hex = o.server.acct;
  // The command's own rotation goes from 1 to 2, so 3 marks the record as another one. It is only
  // stored and compared, not delivered, so its retired epoch of 4 does not matter.
  newer.replacement_epoch = 3;
  ASSERT_TRUE(ro::write_rotation_outbox(o.rig.disk, o.root, newer));
  ASSERT_TRUE(o.server.s.command("release").ok);
  // The command's own requests were all answered, so it reports success even though a record is
  // still on disk.
  EXPECT_EQ(word(removal.get()), "ok");
  EXPECT_EQ(o.outbox(), newer);
  EXPECT_EQ(o.rig.hooks.count("bump_local_change"), 1u);
}

// What the command did not deliver goes at the next unlock's drain, and in
// the finish of the next cycle, which then counts a local change.
TEST(RemoveMember, TheUnlockAndTheCycleDeliverWhatIsLeft) {
  Owner o;
  const kelo_core::testing::FakeDeviceKeyStore store(kelo_core::testing::FakeDeviceKeyStore::Mode::Missing);
  kelo_core::plugins::vault_unlock::CoreGroupTrustServices unlock_drain(o.rig.rt, store);
  o.server.fault({{"method", "PUT"}, {"path", "^/vault\\.meta"}}, {{"kind", "status"}, {"status", 500}});
  EXPECT_EQ(word(remove(o, fp(removed()))), "Transport");
  ASSERT_TRUE(o.outbox());
  // The unlock's drain reports an error or nothing, so nullopt means it went through. The removal
  // of the record and the package on the server prove that it delivered.
  EXPECT_EQ(unlock_drain.drain_rotation_outbox_from_host(o.rig.host, o.rig.disk, o.rig.state), std::nullopt);
  EXPECT_FALSE(o.outbox());
  EXPECT_EQ(o.server.dump()["accounts"][o.server.acct]["packages"][kKeptId]["epoch"], 2);

  o.server.fault({{"method", "DELETE"}}, {{"kind", "status"}, {"status", 500}});
  // Removes the member that was kept so far, which takes the vault from epoch 2 to 3. Failing the
  // last request leaves a record whose other parts have already arrived.
  EXPECT_EQ(word(remove(o, fp(kept()))), "Transport");
  ASSERT_TRUE(o.outbox());
  EXPECT_EQ(o.outbox()->replacement_epoch, 3u);
  kelo_core::plugins::live::LiveSessionRegistry live;
  const kelo_core::plugins::sync::cycle::CycleEnv env{o.rig.rt, o.rig.host, o.rig.disk, o.rig.state, o.rig.hooks, live};
  kelo_core::plugins::sync::cycle::CycleTail tail;
  tail.vault_root = o.root;
  tail.owner_key_held = true;
  // Taken after both removals, which counted their own changes, so the sums below measure the
  // cycle's finish alone.
  const auto bumps = o.rig.hooks.count("bump_local_change");
  kelo_core::plugins::sync::cycle::finish_common_tail(env, tail, kelo_core::plugins::sync::cycle::default_finish_steps());
  EXPECT_FALSE(o.outbox());
  EXPECT_EQ(o.rig.hooks.count("bump_local_change"), bumps + 1);
  // Nothing waiting: no further change counted.
  kelo_core::plugins::sync::cycle::finish_common_tail(env, tail, kelo_core::plugins::sync::cycle::default_finish_steps());
  EXPECT_EQ(o.rig.hooks.count("bump_local_change"), bumps + 1);
}

// The request set on its own: which requests go out for which epochs.
TEST(RemoveMember, RequestSet) {
  struct Case {
    const char* name;
    std::uint64_t new_epoch;
    std::optional<std::string> removed;
    // Used only as a flag: any value but 0 puts the fault on kSecond, the second of the three
    // packages.
    int refused_package;  // 0: none
    std::string want;
    std::vector<std::string> sent;
  };
  // One server for all rows. That works because requests() moves the mark after each row, and
  // because the only row with a fault uses it up itself.
  Server s;
  const auto P = [&](const std::string& p) { return s.package(p); };
  const std::vector<Case> cases = {
      {"the first rotation retires nothing", 1, kRemovedId, 0, "ok",
       {kMetaPut, P(kKeptId), P(kSecond), P(kThird), s.revoke(kRemovedId)}},
      {"no person id, no revocation", 3, std::nullopt, 0, "ok",
       {kMetaPut, P(kKeptId), P(kSecond), P(kThird), s.retire()}},
      {"package 2 of 3 refused", 3, kRemovedId, 2, "Unauthenticated",
       {kMetaPut, P(kKeptId), P(kSecond), P(kThird), s.retire(), s.revoke(kRemovedId)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused_package)
      s.fault({{"path", "group-packages/" + kSecond}}, {{"kind", "status"}, {"status", 403}});
    sync::member_removal::RemovalRequests req;
    req.endpoint = s.s.endpoint();
    req.member_token = kelo::SecretString(s.member_token);
    req.meta = meta_at(c.new_epoch);
    req.packages = {{kKeptId, {1}}, {kSecond, {2}}, {kThird, {3}}};
    req.account_hash_hex = s.acct;
    req.reclaim_ids = {std::string(32, '1')};
    req.removed_person_id_hex = c.removed;
    req.new_epoch = c.new_epoch;
    // For the first rotation this is 0, and no retire request goes out although there are ids to
    // reclaim. For epoch 3 it is 2 and one goes out. The value is unsigned, so a row with new
    // epoch 0 would wrap around.
    req.retired_epoch = c.new_epoch - 1;
    auto t = sync::http_transport::build_transport(s.s.endpoint());
    ASSERT_TRUE(t);
    // Calls the request step directly, with no vault, rotation or outbox behind it, so the list
    // below depends on nothing but the fields set here.
    EXPECT_EQ(word(sync::member_removal::send_removal_requests(**t, req)), c.want);
    EXPECT_EQ(s.requests_like(c.sent), c.sent);
  }
}

}  // namespace

}  // namespace member_removal_delivery_test
