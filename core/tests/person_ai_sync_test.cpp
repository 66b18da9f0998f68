// A member's private assistant data kept in step with the person's profile
// on the server: the step's table against a scripted server, the profile
// requests on a scripted transport, and two devices of one person against
// the loopback fake server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/chats.hpp"
#include "kelo_core/memory.hpp"
#include "kelo_core/vault_paths.hpp"
#include "log_capture.hpp"
#include "member_accept_rig.hpp"
#include "plugins/chats/store.hpp"
#include "kelo_core/plugins/memory/person_ai.hpp"
#include "plugins/memory/store.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/people/person_ai_sync.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/agent_memory_catalog_blob.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"
#include "protocol/records/person_profile_blob.hpp"
#include "person_ai_fixtures.hpp"
#include "unlock_fixtures.hpp"

namespace person_ai_sync_test {

namespace {

namespace fs = std::filesystem;
namespace chats = kelo_core::plugins::chats;
namespace mem = kelo_core::plugins::memory;
namespace pai = kelo_core::plugins::memory::person_ai;
namespace pas = kelo_core::plugins::sync::person_ai_sync;
namespace pa = kelo_core::plugins::sync::person_account;
using nlohmann::json;
using person_ai_fixtures::fixture;
using person_ai_fixtures::id16;
using person_ai_fixtures::person;
using Bytes = std::vector<std::uint8_t>;

// The server as a script: what the GET answers, and every PUT kept.
struct Scripted : pas::ProfileServer {
  // NotFound is a success without a value, which tells the sync that no profile exists yet. Fails
  // is the error itself, and Serves hands out the bytes in served. The sync has to tell the first
  // two apart: it may upload after NotFound, but not after Fails.
  enum class Get { NotFound, Fails, Serves };
  Get get = Get::NotFound;
  std::string served;
  // read and write override const methods, so the counter and the kept uploads must be mutable for
  // a test to see what was asked.
  mutable int reads = 0;
  mutable std::vector<std::string> puts;

