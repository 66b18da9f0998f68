// The person-account plane against the fake sync server on loopback: the
// status each request maps to, strict answers, the utilities, which bearer
// goes to which server, vault discovery and the owner member token.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "plugins/sync/people/person_discovery.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace sync_person_plane_test {

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace pa = sync::person_account;
namespace pd = sync::person_discovery;
using nlohmann::json;
using sync::SyncDeviceError;
using Bytes = std::vector<std::uint8_t>;

// The ids are 32 hex digits, 16 bytes, as Metas::with_id requires. Server provisions kAccount with
// a device token, while kNamespace is owned by kPerson and has no device token in the fixture. The
// id in a request path therefore shows which of the two selected the vault.
const std::string kAccount = "0123456789abcdef0123456789abcdef";
const std::string kNamespace = "2123456789abcdef0123456789abcdef";
const std::string kDevice = "aa00000000000000000000000000000a";
const std::string kPerson = "cc00000000000000000000000000000c";
const std::string kPersonDevice = "dd00000000000000000000000000000d";
const std::string kPersonToken(64, 'e');

// Reduces a server's endpoint to its origin, the form in which token_origin is kept beside a token
// in both person-auth.json and sync-state.json. Comparing that value with the configured endpoint
// is what the bearer tests below depend on.
std::string origin_of(const testkit::FakeSyncServer& s) { return *sync::http_transport::endpoint_origin(s.endpoint()); }

