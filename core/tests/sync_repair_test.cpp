// The commands with which the user repairs sync by hand: the endpoint with
// its TLS check, the local reset, the unsynced notes, the quarantined notes,
// the staged conflicts and the queue of note deletions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/notes/note_commands.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/commands/repair_commands.hpp"
#include "plugins/sync/cycle/cycle.hpp"
#include "plugins/sync/cycle/pending_conflicts.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "protocol/vault/blob.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"

namespace sync_repair_test {

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace repair = sync::repair;
using kelo_core::VaultId;
using kelo_core::VaultRuntimeState;
using kelo_core::testing::FakeHost;
using kelo_core::testing::RecordingHooks;
using kelo_format::Bytes;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;
using nlohmann::json;
using sync::SyncDeviceError;

// Fixed version-7 ids keep every run the same. The vault id is the only one the rigs know.
constexpr std::string_view kVaultId = "0190f5a0-0000-7000-8000-000000000001";
// The two note ids differ in the last digit alone, so A sorts before B in byte order, which the
// tests on ordered answers rely on.
const std::string kNoteA = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2a";
const std::string kNoteB = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
// Note A's id without its dashes: sync state entries and staged conflicts are keyed by this form,
// note files by the dashed one.
const std::string kHexA = "0190a1b2c3d47e5f8a6b7c8d9e0f1a2a";
// 48 hex digits, which stand for 24 bytes, the length of the nonce in a note file.
const std::string kNonceHex(48, 'c');

std::string upper(std::string s) {
  // The inner cast is needed because std::toupper is undefined for a negative char, which a byte
  // above 0x7f is where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The keys of the unlocked vault and notes sealed under them.
struct Keys {
  // `seal` and `unlock` draw on the same two values, so a note sealed here opens in a vault
  // unlocked here. Any change has to reach both methods.
  std::array<std::uint8_t, 32> items{};
  std::array<std::uint8_t, 16> binding{};
  Keys() {
    items.fill(0x22);
    binding.fill(0x90);
  }
  Bytes seal(const std::string& note_uuid, std::string_view md) const {
    // Both results are dereferenced unchecked, so `note_uuid` has to be a valid note id. The id
    // goes into the sealing: the result opens under this id and no other.
    return *protocol::blob::encode_new_note(items, binding, NoteId::parse(note_uuid)->bytes(), bytes_of(md));
  }
  void unlock(VaultRuntimeState& state) const {
    kelo_core::UnlockedVault v{.items_key = kelo_core::Key32(items), .meta_sha256 = {}, .binding_id = binding,
                               .unlocked_at_ms = 1, .root_key = kelo_core::Key32(items), .group_key = std::nullopt};
    // A failed ASSERT leaves only this method, not the test that called it, so the test would go
    // on with a locked vault.
    ASSERT_TRUE(state.set_unlocked_locking_others(*VaultId::parse(kVaultId), std::move(v), state.lock_ticket()));
  }
};

// A note file the nonce scan reads: the magic, then the nonce at 112.
Bytes note_header(std::uint8_t nonce_byte) {
  // 136 bytes are the 112 before the nonce and the 24 of the nonce itself. There is no sealed
  // body, so this serves the nonce scan but cannot be opened as a note.
  Bytes b(136, 0);
  std::copy_n("KL01", 4, b.begin());
  std::fill(b.begin() + 112, b.end(), nonce_byte);
  return b;
}

// One installation over an I/O of the test's choice; the vault of kVaultId
// is the one the commands resolve, unlocked or not.
template <class Io>
struct Rig {
  // Declared before `io` because members are built in declaration order and `io` may be made from
  // this runtime; it is also destroyed after `io` for the same reason.
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  Io io;
  FakeHost host;
  VaultRuntimeState state;
  RecordingHooks hooks;
  Keys keys;
  fs::path root;

  // The I/O from `io_args`, else (for the disk) from the runtime.
  template <class... A>
  explicit Rig(const fs::path& base, A&... io_args) : io(make_io(rt, io_args...)), host(base / "data", base / "cfg") {
    host.set_sole_vault_id(*VaultId::parse(kVaultId));
    // Built from the same data directory the host was given, so files a test puts under `root` are
    // the ones the commands find.
    root = kelo_core::paths::vault_root_for_id_from_base(base / "data", *VaultId::parse(kVaultId));
  }
  template <class... A>
  static Io make_io(kelo::runtime::Runtime& runtime, A&... io_args) {
    // With no `io_args` the condition asks whether Io has a default constructor. The branch not
    // taken is never instantiated, so an Io need support only one of the two. Returning a
    // temporary builds it in place, without a copy or move.
    if constexpr (std::is_constructible_v<Io, A&...>) return Io(io_args...);
    else return Io(runtime);
  }
  // A new env over the rig's own members each time, so what a command changed in the state, the
  // host, the I/O or the hooks can be read from the rig afterwards.
  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks}; }
  // Writes the record directly instead of going through `sync_set_endpoint`, so a test can have an
  // endpoint without that command's URL check or connection.
  void set_endpoint(std::optional<std::string> url) {
    auto path = sync::config::config_path_from_host(host, io);
    ASSERT_TRUE(path);
    ASSERT_TRUE(sync::config::write_config(io, *path, {std::move(url), std::nullopt, std::nullopt}));
  }
  // For use only where the record is known to read, since the result is dereferenced without a
  // check.
  sync::state::SyncState sync_state() { return *sync::state::read_sync_state(io, root); }
};

// With "/" as the base the host's config directory is "/cfg", the one `config_file` spells out.
// The vault root is added up front, so tests start with an existing, empty vault.
struct FakeRig : Rig<FakeVaultIo> {
  FakeRig() : Rig<FakeVaultIo>("/") { io.add_dir(root); }
  fs::path config_file() const { return "/cfg/sync-config.json"; }
};

