// Devices of one shared vault through the whole cycle against the fake
// server, with heads signed through the vault's signed-head context: the
// owner's person-signed heads and a member's device-signed ones travel both
// ways, and a head signed by a device the local binding store does not know
// is refused until the served store vouches for it, for that attempt only.
// Rosters, rows and heads all come from group trust's own writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crashing_io.hpp"
#include "device_rows_rig.hpp"
#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/uuid.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/sync_groups.hpp"
#include "kelo_core/testing/fake_device_key_store.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "plugins/sync/groups/group_rotation.hpp"
#include "plugins/sync/groups/signed_head.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/people/member_removal.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "kelo_core/plugins/vault_open/journal_recovery.hpp"
#include "protocol/identity/group_package.hpp"
#include "protocol/identity/vault_head.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "testkit/fake_sync_server.hpp"
#include <nlohmann/json.hpp>
#include "testkit/temp_dir.hpp"
#include "vault_meta_hash.hpp"

namespace sync_signed_cycle_test {

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace cy = sync::cycle;
namespace vh = protocol::vault_head;
using namespace member_names_rig;
using kelo_core::testing::FakeDeviceKeyStore;
using Mode = FakeDeviceKeyStore::Mode;
using Bytes = std::vector<std::uint8_t>;
using Outcome = kelo::Result<cy::SyncSummary, cy::SyncCycleError>;

const Id kOwnerDevice = id_of(0xC0), kAdaDevice = id_of(0xC1), kBobDevice = id_of(0xC2);

const std::string& account_hex() {
  static const std::string h = hex(fixture_vault().account_hash.bytes);
  return h;
}

Id note_id(std::uint8_t n) {
  Id id{};
  id[0] = n;
  id[6] = 0x70;
  id[8] = 0x80;
  return id;
}
std::string note_file(const Id& id) { return kelo::Uuid{id}.to_string() + ".kln"; }
Bytes sealed_note(const Id& id, std::string_view body) {
  return *protocol::blob::encode_new_note(fixture_vault().items_key, fixture_vault().binding_id, id,
                                          Bytes(body.begin(), body.end()));
}

kelo_core::SharedSingletonKey group_key() {
  return kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Group, fixture_vault().group_key);
}

// What an attempt's failure was, for the failure message.
std::string why(const Outcome& r) {
  if (r) return "ran";
  const auto& e = r.error();
  return "kind " + std::to_string(static_cast<int>(e.kind)) + ", pull " + std::to_string(static_cast<int>(e.pull.kind)) +
         ", push " + std::to_string(static_cast<int>(e.push.kind));
}

// One device of the vault: its own data directory, session, key store and
// server token, enrolled and unlocked as a cycle finds it.
struct Device {
  // `as`: the person signed in, none for a device whose session is closed.
  Device(testkit::FakeSyncServer& s, const Id& device, const PersonKeyPair* as, const Id& person_id, bool is_owner,
         Mode key_mode, std::uint8_t key_seed)
      : server(s), device_id(device), keys(key_mode, key_seed), head_context(keys),
        token(server.provision(account_hex(), hex(device))) {
    fs::create_directories(tmp.path() / "config");
    fs::create_directories(root() / "notes");
    const auto meta = shared_meta(usual_roster());
    testkit::put_file(root() / "vault.meta", std::string(meta.begin(), meta.end()));

    auto path = sync::config::config_path_from_host(host, io);
    EXPECT_TRUE(path && sync::config::write_config(io, *path, {server.endpoint(), std::nullopt, std::nullopt}));
    sync::state::SyncState st;
    st.account_hash_hex = account_hex();
    st.device_id_hex = hex(device);
    st.token_origin = *sync::http_transport::endpoint_origin(server.endpoint());
    if (!is_owner) st.owner_identity_code = sync::invite::encode_person_identity_code(kOwnerId, owner().public_half());
    EXPECT_TRUE(sync::state::write_record(io, root(), st));
    EXPECT_TRUE(sync::token_store::FileTokenStore::store(io, root(), *kelo::hex::decode_ci_vec(token)));

    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(fixture_vault().items_key);
    v.binding_id = fixture_vault().binding_id;
    v.group_key.emplace(fixture_vault().group_key);
    if (is_owner) v.root_key.emplace(fixture_vault().root_key);
    EXPECT_TRUE(state.set_unlocked_locking_others(vault_id(), std::move(v), state.lock_ticket()));
    if (as == nullptr) return;
    kelo_core::PersonSessionInstall install;
    install.key_pair = std::make_unique<PersonKeyPair>(as->clone());
    install.person_id = person_id;
    EXPECT_TRUE(state.install_person_session_if_generation(std::move(install), state.person_session_generation()));
  }

  static kelo_core::VaultId vault_id() { return device_records::vault_id(1); }
  fs::path root() const { return kelo_core::paths::vault_root_for_id_from_base(tmp.path() / "data", vault_id()); }
  protocol::device_key::DevicePublicHalf half() const { return keys.key().public_half(); }

  // The store sealed as this vault's files are.
  Bytes sealed_bindings(const bindings_blob::DeviceBindingsMap& map) const {
    const auto tier =
        *kelo_core::plugins::device_binding::resolve_bindings_from_group_key(io, root(), fixture_vault().group_key);
    auto sealed = bindings_blob::encode_device_binding_blob(tier.key.span(), tier.vault_id, tier.key_epoch, map);
    EXPECT_TRUE(sealed);
    return sealed ? std::move(*sealed) : Bytes{};
  }
  void write_bindings(const bindings_blob::DeviceBindingsMap& map) {
    ASSERT_TRUE(io.write(root() / "vault.device-bindings", sealed_bindings(map), kelo_format::WriteOptions::vault_file()));
  }
  std::optional<Bytes> file(const fs::path& rel) const {
    auto r = io.read(root() / rel);
    if (!r) return std::nullopt;
    return *r;
  }
  void write_note(const Id& id, std::string_view body) {
    ASSERT_TRUE(io.write(root() / "notes" / note_file(id), sealed_note(id, body),
                         kelo_format::WriteOptions::vault_file()));
  }