  kelo::Result<std::optional<kelo::SecretBytes>, pas::Failed> read(kelo::runtime::Runtime&, const kelo_core::HostCtx&,
                                                                   const kelo_format::VaultIo&,
                                                                   const kelo_core::VaultRuntimeState&) const override {
    ++reads;
    if (get == Get::Fails) return kelo::err(pas::Failed{});
    if (get == Get::NotFound) return std::optional<kelo::SecretBytes>();
    return std::optional(kelo::SecretBytes(served.begin(), served.end()));
  }
  kelo::Result<void, pas::Failed> write(kelo::runtime::Runtime&, const kelo_core::HostCtx&, const kelo_format::VaultIo&,
                                        const kelo_core::VaultRuntimeState&,
                                        std::span<const std::uint8_t> plaintext) const override {
    // An upload is only recorded and does not change served. A test that wants the server to hold
    // it must copy it back and switch get to Serves before the next run.
    puts.emplace_back(plaintext.begin(), plaintext.end());
    return {};
  }
};

// A vault on disk unlocked as a member (or as its owner), the person signed
// in with a profile.
struct Member {
  // The file on disk and the key in the slot must be of the same kind: ntv6 goes with the group
  // key of a member, ntv5 with the root key of an owner. The vault directory is made first because
  // vault.meta is written into it, and the slot and the person session are both filled before a
  // test can call sync.
  explicit Member(bool private_ai = true) {
    root = kelo_core::paths::vault_root_for_id_from_base(tmp.path() / "data", vault_id);
    fs::create_directories(root);
    EXPECT_TRUE(io.write(root / "vault.meta", private_ai ? fixture().ntv6 : fixture().ntv5,
                         kelo_format::WriteOptions::vault_file()));
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(fixture().items_key);
    v.binding_id = fixture().binding_id;
    if (private_ai) v.group_key.emplace(fixture().group_key);
    else v.root_key.emplace(fixture().root_key);
    EXPECT_TRUE(state.set_unlocked_locking_others(vault_id, std::move(v), state.lock_ticket()));
    kelo_core::PersonSessionInstall install;
    install.key_pair = kelo_core::copy_key_pair(person());
    install.person_id = id16(0x61);
    // The profile id 0x62 and profile_key are the pair that record() uses to open the cache, so a
    // change here must be made there as well.
    install.profile = kelo_core::PersonProfile{id16(0x62), kelo_core::Key32(profile_key)};
    EXPECT_TRUE(state.install_person_session_if_generation(std::move(install), state.person_session_generation()));
    // A fixed clock, so a time taken from the host is the same in each run and cannot make two
    // caches differ.
    host.set_now_millis(1'700'000'000'000);
  }
  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks, nullptr}; }
  // The scripted server is handed in as the last argument. TwoDevices calls the same function
  // without it and so reaches the loopback server instead.
  kelo::Result<void, pas::Failed> sync(const Scripted& server) {
    return pas::person_ai_sync_from_host(rt, host, io, state, server);
  }
  // Returns the sealed bytes as they lie on disk, not the opened record. Two equal results around
  // a run therefore show that the file kept its content down to the seal. A file that cannot be
  // read gives nullopt, so a missing cache compares equal to another missing one.
  std::optional<Bytes> cache() const {
    auto b = io.read(root / "vault.person-ai");
    if (!b) return std::nullopt;
    return *b;
  }
  // Opens the cache independently of the sync, with the profile id and key installed by the
  // constructor and the account hash of ntv6. It therefore suits members built with private_ai
  // set, whose vault.meta is that same ntv6.
  pai::StateRead record() const {
    return pai::read_person_ai_state(io, root, id16(0x62), profile_key, fixture_vault_id());
  }
  protocol::types::AccountNumberHash fixture_vault_id() const {
    auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(fixture().ntv6);
    return parsed->account_number_hash;
  }
  // Puts the owner's code where a run looks for it before any cache holds one. Only this field is
  // set; the rest of the sync state keeps its defaults.
  void pin_in_sync_state(const std::string& code) {
    kelo_core::plugins::sync::state::SyncState s;
    s.owner_identity_code = code;
    ASSERT_TRUE(kelo_core::plugins::sync::state::write_record(io, root, s));
  }

  // Members are built in this order and destroyed in reverse. tmp must come before host, which
  // takes its path, and rt before io, which works on it until its own end. root stays empty until
  // the constructor body fills it from tmp and vault_id.
  kelo_core::VaultId vault_id = kelo_core::VaultId::mint();
  testkit::TempDir tmp;
  kelo_core::testing::FakeHost host{tmp.path() / "data"};
  fs::path root;
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  std::array<std::uint8_t, 32> profile_key = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x5A);
    return k;
  }();
};

// Going through json escapes the text, so quotes or backslashes in a turn still give valid JSON.
std::string turn(const std::string& id, const std::string& text) {
  return json({{"id", id}, {"role", "user"}, {"text", text}}).dump();
}
// The turns are already JSON text, so they are joined with commas and not encoded a second time.
// payload({turn("a", "hi")}) gives {"turns":[{"id":"a","role":"user","text":"hi"}]}, and an empty
// list gives {"turns":[]}.
std::string payload(std::initializer_list<std::string> turns) {
  std::string out = R"({"turns":[)";
  bool first = true;
  for (const auto& t : turns) {
    if (!first) out += ",";
    out += t;
    first = false;
  }
  return out + "]}";
}

// A fixed id of 32 lower-case hex digits. Passing it to chats_create_from_host lets two devices
// create the same conversation; passing nullopt there gives a conversation an id of its own.
const std::string kConv = "0190a0b0c0d07000800000000000abcd";

