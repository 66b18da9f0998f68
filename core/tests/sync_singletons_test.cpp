// The singleton phases of a cycle against the fake server: preferences
// merged field by field between two devices, the upload gate and the
// withheld provider key, the enrolment seed, the stand-downs on copies that
// do not open, the dictionary's formats and hash, the themes' first upload,
// and which failures skip a phase and which end the cycle.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "b2b_rig.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "plugins/prefs/store.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "plugins/sync/cycle/singleton_phases.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/themes/library.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/records/dictionary_blob.hpp"
#include "protocol/records/themes_blob.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"
#include "unlock_rig.hpp"

namespace sync_singletons_test {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace sg = sync::singletons;
namespace dp = sync::dictionary_payload;
namespace pc = kelo_core::plugins::prefs::commands;
using nlohmann::json;
using protocol::prefs::PrefsView;
using protocol::subkey::VaultPurpose;
using Bytes = std::vector<std::uint8_t>;

// Runs sync cycles of vaults on disk against a fake server, then compares the files, the served
// blobs, the cycle's summary and the log. A Device owns a temporary directory, an unlocked state
// and a server token, and its cycle() passes them to run_cycle, which fills a plan and drives the
// orchestrator with either the test's push step or the engine's. Devices share one account, one
// vault id and one set of keys, so a blob sealed by one opens on another, and the helpers can
// seal, upload and open blobs outside a cycle. A log capture or a server mark must be set before
// the cycle it is to observe.
constexpr std::string_view kAccount = "0190f5a0000070008000000000005151";
const kelo_core::VaultId kVault = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-0000000000c1");

// Built on the first call and kept for the whole test program. Each Device copies its root and
// items keys from here.
const unlock_fixtures::Vault& keys() {
  static const unlock_fixtures::Vault v;
  return v;
}
// The seal and open helpers below take this hash, read from the same ntv5 bytes a personal Device
// writes as its vault.meta. A blob made by the helpers thus fits what the device's own phases
// expect.
const protocol::types::AccountNumberHash& meta_hash() {
  static const auto h = protocol::vault_meta_v0_2::parse_vault_meta_any(keys().ntv5)->account_number_hash;
  return h;
}
// The key of a personal vault. The group tests do not use it: they take the key from the unlocked
// state, which is on the group tier after the migration.
kelo_core::SharedSingletonKey owner_tier() {
  return kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, keys().root_key);
}
kelo_core::Key32 file_key(VaultPurpose p) { return owner_tier().derive(protocol::aead::AadVersion::V0_2, p); }