// The order of the bases matters: TempDir has to be built first because its `path()` is the
// argument for Rig. The notes directory is created at once since `notes` iterates it, and that
// throws on a missing directory.
struct DiskRig : testkit::TempDir, Rig<kelo_format::StdVaultIo> {
  DiskRig() : Rig<kelo_format::StdVaultIo>(path()) { fs::create_directories(root / "notes"); }
  // Reads through the notes command rather than from the file, so a match also proves that the
  // note opens in the unlocked vault. A failed read gives a marker text, which shows up as a plain
  // mismatch.
  std::string text_of(const std::string& note_id) {
    auto r = kelo_core::plugins::notes::commands::note_read_from_host(rt, host, io, state, note_id);
    return r ? std::string(r->view()) : "<unreadable>";
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "notes")) out.push_back(e.path().filename().string());
    // A directory iterator promises no order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ---- the endpoint --------------------------------------------------------------

struct EndpointRig : FakeRig {
  // The parameters are ordered by how often the tests need them. The command's record takes the
  // fingerprint before the invite code, so the two swap places in the call.
  kelo::Result<std::string, json> set(std::optional<std::string> url, std::optional<std::string> invite = std::nullopt,
                                      std::optional<std::string> fingerprint = std::nullopt) {
    return sync::endpoint::sync_set_endpoint(rt, host, io, {std::move(url), std::move(fingerprint), std::move(invite)});
  }
  json stored() { return json::parse(*io.file_text(config_file())); }
};

