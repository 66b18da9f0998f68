// Two kinds of device against one loopback fake server, for the invitation,
// accept and join tests: an owner whose shared vault (the fixture vault,
// made group by the owner-to-group writers, the owner alone in its roster)
// is open, enrolled on the server with its device token; and persons, each
// with a phrase, the key pair it derives sealed at test cost, a
// person-auth.json with a person token the server knows, and the endpoint
// configured. A person becomes a member through the real accept.
//
//   member_accept_rig::Server server;
//   member_accept_rig::Owner owner(server);
//   member_accept_rig::Person b(server, member_accept_rig::kPhraseB);
//   auto view = b.become_member_of(owner);   // invite, list, accept
//
// Thread safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/account/person_identity.hpp"
#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/quick_unlock.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/testing/fake_device_key_store.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/fake_unlock_neighbours.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "log_capture.hpp"
#include "member_names_rig.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/groups/person_invites.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/member_accept.hpp"
#include "plugins/sync/people/member_unlock.hpp"
#include "plugins/sync/people/person_setup.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/crypto/kdf.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"
#include "vault_meta_hash.hpp"

namespace member_accept_rig {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace pa = sync::person_account;
namespace mr = member_names_rig;
using nlohmann::json;
using sync::SyncDeviceError;
using Bytes = std::vector<std::uint8_t>;

// Both phrases are well-known 24-word BIP-39 test phrases. The last word carries the checksum,
// which is why it breaks the repeated run of eight. They have to differ from each other, because a
// person's id is derived from the phrase.
inline const std::string kPhraseB =
    "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
    "letter advice cage absurd amount doctor acoustic bless";
inline const std::string kPhraseC =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
    "winner thank year wave sausage worth title";
inline const std::string kPassword = "a member password";
// Begins with 0d, whereas the records written for a Person begin with 0e, so an owner's device id
// never equals one of those.
inline const std::string kOwnerDevice = "0d000000000000000000000000000001";

// The span borrows the characters and leaves out any terminating zero; the string behind it must
// outlive the span.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string hex(std::span<const std::uint8_t> b) { return kelo::hex::encode_lower(b); }
inline std::string account_hex() { return hex(mr::fixture_vault().account_hash.bytes); }
// Owner stores this same code as its own_identity_code, and Person::accept passes it by default,
// so both sides name one identity.
inline std::string owner_code() { return sync::invite::encode_person_identity_code(mr::kOwnerId, mr::owner().public_half()); }

using log_capture::LogCapture;

struct Server {
  testkit::FakeSyncServer s;
  // Number of log entries already handed out by requests(). If it is 3 and the log now holds 5,
  // the next call returns entries 3 and 4 and sets it to 5.
  std::size_t seen = 0;