// Counts lines, not occurrences: a line that holds the needle twice adds one.
std::size_t count(const kelo_core::testing::LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

// The uploads of the push list's singleton rows, with the baselines and
// gates the push records for what the server took; then the default step.
class SingletonUploads final : public sync::attempt::PushStep {
 public:
  // Collects the rows the phases want pushed, sends them in one request and records the outcome
  // for each accepted blob. With no phase results or a closed gate it goes straight to the default
  // step.
  kelo::Result<void, sync::cycle::SyncCycleError> run(sync::attempt::AttemptContext& ctx) const override {
    if (ctx.singletons && ctx.gate == sync::cycle::UploadGate::Open) {
      const auto& key = *ctx.plan.shared_singleton_key;
      const auto ids = sg::singleton_sync_ids(key);
      std::vector<sync::engine::PushBlob> blobs;
      sg::singleton_push_records(ctx.io, ctx.plan.vault_root, key, ids, *ctx.singletons, ctx.working, blobs);
      if (!blobs.empty()) {
        auto r = sync::engine::push(ctx.transport, ctx.bearer, blobs, std::nullopt);
        // A failed push ends the step here, so neither a baseline nor a gate is recorded and the
        // default step does not run.
        if (!r) return kelo::err(sync::cycle::SyncCycleError::of(r.error()));
        // Only ids the server accepted are recorded; a row it did not take keeps its earlier
        // baseline.
        for (const auto& [id, version] : r->accepted) {
          // The accepted list gives an id and a version, while the baseline also needs the content
          // nonce, so the pushed row is looked up again by id.
          for (const auto& b : blobs)
            if (b.blob_id == id)
              sync::orchestrator::record_blob_baseline(ctx.working, kelo::hex::encode_lower(id),
                                                       {id, b.content_nonce, version, 0, std::nullopt});
          sg::note_singleton_accepted(ctx.plan.vault_root, ids, *ctx.singletons, id);
        }
      }
    }
    // The qualified name calls the base class's step. An unqualified run(ctx) would dispatch back
    // to this override and recurse without end.
    return PushStep::run(ctx);
  }
};

// One cycle of an owner-held vault in `root`, its keys from the slot.
kelo::Result<sync::cycle::SyncSummary, sync::cycle::SyncCycleError> run_cycle(
    testkit::FakeSyncServer& server, const std::string& token, const fs::path& root,
    const kelo_core::VaultRuntimeState& state, const kelo_core::HostCtx& host, const kelo_format::VaultIo& io,
    bool upload = true) {
  // The plan describes an owner's device: it carries the root key itself besides the singleton key
  // from the slot. That second key decides the tier, so the same plan serves personal and group
  // vaults.
  sync::cycle::CyclePlan plan;
  plan.endpoint_url = server.endpoint();
  plan.vault_root = root;
  plan.notes_dir = root / "notes";
  plan.token_hex = kelo::SecretString(token);
  plan.owner_root_key.emplace(keys().root_key);
  plan.shared_singleton_key = state.peek_unlocked_shared_singleton_key();
  plan.owner_key_held = true;
  plan.generation = 1;
  plan.upload_gate = sync::cycle::UploadGate::Open;
  plan.state = &state;
  // The orchestrator gets the step by pointer. A static outlives each orchestrator made here, and
  // the step has no fields, so sharing it between calls and threads carries nothing over.
  static const SingletonUploads uploads;
  sync::attempt::EngineOrchestrator orchestrator(upload ? &uploads : nullptr);
  return orchestrator.run_orchestrator(std::move(plan), host, io, 1, sync::cycle::UploadGate::Open, {});
}

// One device: a vault on disk, unlocked, with its own server token.
struct Device {
  // Members are initialised in the order they are declared, and several depend on it: io needs rt,
  // host needs tmp's path, and token needs server and device_hex. Destruction runs backwards, so
  // the directory goes after everything that uses it. Keep the order when adding a field.
  testkit::FakeSyncServer& server;
  std::string device_hex;
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{tmp.path() / "data", tmp.path() / "config"};
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
  // Each device is provisioned under the one account, which is why their blobs meet. A Device made
  // from another with the same device_hex is provisioned again and uses its own token.
  std::string token = server.provision(kAccount, device_hex);

  // A device that starts from `from`'s vault directory as it is: a restart
  // of that device forgets nothing but what lived in memory.
  // A group vault's device holds the group key and `meta` (an NTV6).
  Device(testkit::FakeSyncServer& s, std::string device, const Device* from = nullptr,
         const std::optional<Bytes>& meta = std::nullopt)
      : server(s), device_hex(std::move(device)) {
    fs::create_directories(tmp.path() / "config");
    if (from != nullptr) {
      // A recursive copy creates the target directory itself but not its missing parents.
      fs::create_directories(root().parent_path());
      fs::copy(from->root(), root(), fs::copy_options::recursive);
    } else {
      fs::create_directories(root() / "notes");
      put(root() / "vault.meta", meta.value_or(keys().ntv5));
    }
    // The keys go into the slot directly, with no password and no unlock, so these tests do not
    // depend on the unlock path. GroupOwner below takes the real one.
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(keys().items_key);
    v.root_key.emplace(keys().root_key);
    if (meta) v.set_group_key(keys().group_key);
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(state.set_unlocked_locking_others(kVault, std::move(v), state.lock_ticket()));
  }

  // The vault id is the same on all devices; the base directory is what keeps their files apart.
  fs::path root() const { return kelo_core::paths::vault_root_for_id_from_base(tmp.path() / "data", kVault); }
  static void put(const fs::path& p, const Bytes& b) { testkit::put_file(p, std::string(b.begin(), b.end())); }
  // Any failed read gives nullopt, not just an absent file. A test that puts a directory in the
  // file's place therefore checks for the directory itself.
  std::optional<Bytes> file(std::string_view name) const {
    auto r = io.read(root() / name);
    if (!r) return std::nullopt;
    return *r;
  }

  kelo::Result<sync::cycle::SyncSummary, sync::cycle::SyncCycleError> cycle(bool upload = true) {
    return run_cycle(server, token, root(), state, host, io, upload);
  }

  void set_prefs(const std::function<void(PrefsView&)>& change) {
    // The fake clock moves on a second before each change, so two edits on one device never happen
    // at the same time.
    host.advance_millis(1000);
    ASSERT_TRUE(pc::update_prefs_with_dir(root(), io, host, state, hooks, change));
  }
  PrefsView prefs() {
    auto r = pc::prefs_read_with_dir(root(), state, io);
    EXPECT_TRUE(r);
    // A failed read marks the test as failed and still returns a default view, so callers can read
    // fields without a check.
    return r ? std::move(*r) : PrefsView{};
  }
};

// Ids under the owner-tier key, for personal vaults. A group vault's ids must be made from its own
// key, as the group tests do with group_ids.
sg::SingletonSyncIds ids() { return sg::singleton_sync_ids(owner_tier()); }

// The server's copy of a blob, as stored.
std::optional<Bytes> served(const Device& d, const sync::engine::BlobId& id) {
  // A missing blob, a failed connection and a failed download all come back as nullopt. Otherwise
  // these are the stored bytes, still sealed, so two results can be compared byte for byte.
  auto t = sync::http_transport::build_transport(d.server.endpoint());
  if (!t) return std::nullopt;
  auto r = sync::engine::download_blob(**t, d.token, id);
  if (!r) return std::nullopt;
  return *r;
}
std::optional<std::uint64_t> served_version(testkit::FakeSyncServer& s, const sync::engine::BlobId& id) {
  // The lookup is on a mutable JSON value, where a missing key yields null instead of an error. An
  // account without blobs thus ends in the nullopt below.
  auto dump = json::parse(s.command("dump").json)["accounts"][std::string(kAccount)]["blobs"];
  const auto hex = kelo::hex::encode_lower(id);
  if (!dump.contains(hex)) return std::nullopt;
  return dump[hex]["version"].get<std::uint64_t>();
}
// Counts the requests logged after the named mark whose route is exactly `route`. A mark has to be
// set first with mark().
std::size_t routes(testkit::FakeSyncServer& s, std::string_view since, std::string_view route) {
  auto log = json::parse(s.command("log", json{{"since", since}}.dump()).json)["entries"];
  std::size_t n = 0;
  for (const auto& e : log) n += e["route"] == route;
  return n;
}
void mark(testkit::FakeSyncServer& s, std::string_view name) {
  ASSERT_TRUE(s.command("mark", json{{"name", name}}.dump()).ok);
}
// Another device's upload of `bytes` as the blob `id`, over what it holds.
void upload(Device& d, const sync::engine::BlobId& id, Bytes bytes, sync::orchestrator::NonceReader reader) {
  auto t = sync::http_transport::build_transport(d.server.endpoint());
  ASSERT_TRUE(t);
  sync::engine::PushBlob b;
  b.blob_id = id;
  // Naming the version the server holds now, or 0 for a new blob, makes this an update over the
  // current copy. The device's own sync state is not touched, so its next cycle does not know of
  // this upload.
  b.base_version = served_version(d.server, id).value_or(0);
  // The nonce is read out of the blob's own header, and it has to be read before the next line
  // moves the bytes away.
  b.content_nonce = *reader(bytes);
  b.ciphertext = std::move(bytes);
  auto r = sync::engine::push(**t, d.token, std::vector<sync::engine::PushBlob>{b}, std::nullopt);
  ASSERT_TRUE(r);
}
PrefsView open_prefs(const Bytes& bytes) {
  auto v = protocol::prefs::codec::decode_prefs_blob(file_key(VaultPurpose::PrefsKey).span(), meta_hash(), bytes);
  EXPECT_TRUE(v);
  return v ? std::move(*v) : PrefsView{};
}
Bytes seal_themes(const kelo_core::plugins::themes::ThemeMap& map) {
  return *kelo_core::plugins::themes::commands::encode_themes_map(
      protocol::aead::AadVersion::V0_2, file_key(VaultPurpose::CustomThemesKey).span(), meta_hash(), map);
}
kelo_core::plugins::themes::ThemeMap one_theme(const std::string& name) {
  kelo_core::plugins::themes::ThemeMap map;
  kelo_core::plugins::themes::commands::apply_import(map, name, {{"--paper", "#101010"}}, 5);
  return map;
}
// The format is taken from the caller and not compared with the payload, which lets a test seal a
// format 2 payload under the number 3.
Bytes seal_dictionary(const Bytes& payload, std::uint8_t format) {
  return *protocol::dictionary_blob::encode_dictionary_blob_versioned_with_format(
      protocol::aead::AadVersion::V0_2, file_key(VaultPurpose::PersonalDictionaryKey).span(), meta_hash(), payload,
      format);
}
dp::PersonalDictionaryData open_dictionary(const Bytes& bytes) {
  auto pt = protocol::dictionary_blob::decode_dictionary_blob_versioned(
      protocol::aead::AadVersion::V0_2, file_key(VaultPurpose::PersonalDictionaryKey).span(), meta_hash(), bytes);
  EXPECT_TRUE(pt);
  if (!pt) return {};
  // Byte 5 of the sealed blob is its format number, and it decides how the payload is laid out.
  // Reading it is within bounds here because the blob has already opened.
  auto d = dp::decode_dictionary_payload(bytes[5], std::span<const std::uint8_t>(pt->data(), pt->size()));
  EXPECT_TRUE(d);
  return d ? *d : dp::PersonalDictionaryData{};
}
// The bytes with the last byte of the sealed part flipped: the header and
// its nonce still read, the content no longer opens.
Bytes spoiled(Bytes b) {
  b.back() ^= 0x01;
  return b;
}

// ---- preferences between two devices --------------------------------------------

TEST(SingletonPrefs, SharedFieldsMergeAndDeviceLocalOnesStayHome) {
  testkit::FakeSyncServer server;
  Device a(server, "000000000000000000000000000000a1");
  Device b(server, "000000000000000000000000000000b2");

  // One shared field and two device-local ones in a single edit, so one upload shows both the
  // carrying and the holding back.
  a.set_prefs([](PrefsView& r) {
    r.daily_folder = "Journal";
    r.ai_provider_key = kelo::SecretString("sk-device-a-only");
    r.ai_enabled = true;
  });
  ASSERT_TRUE(a.cycle());
  // The upload carries the record without the provider key; the local file
  // keeps it.
  auto up = served(a, ids().prefs);
  ASSERT_TRUE(up);
  EXPECT_FALSE(open_prefs(*up).ai_provider_key);
  EXPECT_EQ(open_prefs(*up).daily_folder, "Journal");
  EXPECT_TRUE(a.prefs().ai_provider_key);

  // B changes another shared field, merges A's in and uploads the merge.
  b.set_prefs([](PrefsView& r) { r.daily_date_format = "YYYY-MM-DD"; });
  // Taken after B's own edit, which may bump the counter itself; only what the cycle adds is
  // compared.
  const auto bumps_before = b.hooks.count("bump_local_change");
  auto rb = b.cycle();
  ASSERT_TRUE(rb);
  EXPECT_TRUE(rb->prefs_changed);
  EXPECT_EQ(b.hooks.count("bump_local_change"), bumps_before);  // a merge is no local change
  EXPECT_EQ(b.prefs().daily_folder, "Journal");
  EXPECT_EQ(b.prefs().daily_date_format, "YYYY-MM-DD");
  EXPECT_FALSE(b.prefs().ai_enabled);  // device-local: A's stays on A
  EXPECT_FALSE(b.prefs().ai_provider_key);

  // A takes B's merge and keeps its own device-local fields.
  auto ra = a.cycle();
  ASSERT_TRUE(ra);
  // B's date format is new to A, so the merge counts as a change even though A's own folder came
  // back unaltered.
  EXPECT_TRUE(ra->prefs_changed);
  EXPECT_EQ(a.prefs().daily_date_format, "YYYY-MM-DD");
  EXPECT_TRUE(a.prefs().ai_enabled);
  EXPECT_TRUE(a.prefs().ai_provider_key);
  // Checked again because the served copy has since been through a merge: no later upload may
  // bring the key back either.
  const auto on_server = served(a, ids().prefs);
  ASSERT_TRUE(on_server);
  EXPECT_FALSE(open_prefs(*on_server).ai_provider_key);

  // Quiet cycles on both: nothing downloaded, nothing uploaded.
  mark(server, "quiet");
  ASSERT_TRUE(a.cycle());
  ASSERT_TRUE(b.cycle());
  EXPECT_EQ(routes(server, "quiet", "blob"), 0u);
  EXPECT_EQ(routes(server, "quiet", "push"), 0u);
}

// The same through the program's own push (no test push step): the
// preferences go up in the push list's singleton rows, without the provider
// key, and reach the other device; quiet cycles then move nothing.
TEST(SingletonPrefs, TheProgramsOwnPushCarriesThePreferencesToTheOtherDevice) {
  testkit::FakeSyncServer server;
  Device a(server, "000000000000000000000000000000a1");
  Device b(server, "000000000000000000000000000000b2");
  constexpr bool kDefaultPush = false;  // run_cycle's "upload" off: the engine's push

  a.set_prefs([](PrefsView& r) {
    r.daily_folder = "Journal";
    r.ai_provider_key = kelo::SecretString("sk-device-a-only");
  });
  // With the flag off run_cycle passes no push step, so SingletonUploads has no part in this
  // upload.
  ASSERT_TRUE(a.cycle(kDefaultPush));
  auto up = served(a, ids().prefs);
  ASSERT_TRUE(up);
  EXPECT_EQ(open_prefs(*up).daily_folder, "Journal");
  EXPECT_FALSE(open_prefs(*up).ai_provider_key);

  auto rb = b.cycle(kDefaultPush);
  ASSERT_TRUE(rb);
  EXPECT_TRUE(rb->prefs_changed);
  EXPECT_EQ(b.prefs().daily_folder, "Journal");
  EXPECT_FALSE(b.prefs().ai_provider_key);

  mark(server, "quiet");
  ASSERT_TRUE(a.cycle(kDefaultPush));
  ASSERT_TRUE(b.cycle(kDefaultPush));
  EXPECT_EQ(routes(server, "quiet", "push"), 0u);
}

// The download runs before the store's locks, and the merge is made
// against the file as it is once they are held: a preference written while
// the download waits on the network neither waits for it nor is lost.
TEST(SingletonPrefs, AnEditDuringTheDownloadIsMergedNotOverwritten) {
  testkit::FakeSyncServer server;
  Device b(server, "000000000000000000000000000000b2");
  Device a(server, "000000000000000000000000000000a1");
  b.set_prefs([](PrefsView& r) { r.daily_folder = "Journal"; });
  ASSERT_TRUE(b.cycle());
  // A gets an edit of its own that has not been synced, so the cycle has something to merge with
  // the served copy.
  a.set_prefs([](PrefsView& r) { r.daily_date_format = "YYYY-MM-DD"; });
  // The match names the path of the preferences blob, so only that download is held and the
  // cycle's other requests go through.
  ASSERT_TRUE(server
                  .command("fault_add", json{{"match", {{"route", "blob"}, {"path", kelo::hex::encode_lower(ids().prefs)}}},
                                             {"action", {{"kind", "hold"}}}}
                                            .dump())
                  .ok);
  auto cycling = std::async(std::launch::async, [&a] { return a.cycle(); });
  // Once the hold is reported the cycle is known to be inside the download. Starting the edit
  // earlier could let it finish before the cycle had begun to read.
  ASSERT_TRUE(server.wait_event("held"));
  auto editing = std::async(std::launch::async, [&a] { a.set_prefs([](PrefsView& r) { r.daily_template = "Day"; }); });
  // Measured while the download is still held. An edit that needed a lock kept by the cycle could
  // not finish, so the wait would run out after ten seconds and edit_waited would be true.
  const bool edit_waited = editing.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  // The release comes before the check on edit_waited. The futures of std::async wait for their
  // threads when destroyed, so leaving the test with the download still held could hang it.
  ASSERT_TRUE(server.command("release").ok);
  EXPECT_FALSE(edit_waited);
  editing.get();
  auto r = cycling.get();
  ASSERT_TRUE(r);
  const PrefsView merged = a.prefs();
  // The three fields come from three places: the folder from the server, the date format from A's
  // file before the cycle, and the template from the edit made during the download.
  EXPECT_EQ(merged.daily_folder, "Journal");
  EXPECT_EQ(merged.daily_date_format, "YYYY-MM-DD");
  EXPECT_EQ(merged.daily_template, "Day");
  // The upload must carry the late edit as well, so it cannot have been made from a view read
  // before the download.
  EXPECT_EQ(open_prefs(*served(a, ids().prefs)).daily_template, "Day");
}

TEST(SingletonPrefs, ADeviceLocalChangeGoesUpOnlyOnceAfterARestart) {
  testkit::FakeSyncServer server;
  Device a(server, "000000000000000000000000000000a1");
  a.set_prefs([](PrefsView& r) { r.daily_folder = "Journal"; });
  ASSERT_TRUE(a.cycle());
  const auto v1 = served_version(server, ids().prefs);
  ASSERT_TRUE(v1);

  // Device-local only: the gate holds the shared subset, nothing goes up.
  a.set_prefs([](PrefsView& r) { r.ai_enabled = true; });
  ASSERT_TRUE(a.cycle());
  // Compared as a version and not as content, since re-uploading the same shared fields would
  // leave the content looking equal.
  EXPECT_EQ(served_version(server, ids().prefs), v1);

  // After a restart the gate is gone: one upload, then none.
  Device restarted(server, a.device_hex, &a);
  ASSERT_TRUE(restarted.cycle());
  const auto v2 = served_version(server, ids().prefs);
  // Both sides are optionals and an empty one sorts below any value, so this also proves that the
  // server still has the blob.
  EXPECT_GT(v2, v1);
  // Two cycles, to show that the gate set by the one upload keeps holding and does not merely skip
  // a turn.
  ASSERT_TRUE(restarted.cycle());
  ASSERT_TRUE(restarted.cycle());
  EXPECT_EQ(served_version(server, ids().prefs), v2);
}

TEST(SingletonPrefs, ANewDeviceIsSeededWithoutTheOtherDevicesAiConsent) {
  testkit::FakeSyncServer server;
  Device a(server, "000000000000000000000000000000a1");
  a.set_prefs([](PrefsView& r) {
    r.daily_folder = "Journal";
    r.ai_provider = "openrouter";
    r.ai_provider_consent = "openrouter@device";
    r.ai_enabled = true;
    r.ai_provider_key = kelo::SecretString("sk-device-a-only");
  });
  ASSERT_TRUE(a.cycle());
  // Even a served record that carries a key (from an older peer) seeds none.
  PrefsView with_key = open_prefs(*served(a, ids().prefs));
  // A cycle would strip the key before uploading, so the record is sealed by hand and put over A's
  // copy with upload().
  with_key.ai_provider_key = kelo::SecretString("sk-leaked");
  upload(a, ids().prefs,
         *protocol::prefs::codec::encode_prefs_blob_versioned(
             protocol::aead::AadVersion::V0_2, file_key(VaultPurpose::PrefsKey).span(), meta_hash(), with_key),
         sync::orchestrator::read_prefs_nonce);
  // Read after the hand-made upload, so that upload does not count as one made by C.
  const auto version = served_version(server, ids().prefs);

  Device c(server, "000000000000000000000000000000c3");
  // Seeding is for a device without a preferences file. With one present the cycle would merge, as
  // in the tests above.
  ASSERT_FALSE(c.file("vault.prefs"));
  auto r = c.cycle();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->prefs_changed);
  const PrefsView seeded = c.prefs();
  EXPECT_EQ(seeded.daily_folder, "Journal");
  // The choice of provider is shared, but the consent, the switch and the key belong to the device
  // that gave them. The new device knows the provider and still starts with it off.
  EXPECT_EQ(seeded.ai_provider, "openrouter");
  EXPECT_FALSE(seeded.ai_provider_consent);
  EXPECT_FALSE(seeded.ai_enabled);
  EXPECT_FALSE(seeded.ai_provider_key);
  EXPECT_EQ(served_version(server, ids().prefs), version);  // nothing uploaded
  ASSERT_TRUE(c.cycle());
  EXPECT_EQ(served_version(server, ids().prefs), version);
}