TEST(SyncSetEndpoint, StoresClearsAndKeepsTheInviteCodeOnlyForTheSameUrl) {
  EndpointRig rig;
  // Null clears without reading what is there, a damaged file included.
  rig.io.add_file(rig.config_file(), "{not json");
  // Drops the calls made while setting up, so that the loop below judges only those of the
  // command.
  rig.io.clear_calls();
  ASSERT_EQ(*rig.set(std::nullopt), R"({"fingerprint":null,"pin_source":null})");
  for (const auto& call : rig.io.calls()) EXPECT_TRUE(call.op != Op::Read && call.op != Op::ReadCandidates);
  EXPECT_EQ(rig.stored(), json::parse(R"({"endpoint_url":null})"));

  // Plain http to loopback is stored without a connection (nothing listens
  // on port 1), whatever fingerprint came with it.
  ASSERT_EQ(*rig.set("http://127.0.0.1:1", "INV-1", "ab:cd"), R"({"fingerprint":null,"pin_source":null})");
  EXPECT_EQ(rig.stored(), json::parse(R"({"endpoint_url":"http://127.0.0.1:1","invite_code":"INV-1"})"));

  // One transition: the URL and invite code sent, and the code expected in the record afterwards.
  struct Step {
    std::string url;
    std::optional<std::string> invite;
    std::optional<std::string> kept;
  };
  const Step steps[] = {
      {"http://127.0.0.1:1", std::nullopt, "INV-1"},  // the same URL keeps it
      {"http://127.0.0.1:1", "", std::nullopt},       // an empty code drops it
      {"http://127.0.0.1:1", "INV-2", "INV-2"},
      {"http://localhost:1", std::nullopt, std::nullopt},  // another URL drops it
      {"http://localhost:1", "INV-3", "INV-3"},
      {"http://localhost:1", "", std::nullopt},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(rig.set(s.url, s.invite)) << s.url;
    const json stored = rig.stored();
    EXPECT_EQ(stored.at("endpoint_url"), s.url);
    // A dropped code leaves no key at all, so a missing key is compared as nullopt.
    EXPECT_EQ(stored.contains("invite_code") ? std::optional<std::string>(stored["invite_code"]) : std::nullopt,
              s.kept)
        << s.url << " " << s.invite.value_or("<null>");
  }

  // A pin a former build stored goes with the next set.
  rig.io.add_file(rig.config_file(), R"({"endpoint_url":"http://localhost:1","cert_pin_hex":"ab"})");
  ASSERT_TRUE(rig.set("http://localhost:1"));
  EXPECT_FALSE(rig.stored().contains("cert_pin_hex"));
}

TEST(SyncSetEndpoint, AUrlTheSettingRefusesIsUnreachableAndNothingIsWritten) {
  EndpointRig rig;
  // A valid record goes in first; without it the final comparison could not show that refused URLs
  // leave the stored one alone.
  ASSERT_TRUE(rig.set("http://127.0.0.1:1", "INV"));
  const auto before = rig.io.file(rig.config_file());
  for (const std::string url : {"", "HTTPS://127.0.0.1:1", "ftp://127.0.0.1", "http://sync.example.org",
                                "https://user@127.0.0.1:1", "http://127.0.0.2:1", "not a url"}) {
    rig.io.clear_calls();
    const auto r = rig.set(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), json::parse(R"({"kind":"Unreachable"})")) << url;
    // Checked for each URL, because the comparison after the loop would miss a write that put back
    // the same bytes.
    EXPECT_EQ(rig.io.count(Op::Write), 0u) << url;
  }
  EXPECT_EQ(rig.io.file(rig.config_file()), before);
}

TEST(SyncSetEndpoint, HttpsNeedsATrustedHandshake) {
  testkit::TempDir dir;
  const auto pki = testkit::make_test_tls(dir.path());
  // This server presents a certificate made just for the test, which nothing here adds to the
  // trusted ones, so a client that verifies the chain has to break off.
  testkit::FakeSyncServer untrusted({"{}", pki.cert.string(), pki.key.string()});
  ASSERT_TRUE(untrusted.endpoint().starts_with("https://"));

  // A port nothing listens on: bound, then closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, which lets the kernel pick a free one; `getsockname` then reads back
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The port comes back in network byte order, hence `ntohs`.
  const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  EndpointRig rig;
  // The two failures have to stay distinguishable: a server that answers with an untrusted
  // certificate is a TlsFailure, a port where no one answers is Unreachable.
  EXPECT_EQ(rig.set(untrusted.endpoint()).error(), json::parse(R"({"kind":"TlsFailure"})"));
  EXPECT_EQ(rig.set(closed).error(), json::parse(R"({"kind":"Unreachable"})"));
  // The rig started without a config file, so its absence shows that neither failed attempt stored
  // its URL.
  EXPECT_FALSE(rig.io.has_file(rig.config_file()));
  EXPECT_EQ(untrusted.take_violations(), "[]");
}

TEST(SyncSetEndpoint, TheOldServersTokenNeverGoesToTheNewOne) {
  testkit::FakeSyncServer a;
  testkit::FakeSyncServer b;
  // 32 hex digits each, the form in which the fake server and the sync state take these ids.
  const std::string account(32, 'a'), device(32, 'd');
  const std::string token = a.provision(account, device);
  ASSERT_FALSE(token.empty());

  DiskRig rig;
  sync::state::SyncState s;
  s.device_id_hex = device;
  // Ties the stored token to server A. This is the field that no longer matches once the endpoint
  // points at B.
  s.token_origin = sync::http_transport::endpoint_origin(a.endpoint());
  ASSERT_TRUE(sync::state::write_record(rig.io, rig.root, s));
  // The server hands out the token as hex, while the store takes the raw bytes.
  ASSERT_TRUE(sync::token_store::FileTokenStore::store(rig.io, rig.root, *kelo::hex::decode_lower_vec(token)));
  ASSERT_TRUE(sync::endpoint::sync_set_endpoint(rig.rt, rig.host, rig.io, {a.endpoint(), std::nullopt, std::nullopt}));
  // Proves that the enrolment works against A. Without it, the NotEnrolled below could just as
  // well come from a faulty setup.
  ASSERT_TRUE(sync::devices::list_devices_from_host(rig.env()));

  // Sets a named mark in both servers' logs, so that the entries read below start at the switch
  // and leave out the listing above, which did carry the token.
  for (auto* s : {&a, &b}) ASSERT_TRUE(s->command("mark", R"({"name":"switch"})").ok);
  ASSERT_TRUE(sync::endpoint::sync_set_endpoint(rig.rt, rig.host, rig.io, {b.endpoint(), std::nullopt, std::nullopt}));
  // The token file is still in place; the refusal comes from its origin, which differs from the
  // new endpoint's.
  EXPECT_EQ(sync::devices::list_devices_from_host(rig.env()).error(), SyncDeviceError::NotEnrolled);
  // Both logs are searched: after the switch the token may turn up neither at the new server nor
  // once more at the old one. An entry passes if it has no token or a null one.
  for (auto* s : {&a, &b}) {
    const auto log = s->command("log", R"({"since":"switch"})");
    ASSERT_TRUE(log.ok);
    for (const auto& e : json::parse(log.json).at("entries"))
      EXPECT_TRUE(!e.contains("token") || e.at("token").is_null()) << e.dump();
  }
}

// ---- the local reset -------------------------------------------------------------

TEST(SyncResetLocal, RemovesTheBookkeepingInOrderAndKeepsTheVault) {
  FakeRig rig;
  const fs::path r = rig.root;
  // The sequence counts, not just the set: it is compared with the recorded removals. The token
  // leads, so a reset that stops halfway has already dropped the credential.
  const std::vector<std::string> removed = {"sync-token",
                                            "sync-state.json",
                                            "sync-state.journal",
                                            "vault.head-state",
                                            "pending-tombstones",
                                            "pending-attachment-tombstones",
                                            "pending-chats-tombstones",
                                            "pending-memory-tombstones",
                                            "conflicts",
                                            "vault.meta-dirty"};
  // These hold the user's content or describe the vault itself. The quarantined copy counts as
  // content, so a reset must not touch it.
  const std::vector<std::string> kept = {"vault.meta", "vault.meta.incoming", "notes/" + kNoteA + ".kln",
                                         "quarantine/" + kNoteA + ".kln", "vault.content-epoch", "prefs.kln"};
  // "conflicts" is a directory and is filled separately, with a nested file to show that the whole
  // tree goes.
  for (const auto& name : removed)
    if (name != "conflicts") rig.io.add_file(r / name, "x");
  rig.io.add_file(r / "conflicts" / (kHexA + ".kln"), "x");
  rig.io.add_file(r / "conflicts" / "deeper" / "nested.kln", "x");
  for (const auto& name : kept) rig.io.add_file(r / name, "x");
  rig.io.clear_calls();

  ASSERT_TRUE(repair::reset_local_from_host(rig.env()));
  // Only removals are collected, as paths relative to the root. Comparing the full list catches a
  // missing removal, a wrong order and a removal too many.
  std::vector<std::string> order;
  for (const auto& c : rig.io.calls())
    if (c.op == Op::RemoveFile || c.op == Op::RemoveDirAll) order.push_back(c.path.lexically_relative(r).string());
  EXPECT_EQ(order, removed);
  EXPECT_FALSE(rig.io.has_dir(r / "conflicts"));
  for (const auto& name : removed) EXPECT_FALSE(rig.io.has_file(r / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(rig.io.has_file(r / name)) << name;
  // The event tells listeners that the enrolment changed; its payload is null, so they have to
  // look up the new state themselves.
  ASSERT_EQ(rig.host.events_named("sync://enrollment-changed").size(), 1u);
  EXPECT_EQ(rig.host.events_named("sync://enrollment-changed")[0].payload.to_json_text(), "null");

  // Nothing left to remove is a reset too.
  ASSERT_TRUE(repair::reset_local_from_host(rig.env()));
  // The host keeps its events across calls, so the second reset brings the count to two.
  EXPECT_EQ(rig.host.events_named("sync://enrollment-changed").size(), 2u);
}

TEST(SyncResetLocal, StopsAtTheFirstRemovalThatFails) {
  DiskRig rig;
  testkit::put_file(rig.root / "sync-token", "0f\n");
  // Removing a single file fails on a directory that has something in it, so the second removal of
  // the sequence breaks without any injected fault.
  testkit::put_file(rig.root / "sync-state.json" / "inside", "x");  // a non-empty directory
  testkit::put_file(rig.root / "vault.head-state", "KLH1");
  EXPECT_EQ(repair::reset_local_from_host(rig.env()).error(), SyncDeviceError::Internal);
  // The token, first in the sequence, is already gone and is not put back. `vault.head-state`
  // comes after the failing entry and has to be untouched.
  EXPECT_FALSE(fs::exists(rig.root / "sync-token"));
  EXPECT_TRUE(fs::exists(rig.root / "vault.head-state"));
  // A reset that did not finish announces nothing.
  EXPECT_TRUE(rig.host.events().empty());
}

TEST(SyncResetLocal, WaitsForTheCycleAndLeavesEveryNoteUnsynced) {
  DiskRig rig;
  rig.set_endpoint("http://127.0.0.1:1");
  testkit::put_file(rig.root / "sync-token", "0f\n");
  for (const auto& id : {kNoteA, kNoteB}) {
    const Bytes h = note_header(0x11);
    testkit::put_file(rig.root / "notes" / (id + ".kln"), std::string(h.begin(), h.end()));
  }
  sync::state::SyncState s;
  // 136 bytes encode to 272 hex digits. Cutting off the first 224, which are the 112 bytes before
  // the nonce, leaves the 48 digits of the nonce, so both baselines match their files.
  for (const auto& hex : {kHexA, std::string("0190a1b2c3d47e5f8a6b7c8d9e0f1a2b")})
    s.blobs[hex] = {1, kelo::hex::encode_lower(note_header(0x11)).substr(224), {}};
  ASSERT_TRUE(sync::state::write_record(rig.io, rig.root, s));
  const auto unsynced = [&] { return json::parse(*repair::sync_unsynced_edits(rig.env())).at("note_ids"); };
  // Both notes have to count as synced at first, or the final check would prove nothing about the
  // reset.
  EXPECT_EQ(unsynced(), json::array());

  // Stands in for a running cycle by holding its mutex. The optional allows the lock to be
  // released at a chosen point.
  std::optional<std::unique_lock<std::timed_mutex>> cycle(std::in_place, sync::cycle::sync_cycle_mutex());
  // Runs on a thread of its own because this one owns the mutex and has to stay free to watch the
  // reset wait.
  auto reset = std::async(std::launch::async, [&] { return repair::reset_local_from_host(rig.env()); });
  // The wait has to time out: a reset that ignored the mutex would normally be done well within
  // 300 ms. The token still being there shows that it waits before its first removal.
  EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(rig.root / "sync-token"));
  // The lock has to go before `get()`, since the reset being waited for needs this mutex.
  cycle.reset();
  ASSERT_TRUE(reset.get());
  EXPECT_FALSE(fs::exists(rig.root / "sync-token"));
  // With the sync state removed no note has a baseline left, so both are reported although neither
  // file changed.
  EXPECT_EQ(unsynced(), json({kNoteA, kNoteB}));
}

// ---- unsynced edits --------------------------------------------------------------

TEST(SyncUnsyncedEdits, ComparesEveryNotesNonceWithItsBaseline) {
  const std::string kHexB = "0190a1b2c3d47e5f8a6b7c8d9e0f1a2b";
  const std::string nonce11 = kelo::hex::encode_lower(note_header(0x11)).substr(224);
  // What the sync state holds: no file, a file that does not parse, matching nonces for both notes
  // or for B alone, or an entry for B with a nonce its file does not have.
  enum class State { None, Damaged, BothSynced, BSynced, BOtherNonce };
  struct Case {
    const char* what;
    bool endpoint;
    State state;
    bool marker;
    bool marker_test_fails;
    // The exact answer text, so the order of the keys counts as well.
    const char* want;
  };
  // An absent and a damaged state give the same answer: without a baseline every note is unsynced.
  // Without an endpoint nothing is tracked, and even an existing marker does not make the
  // credential pending.
  const Case cases[] = {
      {"no endpoint, marker ignored", false, State::None, true, false,
       R"({"note_ids":[],"tracking":false,"credential_pending":false})"},
      {"never synced", true, State::None, false, false,
       R"({"note_ids":[")" "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2a" R"(",")" "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b"
       R"("],"tracking":true,"credential_pending":false})"},
      {"unreadable state", true, State::Damaged, false, false,
       R"({"note_ids":[")" "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2a" R"(",")" "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b"
       R"("],"tracking":true,"credential_pending":false})"},
      {"all pushed, marker", true, State::BothSynced, true, false,
       R"({"note_ids":[],"tracking":true,"credential_pending":true})"},
      {"one pushed", true, State::BSynced, false, false,
       R"({"note_ids":[")" "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2a" R"("],"tracking":true,"credential_pending":false})"},
      {"rewritten since", true, State::BOtherNonce, false, true,
       R"({"note_ids":[")" "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2a" R"(",")" "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b"
       R"("],"tracking":true,"credential_pending":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRig rig;
    if (c.endpoint) rig.set_endpoint("http://127.0.0.1:1");
    // B is written first: the answer is in byte order whatever the disk's.
    rig.io.add_file(rig.root / "notes" / (kNoteB + ".kln"), note_header(0x11));
    rig.io.add_file(rig.root / "notes" / (kNoteA + ".kln"), note_header(0x11));
    // Its name is not a note id, so it must not appear in any answer even though its content looks
    // like a note.
    rig.io.add_file(rig.root / "notes" / "not-a-note.kln", note_header(0x11));
    sync::state::SyncState s;
    if (c.state == State::BothSynced) s.blobs[kHexA] = {3, nonce11, {}};
    if (c.state == State::BothSynced || c.state == State::BSynced) s.blobs[kHexB] = {3, nonce11, {}};
    // B has an entry, but its nonce is not the one in the file, so B counts as rewritten; A has no
    // entry at all. Both are therefore reported.
    if (c.state == State::BOtherNonce) s.blobs[kHexB] = {3, std::string(48, 'f'), {}};
    if (c.state == State::Damaged) {
      rig.io.add_file(rig.root / "sync-state.json", "{damaged");
    } else if (c.state != State::None) {
      ASSERT_TRUE(sync::state::write_record(rig.io, rig.root, s));
    }
    // The marker is empty: its existence alone says that a credential change is pending.
    if (c.marker) rig.io.add_file(rig.root / "vault.meta-dirty", "");
    // If the marker cannot be tested for, the answer is "pending": the doubt is reported and not
    // taken for a no.
    if (c.marker_test_fails) rig.io.fail_on(Op::Exists, rig.root / "vault.meta-dirty", IoFailureKind::PermissionDenied);
    const auto got = repair::sync_unsynced_edits(rig.env());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SyncUnsyncedEdits, AnEndpointRecordThatDoesNotReadIsTheError) {
  FakeRig rig;
  // Clearing the endpoint tolerates a damaged record, but this command needs the endpoint to know
  // whether sync is tracked, so here the damage is returned as an error.
  rig.io.add_file(rig.config_file(), "{damaged");
  EXPECT_EQ(repair::sync_unsynced_edits(rig.env()).error(), json::parse(R"({"kind":"Parse"})"));
}