std::string upper(std::string s) {
  // toupper is undefined for negative values, so each char passes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One outcome as a word: "ok", "none" or the error's name.
template <class T>
std::string outcome(const kelo::Result<T, SyncDeviceError>& r) {
  if (!r) return std::string(sync::to_string(r.error()));
  // The requires test picks out results whose value is itself an optional, such as a package that
  // may not exist. Those have a third outcome, "none", between success and error; for other value
  // types this branch is not compiled in.
  if constexpr (requires { r->has_value(); }) {
    if (!r->has_value()) return "none";
  }
  return "ok";
}
// A void result has no value to look into, so it gets its own overload. Being a non-template, it
// is preferred over the template above for this exact type.
std::string outcome(const kelo::Result<void, SyncDeviceError>& r) {
  return r ? "ok" : std::string(sync::to_string(r.error()));
}

// One installation: its directories, session state and runtime.
struct Device {
  // The member order matters: host is built from paths under dir, and io is given rt. Members are
  // destroyed in reverse, so the directory and the runtime outlive what was built on them.
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};
  kelo_format::StdVaultIo io{rt};
  // The host's data and config directories sit side by side under the temporary directory. Tests
  // write files into them directly, which lets them set up damaged or foreign records that the
  // product code would not write.
  kelo_core::testing::FakeHost host{dir.path() / "data", dir.path() / "cfg"};
  kelo_core::VaultRuntimeState state;

  fs::path data() const { return dir.path() / "data"; }
  // The root the owner token resolves with nothing unlocked.
  fs::path legacy_root() const { return data() / "vault"; }
  fs::path vault_root(std::string_view id) const { return data() / "vaults" / std::string(id); }

  // Writes a config holding just the URL, with the two other fields unset. An ASSERT failure here
  // returns from this helper alone; the calling test is marked as failed but keeps running.
  void set_endpoint(const std::string& url) {
    auto path = sync::config::config_path_from_host(host, io);
    ASSERT_TRUE(path);
    ASSERT_TRUE(sync::config::write_config(io, *path, {url, std::nullopt, std::nullopt}));
  }
  // Writes the person record straight to its file, so a test can pair a token with any server's
  // origin. Without an origin the key is left out of the record altogether.
  void person_auth(std::string_view token, std::optional<std::string> origin) {
    json j = {{"person_id_hex", kPerson}, {"device_id_hex", kPersonDevice}, {"registered", true}, {"token_hex", token}};
    if (origin) j["token_origin"] = *origin;
    testkit::put_file(dir.path() / "cfg" / "person-auth.json", j.dump());
  }
  // The person's record for that server, which is the configured endpoint.
  void person_at(const testkit::FakeSyncServer& s) {
    set_endpoint(s.endpoint());
    person_auth(kPersonToken, origin_of(s));
  }
  void write_state(const fs::path& root, const sync::state::SyncState& s) {
    // The vault root may not exist yet, since a test can write a state before anything else has
    // touched that directory.
    fs::create_directories(root);
    ASSERT_TRUE(sync::state::write_record(io, root, s));
  }
  // Dereferences the result unchecked, so call it just where a readable state is expected. For
  // damaged files the tests compare the raw text through read_text instead.
  sync::state::SyncState read_state(const fs::path& root) { return *sync::state::read_sync_state(io, root); }
  // The vault directories under "vaults", by name.
  std::vector<std::string> vault_dirs() const {
    std::vector<std::string> out;
    // A device on which no vault was made has no "vaults" directory, and that counts as an empty
    // list rather than an error.
    if (!fs::exists(data() / "vaults")) return out;
    for (const auto& e : fs::directory_iterator(data() / "vaults")) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before tests compare them
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A fake server holding one account vault, kAccount, and one person, kPerson, who owns kNamespace.
// Two instances hold the same ids and the same person token, so a test with two servers cannot
// tell them apart by which token is known.
struct Server {
  testkit::FakeSyncServer s;
  std::string token;  // the vault account's device token

  Server() {
    token = s.provision(kAccount, kDevice);
    EXPECT_TRUE(s.command("create_person", json({{"person", kPerson}, {"device", kPersonDevice},
                                                 {"token", kPersonToken}, {"namespaces", {{kNamespace, "owner"}}}})
                                               .dump())
                    .ok);
    // The mark comes last, so the first call of requests() starts after the set-up.
    s.command("mark", R"({"name":"m"})");
  }
  // The requests since the last call.
  json requests() {
    auto r = s.command("log", R"({"since":"m"})");
    json entries = r.ok ? json::parse(r.json)["entries"] : json::array();
    // Moves the mark forward, so two calls in a row never report the same request twice. Tests
    // also call requests() and drop the answer, just to start a fresh window before the step they
    // want to observe.
    s.command("mark", R"({"name":"m"})");
    return entries;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& e : requests()) out.push_back(std::string(e["method"]) + " " + std::string(e["path"]));
    return out;
  }
  // Makes the server answer a matching request with this status and, when raw is given, with
  // exactly that text as body. A fault is spent by one request: the refusal test adds 503, 403 and
  // 401 in turn and afterwards gets the server's own list again. Add one before each request that
  // needs it.
  void fault(const json& match, int status, std::optional<std::string> raw = std::nullopt) {
    json action = {{"kind", "status"}, {"status", status}};
    if (raw) {
      action["body"] = "raw";
      action["raw"] = *raw;
    }
    ASSERT_TRUE(s.command("fault_add", json({{"match", match}, {"action", action}}).dump()).ok);
  }
  // Gives an account a vault.meta to serve. The fixture serves none for kAccount or kNamespace
  // until this is called, so a row for them cannot be turned into a local vault by default.
  void serve_meta(const std::string& account, const Bytes& meta) {
    ASSERT_TRUE(s.command("provision", json({{"account", account}, {"vault_meta_b64", kelo::base64::encode(meta)}}).dump()).ok);
  }
  json dump() { return json::parse(s.command("dump").json); }
};

// Tests unwrap the answer twice: in **t the first star opens the Result and the second the box
// around the transport.
kelo::Result<sync::transport::BoxedTransport, sync::transport::TransportError> transport_to(const Server& srv) {
  return sync::http_transport::build_transport(srv.s.endpoint());
}

// Real vault.meta files of each generation, their vault id replaced.
struct Metas {
  unlock_fixtures::Vault vault;
  // Overwrites the 16 id bytes that start at offset 6, so a meta needs at least 6 + 16 = 22 bytes
  // to carry a whole id. The meta is taken by value, which leaves the shared fixture untouched
  // while each test gets its own id.
  static Bytes with_id(Bytes meta, const std::string& hex) {
    const auto id = *kelo::hex::decode_ci<16>(hex);
    std::copy(id.begin(), id.end(), meta.begin() + 6);
    return meta;
  }
  Bytes ntv6(const std::string& hex) const { return with_id(vault.ntv6, hex); }
  Bytes ntv7(const std::string& hex) const { return with_id(vault.ntv7, hex); }
  Bytes ntv8(const std::string& hex) const { return with_id(vault.ntv8, hex); }
};
const Metas& metas() {
  // Built on first use and then shared by the tests of this process. It stays const, and the
  // accessors hand out altered copies.
  static const Metas m;
  return m;
}

std::string hash_n(int n) {
  char buf[33];
  // Eight digits of number and 24 zeros make 32, plus the terminating null for the 33 bytes of
  // buf. For n = 10 the text starts with 5a00000a. The letter in the prefix means upper() changes
  // the text for each n used, so a row's case can differ from that of the served vault.
  std::snprintf(buf, sizeof buf, "%08x%024x", 0x5a000000 + n, 0);
  return buf;
}

// Runs a python3 expression over each input (given as hex) and answers
// what it printed, one line per input.
std::vector<std::string> python_lines(const std::string& body, const std::vector<std::string>& inputs) {
  std::string args;
  // Inputs travel as hex, so blanks, quotes or control characters need no shell quoting. An empty
  // input becomes an empty word that the shell drops, and then there is one line of output fewer
  // than there are inputs.
  for (const auto& in : inputs) args += " " + kelo::hex::encode_lower(bytes_of(in));
  // The body stands between single quotes on the shell's command line, so it must contain none
  // itself; the scripts passed in use double quotes for their strings.
  const std::string cmd = "python3 -c '" + body + "'" + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  if (p == nullptr) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  // A Python that is missing or ends with an error gives a nonzero status and fails the test here,
  // rather than passing for a short answer. When popen itself fails the list is empty, which the
  // callers' comparisons catch.
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

}  // namespace

// ---- statuses -------------------------------------------------------------------

TEST(PersonRequests, EachStatusMapsToTheKindCallersRelyOn) {
  Server srv;
  auto t = transport_to(srv);
  ASSERT_TRUE(t);
  const std::string tok = kPersonToken;
  const pa::Id16 id16{};
  using Send = std::function<std::string(const sync::transport::SyncTransport&)>;
  // One row per request, each with pairs of a served status and the outcome it must give. The same
  // status means different things by request: 403 is Unauthenticated for a claim, "none" for the
  // vault list and Transport for the person list. Likewise 404 is "none" for a package but "ok"
  // for a revoke, where the member being gone already is the wanted end. Posting an invite shows
  // that a 204 does not count as the expected 200.
  const struct {
    const char* name;
    // The route name the fault is matched on. It has to be the route the request really takes;
    // otherwise the server's own answer would be compared with the table.
    std::string route;
    Send send;
    std::vector<std::pair<int, std::string>> statuses;
  } requests[] = {
      {"claim", "b2b", [&](const auto& tr) { return outcome(pa::claim_invite_request(tr, tok, "i1")); },
       {{404, "DeviceNotFound"}, {409, "BadRequest"}, {402, "Transport"}, {500, "Transport"},
        {401, "Unauthenticated"}, {403, "Unauthenticated"}, {201, "Transport"}}},
      {"decline", "b2b", [&](const auto& tr) { return outcome(pa::decline_invite_request(tr, tok, "i1")); },
       {{404, "DeviceNotFound"}, {409, "BadRequest"}, {500, "Transport"}, {401, "Unauthenticated"},
        {403, "Unauthenticated"}, {200, "ok"}}},
      {"post invite", "b2b",
       [&](const auto& tr) { return outcome(pa::post_invite_request(tr, tok, kPerson, bytes_of("x"))); },
       {{401, "Unauthenticated"}, {403, "Unauthenticated"}, {404, "Transport"}, {204, "Transport"}, {200, "ok"}}},
      {"person list", "b2b", [&](const auto& tr) { return outcome(pa::person_invites_request(tr, tok)); },
       {{401, "Unauthenticated"}, {403, "Transport"}, {500, "Transport"}}},
      {"vault list", "b2b", [&](const auto& tr) { return outcome(pa::vault_invites_request(tr, tok, kAccount)); },
       {{403, "none"}, {401, "Unauthenticated"}, {404, "Transport"}}},
      {"discovery", "b2b", [&](const auto& tr) { return outcome(pd::discovery_request(tr, tok)); },
       {{503, "NotConfigured"}, {403, "Transport"}, {401, "Unauthenticated"}, {500, "Transport"}}},
      {"bind owner", "b2b", [&](const auto& tr) { return outcome(pa::bind_owner_request(tr, tok, kAccount, kPerson)); },
       {{401, "Unauthenticated"}, {403, "Unauthenticated"}, {404, "Transport"}, {500, "Transport"}}},
      {"revoke", "b2b", [&](const auto& tr) { return outcome(pa::revoke_member_request(tr, tok, kAccount, kPerson)); },
       {{404, "ok"}, {200, "ok"}, {401, "Unauthenticated"}, {403, "Unauthenticated"}, {500, "Transport"}}},
      {"retire", "b2b",
       [&](const auto& tr) { return outcome(pa::retire_namespace_request(tr, tok, kAccount, 3, 4, {kDevice})); },
       {{401, "Unauthenticated"}, {403, "Unauthenticated"}, {404, "Transport"}, {200, "ok"}}},
      {"package put", "b2b",
       [&](const auto& tr) { return outcome(pa::post_group_package_request(tr, tok, kAccount, kPerson, 2, bytes_of("p"))); },
       {{401, "Unauthenticated"}, {403, "Unauthenticated"}, {500, "Transport"}, {200, "ok"}}},
      {"package get", "b2b",
       [&](const auto& tr) { return outcome(pa::fetch_group_package_request(tr, tok, kAccount, kPerson)); },
       {{404, "none"}, {401, "Unauthenticated"}, {403, "Unauthenticated"}, {500, "Transport"}}},
      {"profile read", "b2b",
       [&](const auto& tr) { return outcome(pa::person_profile_read_request(tr, tok, id16, id16)); },
       {{404, "none"}, {401, "Unauthenticated"}, {403, "Unauthenticated"}, {500, "Transport"}}},
      {"vault.meta", "vault_meta", [&](const auto& tr) { return outcome(pa::fetch_vault_meta_request(tr, kAccount)); },
       {{401, "DeviceNotFound"}, {500, "DeviceNotFound"}, {404, "DeviceNotFound"}, {403, "DeviceNotFound"}}},
  };
  for (const auto& r : requests) {
    for (const auto& [status, want] : r.statuses) {
      // The body is an empty JSON object throughout, so the status decides the outcome. For
      // requests that read fields from a success, the 200 cases are left to the tests on strict
      // answers.
      srv.fault({{"route", r.route}}, status, "{}");
      EXPECT_EQ(r.send(**t), want) << r.name << " answered " << status;
    }
  }
  srv.requests();
}

TEST(PersonRequests, NoServerAndNoTransportAreTransport) {
  // No server is started in this test. The first URL names a loopback port with nothing of the
  // test behind it, the others a plain http address off the loopback and a scheme that is not
  // http. Callers get the same Transport error for all three and need not know how far the attempt
  // got.
  for (const std::string url : {"http://127.0.0.1:1", "http://sync.example.com", "ftp://127.0.0.1"}) {
    const pa::BoundToken plane{kelo::SecretString(kPersonToken), url};
    EXPECT_EQ(pa::list_person_invites_task(plane).error(), SyncDeviceError::Transport) << url;
    EXPECT_EQ(pa::claim_task(plane, "i1").error(), SyncDeviceError::Transport) << url;
    EXPECT_EQ(pd::discover_bindings(plane).error(), SyncDeviceError::Transport) << url;
  }
}

// ---- strict answers -------------------------------------------------------------

TEST(PersonAnswers, AreReadStrictly) {
  using Decode = std::function<bool(std::span<const std::uint8_t>)>;
  // Each lambda reduces one decoder to whether it accepted the body, so a single table can cover
  // six answer types with different results.
  const Decode invites = [](auto b) { return pa::InvitesResp::decode(b).has_value(); };
  const Decode vault_invites = [](auto b) { return pa::VaultInvitesResp::decode(b).has_value(); };
  const Decode claim = [](auto b) { return pa::ClaimedInvite::decode(b).has_value(); };
  const Decode bind = [](auto b) { return pa::BindMemberResp::decode(b).has_value(); };
  const Decode package = [](auto b) { return pa::decode_group_package(b).has_value(); };
  const Decode discovery = [](auto b) { return pd::DiscoveryBody::decode(b).has_value(); };
  const std::string row = R"({"invite_id_hex":"i1","vault_account_hash_hex":"a","claimed":false})";
  // The cases pair a body with whether it may be accepted. Unknown keys pass, while a repeated
  // key, a wrong type or anything but blanks after the value is refused. Epochs must be whole
  // numbers within 64 bits: 18446744073709551615 is accepted and one more is not, and 8.0 is
  // refused although its value is whole.
  const struct {
    const char* name;
    // A reference to one of the named Decode objects above, which live as long as the table does.
    // A lambda written directly into a row would bind a temporary instead.
    const Decode& decode;
    std::string body;
    bool ok;
  } cases[] = {
      {"no invites", invites, "{}", true},
      {"blanks around", invites, " \t{\"invites\":[" + row + "]}\r\n", true},
      {"unlisted key", invites, R"({"invites":[],"next":{"a":[1]}})", true},
      {"row without claimed", invites, R"({"invites":[{"invite_id_hex":"i1","vault_account_hash_hex":"a"}]})", false},
      {"claimed not a boolean", invites, R"({"invites":[{"invite_id_hex":"i1","vault_account_hash_hex":"a","claimed":1}]})", false},
      {"second value", invites, R"({"invites":[]} {})", false},
      {"x after it", invites, R"({"invites":[]}x)", false},
      {"key twice", invites, R"({"invites":[],"invites":[]})", false},
      {"key twice in a row", invites, R"({"invites":[{"invite_id_hex":"i1","invite_id_hex":"i2","vault_account_hash_hex":"a","claimed":true}]})", false},
      {"invites not a list", invites, R"({"invites":{}})", false},
      {"not an object", invites, "[]", false},
      {"no declined", vault_invites, R"({"invites":[{"invite_id_hex":"i","recipient_person_id_hex":"p","claimed":true}]})", true},
      {"declined a string", vault_invites, R"({"invites":[{"invite_id_hex":"i","recipient_person_id_hex":"p","claimed":true,"declined":"no"}]})", false},
      {"claim", claim, R"({"token_hex":"0f","payload_b64":"eA==","vault_account_hash_hex":"a"})", true},
      {"claim without token", claim, R"({"payload_b64":"eA==","vault_account_hash_hex":"a"})", false},
      {"claim token a number", claim, R"({"token_hex":15,"payload_b64":"eA==","vault_account_hash_hex":"a"})", false},
      {"bind without token", bind, "{}", true},
      {"bind token null", bind, R"({"token_hex":null})", false},
      {"package", package, R"({"epoch":8,"package_b64":"eA=="})", true},
      {"package at the top epoch", package, R"({"epoch":18446744073709551615,"package_b64":""})", true},
      {"epoch past 64 bits", package, R"({"epoch":18446744073709551616,"package_b64":"eA=="})", false},
      {"epoch -1", package, R"({"epoch":-1,"package_b64":"eA=="})", false},
      {"epoch 1.5", package, R"({"epoch":1.5,"package_b64":"eA=="})", false},
      {"epoch 8.0", package, R"({"epoch":8.0,"package_b64":"eA=="})", false},
      {"epoch \"8\"", package, R"({"epoch":"8","package_b64":"eA=="})", false},
      {"unpadded package", package, R"({"epoch":8,"package_b64":"eA"})", false},
      {"no package", package, R"({"epoch":8})", false},
      {"discovery", discovery, R"({"vaults":[{"account_hash_hex":"a","role":"owner","x":1}]})", true},
      {"discovery without vaults", discovery, "{}", false},
      {"discovery row without role", discovery, R"({"vaults":[{"account_hash_hex":"a"}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(bytes_of(c.body)), c.ok) << c.name;

  // Acceptance alone does not show what was read, so these last checks compare values: the two
  // fields missing from the row come back as nullopt.
  EXPECT_EQ(pa::InvitesResp::decode(bytes_of("{\"invites\":[" + row + "]}"))->invites,
            (std::vector<pa::InviteSummary>{{"i1", "a", false, std::nullopt, std::nullopt}}));
  // A missing "declined" is read as false, so a row without that key is an open invite, not an
  // error.
  EXPECT_FALSE(pa::VaultInvitesResp::decode(bytes_of(
                   R"({"invites":[{"invite_id_hex":"i","recipient_person_id_hex":"p","claimed":true}]})"))
                   ->invites[0]
                   .declined);
  // The keys stand in the other order here than in the table, which must not matter to the reader.
  // The text "eA==" decodes to the single byte 'x'.
  EXPECT_EQ(*pa::decode_group_package(bytes_of(R"({"package_b64":"eA==","epoch":8})")), (pa::GroupPackage{8, {'x'}}));
}

// What the requests make of a 200 they cannot read: the claim and the lists
// fail as Transport, the package as BadRequest, the bind's empty token too.
TEST(PersonAnswers, AnUnreadableSuccessIsRefusedOnTheWire) {
  Server srv;
  auto t = transport_to(srv);
  ASSERT_TRUE(t);
  const std::string tok = kPersonToken;
  // All of these are served with status 200, so only the body can cause the error. The package
  // reader reports BadRequest where the others report Transport, and callers can tell a damaged
  // package from a failed exchange by that.
  const struct {
    std::string raw;
    std::function<std::string()> send;
    std::string want;
  } cases[] = {
      {R"({"payload_b64":"eA==","vault_account_hash_hex":"a"})",
       [&] { return outcome(pa::claim_invite_request(**t, tok, "i1")); }, "Transport"},
      {R"({"invites":[]}{"invites":[]})", [&] { return outcome(pa::person_invites_request(**t, tok)); }, "Transport"},
      {R"({"invites":[{"invite_id_hex":"i","recipient_person_id_hex":"p"}]})",
       [&] { return outcome(pa::vault_invites_request(**t, tok, kAccount)); }, "Transport"},
      {"{}", [&] { return outcome(pa::bind_owner_request(**t, tok, kAccount, kPerson)); }, "Transport"},
      {R"({"token_hex":""})", [&] { return outcome(pa::bind_owner_request(**t, tok, kAccount, kPerson)); }, "Transport"},
      {R"({"epoch":-1,"package_b64":"eA=="})",
       [&] { return outcome(pa::fetch_group_package_request(**t, tok, kAccount, kPerson)); }, "BadRequest"},
      {"not json", [&] { return outcome(pa::fetch_group_package_request(**t, tok, kAccount, kPerson)); }, "BadRequest"},
      {R"({"vaults":[]} x)", [&] { return outcome(pd::discovery_request(**t, tok)); }, "Transport"},
  };
  for (const auto& c : cases) {
    srv.fault({{"route", "b2b"}}, 200, c.raw);
    EXPECT_EQ(c.send(), c.want) << c.raw;
  }
  srv.requests();
}

// ---- bodies and paths -------------------------------------------------------------

// The server records a body out of byte order or not compact as a fault,
// which fails the test when the fixture closes.
TEST(PersonRequests, BodiesAreCompactAndSortedAndIdsStayOneSegment) {
  Server srv;
  auto t = transport_to(srv);
  ASSERT_TRUE(t);
  const std::string tok = kPersonToken;
  // A successful bind returns the new member token, 64 characters long. The server's dump then
  // confirms the effect: its member map is keyed by person id with the role as value.
  EXPECT_EQ(pa::bind_owner_request(**t, tok, kNamespace, kPerson).value().size(), 64u);
  const auto dump = srv.dump();
  std::string member;
  for (const auto& [k, v] : dump["accounts"][kNamespace]["members"].items()) member = k + "=" + std::string(v);
  EXPECT_EQ(member, kPerson + "=owner");

  // These ids hold characters with a meaning in URLs. Escaped, they stay one path segment, so the
  // request still reaches the decline route and the server answers that it knows no such invite.
  // An unescaped "a/b" would name a different path.
  for (const std::string id : {"a/b", "../x", "%41", "a b"})
    EXPECT_EQ(pa::decline_invite_request(**t, tok, id).error(), SyncDeviceError::DeviceNotFound) << id;
  // Percent-escaping leaves dots alone, yet "." and ".." as whole segments would change the path
  // under the URL rules. Escaping cannot help there, so they are refused as BadRequest.
  for (const std::string id : {"", ".", ".."}) {
    EXPECT_EQ(pa::decline_invite_request(**t, tok, id).error(), SyncDeviceError::BadRequest) << id;
    EXPECT_EQ(pa::claim_invite_request(**t, tok, id).error(), SyncDeviceError::BadRequest) << id;
  }
  // Empties the window, so the path comparisons below see just the one request made before each of
  // them.
  srv.requests();
  // The same rule holds in the query: with & and = escaped, the text remains one account value and
  // cannot add a second parameter.
  EXPECT_EQ(pa::fetch_vault_meta_request(**t, "a&account=b").error(), SyncDeviceError::DeviceNotFound);
  EXPECT_EQ(srv.paths(), (std::vector<std::string>{"GET /vault.meta?account=a%26account%3Db"}));
  // "..z" merely begins with dots and is no dot segment, so it goes out unchanged, while the slash
  // in the vault id becomes %2F.
  EXPECT_EQ(pa::revoke_member_request(**t, tok, "x/y", "..z").error(), SyncDeviceError::Unauthenticated);
  EXPECT_EQ(srv.paths(), (std::vector<std::string>{"DELETE /b2b/vaults/x%2Fy/members/..z"}));
}

TEST(PersonRequests, RetireListsTheNamespaceFirstAndTheRetiredEpochLast) {
  // A transport that sends nothing: it keeps the last body and answers 200, so the exact bytes of
  // a request can be compared. The body is mutable because the interface's request method is
  // const.
  struct Recorder final : sync::transport::SyncTransport {
    mutable std::string body;
    kelo::Result<sync::transport::TransportResponseExt, sync::transport::TransportError> request_ext(
        sync::transport::HttpMethod, std::string_view, const sync::transport::HeaderList&,
        std::span<const std::uint8_t> b, std::optional<std::string_view>) const override {
      body.assign(b.begin(), b.end());
      return sync::transport::TransportResponseExt{{}, {}, 200};
    }
    kelo::Result<sync::transport::SseStream, sync::transport::SseOpenError> open_sse(
        std::string_view, std::optional<std::string_view>, std::optional<std::chrono::milliseconds>) const override {
      // The requests tested here open no event stream, so this override just has to exist and
      // return some error.
      return kelo::err(sync::transport::SseOpenError::unauthorized());
    }
  } t;
  // The keys come out sorted, but the list of sync ids keeps the caller's order, "b1" before "a2".
  // The replacement epoch is 2^64 - 1, which must appear digit for digit; going through a double
  // would round it.
  ASSERT_TRUE(pa::retire_namespace_request(t, "0f", kAccount, 3, 18446744073709551615ull, {"b1", "a2"}));
  EXPECT_EQ(t.body, R"({"namespace_id_hex":")" + kAccount +
                        R"(","namespace_kind":"group-key","reclaim_sync_ids_hex":["b1","a2"],)"
                        R"("replacement_epoch":18446744073709551615,"retired_epoch":3})");
  ASSERT_TRUE(pa::post_invite_request(t, "0f", kPerson, bytes_of("ab")));
  EXPECT_EQ(t.body, R"({"payload_b64":"YWI=","recipient_person_id_hex":")" + kPerson + R"("})");
  ASSERT_TRUE(pa::post_group_package_request(t, "0f", kAccount, kPerson, 7, bytes_of("a")));
  EXPECT_EQ(t.body, R"({"epoch":7,"package_b64":"YQ=="})");
  // Text that is not UTF-8 cannot be serialised: nothing is sent.
  t.body = "unchanged";
  // The byte ff occurs nowhere in valid UTF-8, and c3 is a lead byte whose continuation is
  // missing. Both must end as Internal before the transport is called, which the untouched body
  // proves.
  EXPECT_EQ(pa::post_invite_request(t, "0f", "\xff", bytes_of("ab")).error(), SyncDeviceError::Internal);
  EXPECT_EQ(pa::bind_owner_request(t, "0f", kAccount, "\xc3").error(), SyncDeviceError::Internal);
  EXPECT_EQ(t.body, "unchanged");
}

// ---- utilities ------------------------------------------------------------------

TEST(PersonPlaneUtilities, HexAndProfilePath) {
  // "0g" has a digit outside hex and "abc" an odd length. "+1" and "0a " catch a conversion built
  // on a number parser, which would tolerate a sign or a blank. Mixed case as in "0A0b" is
  // accepted.
  const struct {
    std::string text;
    std::optional<Bytes> want;
  } cases[] = {{"0g", std::nullopt},  {"abc", std::nullopt},     {"", Bytes{}}, {"0A0b", Bytes{0x0a, 0x0b}},
               {"+1", std::nullopt},  {"0a ", std::nullopt},     {"ff00", Bytes{0xff, 0x00}}};
  for (const auto& c : cases) EXPECT_EQ(pa::hex_to_bytes(c.text), c.want) << c.text;

  pa::Id16 acct{}, profile{};
  // The two ids share no byte value, so swapped arguments or reversed bytes would show in the
  // path. The low values of the profile id also check that each byte keeps its leading zero.
  for (std::size_t i = 0; i < 16; ++i) {
    acct[i] = static_cast<std::uint8_t>(0xA0 + i);
    profile[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(pa::profile_path(acct, profile),
            "/b2b/vaults/a0a1a2a3a4a5a6a7a8a9aaabacadaeaf/profiles/000102030405060708090a0b0c0d0e0f");
}

TEST(PersonPlaneUtilities, SegmentsAndBase64AgreeWithPython) {
  // Python's quote, told to leave just the unreserved marks unescaped, acts as the reference. The
  // two-byte text c3 a9 checks that escaping works on bytes, not on characters. The empty text
  // stands last, so dropping it leaves the indexes of the others aligned.
  const std::vector<std::string> ids = {"a/b", "100%", "a b", "\xc3\xa9", "..", "../x", "A-z_0.9~", "?#&=+", ""};
  const auto quoted = python_lines(
      "import sys, urllib.parse\nfor a in sys.argv[1:]: print(urllib.parse.quote(bytes.fromhex(a), safe=\"-._~\"))",
      ids);
  ASSERT_EQ(quoted.size(), ids.size() - 1);  // the empty text is no argument
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) EXPECT_EQ(pa::path_segment(ids[i]), quoted[i]) << ids[i];
  EXPECT_EQ(pa::path_segment(""), "");

  const std::vector<std::string> texts = {"eA==", "eA", "eA=", "eA===", "e A==", "eAA=", "eAAA", "====",
                                          "eA==eA==", "YWJj", "Y=Jj", "eA==\n", "-_8="};
  // With validate=True Python refuses characters outside the alphabet, where by default it would
  // skip them. Both sides are reduced to hex or the word "refused", so acceptance and content are
  // compared at once.
  const auto decoded = python_lines(
      "import sys, base64, binascii\n"
      "for a in sys.argv[1:]:\n"
      "  try: print(base64.b64decode(bytes.fromhex(a), validate=True).hex())\n"
      "  except (binascii.Error, ValueError): print(\"refused\")",
      texts);
  ASSERT_EQ(decoded.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto ours = kelo::base64::decode(texts[i]);
    EXPECT_EQ(ours ? kelo::hex::encode_lower(*ours) : "refused", decoded[i]) << texts[i];
  }
  // Python keeps what the unused bits of the last symbol say; the package
  // reader refuses it, so each package has one text.
  EXPECT_EQ(python_lines("import sys, base64\nprint(base64.b64decode(\"eB==\", validate=True).hex())", {}),
            std::vector<std::string>{"78"});
  // In "eB==" the symbols are 30 and 1, or 011110 000001 in bits. The first eight give 78 and the
  // remaining four are 0001; the accepted spelling "eA==" leaves 0000 there.
  EXPECT_FALSE(kelo::base64::decode("eB=="));
}

TEST(PersonPlaneUtilities, EndpointAndTheActiveVaultsAccountHash) {
  Device d;
  EXPECT_EQ(pa::endpoint_from_host(d.host, d.io).error(), SyncDeviceError::NotConfigured);  // no file
  // A config that cannot be parsed is reported the same way as one that does not exist. The caller
  // gets Internal only when the host has no config directory at all, as checked further down.
  testkit::put_file(d.dir.path() / "cfg" / "sync-config.json", "{not json");
  EXPECT_EQ(pa::endpoint_from_host(d.host, d.io).error(), SyncDeviceError::NotConfigured);
  d.set_endpoint("https://sync.example.com:8443/base");
  EXPECT_EQ(pa::endpoint_from_host(d.host, d.io).value(), "https://sync.example.com:8443/base");
  EXPECT_EQ(pd::endpoint_url(d.host, d.io).value(), "https://sync.example.com:8443/base");
  d.host.set_app_config_dir(std::nullopt);
  EXPECT_EQ(pa::endpoint_from_host(d.host, d.io).error(), SyncDeviceError::Internal);

  EXPECT_EQ(pa::active_vault_account_hash(d.host, d.state, d.io).error(), SyncDeviceError::Internal);  // no meta
  // The text is 21 bytes long, too short for the 22 that reach to the end of the id, and gives
  // BadRequest. A missing file gives Internal, so callers can tell the two apart.
  testkit::put_file(d.legacy_root() / "vault.meta", "NTV7 but nothing more");
  EXPECT_EQ(pa::active_vault_account_hash(d.host, d.state, d.io).error(), SyncDeviceError::BadRequest);
  testkit::put_file(d.legacy_root() / "vault.meta", text_of(metas().ntv8(kAccount)));
  EXPECT_EQ(kelo::hex::encode_lower(pa::active_vault_account_hash(d.host, d.state, d.io).value()), kAccount);
  d.host.set_app_data_dir(std::nullopt);
  EXPECT_EQ(pa::active_vault_account_hash(d.host, d.state, d.io).error(), SyncDeviceError::Internal);
}

// ---- which bearer goes where ----------------------------------------------------

TEST(PersonPlaneOrigin, ABearerGoesOnlyToItsIssuer) {
  // Both servers would accept the same person token, so nothing but the recorded origin keeps it
  // from being used at the wrong one. The device points at B while its person record was issued by
  // A.
  Server a;
  Server b;
  Device d;
  d.set_endpoint(b.s.endpoint());
  d.person_auth(kPersonToken, origin_of(a.s));
  // One condition has two names: the listing asks for a new person session, while the bearer
  // lookup and the profile read say NotEnrolled. Callers depend on the difference.
  EXPECT_EQ(pd::list_person_vaults(d.rt, d.host, d.io).error(), SyncDeviceError::PersonSessionRequired);
  EXPECT_EQ(pa::person_bearer(d.host, d.io).error(), SyncDeviceError::NotEnrolled);
  EXPECT_EQ(pa::person_profile_read_from_host(d.rt, d.host, d.io, {}, {}).error(), SyncDeviceError::NotEnrolled);

  // A's owner member token, on a namespace vault, is neither reused nor
  // replaced by a binding sent to B.
  sync::state::SyncState s;
  s.namespace_hex = kNamespace;
  s.owner_member_token_hex = "0f0f";
  s.owner_member_person_id_hex = kPerson;
  s.token_origin = origin_of(a.s);
  d.write_state(d.legacy_root(), s);
  // The file is kept as raw text, so even a rewrite with equal fields but another layout would be
  // noticed after the refused calls.
  const auto before = read_text(d.legacy_root() / "sync-state.json");
  EXPECT_EQ(pa::ensure_owner_member_token(d.host, d.io, d.state, kPerson).error(), SyncDeviceError::NotEnrolled);
  d.person_auth(kPersonToken, origin_of(b.s));  // a person of B; the vault stays A's
  EXPECT_EQ(pa::ensure_owner_member_token(d.host, d.io, d.state, kPerson).error(), SyncDeviceError::NotEnrolled);
  EXPECT_EQ(read_text(d.legacy_root() / "sync-state.json"), before);
  // Refusal has to happen before anything is sent. The error codes alone would not show that, so
  // both servers' logs must be empty.
  EXPECT_TRUE(b.requests().empty());
  EXPECT_TRUE(a.requests().empty());

  // Back at A the stored token is returned without a request. The person record still belongs to B
  // at this point, so reuse depends on the origin in the vault's state, not on the person's
  // bearer.
  d.set_endpoint(a.s.endpoint());
  EXPECT_EQ(pa::ensure_owner_member_token(d.host, d.io, d.state, kPerson).value().view(), "0f0f");
  EXPECT_TRUE(a.requests().empty());
}

// ---- discovery --------------------------------------------------------------------

TEST(PersonDiscovery, RowsMatchLocalVaultsOrMakeThem) {
  // The ids differ in their last digit, so id_a sorts first; the case with two matching vaults
  // relies on that order.
  const std::string id_a = "0190f5a0-0000-7000-8000-00000000000a";
  const std::string id_b = "0190f5a0-0000-7000-8000-00000000000b";
  const std::string lower = kAccount;
  struct Case {
    const char* name;
    std::string served;  // the discovery answer
    // Runs before the listing is requested, to put vaults on the device or metas on the server. A
    // wanted null means that the row is still listed but no local vault stands for it.
    std::function<void(Device&, Server&)> arrange;
    std::vector<std::optional<std::string>> want;  // vault ids, null as none
    std::function<void(Device&)> check;
  };
  auto row = [](const std::string& h) { return R"({"account_hash_hex":")" + h + R"(","role":"owner"})"; };
  auto rows = [](std::vector<std::string> r) {
    std::string s = R"({"vaults":[)";
    for (std::size_t i = 0; i < r.size(); ++i) s += (i ? "," : "") + r[i];
    return s + "]}";
  };
  auto put_meta = [](Device& d, const std::string& id, const Bytes& meta) {
    testkit::put_file(d.vault_root(id) / "vault.meta", text_of(meta));
  };
  const std::vector<Case> cases = {
      {"empty", rows({}), [](Device&, Server&) {}, {}, [](Device& d) { EXPECT_TRUE(d.vault_dirs().empty()); }},
      {"31 characters and a non-hex digit", rows({row(lower.substr(1)), row("g" + lower.substr(1))}),
       [](Device&, Server&) {}, {std::nullopt, std::nullopt},
       [](Device& d) { EXPECT_TRUE(d.vault_dirs().empty()); }},
      {"a local NTV6 vault", rows({row(lower)}), [&](Device& d, Server&) { put_meta(d, id_a, metas().ntv6(lower)); },
       {id_a}, [&](Device& d) { EXPECT_FALSE(fs::exists(d.vault_root(id_a) / "sync-state.json")); }},
      {"a local NTV7 vault learns its namespace", rows({row(upper(lower))}),
       [&](Device& d, Server&) { put_meta(d, id_a, metas().ntv7(lower)); }, {id_a},
       [&](Device& d) { EXPECT_EQ(d.read_state(d.vault_root(id_a)).namespace_hex, lower); }},
      {"a namespace already recorded stays", rows({row(lower)}),
       [&](Device& d, Server&) {
         put_meta(d, id_a, metas().ntv8(lower));
         // The recorded namespace differs from the listed hash on purpose: discovery may fill in a
         // missing namespace but must not replace one.
         sync::state::SyncState s;
         s.namespace_hex = kNamespace;
         d.write_state(d.vault_root(id_a), s);
       },
       {id_a}, [&](Device& d) { EXPECT_EQ(d.read_state(d.vault_root(id_a)).namespace_hex, kNamespace); }},
      {"an unreadable state keeps the id", rows({row(lower)}),
       [&](Device& d, Server&) {
         put_meta(d, id_a, metas().ntv7(lower));
         // The vault is matched through its meta alone, so a damaged state still yields the id.
         // The file has to stay as it is, since overwriting it would destroy what could still be
         // recovered.
         testkit::put_file(d.vault_root(id_a) / "sync-state.json", "{damaged");
       },
       {id_a}, [&](Device& d) { EXPECT_EQ(read_text(d.vault_root(id_a) / "sync-state.json"), "{damaged"); }},
      {"the smaller id wins", rows({row(lower)}),
       [&](Device& d, Server&) {
         // The larger id is written first, so the winner cannot come from creation order. The
         // losing vault gets no state file.
         put_meta(d, id_b, metas().ntv7(lower));
         put_meta(d, id_a, metas().ntv7(lower));
       },
       {id_a}, [&](Device& d) { EXPECT_FALSE(fs::exists(d.vault_root(id_b) / "sync-state.json")); }},
      {"a 21-byte meta never matches", rows({row(lower)}),
       [&](Device& d, Server&) {
         const Bytes whole = metas().ntv7(lower);
         // Cuts the meta one byte before the end of its id, which occupies bytes 6 to 21 counted
         // from zero. A comparison of the bytes present must not be taken for a match.
         put_meta(d, id_a, Bytes(whole.begin(), whole.begin() + 21));
       },
       {std::nullopt}, [&](Device& d) { EXPECT_EQ(d.vault_dirs(), std::vector<std::string>{id_a}); }},
      {"a link is not a vault", rows({row(lower)}),
       [&](Device& d, Server&) {
         put_meta(d, "elsewhere", metas().ntv7(lower));
         // The link points to a directory whose meta does match, so following it would give id_a.
         // The target does not match on its own either, since "elsewhere" is not a vault id.
         fs::create_directory_symlink(d.vault_root("elsewhere"), d.vault_root(id_a));
       },
       {std::nullopt}, [](Device&) {}},
      {"a served NTV6 vault is not made", rows({row(lower)}),
       [&](Device&, Server& s) { s.serve_meta(lower, metas().ntv6(lower)); }, {std::nullopt},
       [](Device& d) { EXPECT_TRUE(d.vault_dirs().empty()); }},
      {"a served meta of another vault is not made", rows({row(lower)}),
       [&](Device&, Server& s) { s.serve_meta(lower, metas().ntv7(kNamespace)); }, {std::nullopt},
       [](Device& d) { EXPECT_TRUE(d.vault_dirs().empty()); }},
      {"a served meta above the host's ceiling is not made", rows({row(lower)}),
       [&](Device& d, Server& s) {
         s.serve_meta(lower, metas().ntv7(lower));
         // One KiB below what the fixture's key derivation needs, so the served vault could not be
         // unlocked on this host and must not be created.
         d.host.set_max_kdf_memory_kib(unlock_fixtures::kTestKdf.memory_kib - 1);
       },
       {std::nullopt}, [](Device& d) { EXPECT_TRUE(d.vault_dirs().empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    Device d;
    d.person_at(srv.s);
    c.arrange(d, srv);
    // The pattern is anchored, so just the listing is replaced by the case's answer. Requests for
    // a vault.meta still reach the server's own data.
    srv.fault({{"path", "^/b2b/vaults$"}}, 200, c.served);
    auto listed = pd::list_person_vaults(d.rt, d.host, d.io);
    ASSERT_TRUE(listed) << sync::to_string(listed.error());
    std::vector<std::optional<std::string>> got;
    const auto served = json::parse(c.served)["vaults"];
    // No row is dropped, not even one with a malformed hash. The sizes must agree before the loop
    // indexes both lists side by side.
    ASSERT_EQ(listed->size(), served.size());
    for (std::size_t i = 0; i < listed->size(); ++i) {
      got.push_back((*listed)[i].vault_id);
      EXPECT_EQ((*listed)[i].account_hash_hex, served[i]["account_hash_hex"]);  // the server's text, echoed
    }
    EXPECT_EQ(got, c.want);
    c.check(d);
  }
}

TEST(PersonDiscovery, MissingPersonBornVaultsAreMadeWithinTheBudget) {
  Server srv;
  Device d;
  d.person_at(srv.s);
  std::string served = R"({"vaults":[)";
  // Sixty vaults are served and listed, more than one listing may create. The rows spell the
  // hashes in upper case while the server keys them in lower case, so creation must work across
  // the difference.
  for (int i = 0; i < 60; ++i) {
    srv.serve_meta(hash_n(i), metas().ntv8(hash_n(i)));
    served += std::string(i ? "," : "") + R"({"account_hash_hex":")" + upper(hash_n(i)) + R"(","role":"member"})";
  }
  // The first row again: it finds the vault the first row made.
  served += R"(,{"account_hash_hex":")" + hash_n(0) + R"(","role":"owner"}]})";
  srv.fault({{"path", "^/b2b/vaults$"}}, 200, served);
  srv.requests();

  auto listed = pd::list_person_vaults(d.rt, d.host, d.io);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 61u);
  std::size_t fetched = 0;
  // Adds one for each request that asked for a vault.meta. Equality with the budget shows that
  // rows beyond it cost no request and that the repeated first row caused no second fetch.
  for (const auto& e : srv.requests()) fetched += e["route"] == "vault_meta";
  EXPECT_EQ(fetched, pd::kMaterialiseBudget);
  for (std::size_t i = 0; i < 60; ++i) {
    const auto& r = (*listed)[i];
    EXPECT_EQ(r.account_hash_hex, upper(hash_n(static_cast<int>(i))));
    EXPECT_EQ(r.role, "member");
    // The budget is spent in the order of the rows, so the first ones get an id and the rest come
    // back without one.
    EXPECT_EQ(r.vault_id.has_value(), i < pd::kMaterialiseBudget) << i;
  }
  ASSERT_TRUE((*listed)[0].vault_id);
  // The repeated row has index 60, long past the budget, yet it has an id: finding a vault on disk
  // is not counted against the budget.
  EXPECT_EQ((*listed)[60].vault_id, (*listed)[0].vault_id);
  EXPECT_EQ(d.vault_dirs().size(), pd::kMaterialiseBudget);

  const fs::path made = d.vault_root(*(*listed)[0].vault_id);
  EXPECT_EQ(read_text(made / "vault.meta"), text_of(metas().ntv8(hash_n(0))));
  // Readable and writable by the owner and nobody else; the mask keeps just the permission bits
  // for an exact comparison.
  EXPECT_EQ(fs::status(made / "vault.meta").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The state holds the hash in lower case although the row spelled it in upper case, while the
  // row itself echoes the server's text.
  EXPECT_EQ(d.read_state(made).namespace_hex, hash_n(0));
  // A row without a local vault is written with "vault_id":null, not with the key left out.
  EXPECT_EQ(pd::person_vaults_json_text({(*listed)[60], {"h", "r", std::nullopt}}),
            R"([{"account_hash_hex":")" + hash_n(0) + R"(","role":"owner","vault_id":")" + *(*listed)[0].vault_id +
                R"("},{"account_hash_hex":"h","role":"r","vault_id":null}])");
}

TEST(PersonDiscovery, ThePersonPlaneAndTheServerCanRefuse) {
  Server srv;
  Device d;
  // With neither record nor endpoint the missing session is reported first; NotConfigured appears
  // once a usable person record exists. A new check has to keep that order.
  EXPECT_EQ(pd::list_person_vaults(d.rt, d.host, d.io).error(), SyncDeviceError::PersonSessionRequired);  // no record
  d.person_auth("", origin_of(srv.s));
  EXPECT_EQ(pd::list_person_vaults(d.rt, d.host, d.io).error(), SyncDeviceError::PersonSessionRequired);
  d.person_auth(kPersonToken, origin_of(srv.s));
  EXPECT_EQ(pd::list_person_vaults(d.rt, d.host, d.io).error(), SyncDeviceError::NotConfigured);  // no endpoint
  d.set_endpoint(srv.s.endpoint());
  for (const auto& [status, want] : std::vector<std::pair<int, SyncDeviceError>>{
           {503, SyncDeviceError::NotConfigured}, {403, SyncDeviceError::Transport}, {401, SyncDeviceError::Unauthenticated}}) {
    srv.fault({{"route", "b2b"}}, status);
    EXPECT_EQ(pd::list_person_vaults(d.rt, d.host, d.io).error(), want) << status;
  }
  // A damaged person record is Internal, unlike a missing one, so it does not look like a plain
  // need to sign in.
  testkit::put_file(d.dir.path() / "cfg" / "person-auth.json", "{not json");
  EXPECT_EQ(pd::list_person_vaults(d.rt, d.host, d.io).error(), SyncDeviceError::Internal);
  d.person_auth(kPersonToken, origin_of(srv.s));
  // The fake server's own list: the person owns the namespace, which it
  // does not serve a vault.meta for.
  auto listed = pd::list_person_vaults(d.rt, d.host, d.io);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<pd::PersonVaultRow>{{kNamespace, "owner", std::nullopt}}));
}