// ---- stand-downs: copies that do not open ---------------------------------------

TEST(SingletonStandDowns, ACopyThatDoesNotOpenIsNeitherReplacedNorSpread) {
  // Each row spoils one side only, either the local file or the served copy, and the other side
  // stays readable. The cycle must not use the good side to repair the bad one.
  struct Row {
    const char* name;
    std::string file;
    bool served_copy;  // the served copy is the one that does not open
    std::string event;
    bool unreadable = false;  // the local file is a directory: its read fails
  };
  const Row rows[] = {
      {"local prefs", "vault.prefs", false, "local_refused"},
      {"unreadable prefs: no seed", "vault.prefs", false, "local_refused", true},
      {"local themes", "vault.themes", false, "local_refused"},
      {"served themes", "vault.themes", true, "remote_refused"},
      {"served prefs", "vault.prefs", true, "remote_refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    Device b(server, "000000000000000000000000000000b2");
    Device a(server, "000000000000000000000000000000a1");
    const bool prefs = row.file == "vault.prefs";
    const auto id = prefs ? ids().prefs : ids().themes;
    // The two reader functions have one signature, so a single upload call serves both kinds of
    // blob.
    const auto reader = prefs ? sync::orchestrator::read_prefs_nonce : sync::orchestrator::read_themes_nonce;
    const Bytes good =
        prefs ? *protocol::prefs::codec::encode_prefs_blob_versioned(
                    protocol::aead::AadVersion::V0_2, file_key(VaultPurpose::PrefsKey).span(), meta_hash(), PrefsView{})
              : seal_themes(one_theme("Dusk"));
    // The server holds a copy of B's; A holds its own.
    upload(b, id, row.served_copy ? spoiled(good) : good, reader);
    // With a spoiled served copy the local file is a good one, and for themes it holds another
    // theme, so a wrong merge or overwrite would show in the bytes. Otherwise the local file is
    // the spoiled twin of what the server has.
    const Bytes local = row.served_copy ? (prefs ? *protocol::prefs::codec::encode_prefs_blob_versioned(
                                                       protocol::aead::AadVersion::V0_2,
                                                       file_key(VaultPurpose::PrefsKey).span(), meta_hash(), PrefsView{})
                                                 : seal_themes(one_theme("Dawn")))
                                          : spoiled(good);
    // A directory at that path makes the read fail while something is there. That must not be
    // taken for a missing file, which would be seeded from the server.
    if (row.unreadable) {
      fs::create_directories(a.root() / row.file);
    } else {
      Device::put(a.root() / row.file, local);
    }
    const auto on_server = served(b, id);
    const auto version = served_version(server, id);

    kelo_core::testing::LogCapture log;
    auto r = a.cycle();
    // Standing down is no failure of the cycle: it succeeds and reports no change.
    ASSERT_TRUE(r);
    if (row.unreadable) {
      EXPECT_TRUE(fs::is_directory(a.root() / row.file));
    } else {
      EXPECT_EQ(a.file(row.file), local);
    }
    EXPECT_EQ(served(b, id), on_server);
    EXPECT_EQ(served_version(server, id), version);
    // Exactly one line: the refusal is reported once, and the other phases, with neither a local
    // nor a served copy, report none.
    EXPECT_EQ(count(log, "event=\"" + row.event + "\""), 1u);
    EXPECT_FALSE(r->prefs_changed);
    EXPECT_FALSE(r->themes_changed);
  }
}

// ---- dictionary -------------------------------------------------------------------

TEST(SingletonDictionary, AFormatOneCopyIsLiftedAndRewrittenAsFormatTwo) {
  testkit::FakeSyncServer server;
  Device b(server, "000000000000000000000000000000b2");
  Device a(server, "000000000000000000000000000000a1");
  // The served copy: format 1, two lists and no clocks.
  const Bytes v1_payload = {1, 5, 'a', 'l', 'p', 'h', 'a', 0};
  // The payload reads as one personal word of length 5, \"alpha\", then a zero for the empty
  // ignore list. Format 2 adds a count of clocks after the lists, so the phase has to lift this
  // form before it can merge.
  upload(b, ids().dictionary, seal_dictionary(v1_payload, 1), sync::orchestrator::read_dictionary_nonce);
  dp::PersonalDictionaryData mine;
  (void)mine.add_personal("beta", 10);
  // The local copy is already format 2 and holds another word, so the result differs from both
  // inputs and has to be written on both sides.
  Device::put(a.root() / "vault.dictionary", seal_dictionary(*mine.try_encode(), 2));

  auto r = a.cycle();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->dictionary_changed);
  const auto written = a.file("vault.dictionary");
  ASSERT_TRUE(written);
  // The format byte: the merge is stored in the newer form although one input was format 1.
  EXPECT_EQ((*written)[5], 2);
  EXPECT_EQ(open_dictionary(*written).personal_words, (std::vector<std::string>{"alpha", "beta"}));
  const auto up = served(a, ids().dictionary);
  ASSERT_TRUE(up);
  // The file and the upload are the same sealed bytes, not two sealings of one payload.
  EXPECT_EQ(*up, *written);

  // The other device takes the merge as it is: the same bytes.
  ASSERT_TRUE(b.cycle());
  // B had no dictionary of its own, so its merge equals the served copy and it keeps those bytes.
  EXPECT_EQ(b.file("vault.dictionary"), written);
}