// ---- quarantine ------------------------------------------------------------------

// Names the grammar refuses, in every command that takes one.
const std::vector<std::string> kRefusedNames = {
    upper(kNoteA) + ".kln", kNoteA + ".kln.bak", kNoteA + "-.kln", kNoteA + "-1a.kln", "../" + kNoteA + ".kln",
    kNoteA,
};

TEST(SyncQuarantine, ListsTheAcceptedNamesInByteOrder) {
  FakeRig rig;
  EXPECT_EQ(*repair::sync_list_quarantine(rig.env()), "[]");  // no directory

  const fs::path q = rig.root / "quarantine";
  rig.io.set_now_ms(1'700'000'000'123);
  // A name is the note id, optionally a dash and digits, then ".kln". Zero and leading zeros are
  // accepted.
  for (const auto& name : {kNoteA + ".kln", kNoteA + "-2.kln", kNoteA + "-10.kln", kNoteA + "-0.kln",
                           kNoteA + "-007.kln", kNoteB + ".kln"})
    rig.io.add_file(q / name, "12345");
  // The name that starts with ".." is left out since it would put a file outside the quarantine
  // directory.
  for (const auto& name : kRefusedNames)
    if (!name.starts_with("..")) rig.io.add_file(q / name, "x");
  rig.io.fail_on(Op::Stat, q / (kNoteB + ".kln"), IoFailureKind::PermissionDenied);

  const std::string text = *repair::sync_list_quarantine(rig.env());
  // Checked on the raw text because the parsed object sorts its keys and would hide the order in
  // which they were written.
  EXPECT_TRUE(text.starts_with("[{\"file_name\":\"" + kNoteA + "-0.kln\",\"note_id_hex\":")) << text;
  const json listed = json::parse(text);
  std::vector<std::string> names;
  for (const auto& e : listed) {
    names.push_back(e.at("file_name"));
    // Despite its key the id keeps its dashes: it is the first 36 characters of the file name.
    EXPECT_EQ(e.at("note_id_hex"), e.at("file_name").get<std::string>().substr(0, 36));
  }
  // Byte order, not numeric order: "-10" precedes "-2" because '1' is below '2'. The plain name
  // follows the numbered ones because '-' sorts below '.', and "-0.kln" precedes "-007.kln"
  // because '.' sorts below '0'.
  EXPECT_EQ(names, (std::vector<std::string>{kNoteA + "-0.kln", kNoteA + "-007.kln", kNoteA + "-10.kln",
                                             kNoteA + "-2.kln", kNoteA + ".kln", kNoteB + ".kln"}));
  EXPECT_EQ(listed[0].at("size"), 5);
  // A file whose stat fails is still listed, with size 0 and no time, so the user can see that it
  // exists.
  EXPECT_EQ(listed[5].at("size"), 0);  // stat failed
  EXPECT_TRUE(listed[5].at("modified_epoch_ms").is_null());

  // No command takes a refused name to the disk.
  rig.keys.unlock(rig.state);
  // The vault is unlocked by now, so BadRequest has to come from the name; a locked vault would
  // answer Internal.
  rig.io.clear_calls();
  for (const auto& name : kRefusedNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(repair::sync_read_quarantine(rig.env(), name).error(), SyncDeviceError::BadRequest);
    EXPECT_EQ(repair::sync_restore_quarantine(rig.env(), name).error(), SyncDeviceError::BadRequest);
    EXPECT_EQ(repair::sync_delete_quarantine(rig.env(), name).error(), SyncDeviceError::BadRequest);
  }
  for (const auto& call : rig.io.calls())
    EXPECT_TRUE(call.op != Op::Read && call.op != Op::RemoveFile) << call.path;
}