  std::string origin() const { return *sync::http_transport::endpoint_origin(s.endpoint()); }
  // The requests since the last call, as "METHOD path".
  std::vector<std::string> requests() {
    auto r = s.command("log");
    std::vector<std::string> out;
    if (!r.ok) return out;
    // The parsed document is a temporary that ends with this statement, so the entries are copied
    // out; a reference to them would dangle.
    const auto entries = json::parse(r.json)["entries"];
    for (std::size_t i = seen; i < entries.size(); ++i)
      out.push_back(std::string(entries[i]["method"]) + " " + std::string(entries[i]["path"]));
    seen = entries.size();
    return out;
  }
  void fault(const json& match, int status) {
    // For status 503 this sends an action of {"kind":"status","status":503} beside the match.
    // ASSERT_TRUE leaves only this helper when it fails; the calling test records the failure and
    // carries on.
    ASSERT_TRUE(s.command("fault_add", json({{"match", match}, {"action", {{"kind", "status"}, {"status", status}}}})
                                           .dump())
                    .ok);
  }
  void clear_faults() { s.command("fault_clear"); }
  void serve_meta(const std::string& account, const Bytes& meta) {
    ASSERT_TRUE(
        s.command("provision", json({{"account", account}, {"vault_meta_b64", kelo::base64::encode(meta)}}).dump()).ok);
  }
  // Each call takes a fresh snapshot, so fetch it again after any request that may have changed
  // the server.
  json dump() { return json::parse(s.command("dump").json); }
  json invites() { return dump()["invites"]; }
};

// One installation: directories, session state, runtime, a disk that fails
// on request.
struct Device {
  // The order of the members is load-bearing. disk uses rt, io wraps disk, host takes its paths
  // from tmp and pipeline comes from nb, so each must follow what it is built from. tmp comes
  // first and is therefore destroyed last, after everything that may still use the directory.
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 2}};
  kelo_format::StdVaultIo disk{rt};
  // Commands get this one through env(), while the rig's own set-up and sync_state() go to disk
  // directly. An injected fault therefore hits the code under test and not the preparation.
  kelo_format::testing::FaultyVaultIo io{disk};
  kelo_core::testing::FakeHost host{tmp / "data", tmp / "config"};
  std::unique_ptr<kelo_core::VaultRuntimeState> state = std::make_unique<kelo_core::VaultRuntimeState>();
  kelo_core::testing::RecordingHooks hooks;
  std::function<void()> before_install;
  kelo_core::testing::FakeUnlockNeighbours nb;
  kelo_core::plugins::vault_unlock::PipelineServices pipeline = nb.services();
  kelo_core::plugins::quick_unlock::NoSystemKeychain no_keychain;

  Device() { fs::create_directories(tmp / "config"); }
  fs::path data() const { return tmp / "data"; }
  fs::path vaults() const { return data() / "vaults"; }
  kelo_core::CommandEnv env() {
    kelo_core::CommandEnv e{rt, *state, host, io, hooks};
    // The env receives a pointer to the member, so it must not outlive the device. An empty hook
    // is left out, since calling an empty std::function throws. Because env() is built for each
    // command, a hook set later takes effect from the next command on.
    if (before_install) e.before_install = &before_install;
    return e;
  }
  void configure(const std::string& url) {
    ASSERT_TRUE(sync::config::set_endpoint(url, std::nullopt, std::nullopt, host, disk));
  }
  std::vector<std::string> vault_dirs() const {
    std::vector<std::string> out;
    if (!fs::exists(vaults())) return out;
    for (const auto& e : fs::directory_iterator(vaults()))
      if (e.is_directory()) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare the list directly.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The result is dereferenced unchecked, so call this only for a root whose state can be read.
  sync::state::SyncState sync_state(const fs::path& root) const { return *sync::state::read_sync_state(disk, root); }
};

// The owner's device: the shared vault open as owner, the owner signed in.
struct Owner : Device {
  // Minted afresh for each Owner, so the local directory name has nothing to do with the account
  // hash the server knows the vault by. root is built from it and must stay declared after it.
  kelo_core::VaultId id = kelo_core::VaultId::mint();
  fs::path root = vaults() / id.to_string();
  kelo_core::testing::FakeDeviceKeyStore key_store{kelo_core::testing::FakeDeviceKeyStore::Mode::Missing};
  // Built over io and not disk, so a fault injected on this device also reaches the pusher.
  sync::commands::SyncVaultMetaPusher pusher{rt, io};
  std::string device_token;