TEST(SingletonDictionary, AnUnknownFormatOrAnUnreadableFileStandsDown) {
  struct Row {
    const char* name;
    bool directory;  // vault.dictionary is a directory: the read fails
    // The messages differ so that the log tells a file that was read but not understood from one
    // whose read failed.
    const char* message;
  };
  const Row rows[] = {
      {"format 3", false, "vault.dictionary exists but could not be read; refusing to treat it as empty"},
      {"unreadable", true, "vault.dictionary could not be read; refusing to treat the failure as empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    Device b(server, "000000000000000000000000000000b2");
    Device a(server, "000000000000000000000000000000a1");
    dp::PersonalDictionaryData theirs;
    (void)theirs.add_personal("gamma", 10);
    // The served copy is good in both rows. The cycle could fetch it, yet must not put it in place
    // of a local file it cannot interpret.
    upload(b, ids().dictionary, seal_dictionary(*theirs.try_encode(), 2), sync::orchestrator::read_dictionary_nonce);
    const auto version = served_version(server, ids().dictionary);
    std::optional<Bytes> local;
    if (row.directory) {
      fs::create_directories(a.root() / "vault.dictionary");
    } else {
      // The blob opens with the right key and fails on its format number alone.
      local = seal_dictionary(*theirs.try_encode(), 3);
      Device::put(a.root() / "vault.dictionary", *local);
    }
    kelo_core::testing::LogCapture log;
    auto r = a.cycle();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->dictionary_changed);
    // In the directory row there are no bytes to compare, so `local` stays empty and only the
    // version and the log are checked.
    if (local) {
      EXPECT_EQ(a.file("vault.dictionary"), local);
    }
    EXPECT_EQ(served_version(server, ids().dictionary), version);
    EXPECT_EQ(count(log, row.message), 1u);
  }
}