TEST(SyncQuarantine, ReadOpensWithTheIdOfTheName) {
  FakeRig rig;
  rig.keys.unlock(rig.state);
  const fs::path q = rig.root / "quarantine";
  // The number only tells several parked copies of one note apart. The id used for opening is the
  // part before it.
  rig.io.add_file(q / (kNoteA + "-3.kln"), rig.keys.seal(kNoteA, "# Parked\n\nbody"));
  // A blob sealed for A under B's name: it is opened with B's id, fails, and ends as Internal. A
  // well-formed name with no file behind it is a BadRequest instead.
  rig.io.add_file(q / (kNoteB + ".kln"), rig.keys.seal(kNoteA, "sealed for A"));
  EXPECT_EQ(repair::sync_read_quarantine(rig.env(), kNoteA + "-3.kln")->view(), "# Parked\n\nbody");
  EXPECT_EQ(repair::sync_read_quarantine(rig.env(), kNoteB + ".kln").error(), SyncDeviceError::Internal);
  EXPECT_EQ(repair::sync_read_quarantine(rig.env(), kNoteA + ".kln").error(), SyncDeviceError::BadRequest);
}

TEST(SyncQuarantine, RestoreMakesANewNoteIndexesItAndRemovesTheFile) {
  DiskRig rig;
  rig.keys.unlock(rig.state);
  const std::string drawing =
      "---\nkind: drawing\n---\n# Sketch\n```excalidraw\n{\"elements\":[{\"type\":\"text\",\"text\":\"box\"}]}\n```\n";
  struct Case {
    const char* what;
    std::string text;
    std::string title;
    std::string body;
    bool attachments;
  };
  // For the drawing, the indexed body is the text inside its elements, "box", not the JSON around
  // it, and no attachments are indexed. Text without a heading gives an empty title, yet the note
  // is still restored.
  const Case cases[] = {
      {"a note", "# Parked\n\nbody", "Parked", "# Parked\n\nbody", true},
      {"a drawing", drawing, "Sketch", "box", false},
      {"blank lines", "\n\n", "", "\n\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one rig, so calls of the previous case would spoil the counts.
    rig.hooks.clear();
    const fs::path parked = rig.root / "quarantine" / (kNoteA + "-1.kln");
    const Bytes blob = rig.keys.seal(kNoteA, c.text);
    testkit::put_file(parked, std::string(blob.begin(), blob.end()));
    const auto id = repair::sync_restore_quarantine(rig.env(), kNoteA + "-1.kln");
    ASSERT_TRUE(id);
    EXPECT_TRUE(NoteId::parse(*id)) << *id;  // a version-7 id
    EXPECT_NE(*id, kNoteA);
    // The parked blob opens only under A's id, so reading it back under the new id shows that the
    // text was sealed afresh and not just copied over.
    EXPECT_EQ(rig.text_of(*id), c.text);
    EXPECT_FALSE(fs::exists(parked));
    const auto calls = rig.hooks.calls();
    ASSERT_FALSE(calls.empty());
    // The search index has to be the first hook told about the new note.
    EXPECT_EQ(calls.front(), (RecordingHooks::Call{"search_upsert", {*id, c.title, c.body}}));
    EXPECT_EQ(rig.hooks.count("index_note_attachments"), c.attachments ? 1u : 0u);
    EXPECT_EQ(rig.hooks.count("bump_local_change"), 1u);
  }
}

TEST(SyncQuarantine, ARestoreWhoseRemovalFailsKeepsTheNote) {
  testkit::TempDir dir;
  kelo::runtime::Runtime disk_rt{kelo::runtime::Runtime::Sizes{1, 2}};
  // The real disk below the faulty layer. It is declared ahead of the rig, which builds its I/O
  // from it and therefore has to be destroyed first.
  kelo_format::StdVaultIo disk(disk_rt);
  Rig<FaultyVaultIo> rig(dir.path(), disk);
  rig.keys.unlock(rig.state);
  const fs::path parked = rig.root / "quarantine" / (kNoteA + ".kln");
  const Bytes blob = rig.keys.seal(kNoteA, "kept");
  testkit::put_file(parked, std::string(blob.begin(), blob.end()));
  // Only the removal of the parked file fails; writing the new note goes through to the disk.
  rig.io.fail_on(Op::RemoveFile, parked, IoFailureKind::PermissionDenied);
  // The note is written before the parked file is removed, so a failure in between leaves the text
  // in two places and never in none. The error is returned even though the note exists, is indexed
  // and has been counted as a local change.
  EXPECT_EQ(repair::sync_restore_quarantine(rig.env(), kNoteA + ".kln").error(), SyncDeviceError::Internal);
  EXPECT_TRUE(fs::exists(parked));
  std::size_t notes = 0;
  for (const auto& e : fs::directory_iterator(rig.root / "notes")) notes += e.path().extension() == ".kln";
  EXPECT_EQ(notes, 1u);
  EXPECT_EQ(rig.hooks.count("search_upsert"), 1u);
  EXPECT_EQ(rig.hooks.count("bump_local_change"), 1u);

  // Locked: nothing to open it with, and no note is made.
  (void)rig.state.take(*VaultId::parse(kVaultId));
  // Lifts the planned fault, so that the error below can only come from the vault being locked.
  rig.io.clear_failures();
  EXPECT_EQ(repair::sync_restore_quarantine(rig.env(), kNoteA + ".kln").error(), SyncDeviceError::Internal);
  EXPECT_TRUE(fs::exists(parked));
}

TEST(SyncQuarantine, TwoRestoresOfOneFileMakeOneNote) {
  // The outcome depends on thread timing, so several rounds give the two restores more chances to
  // overlap.
  for (int round = 0; round < 5; ++round) {
    DiskRig rig;
    rig.keys.unlock(rig.state);
    const Bytes blob = rig.keys.seal(kNoteA, "once");
    testkit::put_file(rig.root / "quarantine" / (kNoteA + ".kln"), std::string(blob.begin(), blob.end()));
    // Both threads spin on this flag, so neither gets a head start from being created first.
    std::atomic<bool> go{false};
    const auto restore = [&] {
      while (!go) std::this_thread::yield();
      return repair::sync_restore_quarantine(rig.env(), kNoteA + ".kln");
    };
    auto first = std::async(std::launch::async, restore);
    auto second = std::async(std::launch::async, restore);
    go = true;
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_NE(a.has_value(), b.has_value());
    // Picks the one that lost. It finds the parked file gone and reports what any name without a
    // file gets.
    EXPECT_EQ((a ? b : a).error(), SyncDeviceError::BadRequest);
    EXPECT_EQ(rig.notes().size(), 1u);
  }
}

TEST(SyncQuarantine, DeleteNeedsAnUnlockedSlot) {
  FakeRig rig;
  const fs::path parked = rig.root / "quarantine" / (kNoteA + ".kln");
  rig.io.add_file(parked, "x");
  // Deleting needs no key to do its work, yet a locked vault refuses it and the file stays.
  EXPECT_EQ(repair::sync_delete_quarantine(rig.env(), kNoteA + ".kln").error(), SyncDeviceError::Internal);
  EXPECT_TRUE(rig.io.has_file(parked));
  rig.keys.unlock(rig.state);
  ASSERT_TRUE(repair::sync_delete_quarantine(rig.env(), kNoteA + ".kln"));
  EXPECT_FALSE(rig.io.has_file(parked));
  // The file is gone by now. Unlike reading or restoring, which answer BadRequest for a missing
  // file, deleting reports Internal.
  EXPECT_EQ(repair::sync_delete_quarantine(rig.env(), kNoteA + ".kln").error(), SyncDeviceError::Internal);
}

// ---- staged conflicts ------------------------------------------------------------

struct ConflictRig : FakeRig {
  fs::path dir() const { return root / "conflicts"; }
  // A staged conflict is a pair: the copy in ".kln" and its version and nonce in ".meta". Passing
  // no meta stages the copy alone.
  void stage(const std::string& hex, std::optional<std::string> meta, std::string_view blob = "blob") {
    io.add_file(dir() / (hex + ".kln"), blob);
    if (meta) io.add_file(dir() / (hex + ".meta"), *meta);
  }
  // Looks at the copy only; the tests check the meta file separately where it matters.
  bool staged(const std::string& hex) const { return io.has_file(dir() / (hex + ".kln")); }
};

TEST(SyncConflicts, ResolveRecordsTheMetaOrLeavesEverythingAsItWas) {
  const std::string max = "18446744073709551615";
  struct Case {
    std::string meta;
    std::optional<std::uint64_t> version;  // none: Internal
    std::string nonce;
  };
  // The first line is the version, the second the nonce, and later lines are ignored. "007\r\n"
  // reads as 7: leading zeros and one plus sign are accepted and the CR is dropped. A missing
  // second line gives an empty nonce. Blanks around the number are refused, and so is the value
  // one above the 64-bit maximum, which must not wrap to 0.
  const Case cases[] = {
      {"7\n" + kNonceHex, 7, kNonceHex},
      {"+7\n" + kNonceHex, 7, kNonceHex},
      {"007\r\n" + kNonceHex + "\r\nmore", 7, kNonceHex},
      {"7", 7, ""},
      {"7\n", 7, ""},
      {max + "\nn", UINT64_MAX, "n"},
      {"18446744073709551616\nn", std::nullopt, ""},
      {" 7\nn", std::nullopt, ""},
      {"7 \nn", std::nullopt, ""},
      {"-1\nn", std::nullopt, ""},
      {"+\nn", std::nullopt, ""},
      {"++7\nn", std::nullopt, ""},
      {"\nn", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"0x7\nn", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    ConflictRig rig;
    rig.stage(kHexA, c.meta);
    const auto r = repair::sync_resolve_conflict(rig.env(), kHexA);
    // A version that does not parse stops the command before it changes anything: copy and meta
    // stay, and no sync state is created.
    if (!c.version) {
      EXPECT_EQ(r.error(), SyncDeviceError::Internal);
      EXPECT_TRUE(rig.staged(kHexA));
      EXPECT_TRUE(rig.io.has_file(rig.dir() / (kHexA + ".meta")));
      EXPECT_FALSE(rig.io.has_file(rig.root / "sync-state.json"));
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_FALSE(rig.staged(kHexA));
    EXPECT_FALSE(rig.io.has_file(rig.dir() / (kHexA + ".meta")));
    // Without sync-state.json one is made holding just this entry.
    const auto s = rig.sync_state();
    ASSERT_EQ(s.blobs.size(), 1u);
    EXPECT_EQ(s.blobs.at(kHexA), (kelo_format::sync_state::BlobSyncState{*c.version, c.nonce, {}}));
  }
}

TEST(SyncConflicts, ResolveWithoutAReadableMetaOnlyDropsTheCopy) {
  // Either no meta file or one that is not UTF-8, as the byte 0xff never occurs there. Both count
  // as having nothing to record, so the resolve succeeds; a readable meta with a bad version is an
  // error instead.
  for (const std::optional<std::string>& meta : {std::optional<std::string>(), std::optional<std::string>("7\n\xff")}) {
    ConflictRig rig;
    rig.stage(kHexA, meta);
    ASSERT_TRUE(repair::sync_resolve_conflict(rig.env(), kHexA));
    EXPECT_FALSE(rig.staged(kHexA));
    EXPECT_FALSE(rig.io.has_file(rig.root / "sync-state.json"));
  }
  // A sync state that does not read is not overwritten, and the copy stays.
  ConflictRig rig;
  // This time the meta is good and the sync state is not. The version has to be recorded before
  // the copy may go, so a failed record keeps the copy.
  rig.stage(kHexA, "7\n" + kNonceHex);
  rig.io.add_file(rig.root / "sync-state.json", "{damaged");
  EXPECT_EQ(repair::sync_resolve_conflict(rig.env(), kHexA).error(), SyncDeviceError::Internal);
  EXPECT_TRUE(rig.staged(kHexA));
  EXPECT_EQ(*rig.io.file_text(rig.root / "sync-state.json"), "{damaged");
}

TEST(SyncConflicts, AnIdInUpperCaseNamesTheLowerCasePairAndKey) {
  ConflictRig rig;
  rig.keys.unlock(rig.state);
  rig.stage(kHexA, "9\n" + kNonceHex, "");
  // Replaces the empty copy just staged with one that really opens; it is sealed for A's dashed
  // id, which is the same id as the hex name.
  rig.io.add_file(rig.dir() / (kHexA + ".kln"), rig.keys.seal(kNoteA, "server copy"));
  sync::state::SyncState s;
  // An older entry with a filled third field, so the check below can tell a replaced entry from a
  // merged one.
  s.blobs[kHexA] = {1, std::string(48, '0'), {"ab"}};
  s.cursor = 5;
  ASSERT_TRUE(sync::state::write_record(rig.io, rig.root, s));

  // Taken twice because taking only reads: the copy stays pending until it is resolved.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(repair::sync_take_conflict(rig.env(), upper(kHexA))->view(), "server copy");
  EXPECT_EQ(*repair::sync_pending_conflicts(rig.env()), std::vector<std::string>{kHexA});

  ASSERT_TRUE(repair::sync_resolve_conflict(rig.env(), upper(kHexA)));
  EXPECT_FALSE(rig.staged(kHexA));
  const auto after = rig.sync_state();
  // Still one entry: the upper-case id has to land on the existing lower-case key and not add a
  // second. The cursor shows that the rest of the state survives.
  EXPECT_EQ(after.blobs.size(), 1u);
  EXPECT_EQ(after.blobs.at(kHexA), (kelo_format::sync_state::BlobSyncState{9, kNonceHex, {}}));
  EXPECT_EQ(after.cursor, 5u);
  EXPECT_EQ(*repair::sync_pending_conflicts(rig.env()), std::vector<std::string>{});
  EXPECT_EQ(repair::sync_take_conflict(rig.env(), kHexA).error(), SyncDeviceError::BadRequest);
}

TEST(SyncConflicts, ACopyStagedDuringTheResolveStaysPending) {
  ConflictRig rig;
  rig.stage(kHexA, "7\n" + kNonceHex, "old");
  // Starts as true so that the test also fails if the seam is never run.
  bool staging_was_free = true;
  repair::ResolveSeam seam{[&] {
    // The attempt needs a second thread, since `try_lock` on a std::mutex is undefined for the
    // thread that already owns it. The join makes the result visible before the seam goes on.
    std::thread([&] {
      staging_was_free = sync::pending_conflicts::conflict_staging_mutex().try_lock();
      if (staging_was_free) sync::pending_conflicts::conflict_staging_mutex().unlock();
    }).join();
    rig.stage(kHexA, "8\n" + std::string(48, 'd'), "new");  // a writer that ignored the mutex
  }};
  // Calls the inner function because it accepts a seam, which runs after the meta was read and
  // before the copy is dropped.
  ASSERT_TRUE(repair::resolve_conflict(rig.io, rig.root, kHexA, seam));
  EXPECT_FALSE(staging_was_free);
  // The new copy differs from the one that was resolved, so it is left in place, while the state
  // records version 7 as read before the exchange.
  EXPECT_EQ(*rig.io.file_text(rig.dir() / (kHexA + ".kln")), "new");
  EXPECT_EQ(rig.sync_state().blobs.at(kHexA).version, 7u);
  // The next resolve takes the new copy.
  ASSERT_TRUE(repair::sync_resolve_conflict(rig.env(), kHexA));
  EXPECT_FALSE(rig.staged(kHexA));
  EXPECT_EQ(rig.sync_state().blobs.at(kHexA).version, 8u);
}

TEST(SyncConflicts, IdsThatAreNot32HexDigitsNeverReachTheDisk) {
  ConflictRig rig;
  rig.keys.unlock(rig.state);
  // A file that matches the first refused id really exists, so the refusal cannot come from a
  // failed lookup. The listing shows it by its file name without checking its form.
  rig.stage("abc", "1\nn");
  EXPECT_EQ(*repair::sync_pending_conflicts(rig.env()), std::vector<std::string>{"abc"});
  rig.io.clear_calls();
  // The three ids with dots or a slash are exactly 32 characters long, "../" plus 29 for instance,
  // so a check of the length alone would let them through. The others are too short, too long or
  // hold a character that is not a hex digit.
  for (const std::string& id : {std::string("abc"), "../" + kHexA.substr(3), kHexA.substr(0, 16) + "/" + kHexA.substr(17),
                               std::string(30, 'a') + "..", kNoteA, kHexA + "0", kHexA.substr(1), std::string(32, 'g')}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(repair::sync_take_conflict(rig.env(), id).error(), SyncDeviceError::BadRequest);
    EXPECT_EQ(repair::sync_resolve_conflict(rig.env(), id).error(), SyncDeviceError::BadRequest);
    EXPECT_EQ(repair::sync_mark_tombstone(rig.env(), id).error(), SyncDeviceError::BadRequest);
  }
  // Stricter than for the quarantine names: no I/O call of any kind may be made.
  EXPECT_TRUE(rig.io.calls().empty());
  EXPECT_EQ(rig.hooks.count("bump_local_change"), 0u);
}

// ---- note deletions --------------------------------------------------------------

TEST(SyncMarkTombstone, RewritesTheQueueSortedTrimmedAndInLowerCase) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string id;
    std::string after;
  };
  // Lines are trimmed, blank ones dropped, duplicates merged and the rest sorted, with no newline
  // at the end: c, a and the new b come out as a, b, c. A queue that is not UTF-8 is dropped as a
  // whole, so even its readable first line is gone.
  const Case cases[] = {
      {"no queue", std::nullopt, b, b},
      {"empty queue", "", b, b},
      {"already queued", a + "\n" + b, b, a + "\n" + b},
      {"upper case", a, upper(c), a + "\n" + c},
      {"spaces, CR and blank lines", "  " + c + " \r\n\r\n\n\t" + a + "\r\n \n", b, a + "\n" + b + "\n" + c},
      {"duplicates", c + "\n" + c + "\n", a, a + "\n" + c},
      {"not UTF-8", a + "\n\xff\xfe", b, b},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    FakeRig rig;
    const fs::path queue = rig.root / "pending-tombstones";
    if (t.before) rig.io.add_file(queue, *t.before);
    ASSERT_TRUE(repair::sync_mark_tombstone(rig.env(), t.id));
    EXPECT_EQ(*rig.io.file_text(queue), t.after);
    // The queue file has to be written with private access.
    EXPECT_TRUE(rig.io.is_private(queue));
    EXPECT_EQ(rig.hooks.count("bump_local_change"), 1u);
    // Marking again changes no byte.
    ASSERT_TRUE(repair::sync_mark_tombstone(rig.env(), t.id));
    EXPECT_EQ(*rig.io.file_text(queue), t.after);
  }

  FakeRig rig;
  // Makes the one write of the queue fail. A deletion that was not queued must not be counted as a
  // local change either.
  rig.io.fail_next(Op::Write, IoFailureKind::NoSpace);
  EXPECT_EQ(repair::sync_mark_tombstone(rig.env(), a).error(), SyncDeviceError::Internal);
  EXPECT_EQ(rig.hooks.count("bump_local_change"), 0u);
}

}  // namespace

}  // namespace sync_repair_test