// Each block builds its own Member and server, so no cache, pin or counter passes from one case to
// the next. Within a block the runs do build on each other.
TEST(PersonAiSyncSteps, TheTableOfOneRun) {
  {
    // Not private: nothing is asked.
    Member m(false);
    Scripted server;
    EXPECT_TRUE(m.sync(server));
    EXPECT_EQ(server.reads, 0);
  }
  {
    // No cache, no profile, no pin: nothing written or sent.
    Member m;
    Scripted server;
    EXPECT_TRUE(m.sync(server));
    // The profile is asked for even when there is nothing local, since another device may have
    // uploaded one. Only after the answer NotFound does the run end without a file or an upload.
    EXPECT_EQ(server.reads, 1);
    EXPECT_FALSE(m.cache());
    EXPECT_TRUE(server.puts.empty());
  }
  {
    // A pin in the sync state: the cache is made with it and uploaded.
    Member m;
    m.pin_in_sync_state("OWNER-A");
    Scripted server;
    EXPECT_TRUE(m.sync(server));
    ASSERT_EQ(server.puts.size(), 1u);
    // The whole text is compared, not its parsed fields. This fixes the order of the keys and
    // shows that the empty personality and file map are left out of the upload.
    EXPECT_EQ(server.puts[0], R"({"v":1,"owner_identity_code":"OWNER-A"})");
    const auto record = m.record();
    ASSERT_EQ(record.outcome, pai::CacheRead::Record);
    EXPECT_EQ(record.state.owner_identity_code, "OWNER-A");
    // Run again: the server now holds it, nothing new.
    server.get = Scripted::Get::Serves;
    server.served = server.puts[0];
    // Taken after the first run, so it holds the cache with the pin. The count of one upload below
    // still belongs to that first run: the second adds none, because merged, cached and served
    // state are the same.
    const auto before = m.cache();
    EXPECT_TRUE(m.sync(server));
    EXPECT_EQ(server.puts.size(), 1u);
    EXPECT_EQ(m.cache(), before);
  }
  {
    // The server refuses (401 and the like): the cache stays as it was.
    Member m;
    // Creating a chat in a private vault is what makes the cache here. The check that before has a
    // value matters: without it, two missing files would satisfy the comparison below.
    ASSERT_TRUE(chats::chats_create_from_host(m.env(), payload({turn("a", "hi")}), kConv, std::nullopt, std::nullopt));
    const auto before = m.cache();
    ASSERT_TRUE(before);
    // Set after the chat, so the pin is in the sync state but not yet in the cache. The unchanged
    // cache then shows that a failed read stops the run before even the pin is seeded.
    m.pin_in_sync_state("OWNER-A");
    Scripted server;
    server.get = Scripted::Get::Fails;
    EXPECT_FALSE(m.sync(server));
    EXPECT_EQ(m.cache(), before);
    EXPECT_TRUE(server.puts.empty());
  }
  {
    // A profile that opens but is no record: the seeded pin is kept here,
    // the server's copy is never written over.
    Member m;
    m.pin_in_sync_state("OWNER-A");
    Scripted server;
    server.get = Scripted::Get::Serves;
    server.served = R"({"v":2})";
    // The run counts as a success: a profile that cannot be read as a record holds back the
    // upload, not the local work.
    EXPECT_TRUE(m.sync(server));
    EXPECT_TRUE(server.puts.empty());
    EXPECT_EQ(m.record().state.owner_identity_code, "OWNER-A");
  }
  {
    // Two owner pins: the local one stays, said once.
    Member m;
    m.pin_in_sync_state("OWNER-A");
    Scripted first;
    // This run moves OWNER-A from the sync state into the cache, so the next one meets a conflict
    // between cache and profile.
    ASSERT_TRUE(m.sync(first));
    // Capturing starts only now, so the count below covers the second run alone.
    log_capture::LogCapture logs;
    Scripted server;
    server.get = Scripted::Get::Serves;
    server.served = R"({"v":1,"owner_identity_code":"OWNER-B"})";
    EXPECT_TRUE(m.sync(server));
    EXPECT_EQ(logs.count("different pinned owner identity"), 1u);
    EXPECT_EQ(m.record().state.owner_identity_code, "OWNER-A");
    // The merged record differs from what the server holds, so it is uploaded once and OWNER-A
    // replaces OWNER-B there.
    ASSERT_EQ(server.puts.size(), 1u);
    EXPECT_EQ(json::parse(server.puts[0])["owner_identity_code"], "OWNER-A");
  }
}