TEST(SingletonDictionary, ThePayloadAndItsHashAgreeWithTheIndependentWriter) {
  // Case 0 stays empty, case 1 has both lists and a non-ASCII word, case 2 is long, and case 3
  // holds two spellings of one word.
  std::vector<dp::PersonalDictionaryData> cases(4);
  (void)cases[1].add_personal("Zebra", 1);
  (void)cases[1].add_ignore("ähnlich", 300);
  // The clocks run through the powers of two: w0 gets 1, w63 gets 2^63 and w64 starts again at 1,
  // so each bit of a 64-bit clock is used. The modulo also keeps the shift below 64, beyond which
  // it would be undefined.
  for (int i = 0; i < 200; ++i) (void)cases[2].add_personal("w" + std::to_string(i), 1ull << (i % 64));
  (void)cases[3].add_personal("e\xcc\x81t\xc3\xa9", 1);  // decomposed and composed: one word in NFC
  (void)cases[3].add_personal("\xc3\xa9t\xc3\xa9", 2);
  const std::string path = testing::TempDir() + "dictionary_hash_cases.txt";
  {
    // The stream lives in its own block, so it is flushed and closed before the script opens the
    // file.
    std::ofstream out(path);
    for (const auto& d : cases) {
      // The JSON holds the canonical form, while the encoder and the hash below are given the raw
      // dictionary. They agree with the script only if they reach that same form themselves.
      const auto c = d.canonicalized();
      json j{{"personal", c.personal_words}, {"ignore", c.ignore_words}, {"clocks", json::array()}};
      for (const auto& [k, v] : c.clocks) j["clocks"].push_back({k, v});
      // One case per line with three tab-separated parts: the words and clocks as JSON, the
      // encoded payload in hex, and the hash.
      out << j.dump() << "\t" << kelo::hex::encode_lower(*d.try_encode()) << "\t" << sg::dictionary_payload_hash(d)
          << "\n";
    }
  }
  // Needs python3 on the path. Exit status 0 is the only sign of agreement, and the command is
  // printed on failure so that it can be run by hand.
  const std::string cmd = "python3 '" + std::string(KELO_TEST_DATA_DIR) + "/dictionary_varint.py' '" + path + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::remove(path.c_str());
  // The empty dictionary hashes its three zero counts.
  EXPECT_EQ(sg::dictionary_payload_hash({}), sync::orchestrator::sha256_hex(Bytes{0, 0, 0}));
}