  // The preparation as the program runs it, over this device's key store;
  // the plan, or none when the cycle ended there.
  std::optional<cy::CyclePlan> prepare() {
    static const cy::PublicationSteps no_publication;
    const cy::CycleEnv env{rt, host, io, state, hooks, live};
    cy::CycleDeps deps;
    deps.head_context = &head_context;
    deps.publication = &no_publication;
    auto prepared = cy::prepare_cycle(env, deps, cy::UploadGate::Open, true);
    if (auto* plan = std::get_if<cy::CyclePlan>(&prepared)) return std::move(*plan);
    const auto& o = std::get<cy::CycleOutcome>(prepared);
    ADD_FAILURE() << "the preparation ended the cycle: " << static_cast<int>(o.kind) << " "
                  << cy::to_string(o.error);
    return std::nullopt;
  }
  // The engine's cycle over that plan. Without the session state in the
  // plan the singleton phases stay out, and with them the binding store's
  // own merge: what the disk then shows is the attempt's opening alone.
  Outcome cycle(bool singletons = true) {
    auto plan = prepare();
    if (!plan) return kelo::err(cy::SyncCycleError::of(cy::SyncCycleErrorKind::Local));
    if (!singletons) plan->state = nullptr;
    const auto gate = plan->upload_gate;
    last_gate = gate;
    last_blocked = plan->blocked_detail;
    sync::attempt::EngineOrchestrator orchestrator;
    return orchestrator.run_orchestrator(std::move(*plan), host, io, 1, gate, {});
  }
  // One cycle as the program runs it, from the cycle mutex to its finish
  // (a member's rotation adoption and the owner's outbox included).
  cy::CycleOutcome program_cycle(bool push = true) {
    static const cy::PublicationSteps no_publication;
    const cy::CycleEnv env{rt, host, io, state, hooks, live};
    cy::CycleDeps deps;
    deps.head_context = &head_context;
    deps.publication = &no_publication;
    auto out = cy::run_active_cycle_from_host(env, deps, push);
    if (out.kind == cy::CycleOutcome::Kind::Ran) last_blocked = out.summary.blocked_detail;
    return out;
  }
  // How the last head this device stored is authenticated, and by whom.
  std::optional<std::pair<std::uint8_t, Id>> stored_head_signer() const {
    auto state_file = file("vault.head-state");
    if (!state_file || state_file->size() <= 6 + vh::kSignatureFormatOffset) return std::nullopt;
    Id signer{};
    std::copy_n(state_file->begin() + 6 + vh::kSignerIdOffset, 16, signer.begin());
    return std::pair{(*state_file)[6 + vh::kSignatureFormatOffset], signer};
  }

  testkit::FakeSyncServer& server;
  Id device_id;
  FakeDeviceKeyStore keys;
  sync::signed_head::CoreHeadContext head_context;
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{tmp.path() / "data", tmp.path() / "config"};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  kelo_core::plugins::live::LiveSessionRegistry live;
  std::string token;
  cy::UploadGate last_gate = cy::UploadGate::PullOnly;
  std::optional<std::string> last_blocked;
};

// A member's device bound with its own key, and one of another member.
std::unique_ptr<Device> ada_device(testkit::FakeSyncServer& s) {
  return std::make_unique<Device>(s, kAdaDevice, &ada(), kAdaId, false, Mode::Present, 0x61);
}
std::unique_ptr<Device> bob_device(testkit::FakeSyncServer& s) {
  return std::make_unique<Device>(s, kBobDevice, &bob(), kBobId, false, Mode::Present, 0x62);
}

// The binding store as another device put it on the server.
void serve_bindings(Device& d, const bindings_blob::DeviceBindingsMap& map) {
  auto t = sync::http_transport::build_transport(d.server.endpoint());
  ASSERT_TRUE(t);
  sync::engine::PushBlob b;
  b.blob_id = *sync::orchestrator::device_bindings_sync_id(group_key());
  b.ciphertext = d.sealed_bindings(map);
  b.content_nonce = *sync::orchestrator::read_device_bindings_nonce(b.ciphertext);
  ASSERT_TRUE(sync::engine::push(**t, d.token, std::vector<sync::engine::PushBlob>{b}, std::nullopt));
}

TEST(SignedCycle, TheOwnersAndAMembersNotesTravelBothWaysUnderSignedHeads) {
  testkit::FakeSyncServer server;
  // The owner's device holds no device key: it signs as the person.
  Device owner_device(server, kOwnerDevice, &owner(), kOwnerId, true, Mode::Missing, 0x63);
  auto ada_dev = ada_device(server);
  const auto ada_row = row_v2(ada(), kAdaDevice, ada_dev->half());
  owner_device.write_bindings({{hex(kAdaDevice), ada_row}});
  ada_dev->write_bindings({{hex(kAdaDevice), ada_row}});

  owner_device.write_note(note_id(1), "from the owner");
  {
    const auto r = owner_device.cycle();
    ASSERT_TRUE(r) << why(r);
  }
  EXPECT_EQ(owner_device.last_gate, cy::UploadGate::Open);
  auto signer = owner_device.stored_head_signer();
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->first, vh::kModePerson);
  EXPECT_EQ((*owner_device.file("vault.head-state"))[5], vh::kModePerson);

  {
    const auto r = ada_dev->cycle();
    ASSERT_TRUE(r) << why(r);
  }
  const auto note = [](const Device& d, std::uint8_t n) { return d.file(fs::path("notes") / note_file(note_id(n))); };
  ASSERT_TRUE(note(owner_device, 1));
  EXPECT_EQ(note(*ada_dev, 1), note(owner_device, 1));
  ada_dev->write_note(note_id(2), "from Ada");
  {
    const auto r = ada_dev->cycle();
    ASSERT_TRUE(r) << why(r);
  }
  EXPECT_EQ(ada_dev->last_gate, cy::UploadGate::Open);
  signer = ada_dev->stored_head_signer();
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->first, vh::kModeDevice);
  EXPECT_EQ(signer->second, kAdaDevice);
  EXPECT_EQ((*ada_dev->file("vault.head-state"))[5], vh::kModeDevice);

  {
    const auto r = owner_device.cycle();
    ASSERT_TRUE(r) << why(r);
  }
  ASSERT_TRUE(note(*ada_dev, 2));
  EXPECT_EQ(note(owner_device, 2), note(*ada_dev, 2));

  // Bob's device lost its key while its row still publishes one, and Bob is
  // not signed in: it reads both signers' heads and sends nothing.
  Device bob_dev(server, kBobDevice, nullptr, kBobId, false, Mode::Missing, 0x62);
  bob_dev.write_bindings({{hex(kAdaDevice), ada_row}, {hex(kBobDevice), row_v2(bob(), kBobDevice, bob_dev.half())}});
  bob_dev.write_note(note_id(4), "from Bob");
  {
    const auto r = bob_dev.cycle();
    ASSERT_TRUE(r) << why(r);
  }
  EXPECT_EQ(bob_dev.last_gate, cy::UploadGate::PullOnly);
  EXPECT_EQ(bob_dev.last_blocked, std::optional<std::string>("device_key_missing"));
  EXPECT_EQ(note(bob_dev, 1), note(owner_device, 1));
  EXPECT_EQ(note(bob_dev, 2), note(*ada_dev, 2));
  {
    const auto r = ada_dev->cycle();
    ASSERT_TRUE(r) << why(r);
  }
  EXPECT_FALSE(note(*ada_dev, 4));
}