TEST(PersonAiSyncSteps, APersonalityMergeTakesTheNewestDirectives) {
  const struct {
    // A tie at 10 and 10 keeps the local side; the remote one wins only when strictly newer, as
    // with 10 against 11. Without a rule for ties, two devices with equal times could not be sure
    // which text to keep.
    std::uint64_t local, remote;
    bool remote_wins;
  } cases[] = {{10, 10, false}, {10, 11, true}, {11, 10, false}};
  for (const auto& c : cases) {
    pas::PersonAiState local, remote;
    const std::string l = mem::personality_json({{{"mine", c.local}}});
    const std::string r = mem::personality_json({{{"theirs", c.remote}}});
    local.set_personality(std::span(reinterpret_cast<const std::uint8_t*>(l.data()), l.size()));
    remote.set_personality(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
    // The expected value is one side's hex taken whole. The two lists of directives are not
    // joined, so "mine" and "theirs" never stand together in the result.
    const auto want = c.remote_wins ? remote.personality_hex : local.personality_hex;
    std::array<std::uint8_t, 32> key{};
    auto merged = pas::merge_person_ai(local, remote, protocol::aead::AadVersion::V0_2, key, {});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->personality_hex, want) << c.local << " " << c.remote;
  }
}

// Two records sealed under one key, their catalogs made from rows.
struct Records {
  // The helpers seal and merge opens with this one key and the vault hash below. Both must be the
  // same on either path, or merge could not open the catalogs built here.
  std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x5A);
    return k;
  }();
  protocol::types::AccountNumberHash vault{};
  static constexpr auto kV = protocol::aead::AadVersion::V0_2;

  // The catalog is turned to JSON, sealed under a subkey derived for this purpose alone, and
  // written as lower-case hex, the form in which the file map of a PersonAiState holds its values.
  // The two helpers below do the same under their own purposes, so a blob put under the wrong name
  // would not open.
  std::string sealed_memory_catalog(const mem::MemoryCatalog& c) const {
    const auto k = protocol::subkey::derive_subkey_versioned(key, kV, protocol::subkey::VaultPurpose::AgentMemoryCatalogKey);
    const auto json = mem::serialise_catalog(c);
    auto b = protocol::agent_memory_catalog_blob::encode_agent_memory_catalog_blob_versioned(
        kV, k.span(), vault, member_accept_rig::bytes_of(json));
    return kelo::hex::encode_lower(*b);
  }
  std::string sealed_conversation(const std::string& id_hex, const std::string& json) const {
    const auto k = protocol::subkey::derive_subkey_versioned(key, kV, protocol::subkey::VaultPurpose::ChatsKey);
    // Decoding ignores case, so an id in upper case yields the same 16 bytes and can still be
    // sealed. The last case of the conversation test relies on this to get as far as the merge.
    auto id = kelo::hex::decode_ci<16>(id_hex);
    auto b = protocol::chats_blob::encode_chats_blob_versioned(kV, k.span(), vault, *id, member_accept_rig::bytes_of(json));
    return kelo::hex::encode_lower(*b);
  }
  std::string sealed_chats_catalog(const chats::ChatsCatalog& c) const {
    const auto k = protocol::subkey::derive_subkey_versioned(key, kV, protocol::subkey::VaultPurpose::ChatsCatalogKey);
    const auto json = chats::serialise_catalog(c);
    auto b = protocol::chats_catalog_blob::encode_chats_catalog_blob_versioned(kV, k.span(), vault,
                                                                              member_accept_rig::bytes_of(json));
    return kelo::hex::encode_lower(*b);
  }
  // Argument order matters: a is the local side and b the remote one, and ties go to a.
  kelo::Result<pas::PersonAiState, pas::Failed> merge(const pas::PersonAiState& a, const pas::PersonAiState& b) const {
    return pas::merge_person_ai(a, b, kV, key, vault);
  }
};