  explicit Owner(Server& server, const Bytes& meta = mr::shared_meta({mr::roster_row(mr::owner(), mr::kOwnerId, true)})) {
    configure(server.s.endpoint());
    fs::create_directories(root);
    put_meta(meta);
    // The server gets the same bytes as the local file, so both sides start out in agreement.
    server.serve_meta(account_hex(), meta);
    device_token = server.s.provision(account_hex(), kOwnerDevice);
    // The server hands the token out as hex, while the token store takes the raw bytes.
    const auto token = *kelo::hex::decode_ci_vec(device_token);
    // The checks in this constructor are EXPECT, because ASSERT expands to a return with a value,
    // which a constructor may not contain.
    EXPECT_TRUE(sync::token_store::FileTokenStore::store(disk, root, token));
    EXPECT_TRUE(sync::state::update_sync_state(disk, root, [&](sync::state::SyncState& s) {
      s.account_hash_hex = account_hex();
      s.device_id_hex = kOwnerDevice;
      s.token_origin = server.origin();
      s.own_identity_code = owner_code();
      return sync::state::Change<bool>{true, true};
    }));
    // Has to come after put_meta, because open() reads vault.meta back and hashes it.
    open();
  }
  // Changes the local file only. The server keeps its copy and the open session keeps the hash of
  // the old bytes until serve_meta() and open() are called as well.
  void put_meta(const Bytes& meta) { testkit::put_file(root / "vault.meta", std::string(meta.begin(), meta.end())); }
  Bytes meta() const {
    const auto t = testkit::read_text(root / "vault.meta");
    return Bytes(t.begin(), t.end());
  }
  // Takes the keys straight from the fixture vault, so no password or key derivation is involved.
  // The hash is that of the file as it is now, which ties the session to the current vault.meta.
  void open() {
    const auto bytes = meta();
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(mr::fixture_vault().items_key);
    v.root_key.emplace(mr::fixture_vault().root_key);
    v.group_key.emplace(mr::fixture_vault().group_key);
    v.binding_id = mr::fixture_vault().binding_id;
    v.meta_sha256 = kelo_core::vault_meta_hash::vault_meta_sha256(bytes);
    ASSERT_TRUE(state->set_unlocked_locking_others(id, std::move(v), state->lock_ticket()));
    sign_in();
  }
  void sign_in() {
    kelo_core::PersonSessionInstall install;
    // The session takes ownership of its pair, so it gets a clone and the shared fixture pair
    // stays usable for other tests.
    install.key_pair = std::make_unique<mr::PersonKeyPair>(mr::owner().clone());
    install.person_id = mr::kOwnerId;
    // The generation is read in the same statement, so nothing can have replaced the session in
    // between and the install is expected to succeed.
    ASSERT_TRUE(state->install_person_session_if_generation(std::move(install), state->person_session_generation()));
  }
  kelo::Result<sync::commands::InviteCommandView, SyncDeviceError> invite(const std::string& code) {
    return pa::create_invite_from_host(env(), {key_store, &pusher}, {code, "Shared", 1700000000});
  }
  // The fingerprints the roster in the local vault.meta lists.
  std::vector<std::string> roster() const {
    const auto bytes = meta();
    const auto tail = *protocol::vault_meta_ntv7::parse_b2b_tail_any(bytes);
    // Opens the roster with the fixture's group key, using the account hash and the epoch from the
    // file's own tail. A roster sealed under a different key will not open here.
    auto opened = mr::pi::open_group_roster(protocol::subkey::GroupKey(mr::fixture_vault().group_key),
                                            tail.meta.account_number_hash.bytes, tail.group_key_epoch,
                                            tail.sealed_group_roster);
    std::vector<std::string> out;
    // An unreadable roster gives an empty list, not a failure. Compare with the expected
    // fingerprints; a check for emptiness alone would also pass when the roster could not be
    // opened.
    if (!opened) return out;
    auto payload = mr::pi::parse_group_roster(opened->roster_text);
    if (!payload) return out;
    for (const auto& m : payload->members) out.push_back(m.fingerprint_hex);
    return out;
  }
};

// How a person comes to the server: made by the fake's control command, or
// through this device's own registration (the account of its person id,
// a SCRAM login, person-auth.json written by the client).
enum class Arrival : std::uint8_t { Made, Registered };

// A person's device: the sealed pair of the phrase, person-auth.json with a
// person token of the server, the endpoint configured.
struct Person : Device {
  // Kept for the whole life of the device, because accept and join each need it again; they pass
  // on a clone.
  kelo::SecretString phrase;
  kelo_core::Id16 person_id{};
  std::unique_ptr<mr::PersonKeyPair> pair;
  std::string token = std::string(64, 'f');