TEST(SingletonDictionary, ParsingRefusesWhatIsNotFormatOneOrTwo) {
  // Reads as one personal word of length 1, \"x\", and no ignored words. The format 2 bytes below
  // are the same with one more zero, the count of clocks.
  const Bytes v1 = {1, 1, 'x', 0};
  const Bytes v2 = {1, 1, 'x', 0, 0};
  struct Row {
    const char* name;
    bool has_format;
    std::uint8_t format;
    Bytes payload;
    bool parses;
  };
  // The first two rows parse. The next three fail on the format alone: \"no format byte\" has a
  // valid number and payload and is refused because the flag is false. The last announces a word
  // of 4 bytes and supplies one.
  const Row rows[] = {
      {"format 1", true, 1, v1, true},      {"format 2", true, 2, v2, true}, {"no format byte", false, 2, v2, false},
      {"format 0", true, 0, v2, false},     {"format 3", true, 3, v2, false}, {"truncated", true, 2, {1, 4, 'x'}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = sg::parse_dictionary_payload(row.has_format, row.format, row.payload);
    EXPECT_EQ(d.has_value(), row.parses);
    // Both accepted formats must give the same word list, so one expectation serves them.
    if (d) {
      EXPECT_EQ(d->personal_words, std::vector<std::string>{"x"});
    }
  }
}

// ---- themes ------------------------------------------------------------------------

TEST(SingletonThemes, ANeverSyncedLibraryGoesUpOnlyWithAThemeInIt) {
  for (const bool with_theme : {false, true}) {
    SCOPED_TRACE(with_theme ? "one theme" : "no theme");
    testkit::FakeSyncServer server;
    Device a(server, "000000000000000000000000000000a1");
    const Bytes local = seal_themes(with_theme ? one_theme("Dusk") : kelo_core::plugins::themes::ThemeMap{});
    Device::put(a.root() / "vault.themes", local);
    ASSERT_TRUE(a.cycle());
    // An empty library leaves the server without a blob at all, which is why nullopt is expected.
    // With a theme, the file goes up as the same sealed bytes.
    EXPECT_EQ(served(a, ids().themes), with_theme ? std::optional<Bytes>(local) : std::nullopt);
  }
}

TEST(SingletonThemes, AServedCopyEqualToTheMergeIsStoredByteForByte) {
  testkit::FakeSyncServer server;
  Device b(server, "000000000000000000000000000000b2");
  Device a(server, "000000000000000000000000000000a1");
  const Bytes theirs = seal_themes(one_theme("Dusk"));
  upload(b, ids().themes, theirs, sync::orchestrator::read_themes_nonce);
  mark(server, "first");
  // A has no themes file, so merging the served copy with nothing gives the served copy back.
  auto r = a.cycle();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->themes_changed);
  // Comparing sealed bytes, not opened themes, shows that the copy was stored as received and not
  // sealed again.
  EXPECT_EQ(a.file("vault.themes"), theirs);
  EXPECT_EQ(routes(server, "first", "push"), 0u);
  // The local copy is now the server's: the next cycle fetches nothing.
  mark(server, "second");
  ASSERT_TRUE(a.cycle());
  EXPECT_EQ(routes(server, "second", "blob"), 0u);
}

// ---- group phases -------------------------------------------------------------------

// The metadata readers refuse a zero group epoch, so such a vault.meta
// leaves both group phases without a keyspace.
TEST(SingletonGroupPhases, AZeroGroupEpochStandsBothDownAPersonalVaultRunsNeither) {
  testkit::FakeSyncServer server;
  std::optional<Bytes> zero_epoch(keys().ntv6);
  // Overwrites the eight bytes of the epoch in a copy of the group metadata and leaves the rest
  // alone.
  std::fill_n(zero_epoch->begin() + protocol::vault_meta_v0_2::kOffGroupKeyEpoch, 8, 0);
  Device group(server, "000000000000000000000000000000a1", nullptr, zero_epoch);
  {
    kelo_core::testing::LogCapture log;
    auto r = group.cycle();
    // A keyspace that cannot be resolved skips its phase and does not fail the cycle; the two
    // warnings are the only trace.
    ASSERT_TRUE(r);
    EXPECT_EQ(count(log, "the member-names keyspace could not be resolved; syncing without it"), 1u);
    EXPECT_EQ(count(log, "the device-binding keyspace could not be resolved; syncing without it"), 1u);
    EXPECT_FALSE(group.file("vault.member-names"));
    EXPECT_FALSE(group.file("vault.device-bindings"));
  }
  testkit::FakeSyncServer other;
  Device personal(other, "000000000000000000000000000000b2");
  kelo_core::testing::LogCapture log;
  ASSERT_TRUE(personal.cycle());
  // The personal vault must be silent, not merely without files: the phases are not run at all, so
  // they do not even log that they stood down.
  EXPECT_EQ(count(log, "member_names"), 0u);
  EXPECT_EQ(count(log, "device_bindings"), 0u);
  EXPECT_EQ(count(log, "WARN"), 0u);
}

// The owner of a group vault made by the migration: a real unlock, the
// person signed in, the slot on the group tier.
struct GroupOwner : unlock_rig::Rig {
  kelo_core::plugins::vault_migrate::CoreVaultMetaLifecycle lifecycle;
  kelo_core::plugins::vault_migrate::b2b::B2bMigrationServices services;