TEST(PersonAiSyncMerge, EntryFilesFollowTheCatalogVersionsAndPendingListsStayLocal) {
  Records r;
  const std::string e1(32, '1');
  const struct {
    // Equal versions keep the local file, 3 against 4 takes the remote one, and 4 against 3 the
    // local one. In the last row the newer remote version is a deletion, so the entry file
    // vanishes although both sides still carry one.
    std::uint64_t local, remote;
    bool tombstoned;
    const char* want;  // "local", "remote" or "" for no file
  } cases[] = {{3, 3, false, "local"}, {3, 4, false, "remote"}, {4, 3, false, "local"}, {3, 4, true, ""}};
  for (const auto& c : cases) {
    pas::PersonAiState a, b;
    mem::MemoryCatalog ca, cb;
    // The first value is the row's version and the second its deletion mark; the others are the
    // same on both sides, so they cannot decide the outcome.
    ca[e1] = {c.local, std::nullopt, 1, 2, false, {}};
    cb[e1] = {c.remote, c.tombstoned ? std::optional<std::uint64_t>(9) : std::nullopt, 1, 2, false, {}};
    a.files["vault.agent-memory"] = r.sealed_memory_catalog(ca);
    b.files["vault.agent-memory"] = r.sealed_memory_catalog(cb);
    // One byte each in hex and not a sealed record. The merge passes entry files on without
    // opening them, and the value tells which side won.
    a.files["memories/" + e1] = "aa";
    b.files["memories/" + e1] = "bb";
    // Each side has a pending list under a different name. The local one must survive and the
    // remote one must not appear, since it records work that only the other device still has to
    // do.
    a.files["pending-memory-tombstones"] = "00";
    b.files["pending-chats-tombstones"] = "11";
    auto m = r.merge(a, b);
    ASSERT_TRUE(m);
    const std::string want = c.want;
    if (want.empty()) {
      EXPECT_FALSE(m->files.contains("memories/" + e1));
    } else {
      EXPECT_EQ(m->files.at("memories/" + e1), want == "local" ? "aa" : "bb") << c.local << " " << c.remote;
    }
    EXPECT_EQ(m->files.at("pending-memory-tombstones"), "00");
    EXPECT_FALSE(m->files.contains("pending-chats-tombstones"));
  }
}

TEST(PersonAiSyncMerge, ConversationsOnBothSidesMergeByTurnAndABadIdFailsTheRun) {
  Records r;
  const std::string id = "0190a0b0c0d07000800000000000abcd";
  chats::ChatsCatalog cat;
  cat[id] = {2, std::nullopt, 1, 2, "t", {}, {}};
  pas::PersonAiState a, b;
  a.files["vault.chats"] = r.sealed_chats_catalog(cat);
  // The catalog is copied, so both sides hold the very same bytes. The conversations below are
  // sealed in two separate calls and are equal in their text only.
  b.files["vault.chats"] = a.files["vault.chats"];
  const std::string same = payload({turn("x", "one")});
  a.files["chats/" + id] = r.sealed_conversation(id, same);
  b.files["chats/" + id] = r.sealed_conversation(id, same);
  // Equal on both sides: the local bytes, not a new seal; the catalog too.
  auto m = r.merge(a, b);
  ASSERT_TRUE(m);
  // Comparing the whole map also catches a file that was added, dropped or sealed again. A fresh
  // seal on each run would look like a change and keep the devices uploading to each other.
  EXPECT_EQ(m->files, a.files);

  // Local has turn x, remote has x and y. The union is x, y, which is exactly the remote
  // conversation, so its sealed bytes are taken as they are and nothing new is sealed.
  b.files["chats/" + id] = r.sealed_conversation(id, payload({turn("x", "one"), turn("y", "two")}));
  m = r.merge(a, b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->files.at("chats/" + id), b.files.at("chats/" + id));

  // A catalog key in upper case cannot name a conversation held on both sides.
  const std::string upper = "0190A0B0C0D07000800000000000ABCD";
  chats::ChatsCatalog bad;
  bad[upper] = cat[id];
  // Both sides are identical and each blob was sealed without trouble, so the spelling of the id
  // is the only thing left to refuse. The whole merge fails; the conversation is not skipped.
  a.files = {{"vault.chats", r.sealed_chats_catalog(bad)}, {"chats/" + upper, r.sealed_conversation(upper, same)}};
  b.files = a.files;
  EXPECT_FALSE(r.merge(a, b));
}