  // Lets a test choose the arrival without naming a token digit. An enum class does not convert to
  // char, so without this overload such a call would not compile.
  Person(Server& server, const std::string& words, Arrival arrival) : Person(server, words, 'f', arrival) {}
  // token_digit must be a hex digit, as it fills the 64-digit token and also ends the device id.
  // With 'a' the token is 64 times "a". Give each person on one server a different digit, or their
  // tokens coincide.
  Person(Server& server, const std::string& words, char token_digit = 'f', Arrival arrival = Arrival::Made)
      : phrase(protocol::phrase::normalize_user_phrase(words)), token(64, token_digit) {
    // The id depends on the words alone, after normalising, so two devices built from one phrase
    // are the same person.
    person_id = protocol::kdf::person_id_hash(phrase.bytes());
    const kelo_core::account::PersonIdentityCost cost{unlock_fixtures::kTestKdf};
    auto derived = kelo_core::account::deterministic_pair(phrase.view(), person_id, cost);
    EXPECT_TRUE(derived);
    pair = std::make_unique<mr::PersonKeyPair>(std::move(*derived));
    EXPECT_TRUE(kelo_core::account::seal_pair_to_file(host, disk, phrase.view(), person_id, *pair, cost));
    configure(server.s.endpoint());
    if (arrival == Arrival::Registered) {
      // Needs the endpoint configured above, since registration talks to the server. The client
      // writes person-auth.json itself, and the token is read back from there to replace the
      // made-up one.
      auto registered = pa::person_register_with_path(env(), {nullptr, {unlock_fixtures::kTestKdf}}, words, true);
      EXPECT_TRUE(registered) << (registered ? "" : std::string(sync::to_string(registered.error())));
      auto record = sync::person_auth::read_person_auth(disk, tmp / "config" / "person-auth.json");
      EXPECT_TRUE(record && *record && !(*record)->token_hex.view().empty());
      if (record && *record) token = std::string((*record)->token_hex.view());
      // Returns here because the control command below would create the same person a second time,
      // and the hand-written record would overwrite the client's.
      return;
    }
    // The token given to the server and the one in the record below must be the same, or the
    // server would not recognise this device.
    EXPECT_TRUE(server.s.command("create_person", json({{"person", person_hex()}, {"token", token}}).dump()).ok);
    json record = {{"person_id_hex", person_hex()},
                   {"device_id_hex", "0e00000000000000000000000000000" + std::string(1, token_digit)},
                   {"registered", true},
                   {"token_hex", token},
                   {"token_origin", server.origin()}};
    testkit::put_file(tmp / "config" / "person-auth.json", record.dump());
  }
  std::string person_hex() const { return hex(person_id); }
  std::string code() const { return sync::invite::encode_person_identity_code(person_id, pair->public_half()); }

  // The defaults name this rig's owner and the member's own password, which is the one reopen()
  // later uses.
  kelo::Result<pa::AcceptedInviteView, SyncDeviceError> accept(const std::string& invite_id,
                                                               const std::string& owner = owner_code(),
                                                               const std::string& password = kPassword) {
    return pa::accept_invite_from_host(env(), {}, {invite_id, owner, phrase.clone(), kelo::SecretString(password)});
  }
  // Differs from accept() in naming the vault by its account hash and not by the owner's code.
  kelo::Result<pa::AcceptedInviteView, SyncDeviceError> join(const std::string& invite_id,
                                                             const std::string& account = account_hex(),
                                                             const std::string& password = kPassword) {
    return pa::member_join_vault_from_host(env(), {},
                                           {invite_id, account, phrase.clone(), kelo::SecretString(password)});
  }
  // The id of the one invitation listed for this person.
  std::string only_invite() {
    auto listed = pa::list_person_invites_from_host(env());
    EXPECT_TRUE(listed);
    if (!listed || listed->empty()) return {};
    // With several invitations listed this is the last one. With none, the empty string returned
    // above goes on to accept(), which then works on an empty id.
    return listed->back().invite_id_hex;
  }
  // The owner invites this person, who lists the invitation and accepts it.
  kelo::Result<pa::AcceptedInviteView, SyncDeviceError> become_member_of(Owner& owner) {
    // The invitation must be on the server before only_invite() can list it. A failed invite is
    // reported but does not stop the method, so the accept that follows may fail as a consequence.
    auto invited = owner.invite(code());
    EXPECT_TRUE(invited) << (invited ? "" : std::string(sync::to_string(invited.error())));
    return accept(only_invite());
  }
  fs::path vault_root(const std::string& id) const { return vaults() / id; }
  // Locks everything, then opens the member vault with its password.
  kelo::Result<void, SyncDeviceError> reopen(const std::string& id, const std::string& password = kPassword) {
    (void)state->take(*kelo_core::VaultId::parse(id));
    return pa::unlock_member_vault_with_password_from_host(env(), {&no_keychain, &pipeline},
                                                           kelo::SecretString(password), *kelo_core::VaultId::parse(id));
  }
};

}  // namespace member_accept_rig