  static const protocol::person_key::PersonKeyPair& owner() {
    static const auto pair = unlock_fixtures::person_pair(unlock_fixtures::kPassword);
    return pair;
  }
  GroupOwner() {
    // The order matters: the unlock needs the vault on disk, the sign-in goes into the unlocked
    // state, and the migration needs both. A later step cannot succeed when an earlier one failed.
    b2b_rig::put_owner_vault(root(), {});
    fs::create_directories(root() / "notes");
    const kelo_core::plugins::vault_unlock::UnlockNeighbours neighbours{lifecycle, {}, unlock_fixtures::kTestKdf};
    EXPECT_TRUE(kelo_core::plugins::vault_unlock::unlock_with_credential(
        env(), neighbours, root() / "vault.meta", unlock_rig::kVaultA,
        kelo_core::plugins::vault_unlock::PasswordCredential{kelo::SecretString(unlock_fixtures::kPassword)}));
    // The session is installed only if the session generation is still the one read here, so the
    // value is fetched in the same call and not kept from earlier.
    EXPECT_TRUE(state.install_person_session_if_generation(
        {std::nullopt, kelo_core::copy_key_pair(owner()), unlock_fixtures::filled<16>(0x31), std::nullopt},
        state.person_session_generation()));
    EXPECT_TRUE(kelo_core::plugins::vault_migrate::b2b::start_b2b_migration_from_host(env(), services, "Ada"));
  }
  // Resolves the key, vault id and epoch a binding blob is sealed under, so a test can make blobs
  // this vault's own phase opens. It needs the unlocked slot the constructor leaves behind.
  kelo_core::plugins::group_tier::GroupTier bindings_tier() {
    auto key = state.peek_unlocked_shared_singleton_key();
    return *kelo_core::plugins::device_binding::resolve_bindings_from_group_key(*io, root(), key->key());
  }
};

// A row binding `device` to `person`, signed by that person (no roster
// member, so neither side's row verifies).
protocol::device_binding_blob::DeviceBindingsMap bound_to(const std::string& device_hex,
                                                           const protocol::person_key::PersonKeyPair& person) {
  kelo_core::rng::OsRng rng;
  const auto device = *protocol::device_binding_blob::device_id_from_hex(device_hex);
  // The fingerprint is that of the person signing. Two calls with the same device and different
  // people therefore give rows that contradict each other.
  const auto fp = person.fingerprint();
  auto row = protocol::device_binding_blob::sign_device_binding(person, device, fp, 1, false, rng);
  EXPECT_TRUE(row);
  return {{device_hex, *row}};
}

TEST(SingletonGroupPhases, BindingsThatBindOneDeviceToTwoPeopleAreLeftAloneAndReported) {
  testkit::FakeSyncServer server;
  GroupOwner a;
  // Checks the migration's result first: on the owner tier there would be no device-binding id and
  // the rest would test nothing.
  ASSERT_EQ(a.state.peek_unlocked_shared_singleton_key()->tier(), kelo_core::SingletonTier::Group);
  const std::string token = server.provision(kAccount, "000000000000000000000000000000a1");
  const auto tier = a.bindings_tier();
  const std::string device = "0000000000000000000000000000d00d";
  const auto sealed = [&](const protocol::device_binding_blob::DeviceBindingsMap& m) {
    return *protocol::device_binding_blob::encode_device_binding_blob(tier.key.span(), tier.vault_id, tier.key_epoch,
                                                                      m);
  };
  // The local map and the served one below use the same device id with two different people, so no
  // merge can keep both.
  const Bytes local = sealed(bound_to(device, unlock_fixtures::person_pair("first person of two")));
  a.put(a.root() / "vault.device-bindings", local);
  const auto group_ids = sg::singleton_sync_ids(*a.state.peek_unlocked_shared_singleton_key());
  ASSERT_TRUE(group_ids.device_bindings);
  {
    auto t = sync::http_transport::build_transport(server.endpoint());
    ASSERT_TRUE(t);
    sync::engine::PushBlob b;
    // The base version is left at its default, as the server has no such blob yet.
    b.blob_id = *group_ids.device_bindings;
    b.ciphertext = sealed(bound_to(device, unlock_fixtures::person_pair("second person of two")));
    b.content_nonce = *sync::orchestrator::read_device_bindings_nonce(b.ciphertext);
    ASSERT_TRUE(sync::engine::push(**t, token, std::vector<sync::engine::PushBlob>{b}, std::nullopt));
  }
  const auto version = served_version(server, *group_ids.device_bindings);

  kelo_core::testing::LogCapture log;
  auto r = run_cycle(server, token, a.root(), a.state, a.host, *a.io);
  // A conflict is reported in the summary and does not end the cycle.
  ASSERT_TRUE(r) << static_cast<int>(r.error().kind);
  EXPECT_EQ(r->binding_conflicts, std::vector<std::string>{device});
  // Neither side wins: the local file keeps its bytes and the served version does not move.
  EXPECT_EQ(a.read(a.root() / "vault.device-bindings"), local);
  EXPECT_EQ(served_version(server, *group_ids.device_bindings), version);
  EXPECT_EQ(count(log, "event=\"merge_conflict\""), 1u);
}

TEST(SingletonGroupPhases, AServedMemberNamesBlobThatDoesNotOpenChangesNothing) {
  testkit::FakeSyncServer server;
  GroupOwner a;
  const std::string token = server.provision(kAccount, "000000000000000000000000000000a1");
  const auto key = a.state.peek_unlocked_shared_singleton_key();
  const auto tier = *kelo_core::plugins::member_names::resolve_names_from_group_key(*a.io, a.root(), key->key());
  const auto group_ids = sg::singleton_sync_ids(*key);
  ASSERT_TRUE(group_ids.member_names);
  {
    auto t = sync::http_transport::build_transport(server.endpoint());
    ASSERT_TRUE(t);
    sync::engine::PushBlob b;
    b.blob_id = *group_ids.member_names;
    // The map is empty and correctly sealed, then one byte is flipped, so the failure to open is
    // the only thing wrong with it.
    b.ciphertext = spoiled(*protocol::member_names_blob::encode_member_names_blob(tier.key.span(), tier.vault_id,
                                                                                  tier.key_epoch, {}));
    b.content_nonce = *sync::orchestrator::read_member_names_nonce(b.ciphertext);
    ASSERT_TRUE(sync::engine::push(**t, token, std::vector<sync::engine::PushBlob>{b}, std::nullopt));
  }
  const auto version = served_version(server, *group_ids.member_names);
  kelo_core::testing::LogCapture log;
  ASSERT_TRUE(run_cycle(server, token, a.root(), a.state, a.host, *a.io));
  // No file may appear: an empty one written here would pass for a successful pull.
  EXPECT_FALSE(fs::exists(a.root() / "vault.member-names"));
  EXPECT_EQ(served_version(server, *group_ids.member_names), version);
  EXPECT_EQ(count(log, "the served member-names blob did not decode; no local mutation"), 1u);
}