TEST(PersonAiSyncRequests, ThePutCarriesTheSealedProfileAndOnly200Succeeds) {
  namespace tr = kelo_core::plugins::sync::transport;
  // Keeps the parts of the last request and answers with the chosen status, empty in all else.
  // Each call overwrites the one before, so the checks on method, path, body and token must come
  // before the loop over statuses.
  struct T final : tr::SyncTransport {
    std::uint16_t status = 200;
    mutable std::string method, path, body, token;
    kelo::Result<tr::TransportResponseExt, tr::TransportError> request_ext(
        tr::HttpMethod m, std::string_view p, const tr::HeaderList&, std::span<const std::uint8_t> b,
        std::optional<std::string_view> bearer) const override {
      method = m == tr::HttpMethod::Put ? "PUT" : "other";
      path = std::string(p);
      body.assign(b.begin(), b.end());
      // A request without a bearer leaves an empty token, so finding "0f" below proves that one
      // was passed.
      token = bearer ? std::string(*bearer) : "";
      return tr::TransportResponseExt{{}, {}, status};
    }
    kelo::Result<tr::SseStream, tr::SseOpenError> open_sse(std::string_view, std::optional<std::string_view>,
                                                           std::optional<std::chrono::milliseconds>) const override {
      return kelo::err(tr::SseOpenError::unauthorized());
    }
  } t;
  pa::Id16 acct{}, profile{};
  acct.fill(0xA0);
  profile.fill(0x01);
  ASSERT_TRUE(pa::person_profile_write_request(t, "0f", acct, profile, member_accept_rig::bytes_of("sealed")));
  EXPECT_EQ(t.method, "PUT");
  // Compared with the path builder and not with a literal: this shows that the write goes to the
  // profile of these two ids in this order, and leaves the wording of the path to profile_path.
  EXPECT_EQ(t.path, pa::profile_path(acct, profile));
  EXPECT_EQ(t.body, "sealed");
  EXPECT_EQ(t.token, "0f");
  // 201 is in the list on purpose: another status of the 2xx range is no success either.
  for (std::uint16_t status : {201, 401, 403, 404, 500}) {
    t.status = status;
    EXPECT_FALSE(pa::person_profile_write_request(t, "0f", acct, profile, member_accept_rig::bytes_of("x")))
        << status;
  }
}

// ---- two devices of one person on the loopback server

using member_accept_rig::Person;
using member_accept_rig::Server;

// The person's profile of the vault on the server, sealed under the key
// the phrase derives.
void seed_profile(Server& server, const Person& p, const std::string& plaintext) {
  const auto& hash = member_accept_rig::mr::fixture_vault().account_hash;
  // The id follows from the person id and the vault's account hash alone, so both devices arrive
  // at the same profile without telling each other.
  const auto profile_id = protocol::kdf::person_profile_id(p.person_id, hash.bytes);
  // The key depends on the phrase, the profile id and the cost. The devices must derive with this
  // same test cost, or they could not open the blob.
  auto key = protocol::kdf::derive_person_vault_profile_key(p.phrase.bytes(), profile_id, unlock_fixtures::kTestKdf);
  ASSERT_TRUE(key);
  auto blob = protocol::person_profile_blob::encode_person_profile_blob(key->span(), profile_id, hash,
                                                                        member_accept_rig::bytes_of(plaintext));
  ASSERT_TRUE(blob);
  auto t = kelo_core::plugins::sync::http_transport::build_transport(server.s.endpoint());
  ASSERT_TRUE(t);
  // The blob is sent with a plain request, past the sync code under test, so a fault there cannot
  // hide in the set-up.
  auto r = (*t)->request(kelo_core::plugins::sync::transport::HttpMethod::Put, pa::profile_path(hash.bytes, profile_id),
                         *blob, p.token);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
}