// ---- the owner member token ------------------------------------------------------

TEST(OwnerMemberToken, ReusedOnlyForTheSamePersonElseBound) {
  struct Case {
    const char* name;
    std::function<void(Device&, Server&, sync::state::SyncState&)> arrange;
    std::string person;
    // Tells the loop which half of its checks applies: the stored token returned without a
    // request, or one binding sent and its result stored.
    bool bound;             // a binding request is sent
    std::string want_path;  // of the binding
  };
  const std::vector<Case> cases = {
      {"stored for the same id",
       [](Device&, Server& s, sync::state::SyncState& st) {
         st.namespace_hex = kNamespace;
         // The stored token is four characters, so it cannot be confused with the 64-character one
         // a binding returns. This case writes no person record either, which shows that reuse
         // does not need one.
         st.owner_member_token_hex = "0123";
         st.owner_member_person_id_hex = kPerson;
         st.token_origin = origin_of(s.s);
       },
       kPerson, false, ""},
      {"stored for the id in other case",
       [](Device& d, Server& s, sync::state::SyncState& st) {
         st.namespace_hex = kNamespace;
         st.owner_member_token_hex = "0123";
         // Person ids are compared as exact text here. The same id in upper case counts as another
         // person and leads to a new binding, after which the state holds the caller's spelling.
         st.owner_member_person_id_hex = upper(kPerson);
         st.token_origin = origin_of(s.s);
         d.person_auth(kPersonToken, origin_of(s.s));
       },
       kPerson, true, "POST /b2b/vaults/" + kNamespace + "/members"},
      {"stored empty",
       [](Device& d, Server& s, sync::state::SyncState& st) {
         st.account_hash_hex = "";
         st.namespace_hex = kNamespace;
         st.owner_member_token_hex = "";
         st.owner_member_person_id_hex = kPerson;
         d.person_auth(kPersonToken, origin_of(s.s));
       },
       kPerson, true, "POST /b2b/vaults/" + kNamespace + "/members"},
      {"an account vault binds with its device token",
       [](Device& d, Server& s, sync::state::SyncState& st) {
         // With both an account and a namespace in the state, the account selects the vault and
         // its device token authorises the binding. No person record is written, so the person's
         // bearer cannot be what makes this case pass.
         st.account_hash_hex = kAccount;
         st.namespace_hex = kNamespace;
         st.device_id_hex = kDevice;
         st.token_origin = origin_of(s.s);
         auto token = kelo::hex::decode_ci_vec(s.token);
         // The state is written only after arrange returns, so the directory for the token file
         // has to be created here.
         fs::create_directories(d.legacy_root());
         ASSERT_TRUE(sync::token_store::FileTokenStore::store(d.io, d.legacy_root(), *token));
       },
       kPerson, true, "POST /b2b/vaults/" + kAccount + "/members"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    Device d;
    d.set_endpoint(srv.s.endpoint());
    sync::state::SyncState st;
    c.arrange(d, srv, st);
    d.write_state(d.legacy_root(), st);
    auto token = pa::ensure_owner_member_token(d.host, d.io, d.state, c.person);
    ASSERT_TRUE(token) << sync::to_string(token.error());
    const auto sent = srv.paths();
    if (!c.bound) {
      EXPECT_EQ(token->view(), "0123");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_EQ(sent, std::vector<std::string>{c.want_path});
    const auto after = d.read_state(d.legacy_root());
    // Token, person and origin must be stored together: the reuse check needs all three to decide
    // whether the token fits a later call.
    EXPECT_EQ(after.owner_member_token_hex, std::string(token->view()));
    EXPECT_EQ(after.owner_member_person_id_hex, c.person);
    EXPECT_EQ(after.token_origin, origin_of(srv.s));
    // The new token serves the owner's requests of that vault, and is then reused.
    auto t = transport_to(srv);
    const auto selector = *pa::vault_selector_hex(after);
    EXPECT_EQ(pa::vault_invites_request(**t, token->view(), selector).value(), std::vector<pa::VaultInviteSummary>{});
    EXPECT_EQ(pa::ensure_owner_member_token(d.host, d.io, d.state, c.person).value().view(), token->view());
    // Two calls were made since the last window, the invite listing and a second ensure. One
    // logged request proves that the second ensure was answered from the state.
    EXPECT_EQ(srv.paths().size(), 1u);  // the listing only
  }
}

TEST(OwnerMemberToken, FailuresLeaveTheStateAsItWas) {
  Server srv;
  Device d;
  d.set_endpoint(srv.s.endpoint());
  EXPECT_EQ(pa::ensure_owner_member_token(d.host, d.io, d.state, kPerson).error(), SyncDeviceError::NotEnrolled);  // no selector
  sync::state::SyncState st;
  st.namespace_hex = kNamespace;
  d.write_state(d.legacy_root(), st);
  EXPECT_EQ(pa::ensure_owner_member_token(d.host, d.io, d.state, kPerson).error(), SyncDeviceError::NotEnrolled);  // no person
  // Now the account selects the vault, and that path needs a device token, which was never stored.
  st.account_hash_hex = kAccount;
  d.write_state(d.legacy_root(), st);
  EXPECT_EQ(pa::ensure_owner_member_token(d.host, d.io, d.state, kPerson).error(), SyncDeviceError::NotEnrolled);  // no device token
  // Back to a namespace vault. Together with the person record below the binding can now be sent,
  // so the failures in the table come from the server's answers.
  st.account_hash_hex.reset();
  d.write_state(d.legacy_root(), st);
  d.person_auth(kPersonToken, origin_of(srv.s));
  const auto before = read_text(d.legacy_root() / "sync-state.json");
  const struct {
    int status;
    std::optional<std::string> raw;
    SyncDeviceError want;
  } cases[] = {{200, "{}", SyncDeviceError::Transport},
               {200, R"({"token_hex":"0f"} {})", SyncDeviceError::Transport},
               {403, std::nullopt, SyncDeviceError::Unauthenticated},
               {500, std::nullopt, SyncDeviceError::Transport}};
  for (const auto& c : cases) {
    srv.fault({{"route", "b2b"}}, c.status, c.raw);
    EXPECT_EQ(pa::ensure_owner_member_token(d.host, d.io, d.state, kPerson).error(), c.want) << c.status;
    EXPECT_EQ(read_text(d.legacy_root() / "sync-state.json"), before) << c.status;
  }
  // A damaged state is an error of its own and must not be taken for a vault that has no selector
  // yet, which would give NotEnrolled.
  testkit::put_file(d.legacy_root() / "sync-state.json", "{damaged");
  EXPECT_EQ(pa::ensure_owner_member_token(d.host, d.io, d.state, kPerson).error(), SyncDeviceError::Internal);
  srv.requests();
}

// The binding is in flight while another writer changes the state: the
// update starts from the second read, so that writer's field survives.
TEST(OwnerMemberToken, AnotherWritersFieldSurvives) {
  Server srv;
  Device d;
  d.person_at(srv.s);
  sync::state::SyncState st;
  st.namespace_hex = kNamespace;
  d.write_state(d.legacy_root(), st);
  // A hold keeps the request open at the server until "release", which gives the test a window
  // between the two reads of the state.
  ASSERT_TRUE(srv.s.command("fault_add", R"({"match":{"route":"b2b"},"action":{"kind":"hold"}})").ok);

  // Written by the binder thread and read here only after join, so it needs no lock. It starts as
  // an error, so a thread that stored nothing could not pass.
  kelo::Result<kelo::SecretString, SyncDeviceError> token = kelo::err(SyncDeviceError::Internal);
  std::thread binder([&] { token = pa::ensure_owner_member_token(d.host, d.io, d.state, kPerson); });
  // Once the event arrives the binding has been sent but not answered. The write below is tried
  // just in that case, so it is certain to fall inside the window.
  const bool held = srv.s.wait_event("held").has_value();
  const bool written = held && sync::state::update_sync_state(d.io, d.legacy_root(), [](sync::state::SyncState& s) {
                                 s.own_identity_code = "written meanwhile";
                                 return sync::state::Change<bool>{true, true};
                               }).has_value();
  // Release comes before join, since the thread is waiting for this answer. The two conditions are
  // kept in variables and asserted after join: an ASSERT returning earlier would destroy a
  // joinable thread, which ends the process.
  srv.s.command("release");
  binder.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(written);
  ASSERT_TRUE(token);
  const auto after = d.read_state(d.legacy_root());
  EXPECT_EQ(after.own_identity_code, "written meanwhile");
  EXPECT_EQ(after.owner_member_token_hex, std::string(token->view()));
  EXPECT_EQ(after.namespace_hex, kNamespace);
  srv.requests();
}

// ---- the tasks on the blocking pool ----------------------------------------------

TEST(PersonTasks, ClaimThenFetchAndTheWrappers) {
  Server srv;
  Device d;
  d.person_at(srv.s);
  srv.serve_meta(kNamespace, metas().ntv7(kNamespace));
  // The owner binds and invites the person itself (its further device).
  auto t = transport_to(srv);
  auto member = pa::bind_owner_request(**t, kPersonToken, kNamespace, kPerson);
  ASSERT_TRUE(member);
  // A BoundToken carries its token together with the endpoint to use it at. The clone gives it a
  // copy of its own, so member keeps the original.
  const pa::BoundToken owner{member->clone(), srv.s.endpoint()};
  ASSERT_TRUE(pa::post_sealed_invite(d.rt, owner, kPerson, bytes_of("sealed")));
  auto person = pa::person_bearer(d.host, d.io);
  ASSERT_TRUE(person);
  auto invites = pa::list_person_invites_task(*person);
  ASSERT_TRUE(invites);
  ASSERT_EQ(invites->size(), 1u);
  EXPECT_EQ((*invites)[0].vault_account_hash_hex, kNamespace);
  auto listed = pa::list_vault_invites_task(owner, kNamespace);
  // Two levels are checked: the call succeeded, and it returned a list. Access to a vault's
  // invites can also be refused with a 403, which comes back as a success holding no list.
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((**listed)[0].recipient_person_id_hex, kPerson);

  // The id comes from the listing, and the claim's answer names the vault whose meta is fetched
  // next. The payload is returned as the base64 text, still undecoded.
  auto claimed = pa::claim_then_fetch_task(*person, (*invites)[0].invite_id_hex);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->claim.payload_b64, kelo::base64::encode(bytes_of("sealed")));
  EXPECT_EQ(claimed->vault_meta, metas().ntv7(kNamespace));
  EXPECT_EQ(pa::claim_task(*person, "unknown").error(), SyncDeviceError::DeviceNotFound);
  EXPECT_EQ(pa::fetch_server_vault_meta_from_host(d.rt, d.host, d.io, kNamespace).value(), metas().ntv7(kNamespace));
  // kAccount exists on the server but was given no meta, so the fetch reports DeviceNotFound as it
  // would for an unknown account.
  EXPECT_EQ(pa::fetch_server_vault_meta_from_host(d.rt, d.host, d.io, kAccount).error(), SyncDeviceError::DeviceNotFound);

  pa::Id16 acct = *kelo::hex::decode_ci<16>(kNamespace), profile{};
  EXPECT_EQ(outcome(pa::person_profile_read_from_host(d.rt, d.host, d.io, acct, profile)), "none");
  ASSERT_TRUE(srv.s.command("fault_add", json({{"match", {{"route", "b2b"}}},
                                               {"action", {{"kind", "status"}, {"status", 200}, {"body", "raw"}, {"raw", "\x01profile"}}}})
                                             .dump())
                  .ok);
  // A profile is returned as the raw bytes of the body, with no JSON around them. In the literal
  // the escape ends after 01, because the following p is not a hex digit.
  EXPECT_EQ(pa::person_profile_read_from_host(d.rt, d.host, d.io, acct, profile).value(), bytes_of("\x01profile"));
  srv.requests();
}

}  // namespace sync_person_plane_test