// The names a cycle pulls are a change the screens listing members follow.
TEST(SingletonGroupPhases, PulledMemberNamesCountAsAChangeOnceAndTheOwnPushDoesNot) {
  testkit::FakeSyncServer server;
  GroupOwner a;
  const std::string token = server.provision(kAccount, "000000000000000000000000000000a1");
  const auto names = a.root() / "vault.member-names";
  // Writes this member's name locally, so the first cycle has something to push and nothing to
  // pull.
  ASSERT_TRUE(kelo_core::plugins::member_names::member_names_set_mine_with_dir(*a.io, a.root(), a.state, "Ada"));

  auto pushed = run_cycle(server, token, a.root(), a.state, a.host, *a.io);
  ASSERT_TRUE(pushed);
  // The flag is about names that arrived. Uploading one's own leaves the screens as they were.
  EXPECT_FALSE(pushed->member_names_changed);
  // The names come back from the server as another device's would.
  fs::remove(names);
  auto pulled = run_cycle(server, token, a.root(), a.state, a.host, *a.io);
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(pulled->member_names_changed);
  // The flag alone must be enough to make the summary count as changed, since this cycle brings
  // nothing but the names.
  EXPECT_TRUE(sync::cycle::summary_changed(*pulled));
  EXPECT_TRUE(fs::exists(names));
  auto quiet = run_cycle(server, token, a.root(), a.state, a.host, *a.io);
  ASSERT_TRUE(quiet);
  // The file is back and matches the server, so the flag does not stay set from the cycle before.
  EXPECT_FALSE(quiet->member_names_changed);
}

// ---- failure classes ------------------------------------------------------------------

TEST(SingletonFailures, APrefsDownloadSkipsItsPhaseAThemesDownloadEndsTheCycle) {
  struct Row {
    const char* name;
    bool themes;
  };
  for (const Row row : {Row{"prefs", false}, Row{"themes", true}}) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    Device b(server, "000000000000000000000000000000b2");
    Device a(server, "000000000000000000000000000000a1");
    upload(b, ids().prefs,
           *protocol::prefs::codec::encode_prefs_blob_versioned(protocol::aead::AadVersion::V0_2,
                                                                file_key(VaultPurpose::PrefsKey).span(), meta_hash(),
                                                                PrefsView{}),
           sync::orchestrator::read_prefs_nonce);
    upload(b, ids().themes, seal_themes(one_theme("Dusk")), sync::orchestrator::read_themes_nonce);
    dp::PersonalDictionaryData words;
    (void)words.add_personal("delta", 1);
    upload(b, ids().dictionary, seal_dictionary(*words.try_encode(), 2), sync::orchestrator::read_dictionary_nonce);
    // All three blobs are served and exactly one download is dropped, which makes the files of the
    // other phases show how far the cycle got.
    const auto dropped = kelo::hex::encode_lower(row.themes ? ids().themes : ids().prefs);
    ASSERT_TRUE(server
                    .command("fault_add", json{{"match", {{"route", "blob"}, {"path", dropped}, {"count", 0}}},
                                               {"action", {{"kind", "drop"}}}}
                                              .dump())
                    .ok);
    kelo_core::testing::LogCapture log;
    auto r = a.cycle();
    if (row.themes) {
      ASSERT_FALSE(r);
      // The dropped connection surfaces as a pull error of the transport kind, so the caller can
      // tell it from refused content.
      EXPECT_EQ(r.error().kind, sync::cycle::SyncCycleErrorKind::Pull);
      EXPECT_EQ(r.error().pull.kind, sync::engine::PullErrorKind::Transport);
      EXPECT_FALSE(a.file("vault.dictionary"));  // the later phases did not run
      // The phases run as preferences, themes, dictionary. Ending at themes leaves the first one's
      // file written and the last one's absent; nothing is rolled back.
      EXPECT_TRUE(a.file("vault.prefs"));        // the earlier one's write stays
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(count(log, "the prefs phase failed; syncing notes anyway and retrying prefs next cycle"), 1u);
      EXPECT_FALSE(a.file("vault.prefs"));
      // Skipping one phase leaves the ones after it unaffected: both files were written.
      EXPECT_TRUE(a.file("vault.themes"));
      EXPECT_TRUE(a.file("vault.dictionary"));
      EXPECT_TRUE(r->dictionary_changed);
    }
  }
}

// ---- the gate baselines and the push rows ------------------------------------------

TEST(SingletonPushRows, ARowPerPushedPhaseWithTheBaselineVersion) {
  testkit::FakeSyncServer server;
  Device a(server, "000000000000000000000000000000a1");
  // The preferences row is made from the file on disk, not from the phase results, so a file has
  // to exist before the rows are asked for.
  a.set_prefs([](PrefsView& r) { r.ai_provider_key = kelo::SecretString("sk-local"); });
  // Filled in by hand, without a cycle, so that each rule for making or leaving out a row can be
  // set up separately.
  sg::SingletonPhases phases;
  phases.prefs_push = true;
  phases.themes = {seal_themes(one_theme("Dusk")), true, false};
  phases.dictionary = {"h", Bytes{1, 2, 3}, true, false};  // no nonce: no row
  phases.member_names = {seal_themes(one_theme("X")), true, false};  // no such id here
  kelo_format::sync_state::SyncState state;
  // Only themes get a baseline. Their row must name version 7, while the preferences row, with no
  // entry in the state, must name 0.
  state.blobs[kelo::hex::encode_lower(ids().themes)] = {7, "00", {}};
  std::vector<sync::engine::PushBlob> out;
  sg::singleton_push_records(a.io, a.root(), owner_tier(), ids(), phases, state, out);
  // Four phases ask for a push and two rows come out: the dictionary lacks a nonce, and an
  // owner-tier key has no member-names id.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].blob_id, ids().prefs);
  EXPECT_EQ(out[0].base_version, 0u);
  // The key set above is in the local file but not in the row, so it is removed when the row is
  // made and not by the push step.
  EXPECT_FALSE(open_prefs(out[0].ciphertext).ai_provider_key);
  EXPECT_EQ(out[0].content_nonce, *sync::orchestrator::read_prefs_nonce(out[0].ciphertext));
  EXPECT_EQ(out[1].blob_id, ids().themes);
  EXPECT_EQ(out[1].base_version, 7u);
  EXPECT_EQ(out[1].ciphertext, *phases.themes.blob);

  // Only an accepted preferences or dictionary blob sets its gate.
  const fs::path dir = a.root() / "gate-test";
  // The preferences have a hash ready, but their id is not among the accepted ones below, so their
  // gate must stay unset. The dictionary's gate takes its hash, \"h\".
  phases.prefs_hash = "p";
  sg::note_singleton_accepted(dir, ids(), phases, ids().dictionary);
  sg::note_singleton_accepted(dir, ids(), phases, ids().themes);
  EXPECT_EQ(sg::dictionary_gate_baseline(dir), "h");
  EXPECT_FALSE(sg::prefs_gate_baseline(dir));
}

}  // namespace sync_singletons_test