// Device a joins the owner's vault, the profile is seeded, and then b joins as the same person:
// both are built from one phrase and one letter. The server is declared first because the owner
// and both devices are built on it. Each device has its own id for the vault, which root() looks
// up.
struct TwoDevices {
  Server server;
  member_accept_rig::Owner owner{server};
  Person a{server, member_accept_rig::kPhraseB, 'b'};
  Person b{server, member_accept_rig::kPhraseB, 'b'};
  std::string vault_id, vault_id_b;

  TwoDevices() {
    auto view = a.become_member_of(owner);
    EXPECT_TRUE(view);
    if (view) vault_id = view->vault_id;
    const auto invite = a.only_invite();
    // The profile carries the owner's pin and is on the server before b joins, so it is there to
    // be found during the join. Neither device has chats or memories in it yet.
    seed_profile(server, a, json({{"v", 1}, {"owner_identity_code", member_accept_rig::owner_code()}}).dump());
    auto joined = b.join(invite);
    EXPECT_TRUE(joined);
    if (joined) vault_id_b = joined->vault_id;
    // Reading the requests also empties the list. This drops the traffic of the set-up, so puts()
    // later sees only what the syncs send.
    server.requests();
  }
  // Devices are told apart by address, so p must be the member a or b itself and not a copy.
  fs::path root(const Person& p) const { return p.vault_root(&p == &a ? vault_id : vault_id_b); }
  kelo::Result<void, pas::Failed> sync(Person& p) { return pas::person_ai_sync_from_host(p.rt, p.host, p.io, *p.state); }
  // Takes and empties the server's request list, then keeps the PUTs to profiles. Calling it
  // without using the result therefore serves as a reset, and other requests read by it are gone
  // as well.
  std::vector<std::string> puts() {
    std::vector<std::string> out;
    for (auto& r : server.requests())
      if (r.starts_with("PUT ") && r.find("/profiles/") != std::string::npos) out.push_back(r);
    return out;
  }
  // What a device shows: its conversations with their texts, its memory
  // rows and its directives.
  std::string shown(Person& p) {
    // A json object keeps its keys sorted, so two devices that list the same rows in a different
    // order still give the same text.
    json out;
    auto rows = chats::chats_list_from_host(p.env());
    EXPECT_TRUE(rows);
    // A failed list is reported by the check above and then treated as empty, so the loop never
    // reads through an error.
    for (const auto& r : rows ? *rows : std::vector<chats::ConversationListRow>{})
      out["chats"][r.id] = json::parse(*chats::chats_read_from_host(p.env(), r.id));
    auto store = pai::open_for_active(p.io, root(p), *p.state);
    EXPECT_TRUE(store);
    auto memories = mem::memory_list_with_dir(*p.state, **store, root(p));
    EXPECT_TRUE(memories);
    for (const auto& r : memories ? *memories : std::vector<mem::MemoryListRow>{})
      out["memories"][r.id] = *mem::memory_read_with_dir(*p.state, **store, root(p), r.id);
    auto personality = mem::personality_read_private(*p.state, p.io, root(p));
    EXPECT_TRUE(personality);
    if (personality) out["personality"] = mem::personality_json(*personality);
    return out.dump();
  }
};