// Bob's device signs a head Ada's device cannot check: its local store
// holds no row for Bob's device. The served store may vouch for it.
TEST(SignedCycle, AHeadOfAnUnknownDeviceWaitsForTheServedBindingStore) {
  const struct {
    const char* name;
    std::optional<bool> served_row_by_member;  // none: no store served
    // Ada's store binds Bob's device to Ada at the served row's version:
    // the two stores conflict.
    bool local_conflict;
    bool accepted;
    const char* event;
    const char* level;
  } cases[] = {
      {"a row signed by its member", true, false, true, "binding_store_refreshed", " INFO "},
      {"a row signed by no member", false, false, false, "binding_store_silent", " WARN "},
      {"a row conflicting with the local one", true, true, false, "binding_store_merge_conflict", " WARN "},
      {"no store on the server", std::nullopt, false, false, "binding_store_fetch_failed", " WARN "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeSyncServer server;
    auto ada_dev = ada_device(server);
    auto bob_dev = bob_device(server);
    const auto ada_row = row_v2(ada(), kAdaDevice, ada_dev->half());
    const auto bob_row = row_v2(bob(), kBobDevice, bob_dev->half());
    bindings_blob::DeviceBindingsMap ada_store{{hex(kAdaDevice), ada_row}};
    if (c.local_conflict) ada_store.emplace(hex(kBobDevice), row_v2(ada(), kBobDevice, foreign_half()));
    ada_dev->write_bindings(ada_store);
    bob_dev->write_bindings({{hex(kAdaDevice), ada_row}, {hex(kBobDevice), bob_row}});
    bob_dev->write_note(note_id(3), "from Bob");
    {
      const auto r = bob_dev->cycle(false);
      ASSERT_TRUE(r) << why(r);
    }
    ASSERT_EQ(bob_dev->stored_head_signer()->second, kBobDevice);
    if (c.served_row_by_member)
      serve_bindings(*bob_dev, {{hex(kAdaDevice), ada_row},
                                {hex(kBobDevice), *c.served_row_by_member ? bob_row
                                                                          : row_v2(eve(), kBobDevice, bob_dev->half())}});
    const auto before = ada_dev->file("vault.device-bindings");

    // Twice: the served store's word is trusted by one attempt, never kept.
    for (int round = 1; round <= 2; ++round) {
      device_records::LogCapture log;
      const auto got = ada_dev->cycle(false);
      EXPECT_EQ(log.count("head_signer_unresolved"), 1u) << round;
      EXPECT_EQ(std::count_if(log.lines->begin(), log.lines->end(),
                              [&](const std::string& l) {
                                return l.find(c.event) != std::string::npos && l.find(c.level) != std::string::npos;
                              }),
                1)
          << round;
      EXPECT_EQ(log.count("binding_store_refreshed") + log.count("binding_store_silent") +
                    log.count("binding_store_fetch_failed"),
                1u)
          << "one fetch per attempt, round " << round;
      if (c.accepted) {
        ASSERT_TRUE(got) << round;
        EXPECT_EQ(ada_dev->file(fs::path("notes") / note_file(note_id(3))),
                  bob_dev->file(fs::path("notes") / note_file(note_id(3))));
      } else {
        ASSERT_FALSE(got) << round;
        EXPECT_EQ(got.error().kind, cy::SyncCycleErrorKind::Pull);
        EXPECT_EQ(cy::classify(got.error()), cy::CycleErrorKind::LocalFailure);
        EXPECT_FALSE(ada_dev->file(fs::path("notes") / note_file(note_id(3))));
        if (c.served_row_by_member) {
          EXPECT_EQ(got.error().pull.kind, sync::engine::PullErrorKind::HeadSignerUnknown);
        }
      }
      EXPECT_EQ(ada_dev->file("vault.device-bindings"), before) << round;
    }
  }
}

// The vault.meta the owner published, as the server holds it.
void serve_meta(testkit::FakeSyncServer& s, const Bytes& meta) {
  ASSERT_TRUE(s.command("provision", nlohmann::json({{"account", account_hex()},
                                                     {"vault_meta_b64", kelo::base64::encode(meta)}})
                                         .dump())
                  .ok);
}

// Ada joined before Bob: her vault.meta lists no Bob. Bob joins, the owner
// publishes the roster with him, and Bob's device signs the next head. Ada's
// cycle reads the server's roster before it refuses that head, when that
// roster verifies under the owner.
TEST(SignedCycle, AMemberWhoJoinedLaterSignsAHeadAnEarlierMemberAccepts) {
  const struct {
    const char* name;
    const PersonKeyPair* roster_signer;
    bool accepted;
  } cases[] = {
      {"the owner signed the served roster", &owner(), true},
      {"another person signed the served roster", &eve(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeSyncServer server;
    auto ada_dev = ada_device(server);
    auto bob_dev = bob_device(server);
    const auto before_bob = shared_meta({roster_row(owner(), kOwnerId, true), roster_row(ada(), kAdaId)});
    testkit::put_file(ada_dev->root() / "vault.meta", std::string(before_bob.begin(), before_bob.end()));
    const auto with_bob = shared_meta(usual_roster(), *c.roster_signer);
    serve_meta(server, with_bob);
    const auto ada_row = row_v2(ada(), kAdaDevice, ada_dev->half());
    const auto bob_row = row_v2(bob(), kBobDevice, bob_dev->half());
    ada_dev->write_bindings({{hex(kAdaDevice), ada_row}});
    bob_dev->write_bindings({{hex(kAdaDevice), ada_row}, {hex(kBobDevice), bob_row}});
    bob_dev->write_note(note_id(5), "from Bob, who joined later");
    {
      const auto r = bob_dev->cycle(false);
      ASSERT_TRUE(r) << why(r);
    }
    ASSERT_EQ(bob_dev->stored_head_signer()->second, kBobDevice);
    serve_bindings(*bob_dev, {{hex(kAdaDevice), ada_row}, {hex(kBobDevice), bob_row}});

    const auto got = ada_dev->cycle(false);
    const auto pulled = ada_dev->file(fs::path("notes") / note_file(note_id(5)));
    if (c.accepted) {
      ASSERT_TRUE(got) << why(got);
      EXPECT_EQ(pulled, bob_dev->file(fs::path("notes") / note_file(note_id(5))));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().pull.kind, sync::engine::PullErrorKind::HeadSignerUnknown);
      EXPECT_FALSE(pulled);
    }
    // The metadata phase of the same cycle takes the served copy; a refused
    // head ends the cycle before it.
    EXPECT_EQ(ada_dev->file("vault.meta"), std::optional<Bytes>(c.accepted ? with_bob : before_bob));
  }
}

// A record that is no note (here the owner's own assistant catalog, whose
// id only the owner's root key names) is listed to a member on every pull
// from its cursor. It cannot ever be applied, so it is set aside once and
// the cursor moves past it.
TEST(SignedCycle, ARecordNoNoteCanBecomeDoesNotHoldAMembersCursor) {
  testkit::FakeSyncServer server;
  Device owner_device(server, kOwnerDevice, &owner(), kOwnerId, true, Mode::Missing, 0x63);
  auto ada_dev = ada_device(server);
  const auto ada_row = row_v2(ada(), kAdaDevice, ada_dev->half());
  owner_device.write_bindings({{hex(kAdaDevice), ada_row}});
  ada_dev->write_bindings({{hex(kAdaDevice), ada_row}});
  owner_device.write_note(note_id(6), "from the owner");
  {
    const auto r = owner_device.cycle();
    ASSERT_TRUE(r) << why(r);
  }
  {
    auto t = sync::http_transport::build_transport(server.endpoint());
    ASSERT_TRUE(t);
    sync::engine::PushBlob b;
    b.blob_id = sync::orchestrator::sync_id_for(fixture_vault().root_key,
                                                protocol::subkey::VaultPurpose::ChatsCatalogSyncId);
    b.ciphertext = {'K', 'L', 'C', '5', 1, 0};
    for (std::uint8_t i = 0; i < 24 + 40; ++i) b.ciphertext.push_back(static_cast<std::uint8_t>(0x30 + i));
    std::copy_n(b.ciphertext.begin() + 6, 24, b.content_nonce.begin());
    ASSERT_TRUE(sync::engine::push(**t, owner_device.token, std::vector<sync::engine::PushBlob>{b}, std::nullopt));
  }
  {
    const auto r = owner_device.cycle();
    ASSERT_TRUE(r) << why(r);
  }

  for (int round = 1; round <= 2; ++round) {
    device_records::LogCapture log;
    const auto r = ada_dev->cycle();
    ASSERT_TRUE(r) << why(r) << " round " << round;
    EXPECT_EQ(log.count("pulled_record_set_aside"), round == 1 ? 1u : 0u) << round;
    EXPECT_EQ(log.count("pulled_note_nonce_mismatch"), 0u) << round;
    EXPECT_EQ(log.count("cursor_held"), 0u) << round;
    EXPECT_GT(sync::state::read_sync_state(ada_dev->io, ada_dev->root())->cursor, 0u) << round;
  }
  EXPECT_EQ(ada_dev->file(fs::path("notes") / note_file(note_id(6))),
            owner_device.file(fs::path("notes") / note_file(note_id(6))));
}

// Bob's device syncs once, so the served head is his device's; the owner
// removes him before its own next cycle, either as the roster alone says
// (his row still served) or by the real removal, which re-keys the vault and
// retires the old epoch's binding store. No live member vouches for that
// device any more, so the owner sets the head aside with an integrity
// notice, and its own notes still leave and reach the other members.
TEST(SignedCycle, TheOwnerSetsAsideAHeadOfAMemberItRemovedAndGoesOnSyncing) {
  const struct {
    const char* name;
    bool rotate;
  } cases[] = {{"the removal re-keyed the vault", true}, {"the roster names him removed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeSyncServer server;
    Device owner_device(server, kOwnerDevice, &owner(), kOwnerId, true, Mode::Missing, 0x63);
    auto ada_dev = ada_device(server);
    auto bob_dev = bob_device(server);
    const auto ada_row = row_v2(ada(), kAdaDevice, ada_dev->half());
    const auto bob_row = row_v2(bob(), kBobDevice, bob_dev->half());
    owner_device.write_bindings({{hex(kAdaDevice), ada_row}});
    ada_dev->write_bindings({{hex(kAdaDevice), ada_row}});
    bob_dev->write_bindings({{hex(kAdaDevice), ada_row}, {hex(kBobDevice), bob_row}});
    bob_dev->write_note(note_id(8), "from Bob, before his removal");
    {
      const auto r = bob_dev->cycle(false);
      ASSERT_TRUE(r) << why(r);
    }
    ASSERT_EQ(bob_dev->stored_head_signer()->second, kBobDevice);
    serve_bindings(*bob_dev, {{hex(kAdaDevice), ada_row}, {hex(kBobDevice), bob_row}});

    if (c.rotate) {
      // The open vault names the vault.meta its keys came from, as an unlock leaves it.
      owner_device.state.refresh_meta_hash_if(
          Device::vault_id(), {}, kelo_core::vault_meta_hash::vault_meta_sha256(*owner_device.file("vault.meta")));
      const kelo_core::CommandEnv env{owner_device.rt, owner_device.state, owner_device.host, owner_device.io,
                                      owner_device.hooks};
      auto rotated = sync::member_removal::rotate_group_from_host(env, {hex(bob().fingerprint()), owner(), nullptr});
      ASSERT_TRUE(rotated) << sync::member_removal::to_string(rotated.error());
    } else {
      const auto removed = shared_meta(usual_roster(true));
      testkit::put_file(owner_device.root() / "vault.meta", std::string(removed.begin(), removed.end()));
      serve_meta(server, removed);
    }
    // Written after the removal, under the keys the owner now holds.
    {
      const auto guard = owner_device.state.slot_read_active();
      const auto* open = guard->unlocked();
      ASSERT_TRUE(open);
      const std::string_view body = "from the owner, after the removal";
      const auto sealed = protocol::blob::encode_new_note(open->items_key.span(), open->binding_id, note_id(7),
                                                          Bytes(body.begin(), body.end()));
      ASSERT_TRUE(sealed);
      ASSERT_TRUE(owner_device.io.write(owner_device.root() / "notes" / note_file(note_id(7)), *sealed,
                                        kelo_format::WriteOptions::vault_file()));
    }
    {
      device_records::LogCapture log;
      const auto r = owner_device.cycle(false);
      ASSERT_TRUE(r) << why(r);
      EXPECT_EQ(log.count("head_set_aside"), 1u);
      EXPECT_TRUE(r->head_set_aside);
    }
    EXPECT_EQ(owner_device.stored_head_signer()->first, vh::kModePerson);
    {
      device_records::LogCapture log;
      const auto r = owner_device.cycle(false);
      ASSERT_TRUE(r) << why(r);
      EXPECT_EQ(log.count("head_set_aside"), 0u) << "the owner's own head is the served one now";
    }
    {
      const auto r = ada_dev->cycle(false);
      ASSERT_TRUE(r) << why(r);
    }
    const auto owners_note = owner_device.file(fs::path("notes") / note_file(note_id(7)));
    ASSERT_TRUE(owners_note);
    EXPECT_EQ(ada_dev->file(fs::path("notes") / note_file(note_id(7))), owners_note);
    // Nothing Bob sent before his removal is lost.
    EXPECT_TRUE(owner_device.file(fs::path("notes") / note_file(note_id(8))));
  }
}

// A note's text under the keys the device holds open, none when it does
// not open.
std::optional<std::string> open_note(Device& d, const Id& id) {
  const auto bytes = d.file(fs::path("notes") / note_file(id));
  if (!bytes) return std::nullopt;
  const auto guard = d.state.slot_read_active();
  const auto* open = guard->unlocked();
  if (open == nullptr) return std::nullopt;
  auto note = protocol::blob::decode_note(*bytes, id, open->items_key.span(), open->binding_id);
  if (!note) return std::nullopt;
  return std::string(note->text().begin(), note->text().end());
}
void write_note_under_open_keys(Device& d, const Id& id, std::string_view body) {
  const auto guard = d.state.slot_read_active();
  const auto* open = guard->unlocked();
  ASSERT_TRUE(open);
  const auto sealed =
      protocol::blob::encode_new_note(open->items_key.span(), open->binding_id, id, Bytes(body.begin(), body.end()));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(d.io.write(d.root() / "notes" / note_file(id), *sealed, kelo_format::WriteOptions::vault_file()));
}

// An attachment the owner imports: sealed under the keys it holds open and
// listed in its catalog.
using AttachmentId = std::array<std::uint8_t, 32>;
const AttachmentId kPicture = [] {
  AttachmentId id{};
  id.fill(0xA7);
  return id;
}();
constexpr std::string_view kPictureType = "image/png";
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
void import_attachment(Device& d, const AttachmentId& id, std::string_view content) {
  namespace att = kelo_core::plugins::attachments;
  const auto guard = d.state.slot_read_active();
  const auto* open = guard->unlocked();
  ASSERT_TRUE(open);
  const auto sealed = protocol::attachment_blob::encode_attachment_blob_versioned(
      protocol::aead::AadVersion::V0_2, open->items_key.span(), open->binding_id, id, bytes_of(kPictureType),
      bytes_of(content));
  ASSERT_TRUE(sealed);
  fs::create_directories(d.root() / "attachments");
  ASSERT_TRUE(d.io.write(d.root() / "attachments" / kelo::hex::encode_lower(id), *sealed,
                         kelo_format::WriteOptions::vault_file()));
  att::AttachmentMeta meta;
  meta.content_type = std::string(kPictureType);
  meta.created_at = 1;
  meta.filename = "picture.png";
  meta.size = content.size();
  meta.version = 1;
  const auto key = att::catalog_key_for(open->shared_singleton_key(), protocol::aead::AadVersion::V0_2);
  ASSERT_TRUE(att::write_catalog(d.io, d.root(), key.span(), protocol::aead::AadVersion::V0_2,
                                 fixture_vault().account_hash, {{kelo::hex::encode_lower(id), meta}}));
}
// The attachment's content under the keys the device holds open, none when
// it is absent or does not open.
std::optional<std::string> open_attachment(Device& d, const AttachmentId& id) {
  const auto bytes = d.file(fs::path("attachments") / kelo::hex::encode_lower(id));
  if (!bytes) return std::nullopt;
  const auto guard = d.state.slot_read_active();
  const auto* open = guard->unlocked();
  if (open == nullptr) return std::nullopt;
  auto content = protocol::attachment_blob::decode_attachment_blob(*bytes, id, bytes_of(kPictureType),
                                                                  open->items_key.span(), open->binding_id);
  if (!content) return std::nullopt;
  return std::string(content->begin(), content->end());
}

// Ada stays unlocked while the owner removes Bob and re-keys the vault. Her
// cycle's finish takes the owner's package for the new epoch, and from
// then on she reads what the owner writes under the new keys, without an
// unlock in between.
TEST(SignedCycle, AMemberThatStaysUnlockedKeepsSyncingAcrossARemovalReKey) {
  testkit::FakeSyncServer server;
  Device owner_device(server, kOwnerDevice, &owner(), kOwnerId, true, Mode::Missing, 0x63);
  auto ada_dev = ada_device(server);
  const auto ada_row = row_v2(ada(), kAdaDevice, ada_dev->half());
  owner_device.write_bindings({{hex(kAdaDevice), ada_row}});
  ada_dev->write_bindings({{hex(kAdaDevice), ada_row}});
  // The two persons as the server knows them, and Ada's person sign-in.
  const std::string owner_token(64, '1'), ada_token(64, '2');
  ASSERT_TRUE(server.command("create_person", nlohmann::json({{"person", hex(kOwnerId)}, {"token", owner_token},
                                                              {"namespaces", {{account_hex(), "owner"}}}})
                                                  .dump())
                  .ok);
  ASSERT_TRUE(server.command("create_person", nlohmann::json({{"person", hex(kAdaId)}, {"token", ada_token},
                                                              {"namespaces", {{account_hex(), "member"}}}})
                                                  .dump())
                  .ok);
  testkit::put_file(ada_dev->tmp.path() / "config" / "person-auth.json",
                    nlohmann::json({{"person_id_hex", hex(kAdaId)},
                                    {"device_id_hex", hex(kAdaDevice)},
                                    {"registered", true},
                                    {"token_hex", ada_token},
                                    {"token_origin", *sync::http_transport::endpoint_origin(server.endpoint())}})
                        .dump());
  auto t = sync::http_transport::build_transport(server.endpoint());
  ASSERT_TRUE(t);
  const auto owner_member = sync::person_account::bind_owner_request(**t, owner_token, account_hex(), hex(kOwnerId));
  ASSERT_TRUE(owner_member);

  owner_device.write_note(note_id(1), "before the removal");
  ASSERT_TRUE(owner_device.cycle());
  ASSERT_TRUE(ada_dev->cycle());
  ASSERT_EQ(open_note(*ada_dev, note_id(1)), std::optional<std::string>("before the removal"));

  // The owner removes Bob: new keys, and the package for Ada on the server.
  owner_device.state.refresh_meta_hash_if(
      Device::vault_id(), {}, kelo_core::vault_meta_hash::vault_meta_sha256(*owner_device.file("vault.meta")));
  const kelo_core::CommandEnv owner_env{owner_device.rt, owner_device.state, owner_device.host, owner_device.io,
                                        owner_device.hooks};
  auto rotated = sync::member_removal::rotate_group_from_host(owner_env, {hex(bob().fingerprint()), owner(), nullptr});
  ASSERT_TRUE(rotated) << sync::member_removal::to_string(rotated.error());
  for (const auto& d : rotated->deliveries) {
    const auto frame = protocol::person_invite::encode_signed_group_package(d.package);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(sync::person_account::post_group_package_request(**t, owner_member->view(), account_hex(),
                                                                 d.person_id_hex, rotated->epoch, *frame));
  }
  write_note_under_open_keys(owner_device, note_id(7), "after the removal");
  {
    const auto r = owner_device.cycle();
    ASSERT_TRUE(r) << why(r);
  }

  // Ada's cycle, then its finish as the program runs it.
  kelo_core::plugins::live::LiveSessionRegistry live;
  const cy::CycleEnv ada_env{ada_dev->rt, ada_dev->host, ada_dev->io, ada_dev->state, ada_dev->hooks, live};
  (void)ada_dev->cycle();
  EXPECT_EQ(cy::default_finish_steps().adopt_member_rotation(ada_env), std::nullopt);
  EXPECT_EQ(open_note(*ada_dev, note_id(1)), std::optional<std::string>("before the removal"));
  // Note 7 came in before the keys that open it, and was shown unreadable:
  // her views are told to read the notes again.
  EXPECT_EQ(ada_dev->host.events_named("sync://changed").size(), 1u);
  {
    const auto r = ada_dev->cycle();
    ASSERT_TRUE(r) << why(r);
  }
  EXPECT_EQ(open_note(*ada_dev, note_id(7)), std::optional<std::string>("after the removal"));
  write_note_under_open_keys(owner_device, note_id(9), "later still");
  ASSERT_TRUE(owner_device.cycle());
  {
    const auto r = ada_dev->cycle();
    ASSERT_TRUE(r) << why(r);
  }
  EXPECT_EQ(open_note(*ada_dev, note_id(9)), std::optional<std::string>("later still"));
  // And what she writes under the new keys reaches the owner.
  write_note_under_open_keys(*ada_dev, note_id(10), "from Ada, after the re-key");
  {
    const auto r = ada_dev->cycle();
    ASSERT_TRUE(r) << why(r);
  }
  EXPECT_EQ(ada_dev->last_gate, cy::UploadGate::Open) << ada_dev->last_blocked.value_or("");
  ASSERT_TRUE(owner_device.cycle());
  EXPECT_EQ(open_note(owner_device, note_id(10)), std::optional<std::string>("from Ada, after the re-key"));
}


// ---- removals, with every device running the program's own cycle ---------

const PersonKeyPair& cyd() {
  static const auto p = person(45);
  return p;
}
const Id kCydId = id_of(0xA4), kEveDevice = id_of(0xC3), kCydDevice = id_of(0xC4);

std::string cycle_text(const cy::CycleOutcome& o) {
  if (o.kind == cy::CycleOutcome::Kind::Ran)
    return "ran, blocked " + o.summary.blocked_detail.value_or("no");
  return "kind " + std::to_string(static_cast<int>(o.kind)) + " " + std::string(cy::to_string(o.error)) + " " +
         std::string(o.cause_text());
}

// The owner and four members, each member device bound with its own key
// and signed in as its person, the owner holding its member token, all on
// one server. Ada and Eve are kept, Bob and Cyd are the ones removed.
struct Vault {
  testkit::FakeSyncServer server;
  std::unique_ptr<Device> owner_dev, ada_dev, bob_dev, eve_dev, cyd_dev;

  Vault() {
    owner_dev = std::make_unique<Device>(server, kOwnerDevice, &owner(), kOwnerId, true, Mode::Missing, 0x63);
    ada_dev = std::make_unique<Device>(server, kAdaDevice, &ada(), kAdaId, false, Mode::Present, 0x61);
    bob_dev = std::make_unique<Device>(server, kBobDevice, &bob(), kBobId, false, Mode::Present, 0x62);
    eve_dev = std::make_unique<Device>(server, kEveDevice, &eve(), kEveId, false, Mode::Present, 0x64);
    cyd_dev = std::make_unique<Device>(server, kCydDevice, &cyd(), kCydId, false, Mode::Present, 0x65);
    const auto meta = shared_meta({roster_row(owner(), kOwnerId, true), roster_row(ada(), kAdaId),
                                   roster_row(bob(), kBobId), roster_row(eve(), kEveId), roster_row(cyd(), kCydId)});
    serve_meta(server, meta);
    bindings_blob::DeviceBindingsMap rows;
    for (const auto& [d, p] : members()) rows.emplace(hex(d->device_id), row_v2(*p, d->device_id, d->half()));
    sign_in(*owner_dev, kOwnerId, std::string(64, '1'), "owner");
    const std::pair<Device*, const Id*> ids[] = {{ada_dev.get(), &kAdaId}, {bob_dev.get(), &kBobId},
                                                 {eve_dev.get(), &kEveId}, {cyd_dev.get(), &kCydId}};
    char digit = '2';
    for (auto* d : all()) {
      testkit::put_file(d->root() / "vault.meta", std::string(meta.begin(), meta.end()));
      d->write_bindings(rows);
      d->state.refresh_meta_hash_if(Device::vault_id(), {}, kelo_core::vault_meta_hash::vault_meta_sha256(meta));
    }
    for (const auto& [d, id] : ids) sign_in(*d, *id, std::string(64, digit++), "member");
  }

  std::vector<std::pair<Device*, const PersonKeyPair*>> members() {
    return {{ada_dev.get(), &ada()}, {bob_dev.get(), &bob()}, {eve_dev.get(), &eve()}, {cyd_dev.get(), &cyd()}};
  }
  std::vector<Device*> all() {
    return {owner_dev.get(), ada_dev.get(), bob_dev.get(), eve_dev.get(), cyd_dev.get()};
  }

  // The person as the server knows it, and its person-auth.json on the device.
  void sign_in(Device& d, const Id& person_id, const std::string& token, const char* role) {
    ASSERT_TRUE(server.command("create_person", nlohmann::json({{"person", hex(person_id)}, {"token", token},
                                                                {"namespaces", {{account_hex(), role}}}})
                                                    .dump())
                    .ok);
    testkit::put_file(d.tmp.path() / "config" / "person-auth.json",
                      nlohmann::json({{"person_id_hex", hex(person_id)},
                                      {"device_id_hex", hex(d.device_id)},
                                      {"registered", true},
                                      {"token_hex", token},
                                      {"token_origin", *sync::http_transport::endpoint_origin(server.endpoint())}})
                          .dump());
  }

  // The owner's removal as the Sharing page asks for it: the rotation, the
  // new vault.meta and packages put, the old epoch retired, the member revoked.
  void remove(const PersonKeyPair& who) {
    const kelo_core::CommandEnv env{owner_dev->rt, owner_dev->state, owner_dev->host, owner_dev->io, owner_dev->hooks};
    device_records::LogCapture log;
    auto removed = sync::member_removal::remove_member(env, nullptr, hex(who.fingerprint()));
    std::string lines;
    for (const auto& l : *log.lines) lines += l + "\n";
    ASSERT_TRUE(removed) << sync::to_string(removed.error()) << "\n" << lines;
  }

  // The owner's first note, then one cycle of each member.
  void first_round() {
    write_note_under_open_keys(*owner_dev, note_id(1), "the owner's first");
    cycles(*owner_dev, "owner", 1);
    for (auto* d : {ada_dev.get(), bob_dev.get(), eve_dev.get(), cyd_dev.get()}) cycles(*d, "member", 1);
  }
  // No client broke the server's rules on the way.
  void expect_no_violations() {
    const auto violations = nlohmann::json::parse(server.command("dump").json)["violations"];
    EXPECT_TRUE(violations.empty()) << violations.dump();
  }

  // A cycle that only pulls, as the program runs one with nothing to push.
  void pull(Device& d, const char* who) {
    const auto out = d.program_cycle(false);
    EXPECT_EQ(out.kind, cy::CycleOutcome::Kind::Ran) << who << ": " << cycle_text(out);
  }
  // Runs the device's program cycles until one ran (a cycle that adopts a
  // rotation may need the next to push what it re-sealed).
  void cycles(Device& d, const char* who, int n = 2) {
    for (int i = 0; i < n; ++i) {
      device_records::LogCapture log;
      const auto out = d.program_cycle();
      std::string warned;
      for (const auto& l : *log.lines)
        if (l.find(" WARN ") != std::string::npos || l.find(" ERROR ") != std::string::npos) warned += l + "\n";
      EXPECT_EQ(out.kind, cy::CycleOutcome::Kind::Ran) << who << " cycle " << i << ": " << cycle_text(out) << "\n"
                                                       << warned;
      EXPECT_EQ(d.last_blocked, std::nullopt) << who << " cycle " << i;
    }
  }
};

// Whether the server now holds a push that the named device could not have
// made under the vault's current keys: every note blob the server holds
// opens under the owner's items key.
std::vector<std::string> notes_the_owner_cannot_open(Vault& v, std::span<const Id> ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (!open_note(*v.owner_dev, id)) out.push_back(kelo::Uuid{id}.to_string());
  return out;
}

struct RemovalCase {
  const char* name;
  // Eve stays away (no cycle) across the removals and writes meanwhile.
  bool eve_offline;
  bool eve_writes_offline;
  // Cyd is removed after Bob, while Eve is still away.
  bool second_removal;
  // The last head before the removal is Ada's device's, not the owner's.
  bool member_signed_last_head;
  // Ada's last note before the removal reached the owner but not Eve, who
  // first sees it after she re-keyed.
  bool eve_missed_last_note = false;
  // Ada's last note before the removal had not reached the owner either:
  // the owner first pulls it under the old key, after its own re-key.
  bool owner_missed_last_note = false;
};

// `retired_gone`: the server answers 410 for the sync ids an owner
// retired; without it nothing but the client keeps old-key uploads out.
void run_removal(const RemovalCase& c, bool retired_gone) {
  Vault v;
  ASSERT_TRUE(v.server.command("config", nlohmann::json({{"retired_ids_gone", retired_gone}}).dump()).ok);
  auto& o = *v.owner_dev;
  auto& ada_d = *v.ada_dev;
  auto& eve_d = *v.eve_dev;
  std::vector<Id> notes;
  const auto write = [&](Device& d, std::uint8_t n, std::string_view text) {
    write_note_under_open_keys(d, note_id(n), text);
    notes.push_back(note_id(n));
  };

  // Before any removal everyone reads and writes.
  write(o, 1, "the owner's first");
  import_attachment(o, kPicture, "a picture, before the removals");
  v.cycles(o, "owner", 1);
  for (auto* d : {v.ada_dev.get(), v.bob_dev.get(), v.eve_dev.get(), v.cyd_dev.get()}) v.cycles(*d, "member", 1);
  write(ada_d, 2, "Ada's first");
  v.cycles(ada_d, "ada", 1);
  if (!c.owner_missed_last_note) {
    if (c.member_signed_last_head)
      v.pull(o, "owner");
    else
      v.cycles(o, "owner", 1);
  }
  if (!c.eve_missed_last_note) v.pull(eve_d, "eve");

  if (c.eve_writes_offline) write(eve_d, 3, "Eve's, written away");
  v.remove(bob());
  if (c.second_removal) {
    v.cycles(o, "owner", 1);
    v.cycles(ada_d, "ada");
    v.cycles(o, "owner", 1);
    if (!c.eve_offline) v.cycles(eve_d, "eve", 2);
    v.remove(cyd());
  }

  // The owner writes after the removals; the kept members follow and write.
  write(o, 4, "the owner's, after");
  v.cycles(o, "owner");
  v.cycles(ada_d, "ada");
  write(ada_d, 5, "Ada's, after");
  v.cycles(ada_d, "ada");
  v.cycles(eve_d, "eve", 3);
  write(eve_d, 6, "Eve's, after");
  v.cycles(eve_d, "eve");
  v.cycles(o, "owner");
  v.cycles(ada_d, "ada");
  v.cycles(eve_d, "eve");

  // Every kept device reads every note, under the keys it holds.
  const std::uint64_t epoch = c.second_removal ? 3 : 2;
  for (auto* d : {&o, &ada_d, &eve_d}) {
    SCOPED_TRACE(hex(d->device_id));
    EXPECT_EQ(protocol::vault_meta_ntv7::parse_b2b_tail_any(*d->file("vault.meta"))->group_key_epoch, epoch);
    for (const auto& id : notes) {
      const auto bytes = d->file(fs::path("notes") / note_file(id));
      const bool old_key = bytes && protocol::blob::decode_note(*bytes, id, fixture_vault().items_key,
                                                                 fixture_vault().binding_id);
      EXPECT_TRUE(open_note(*d, id)) << kelo::Uuid{id}.to_string() << (bytes ? " held" : " absent")
                                     << (old_key ? ", under the old key" : "");
    }
    EXPECT_EQ(open_attachment(*d, kPicture), std::optional<std::string>("a picture, before the removals"));
  }
  EXPECT_EQ(notes_the_owner_cannot_open(v, notes), std::vector<std::string>{});
  // And lists the members left, without the removed.
  for (auto* d : {&o, &ada_d, &eve_d}) {
    const kelo_core::CommandEnv env{d->rt, d->state, d->host, d->io, d->hooks};
    const auto listed = sync::commands::sync_list_roster(env);
    ASSERT_TRUE(listed) << hex(d->device_id) << ": " << sync::to_string(listed.error());
    EXPECT_EQ(listed->find(hex(bob().fingerprint())), std::string::npos) << hex(d->device_id);
    EXPECT_NE(listed->find(hex(eve().fingerprint())), std::string::npos) << hex(d->device_id);
  }

  // The removed member reads nothing written since.
  (void)v.bob_dev->program_cycle();
  EXPECT_FALSE(open_note(*v.bob_dev, note_id(4)));
  EXPECT_FALSE(open_note(*v.bob_dev, note_id(5)));

  // No client broke the server's rules on the way.
  const auto violations = nlohmann::json::parse(v.server.command("dump").json)["violations"];
  EXPECT_TRUE(violations.empty()) << violations.dump();
}

// Cyd writes a note and sends it before the owner pulls it. The owner
// removes Bob, and then Cyd too, so Cyd never sends it again under a newer
// key, and no member held it to re-key it. The owner, still holding the
// keys its removals retired, keeps the pulled copy under its current key
// and sends it again: its next removal does not stop on it, every kept
// member reads it, and the server ends with it under the newest key.
TEST(SignedCycle, ANoteOnlyItsRemovedWriterSentReachesEveryKeptMemberUnderTheNewestKey) {
  const struct {
    const char* name;
    bool owner_pulls_between_removals;
  } cases[] = {
      {"the owner pulls it between the two removals", true},
      {"the owner pulls it after both removals", false},
  };
  const std::string_view text = "Cyd's, sent before her removal";
  for (const bool retired_gone : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (retired_gone ? "" : ", a server that serves retired ids"));
      Vault v;
      ASSERT_TRUE(v.server.command("config", nlohmann::json({{"retired_ids_gone", retired_gone}}).dump()).ok);
      auto& o = *v.owner_dev;
      auto& ada_d = *v.ada_dev;
      auto& eve_d = *v.eve_dev;
      v.first_round();
      write_note_under_open_keys(*v.cyd_dev, note_id(2), text);
      v.cycles(*v.cyd_dev, "cyd", 1);

      v.remove(bob());
      if (c.owner_pulls_between_removals) v.cycles(o, "owner", 1);
      v.remove(cyd());
      if (::testing::Test::HasFatalFailure()) return;
      v.cycles(o, "owner");
      v.cycles(ada_d, "ada", 3);
      v.cycles(eve_d, "eve", 3);
      v.cycles(o, "owner");
      v.cycles(ada_d, "ada");
      v.cycles(eve_d, "eve");

      for (auto* d : {&o, &ada_d, &eve_d}) {
        SCOPED_TRACE(hex(d->device_id));
        EXPECT_EQ(protocol::vault_meta_ntv7::parse_b2b_tail_any(*d->file("vault.meta"))->group_key_epoch, 3u);
        EXPECT_EQ(open_note(*d, note_id(2)), std::optional<std::string>(text));
      }
      auto t = sync::http_transport::build_transport(v.server.endpoint());
      ASSERT_TRUE(t);
      const auto served = sync::engine::download_blob(**t, sync::engine::Bearer(o.token), note_id(2));
      ASSERT_TRUE(served);
      {
        const auto guard = o.state.slot_read_active();
        const auto* open = guard->unlocked();
        ASSERT_TRUE(open);
        EXPECT_TRUE(protocol::blob::decode_note(*served, note_id(2), open->items_key.span(), open->binding_id))
            << "the server's copy is not under the newest key";
      }
      v.expect_no_violations();
    }
}

// The server keeps an attachment's bytes under its id for good: after a
// removal it still serves the copy sealed under the key of its upload. Eve
// had not downloaded it before the removals; she follows the re-key first
// and then fetches it, Ada held it already and re-keyed it with her notes.
// Each kept member opens it, under one removal and under two.
TEST(SignedCycle, EveryKeptMemberOpensAnAttachmentServedUnderTheKeyOfItsUpload) {
  const struct {
    const char* name;
    bool second_removal;
  } cases[] = {{"one removal", false}, {"two removals", true}};
  const std::string_view content = "a picture Eve has not fetched yet";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    auto& o = *v.owner_dev;
    auto& ada_d = *v.ada_dev;
    auto& eve_d = *v.eve_dev;
    v.first_round();
    import_attachment(o, kPicture, content);
    v.cycles(o, "owner", 1);
    v.cycles(ada_d, "ada", 1);
    ASSERT_EQ(open_attachment(ada_d, kPicture), std::optional<std::string>(content));

    v.remove(bob());
    if (c.second_removal) {
      v.cycles(o, "owner", 1);
      v.cycles(ada_d, "ada");
      v.remove(cyd());
    }
    v.cycles(o, "owner");
    v.cycles(ada_d, "ada");
    v.cycles(eve_d, "eve", 3);

    for (auto* d : {&o, &ada_d, &eve_d}) {
      SCOPED_TRACE(hex(d->device_id));
      EXPECT_EQ(open_attachment(*d, kPicture), std::optional<std::string>(content));
    }
    v.expect_no_violations();
  }
}

// The owner's program started again after it was killed: the unlock's
// journal recovery, then the slot opened under the keys vault.meta names.
void restart_owner(Device& o) {
  kelo_core::plugins::vault_unlock::recover_journals_before_install(o.io, o.root());
  const auto meta = o.file("vault.meta");
  ASSERT_TRUE(meta);
  const auto tail = protocol::vault_meta_ntv7::parse_b2b_tail_any(*meta);
  ASSERT_TRUE(tail);
  auto group = protocol::vault_meta_v0_2::unlock_group_key_ntv6(*tail, fixture_vault().root_key);
  ASSERT_TRUE(group);
  auto items = protocol::vault_meta_v0_2::unlock_items_key_ntv6(*tail, *group);
  ASSERT_TRUE(items);
  kelo_core::UnlockedVault v;
  v.items_key = kelo_core::Key32(items->span());
  v.binding_id = fixture_vault().binding_id;
  v.group_key.emplace(group->span());
  v.root_key.emplace(fixture_vault().root_key);
  ASSERT_TRUE(o.state.set_unlocked_locking_others(Device::vault_id(), std::move(v), o.state.lock_ticket()));
  o.state.refresh_meta_hash_if(Device::vault_id(), {}, kelo_core::vault_meta_hash::vault_meta_sha256(*meta));
  kelo_core::PersonSessionInstall install;
  install.key_pair = std::make_unique<PersonKeyPair>(owner().clone());
  install.person_id = kOwnerId;
  ASSERT_TRUE(o.state.install_person_session_if_generation(std::move(install), o.state.person_session_generation()));
}

bool lists_bob(Device& o) {
  const kelo_core::CommandEnv env{o.rt, o.state, o.host, o.io, o.hooks};
  const auto listed = sync::commands::sync_list_roster(env);
  return listed && listed->find(hex(bob().fingerprint())) != std::string::npos;
}

// The owner's removal killed before each of its writes, renames and
// removals; its program starts again (and removes again, as its owner
// would, when the vault still lists the member). Whatever the point, the
// kept members then follow, write, and read every note: one Eve had not
// pulled before the removal, and one no member had, among them.
void run_killed_removal(bool member_signed_last_head) {
  bool finished = false;
  int points = 0;
  for (int k = 0; !finished && k < 200; ++k) {
    SCOPED_TRACE("killed before mutating call " + std::to_string(k));
    Vault v;
    auto& o = *v.owner_dev;
    auto& ada_d = *v.ada_dev;
    auto& eve_d = *v.eve_dev;
    write_note_under_open_keys(o, note_id(1), "the owner's first");
    v.cycles(o, "owner", 1);
    v.cycles(ada_d, "ada", 1);
    v.cycles(eve_d, "eve", 1);
    write_note_under_open_keys(ada_d, note_id(2), "Ada's, Eve has not seen it");
    v.cycles(ada_d, "ada", 1);
    if (member_signed_last_head) {
      v.pull(o, "owner");
    } else {
      v.cycles(o, "owner", 1);
    }
    // One only the owner holds: no member pulled it before the removal.
    write_note_under_open_keys(o, note_id(3), "the owner's, no member has it yet");
    v.cycles(o, "owner", 1);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
      kelo_format::StdVaultIo disk{rt};
      int mutating = 0;
      crashing_io::CrashingIo io(disk, [&](kelo_format::testing::Op, const fs::path&) { return mutating++ == k; });
      const kelo_core::CommandEnv env{rt, o.state, o.host, io, o.hooks};
      ::_exit(sync::member_removal::remove_member(env, nullptr, hex(bob().fingerprint())) ? 0 : 1);
    }
    const int exit_code = crashing_io::wait_for_child(child);
    finished = exit_code == 0;
    if (!finished) {
      ASSERT_EQ(exit_code, crashing_io::kCrashStatus);
    }
    ++points;

    restart_owner(o);
    if (::testing::Test::HasFatalFailure()) return;
    v.cycles(o, "owner", 1);
    if (lists_bob(o)) v.remove(bob());

    write_note_under_open_keys(o, note_id(4), "the owner's, after");
    v.cycles(o, "owner");
    v.cycles(ada_d, "ada");
    write_note_under_open_keys(ada_d, note_id(5), "Ada's, after");
    v.cycles(ada_d, "ada");
    v.cycles(eve_d, "eve", 3);
    write_note_under_open_keys(eve_d, note_id(6), "Eve's, after");
    v.cycles(eve_d, "eve");
    v.cycles(o, "owner");
    v.cycles(ada_d, "ada");
    v.cycles(eve_d, "eve");

    for (auto* d : {&o, &ada_d, &eve_d}) {
      SCOPED_TRACE(hex(d->device_id));
      EXPECT_EQ(protocol::vault_meta_ntv7::parse_b2b_tail_any(*d->file("vault.meta"))->group_key_epoch, 2u);
      for (const std::uint8_t n : {1, 2, 3, 4, 5, 6}) EXPECT_TRUE(open_note(*d, note_id(n))) << int(n);
    }
    EXPECT_FALSE(lists_bob(o));
    (void)v.bob_dev->program_cycle();
    EXPECT_FALSE(open_note(*v.bob_dev, note_id(4)));
    const auto violations = nlohmann::json::parse(v.server.command("dump").json)["violations"];
    EXPECT_TRUE(violations.empty()) << violations.dump();
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(finished) << points << " points";
}

TEST(SignedCycle, ARemovalKilledAtAnyPointEndsWithEveryKeptMemberReadingAndWriting) {
  for (const bool member_signed_last_head : {false, true}) {
    SCOPED_TRACE(member_signed_last_head ? "the last head before it is Ada's device's" : "the owner's head last");
    run_killed_removal(member_signed_last_head);
  }
}

TEST(SignedCycle, KeptMembersReadAndWriteEveryNoteAfterRemovals) {
  const RemovalCase cases[] = {
      {"every member online", false, false, false, false},
      {"the last head is a member's device's", false, false, false, true},
      {"a member away across the removal, writing meanwhile", true, true, false, false},
      {"a member away across the removal, writing nothing", true, false, false, true},
      {"a member away across two removals, writing meanwhile", true, true, true, false},
      {"a member away across two removals, writing nothing", true, false, true, true},
      {"a member that missed the last note before the removal", false, false, false, false, true},
      {"a member away across two removals that missed the last note before them", true, true, true, true, true},
      {"the owner had not pulled a member's last note before the removal", false, false, false, false, true, true},
      {"the owner had not pulled a member's last note before two removals", false, false, true, false, true, true},
  };
  for (const bool retired_gone : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (retired_gone ? "" : ", a server that serves retired ids"));
      run_removal(c, retired_gone);
    }
}

}  // namespace

}  // namespace sync_signed_cycle_test