TEST(PersonAiSyncDevices, TwoDevicesOfOnePersonConvergeAndThenSendNothing) {
  TwoDevices d;
  ASSERT_FALSE(d.vault_id.empty());
  ASSERT_TRUE(d.a.state->clone_person_profile());
  ASSERT_TRUE(d.b.state->clone_person_profile());
  // A: a memory and a conversation of two turns; B: a directive and a
  // turn. Both hold one conversation with the same two turns in opposite
  // orders.
  {
    // The lock is taken before the store is opened and held until the write is done, so opening
    // and writing form one step. The closing brace releases it before the chats are created.
    auto lock = pai::lock_write();
    auto store = pai::open_for_active(d.a.io, d.root(d.a), *d.a.state);
    ASSERT_TRUE(store);
    mem::MemoryWrite w;
    w.text = "likes short answers";
    w.now_ms = 5;
    ASSERT_TRUE(mem::memory_write_with_dir(*d.a.state, **store, d.root(d.a), w, d.a.hooks));
  }
  ASSERT_TRUE(chats::chats_create_from_host(d.a.env(), payload({turn("t1", "hello"), turn("t2", "hi")}), std::nullopt,
                                            std::nullopt, std::nullopt));
  ASSERT_TRUE(chats::chats_create_from_host(d.a.env(), payload({turn("x", "one"), turn("y", "two")}), kConv,
                                            std::nullopt, std::nullopt));
  {
    auto wrote = mem::personality_write_private(*d.b.state, d.b.io, d.root(d.b), {{"Keep answers brief.", 7}}, d.b.hooks);
    ASSERT_TRUE(wrote) << mem::to_string(wrote.error().kind);
  }
  ASSERT_TRUE(chats::chats_create_from_host(d.b.env(), payload({turn("b1", "from b")}), std::nullopt, std::nullopt,
                                            std::nullopt));
  ASSERT_TRUE(chats::chats_create_from_host(d.b.env(), payload({turn("y", "two"), turn("x", "one")}), kConv,
                                            std::nullopt, std::nullopt));

  // Three runs are needed. A uploads its data; B fetches it, merges its own in and uploads the
  // result; A then fetches that. After two runs A would still lack the directive and the
  // conversation made on B.
  ASSERT_TRUE(d.sync(d.a));
  ASSERT_TRUE(d.sync(d.b));
  ASSERT_TRUE(d.sync(d.a));
  const std::string shown_a = d.shown(d.a);
  EXPECT_EQ(shown_a, d.shown(d.b));
  const auto seen = json::parse(shown_a);
  // Each device created two conversations, but the one under kConv is shared and counts once: 2 +
  // 2 - 1 = 3.
  EXPECT_EQ(seen["chats"].size(), 3u);
  EXPECT_EQ(seen["memories"].size(), 1u);
  EXPECT_NE(seen["personality"].get<std::string>().find("Keep answers brief."), std::string::npos);
  // Each turn id once, at its first place.
  const auto& both = seen["chats"][kConv]["turns"];
  // A wrote x, y and B wrote y, x. Joining the lists without looking at ids would give four turns;
  // here two remain, in the order of A, which uploaded first.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["id"], "x");
  EXPECT_EQ(both[1]["id"], "y");

  // Nothing new: neither device rewrites its cache or uploads.
  d.puts();
  const auto cache_a = d.a.disk.read(d.root(d.a) / "vault.person-ai");
  // B goes first, since it has not run since A's last sync. If a merge gave another order or a new
  // seal on either side, the two would answer each other with uploads here.
  ASSERT_TRUE(d.sync(d.b));
  ASSERT_TRUE(d.sync(d.a));
  ASSERT_TRUE(d.sync(d.b));
  EXPECT_TRUE(d.puts().empty());
  EXPECT_EQ(d.a.disk.read(d.root(d.a) / "vault.person-ai"), cache_a);
  EXPECT_EQ(d.shown(d.b), shown_a);
}

}  // namespace

}  // namespace person_ai_sync_test
