// The planes of a cycle that decide alone whether the local copy or the
// server's wins: the assistant stores' catalog forms and deletion queues,
// chats and memory across two devices (merges, the catalog version, both
// sides edited between cycles), the personality, the attachment catalog and
// contents, the push list the planes fill, and the published state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/plugins/attachments/catalog_io.hpp"
#include "kelo_core/plugins/attachments/text_cache.hpp"
#include "plugins/chats/store.hpp"
#include "plugins/memory/store.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/cycle/attachment_queue.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/planes.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/vault_open/unlock_steps.hpp"
#include "protocol/records/agent_memory_catalog_blob.hpp"
#include "protocol/records/agent_memory_entry_blob.hpp"
#include "protocol/records/agent_personality_blob.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"
#include "sync_note_shapes.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace sync_planes_test {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace o = sync::orchestrator;
namespace att = kelo_core::plugins::attachments;
namespace chats = kelo_core::plugins::chats;
namespace memory = kelo_core::plugins::memory;
using kelo_format::IoFailureKind;
using nlohmann::json;
using protocol::aead::AadVersion;
using protocol::subkey::VaultPurpose;
using sync::engine::BlobId;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Bytes are copied as they stand, with no UTF-8 check, so files holding noise can be compared as
// strings too.
std::string text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// ---- the stores' forms -----------------------------------------------------------

TEST(AssistantStores, CatalogTextsReadStrictlyAndWriteInFieldOrder) {
  // Both catalogs get the same round trip: build, compare with the exact text, parse back to an
  // equal value. The exact text matters because it is what gets sealed and sent.
  chats::ChatsCatalog c;
  // Keys go in as "b" then "a" and come out as "a" then "b": the text is ordered by id, whatever
  // the insertion order.
  c["b"] = {2, 9, 1, 3, "Two", std::string("n"), std::string("f")};
  // Version 0 and the empty optionals leave no member in the text. The parse below must therefore
  // read a missing "version" as 0, or the comparison with the original would fail.
  c["a"] = {0, std::nullopt, 4, 5, "One", std::nullopt, std::nullopt};
  const std::string text = chats::serialise_catalog(c);
  EXPECT_EQ(text,
            R"({"a":{"created_at":4,"title":"One","updated_at":5},)"
            R"("b":{"created_at":1,"deleted_at":9,"folder":"f","note_id":"n","title":"Two","updated_at":3,"version":2}})");
  EXPECT_EQ(chats::parse_catalog(text), c);
  memory::MemoryCatalog m;
  // The memory form puts "quarantined" and "origin" after "version", so its members are in a fixed
  // order and not a sorted one. In the entry below, quarantined false is left out just as version
  // 0 is.
  m["e"] = {3, 7, 1, 2, true, std::string("seed")};
  m["d"] = {0, std::nullopt, 1, 1, false, std::nullopt};
  const std::string mtext = memory::serialise_catalog(m);
  EXPECT_EQ(mtext, R"({"d":{"created_at":1,"updated_at":1},)"
                   R"("e":{"created_at":1,"deleted_at":7,"updated_at":2,"version":3,"quarantined":true,"origin":"seed"}})");
  EXPECT_EQ(memory::parse_catalog(mtext), m);

  // One faulty entry refuses the whole text. The row with two titles matters because a plain JSON
  // parse would quietly keep one of them.
  const char* refused_chats[] = {
      R"({"a":{"created_at":1,"updated_at":1}})",                         // no title
      R"({"a":{"created_at":1,"title":"t","updated_at":1,"title":"u"}})",  // repeated member
      R"({"a":{"created_at":-1,"title":"t","updated_at":1}})",            // not unsigned
      R"({"a":{"created_at":1,"title":"t","updated_at":1,"folder":3}})",  // wrong type
      R"([])",
  };
  for (const char* t : refused_chats) EXPECT_FALSE(chats::parse_catalog(t)) << t;
  // The limits of the strictness: a null optional reads as absent, and an unknown member such as
  // "x" is passed over.
  EXPECT_TRUE(chats::parse_catalog(R"({"a":{"created_at":1,"title":"t","updated_at":1,"folder":null,"x":[1]}})"));
  // The first text lacks created_at; the second has the number 1 where a boolean is required.
  const char* refused_memory[] = {R"({"a":{"updated_at":1}})", R"({"a":{"created_at":1,"updated_at":1,"quarantined":1}})"};
  for (const char* t : refused_memory) EXPECT_FALSE(memory::parse_catalog(t)) << t;
}

// A queue line is an id of 32 hex digits, a space and a nonce of 48. The two stores share this
// shape but not their tolerance: the chats reader passes over lines it cannot use and keeps the
// rest, while the memory reader fails on the first bad line. Each row feeds the same file to both.
TEST(AssistantStores, DeletionQueuesReadAndClearWithoutLosingEntries) {
  const std::string id1(32, '1'), id2(32, '2'), n1(48, 'a'), n2(48, 'b');
  const std::string good = id1 + " " + n1 + "\n" + id2 + " " + n2 + " extra\n";
  struct Row {
    const char* name;
    std::optional<std::string> file;
    std::size_t chats_entries;
    std::optional<std::size_t> memory_entries;  // none: the read fails
  };
  // A third word on a line is ignored by both readers. With the short nonce, 47 digits instead of
  // 48, chats still returns the second line's entry, so 1, and memory returns a failure instead of
  // a partial list.
  const Row rows[] = {
      {"absent", std::nullopt, 0, 0},
      {"two lines, one with a third word", good, 2, 2},
      {"a blank line between", id1 + " " + n1 + "\n\n" + id2 + " " + n2 + "\n", 2, std::nullopt},
      {"a short nonce", id1 + " " + n1.substr(1) + "\n" + id2 + " " + n2 + "\n", 1, std::nullopt},
      {"upper-case hex", std::string(32, 'A') + " " + n1 + "\n", 0, std::nullopt},
      {"not UTF-8", std::string("\xff\xfe"), 0, std::nullopt},
  };
  for (const auto& row : rows) {
    // A fresh file system for each row, since the clear further down rewrites the queue file.
    kelo_format::testing::FakeVaultIo io;
    io.add_dir("/v");
    if (row.file) {
      io.add_file("/v/pending-chats-tombstones", *row.file);
      io.add_file("/v/pending-memory-tombstones", *row.file);
    }
    // The chats reader has no failure to report: an absent or wholly unreadable file is just zero
    // entries.
    EXPECT_EQ(chats::read_pending_chats_tombstones(io, "/v").size(), row.chats_entries) << row.name;
    auto mem = memory::read_pending_memory_tombstones(io, "/v");
    EXPECT_EQ(mem.has_value(), row.memory_entries.has_value()) << row.name;
    if (mem && row.memory_entries) {
      EXPECT_EQ(mem->size(), *row.memory_entries) << row.name;
    }
    // A clear of a file the strict reader refuses leaves it as it is.
    const std::array<std::array<std::uint8_t, 16>, 1> ids{*kelo::hex::decode_lower<16>(id1)};
    // The clear succeeds exactly where the strict read does. That includes the absent file, where
    // there is nothing to remove and still no error.
    auto cleared = memory::clear_pending_memory_tombstones(io, "/v", ids);
    EXPECT_EQ(cleared.has_value(), row.memory_entries.has_value()) << row.name;
    if (!cleared && row.file) {
      EXPECT_EQ(text_of(*io.read("/v/pending-memory-tombstones")), *row.file) << row.name;
    }
  }
  kelo_format::testing::FakeVaultIo io;
  io.add_dir("/v");
  io.add_file("/v/pending-chats-tombstones", good);
  const std::array<std::array<std::uint8_t, 16>, 1> ids{*kelo::hex::decode_lower<16>(id1)};
  ASSERT_TRUE(chats::clear_pending_chats_tombstones(io, "/v", ids));
  // The line of id1 is gone and the line of id2 is written anew from its parsed entry, which is
  // why its trailing " extra" does not survive.
  EXPECT_EQ(text_of(*io.read("/v/pending-chats-tombstones")), id2 + " " + n2 + "\n");
  // Clearing no ids at all is a valid call and succeeds.
  ASSERT_TRUE(chats::clear_pending_chats_tombstones(io, "/v", std::span<const std::array<std::uint8_t, 16>>{}));
}

// ---- published state -------------------------------------------------------------

TEST(PublishedState, FromTheNamespaceElseTheTokenAndNeverFails) {
  // Two independent sources are at work here. The published flag, namespace and time come from the
  // sync state and the token; person_born comes from vault.meta alone, true for ntv7 and ntv8,
  // false for ntv5 and for a missing file.
  const auto& fixture = unlock_fixtures::vault();
  struct Row {
    const char* name;
    std::optional<std::string> state;
    bool token;
    const Bytes* meta;
    sync::published::PublishedState want;
  };
  const std::string ns(32, 'c');
  // A namespace suffices without a token. A token suffices when the state file is absent, but not
  // when the file is there and fails to parse: the "{" row has a token and still reads as
  // unpublished. The last row shows that a time alone, here 9, is reported without making the
  // vault published.
  const Row rows[] = {
      {"never synced, no token", std::nullopt, false, &fixture.ntv5, {false, std::nullopt, std::nullopt, false}},
      {"a token only", std::nullopt, true, &fixture.ntv5, {true, std::nullopt, std::nullopt, false}},
      {"a namespace without a token", R"({"namespace_hex":")" + ns + R"(","published_at_ms":7})", false, &fixture.ntv7,
       {true, ns, 7, true}},
      {"an unreadable sync state", std::string("{"), true, &fixture.ntv8, {false, std::nullopt, std::nullopt, true}},
      {"a state and its token removed", std::string(R"({"published_at_ms":9})"), false, nullptr,
       {false, std::nullopt, 9, false}},
  };
  for (const auto& row : rows) {
    testkit::TempDir dir;
    kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 1}};
    kelo_format::StdVaultIo io{rt};
    // A null meta writes no vault.meta, which is the case where person_born has to fall back to
    // false.
    if (row.meta) {
      ASSERT_TRUE(io.write(dir.path() / "vault.meta", *row.meta, kelo_format::WriteOptions::vault_file()));
    }
    if (row.state) {
      ASSERT_TRUE(io.write(dir.path() / "sync-state.json", bytes_of(*row.state), kelo_format::WriteOptions::vault_file()));
    }
    if (row.token) {
      ASSERT_TRUE(sync::token_store::FileTokenStore::store(io, dir.path(), Bytes(32, 0x5a)));
    }
    EXPECT_EQ(sync::published::published_state(io, dir.path()), row.want) << row.name;
    // The narrower interface, which the vault list takes, must give the same answer as the full
    // view.
    EXPECT_EQ(sync::published::SyncPublication().published(io, dir.path()), row.want.published) << row.name;
  }
  // Going through nlohmann's json sorts the members by name and writes empty optionals as null.
  // The command in the next test writes the same members in an order of its own, so the two
  // expected texts are not interchangeable.
  json j = sync::published::PublishedState{true, ns, std::nullopt, false};
  EXPECT_EQ(j.dump(), R"({"namespace_hex":")" + ns + R"(","person_born":false,"published":true,"published_at_ms":null})");
}


// The runtime state stays empty throughout, so nothing the command reports can come from an open
// vault; it has to find the folder through the host and read the two files there.
TEST(PublishedState, TheCommandDescribesTheVaultOnDiskUnlockedOrNotAndNoDataDirectoryIsTheEmptyView) {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 1}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  kelo_core::testing::FakeHost host{tmp.path() / "data", tmp.path() / "config"};
  const auto id = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-0000000000c2");
  host.set_sole_vault_id(id);
  // The root is computed from the same base and id the host was given. Were either to differ, the
  // command would look in another folder and report the empty view.
  const fs::path root = kelo_core::paths::vault_root_for_id_from_base(tmp.path() / "data", id);
  fs::create_directories(root);
  const std::string ns(32, 'd');
  ASSERT_TRUE(io.write(root / "vault.meta", unlock_fixtures::vault().ntv7, kelo_format::WriteOptions::vault_file()));
  ASSERT_TRUE(io.write(root / "sync-state.json", bytes_of(R"({"namespace_hex":")" + ns + R"(","published_at_ms":11})"),
                       kelo_format::WriteOptions::vault_file()));
  const kelo_core::CommandEnv env{rt, state, host, io, hooks};
  // Nothing unlocked: the host's one vault.
  EXPECT_EQ(sync::published::sync_published_state(env),
            R"({"published":true,"namespace_hex":")" + ns + R"(","published_at_ms":11,"person_born":true})");
  // With no data directory there is no vault path to build. The command still answers with the
  // complete object, false and null in every member, instead of an error.
  host.set_app_data_dir(std::nullopt);
  EXPECT_EQ(sync::published::sync_published_state(env),
            R"({"published":false,"namespace_hex":null,"published_at_ms":null,"person_born":false})");
}

// Publication is seen here through the list of vaults, which takes it as an interface passed in by
// the caller.
TEST(PublishedState, TheVaultListMarksAPublishedVaultUntilItsTokenAndStateGo) {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 1}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::MemoryKeychain keychain;
  const auto id = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-0000000000c1");
  const fs::path root = kelo_core::paths::vault_root_for_id_from_base(tmp.path() / "data", id);
  fs::create_directories(root);
  ASSERT_TRUE(io.write(root / "vault.meta", unlock_fixtures::vault().ntv5, kelo_format::WriteOptions::vault_file()));
  // This state parses but names no namespace, so the published mark has to come from the token
  // stored below.
  ASSERT_TRUE(io.write(root / "sync-state.json", bytes_of(R"({"device_id_hex":")" + std::string(32, '0') + R"("})"),
                       kelo_format::WriteOptions::vault_file()));
  ASSERT_TRUE(sync::token_store::FileTokenStore::store(io, root, Bytes(32, 0x5a)));
  const sync::published::SyncPublication publication;
  // Each call lists the base directory again, so the same lambda shows the state before and after
  // the files go. It also requires that exactly one vault is found.
  auto published = [&] {
    auto rows = kelo_core::plugins::vault_unlock::vault_list_from_base(tmp.path() / "data", io, state, keychain,
                                                                       &publication);
    return rows.size() == 1 && rows[0].published;
  };
  EXPECT_TRUE(published());
  ASSERT_TRUE(sync::token_store::FileTokenStore::clear(io, root));
  ASSERT_TRUE(io.remove_file(root / "sync-state.json"));
  EXPECT_FALSE(published());
}

// ---- two devices through the fake server -------------------------------------------

const std::string kAccount = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";

// Pushes the planes' rows without a head and records what the server took
// as baselines, then the queue clears.
class PlanePush final : public sync::attempt::PushStep {
 public:
  // The rows of the latest run, kept for the tests to inspect. It is mutable because the step's
  // run is const, and it is assigned before the early return, so a run with nothing to push leaves
  // it empty and not holding the previous rows.
  mutable std::vector<sync::engine::PushBlob> sent;
  // Stands in for the push step of a cycle. The planes put their rows on the context's list, the
  // list goes to the server in one push, and each accepted row becomes a baseline that the next
  // cycle compares against.
  kelo::Result<void, sync::cycle::SyncCycleError> run(sync::attempt::AttemptContext& ctx) const override {
    // Attachment rows are added before the assistant rows, and the server is sent the list in that
    // order; the push list test at the end pins the resulting sequence.
    if (auto a = sync::planes::add_attachment_rows(ctx); !a) return a;
    if (auto b = sync::planes::add_assistant_rows(ctx); !b) return b;
    sent = ctx.push_list.take_rows();
    if (sent.empty()) return {};
    auto r = sync::engine::push(ctx.transport, ctx.bearer, sent, std::nullopt);
    if (!r) return kelo::err(sync::cycle::SyncCycleError::of(r.error()));
    std::set<BlobId> tombstones;
    // The reply gives only ids and versions, so each accepted id is matched back to its sent row
    // to learn its nonce and whether it was a tombstone. A row the server did not accept gets no
    // baseline.
    for (const auto& [id, version] : r->accepted) {
      for (const auto& row : sent) {
        if (row.blob_id != id) continue;
        if (row.tombstone) tombstones.insert(id);
        // Without this record the next cycle would take the unchanged item for a new one and push
        // it again. It goes into the working state under the lower-case hex of the id, the key by
        // which the tests look baselines up.
        ctx.working.blobs[kelo::hex::encode_lower(id)] = {version, kelo::hex::encode_lower(row.content_nonce), {}};
      }
    }
    // The planes clear their deletion queues here, so it must come after the push, and it is given
    // just the accepted tombstones: a deletion the server has not taken has to stay queued.
    ctx.push_list.run_after_push(tombstones);
    return {};
  }
};

// One device of the account: its own folder, runtime and token, with the server shared by
// reference. Every Device uses the same vault fixture and so the same keys, which is what lets one
// open what another sealed. Nothing but the folder and the server carries sync progress from one
// cycle to the next.
struct Device {
  // The token is provisioned with the member, since the parameter has been moved from by then.
  // This relies on device being declared before token, as members are initialised in declaration
  // order.
  Device(testkit::FakeSyncServer& s, std::string device_hex)
      : server(s), device(std::move(device_hex)), token(s.provision(kAccount, device)) {
    fs::create_directories(dir.path() / "notes");
    io.write(dir.path() / "vault.meta", fixture().ntv5, kelo_format::WriteOptions::vault_file());
  }
  static const unlock_fixtures::Vault& fixture() { return unlock_fixtures::vault(); }

  testkit::FakeSyncServer& server;
  std::string device;
  testkit::TempDir dir;
  // Must stay above io, which is constructed from it and destroyed before it.
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{"/d", "/c"};
  std::string token;
  // Turned off, it keeps memory and personality out of the push; chats still go.
  bool ai = true;
  // The whole push (notes, head) instead of the planes' rows alone.
  bool full = false;
  // Held by the device and not made per cycle, so that a test can read push.sent after the cycle
  // has returned. It has no part in a full cycle.
  PlanePush push;

  fs::path root() const { return dir.path(); }
  // Runs one whole cycle as a fresh start: the plan is built anew, since it is moved into the
  // orchestrator, and earlier progress is read back from disk. The result is returned and not
  // asserted, because some tests want the cycle to fail or look at its summary; the others use
  // ASSERT_CYCLE.
  kelo::Result<sync::cycle::SyncSummary, sync::cycle::SyncCycleError> cycle() {
    const auto& f = fixture();
    sync::cycle::CyclePlan plan;
    plan.endpoint_url = server.endpoint();
    plan.vault_root = root();
    plan.notes_dir = root() / "notes";
    plan.token_hex = kelo::SecretString(token);
    plan.owner_root_key.emplace(f.root_key);
    plan.shared_singleton_key.emplace(kelo_core::SingletonTier::Owner, f.root_key);
    plan.items_key = kelo_core::Key32(f.items_key);
    plan.key_id = f.binding_id;
    plan.owner_key_held = true;
    plan.generation = 1;
    plan.ai_enabled = ai;
    plan.upload_gate = sync::cycle::UploadGate::Open;
    // The account and device ids are given only to the full cycle. The planes' own push sends no
    // head and runs without them.
    if (full) {
      plan.account_id = *kelo::hex::decode_lower<16>(kAccount);
      plan.device_id = *kelo::hex::decode_lower<16>(device);
    }
    // A null step leaves the orchestrator to its own push; otherwise PlanePush takes that place
    // while the rest of the cycle is unchanged.
    sync::attempt::EngineOrchestrator orchestrator(full ? nullptr : &push);
    auto r = orchestrator.run_orchestrator(std::move(plan), host, io, 1, sync::cycle::UploadGate::Open, {});
    return r;
  }
  // Read from disk on each call, so it shows what the last cycle saved. It needs a cycle to have
  // written a readable state first.
  sync::state::SyncState state() const { return *sync::state::read_sync_state(io, root()); }

  // Each store has its own key, derived from the shared root by purpose. Writer and reader must
  // name the same purpose and version, or the blob will not open.
  kelo_core::Key32 key(VaultPurpose p) const {
    return kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, fixture().root_key).derive(AadVersion::V0_2, p);
  }
  const protocol::types::AccountNumberHash& hash() const { return fixture().account_hash; }
  // Takes a path relative to the vault root and creates missing parents, so tests can write into
  // chats or memories straight away. A failed assertion here ends this function only, not the test
  // that called it; the same goes for the other void helpers.
  void put(const fs::path& rel, const Bytes& b) {
    fs::create_directories((root() / rel).parent_path());
    ASSERT_TRUE(io.write(root() / rel, b, kelo_format::WriteOptions::vault_file()));
  }

  // Chats.
  void write_chats(const chats::ChatsCatalog& c) {
    const auto t = chats::serialise_catalog(c);
    put("vault.chats", *protocol::chats_catalog_blob::encode_chats_catalog_blob_versioned(
                           AadVersion::V0_2, key(VaultPurpose::ChatsCatalogKey).span(), hash(), bytes_of(t)));
  }
  // Expects the file to exist, open and parse; there is no fallback for a missing catalog as there
  // is for a conversation.
  chats::ChatsCatalog read_chats() const {
    auto b = io.read(root() / "vault.chats");
    auto p = protocol::chats_catalog_blob::decode_chats_catalog_blob(key(VaultPurpose::ChatsCatalogKey).span(), hash(), *b);
    return *chats::parse_catalog(text_of(*p));
  }
  // The id serves twice, as the file name in hex and as an input to the seal, and
  // read_conversation passes it again. A blob moved under another id's name is therefore not
  // readable as that conversation.
  void write_conversation(const BlobId& id, const json& doc) {
    put(fs::path("chats") / kelo::hex::encode_lower(id),
        *protocol::chats_blob::encode_chats_blob_versioned(AadVersion::V0_2, key(VaultPurpose::ChatsKey).span(), hash(),
                                                           id, bytes_of(doc.dump())));
  }
  // A missing file gives a null JSON value, which tests check with is_null to see that a deletion
  // arrived.
  json read_conversation(const BlobId& id) const {
    auto b = io.read(root() / "chats" / kelo::hex::encode_lower(id));
    if (!b) return nullptr;
    auto p = protocol::chats_blob::decode_chats_blob_versioned(AadVersion::V0_2, key(VaultPurpose::ChatsKey).span(),
                                                              hash(), id, *b);
    return json::parse(text_of(*p));
  }

  // Memory.
  void write_memory(const memory::MemoryCatalog& c) {
    const auto t = memory::serialise_catalog(c);
    put("vault.agent-memory",
        *protocol::agent_memory_catalog_blob::encode_agent_memory_catalog_blob_versioned(
            AadVersion::V0_2, key(VaultPurpose::AgentMemoryCatalogKey).span(), hash(), bytes_of(t)));
  }
  // Writes the entry's file alone. A test must also list the id through write_memory, since the
  // catalog holds the version that decides between two edits.
  void write_entry(const BlobId& id, std::string_view text) {
    put(fs::path("memories") / kelo::hex::encode_lower(id),
        *protocol::agent_memory_entry_blob::encode_agent_memory_blob_versioned(
            AadVersion::V0_2, key(VaultPurpose::AgentMemoryKey).span(), hash(), id, bytes_of(text)));
  }
  // The marker for a missing file keeps comparisons simple: it equals none of the texts the tests
  // write, so a lost entry shows up as a plain mismatch.
  std::string read_entry(const BlobId& id) const {
    auto b = io.read(root() / "memories" / kelo::hex::encode_lower(id));
    if (!b) return "<none>";
    auto p = protocol::agent_memory_entry_blob::decode_agent_memory_blob_versioned(
        AadVersion::V0_2, key(VaultPurpose::AgentMemoryKey).span(), hash(), id, *b);
    return text_of(*p);
  }

  // Personality.
  void write_personality(std::uint64_t updated_at, std::string_view text) {
    // The document holds a single directive, so its updated_at alone settles which side wins a
    // merge.
    const json doc = {{"directives", json::array({{{"text", text}, {"updated_at", updated_at}}})}};
    put("vault.personality", *protocol::agent_personality_blob::encode_agent_personality_blob_versioned(
                                 AadVersion::V0_2, key(VaultPurpose::AgentPersonalityKey).span(), hash(),
                                 bytes_of(doc.dump())));
  }
  std::string personality() const {
    auto b = io.read(root() / "vault.personality");
    if (!b) return "<none>";
    auto p = protocol::agent_personality_blob::decode_agent_personality_blob_versioned(
        AadVersion::V0_2, key(VaultPurpose::AgentPersonalityKey).span(), hash(), *b);
    return json::parse(text_of(*p))["directives"][0]["text"];
  }

  // Attachments.
  kelo_core::Key32 catalog_key() const {
    return att::catalog_key_for(kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, fixture().root_key),
                                AadVersion::V0_2);
  }
  // import calls this on devices that have no vault.attachments yet, so an absent file has to read
  // as an empty catalog. A file that exists but does not open is a different case and must not be
  // read through here.
  att::AttachmentsCatalog read_catalog() const {
    return *att::read_catalog_for_write(io, root() / "vault.attachments", catalog_key().span(), hash());
  }
  void write_catalog(const att::AttachmentsCatalog& c) {
    ASSERT_TRUE(att::write_catalog(io, root(), catalog_key().span(), AadVersion::V0_2, hash(), c));
  }
  // Two calls with the same id and content give different bytes. A test that wants to compare
  // files must keep the result of the one call whose bytes it stored.
  Bytes seal_attachment(const att::AttachmentId& id, const Bytes& content) const {
    return *protocol::attachment_blob::encode_attachment_blob_versioned(
        AadVersion::V0_2, fixture().items_key, fixture().binding_id, id, bytes_of("text/plain"), content);
  }
  // An import: the sealed blob and its catalog entry.
  Bytes import(const att::AttachmentId& id, const Bytes& content, std::string_view name = "a.txt") {
    Bytes sealed = seal_attachment(id, content);
    put(fs::path("attachments") / kelo::hex::encode_lower(id), sealed);
    // Read, change, write back: entries from earlier imports stay in the catalog.
    auto c = read_catalog();
    att::AttachmentMeta m;
    m.content_type = "text/plain";
    m.created_at = 1;
    m.filename = name;
    // The size of the content, not of the larger sealed blob that lies on disk and is uploaded.
    m.size = content.size();
    m.version = 1;
    c[kelo::hex::encode_lower(id)] = m;
    write_catalog(c);
    return sealed;
  }
  // Returns the sealed bytes unopened, so equality between devices means the very same seal and
  // not merely the same content.
  std::optional<Bytes> attachment(const att::AttachmentId& id) const {
    auto b = io.read(root() / "attachments" / kelo::hex::encode_lower(id));
    if (!b) return std::nullopt;
    return *b;
  }
};

const std::string kDeviceA = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
const std::string kDeviceB = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";

// An id of one repeated byte, so different arguments never collide and the hex is easy to spot in
// a dump: 0xc1 gives "c1" sixteen times.
BlobId id16(std::uint8_t b) {
  BlobId id{};
  id.fill(b);
  return id;
}
// Attachment ids have 32 bytes, twice a blob id's length; see blob_hex_of for how one becomes the
// other.
att::AttachmentId id32(std::uint8_t b) {
  att::AttachmentId id{};
  id.fill(b);
  return id;
}
// The agentSummary member is present only when an outcome is given, so a turn without one is a
// turn not settled yet.
json turn(std::string_view id, std::string_view text, std::optional<std::string_view> outcome = std::nullopt) {
  json t = {{"id", id}, {"text", text}};
  if (outcome) t["agentSummary"] = {{"outcome", *outcome}};
  return t;
}
json conversation(std::vector<json> turns) { return {{"turns", turns}}; }
// The version doubles as updated_at, so raising one raises the other; the entry has no deletion
// time.
chats::ConversationEntry live_entry(std::uint64_t version) { return {version, std::nullopt, 1, version, "chat", {}, {}}; }

// A rule says which requests it matches and how many, what happens to them, and whether that comes
// before or after the server has handled the request.
void add_fault(testkit::FakeSyncServer& s, const json& rule) { ASSERT_TRUE(s.command("fault_add", rule.dump()).ok); }
// The server lists an attachment under the first 16 bytes of its 32-byte id. For id32(0x42) that
// is "42" sixteen times.
std::string blob_hex_of(const att::AttachmentId& id) {
  return kelo::hex::encode_lower(std::span<const std::uint8_t>(id).first(16));
}

// Only this account's part of the dump. The violations list sits at the top level, so tests that
// check it parse the command's answer themselves.
json dump(testkit::FakeSyncServer& s) { return json::parse(s.command("dump").json)["accounts"][kAccount]; }

// A macro and not a function, so that a failed cycle ends the test itself and is reported where
// the cycle was run. The device expression is evaluated once.
#define ASSERT_CYCLE(device) \
  do {                                                                                                   \
    auto r_ = (device).cycle();                                                                          \
    ASSERT_TRUE(r_) << static_cast<int>(r_.error().kind) << " pull " << sync::engine::to_string(r_.error().pull.kind) \
                    << " push " << sync::engine::to_string(r_.error().push.kind);                        \
  } while (0)

// Each ASSERT_CYCLE is one step of an exchange, and their order decides who merges: the device
// that syncs second finds the other's push on the server and has to reconcile it with its own
// edit.
TEST(TwoDevices, ConversationsMergeTurnsAndAnEditOnBothSidesKeepsBoth) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA), b(server, kDeviceB);
  const BlobId c1 = id16(0xc1);
  const std::string key = kelo::hex::encode_lower(c1);
  a.write_chats({{key, live_entry(1)}});
  a.write_conversation(c1, conversation({turn("t1", "hello")}));
  ASSERT_CYCLE(a);
  ASSERT_CYCLE(b);
  EXPECT_EQ(b.read_conversation(c1)["turns"].size(), 1u);
  EXPECT_EQ(b.read_chats(), a.read_chats());  // the served catalog, stored as it is

  // Both sides add a turn and settle the first one's outcome differently;
  // B also rewrote its text.
  a.write_conversation(c1, conversation({turn("t1", "hello", "rejected"), turn("t2a", "from a")}));
  b.write_conversation(c1, conversation({turn("t1", "hello from b", "applied"), turn("t2b", "from b")}));
  ASSERT_CYCLE(a);  // pushes over the version it merged with
  ASSERT_CYCLE(b);  // both changed: merges first, then pushes the merge
  // The server holds t1, t2a and B holds t1, t2b. The merge follows the server's order and puts
  // the turn known only to B at the end: t1, t2a, t2b.
  const json on_b = b.read_conversation(c1)["turns"];
  ASSERT_EQ(on_b.size(), 3u);
  EXPECT_EQ(on_b[0]["text"], "hello from b");  // the local text of a turn on both sides
  EXPECT_EQ(on_b[0]["agentSummary"]["outcome"], "applied");
  EXPECT_EQ(on_b[1]["id"], "t2a");
  EXPECT_EQ(on_b[2]["id"], "t2b");
  ASSERT_CYCLE(a);
  const json on_a = a.read_conversation(c1)["turns"];
  ASSERT_EQ(on_a.size(), 3u);
  // A's text stays "hello" although B's merge says otherwise: each device keeps its own text for a
  // shared turn. The outcome is not decided by side. "applied" beat "rejected" on B, where it was
  // local, and beats it here, where it is the server's.
  EXPECT_EQ(on_a[0]["text"], "hello");
  EXPECT_EQ(on_a[0]["agentSummary"]["outcome"], "applied");
  EXPECT_EQ(on_a[2]["id"], "t2b");

  // A deletion reaches the other device, and its queue entry goes once
  // pushed.
  auto cat = a.read_chats();
  // A deletion has three parts on disk: the catalog entry marked with a deletion time and a raised
  // version, the conversation file removed, and a line in the queue. The last is what tells it
  // from a file that merely vanished, as the next test shows.
  cat[key].deleted_at = 5;
  cat[key].version += 1;
  a.write_chats(cat);
  fs::remove(a.root() / "chats" / key);
  a.put("pending-chats-tombstones", bytes_of(key + " " + std::string(48, 'e') + "\n"));
  ASSERT_CYCLE(a);
  // The clear leaves an empty file behind and does not remove it.
  EXPECT_EQ(text_of(*a.io.read(a.root() / "pending-chats-tombstones")), "");
  EXPECT_TRUE(dump(server)["blobs"][key]["tombstone"].get<bool>());
  ASSERT_CYCLE(b);
  EXPECT_TRUE(b.read_conversation(c1).is_null());
  // B forgets the baseline as well as the file, so it has no leftover record from which to treat
  // the conversation as its own missing copy.
  EXPECT_FALSE(b.state().blobs.contains(key));
}

// The catalog still lists the conversation as live and no deletion is queued, so a missing file
// counts as a loss to repair. There is a single device here, so the text can only come back from
// the server.
TEST(TwoDevices, AConversationWhoseFileVanishedIsFetchedAgain) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  const BlobId c1 = id16(0xc2);
  const std::string key = kelo::hex::encode_lower(c1);
  a.write_chats({{key, live_entry(1)}});
  a.write_conversation(c1, conversation({turn("t1", "kept")}));
  ASSERT_CYCLE(a);
  fs::remove(a.root() / "chats" / key);
  ASSERT_CYCLE(a);
  EXPECT_EQ(a.read_conversation(c1)["turns"][0]["text"], "kept");
}

// Memory entries are not merged: one whole text replaces the other, chosen by the version in the
// catalog.
TEST(TwoDevices, AMemoryEntryEditedOnBothSidesFollowsTheCatalogVersion) {
  struct Row {
    const char* name;
    std::uint64_t a_version, b_version;
    const char* want;  // on both devices in the end
  };
  const Row rows[] = {
      {"the other device's newer version overwrites", 3, 2, "a's"},
      {"this device's newer version is pushed over the server's", 2, 3, "b's"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA), b(server, kDeviceB);
    const BlobId e1 = id16(0xe1);
    const std::string key = kelo::hex::encode_lower(e1);
    a.write_memory({{key, {1, std::nullopt, 1, 1, false, std::nullopt}}});
    a.write_entry(e1, "first");
    ASSERT_CYCLE(a);
    ASSERT_CYCLE(b);
    EXPECT_EQ(b.read_entry(e1), "first");
    // The times are 10 for A and 20 for B in both rows, so B is always the later edit. In the
    // first row A wins all the same, with version 3 against 2, which shows that the version
    // decides and not the time.
    a.write_memory({{key, {row.a_version, std::nullopt, 1, 10, false, std::nullopt}}});
    a.write_entry(e1, "a's");
    b.write_memory({{key, {row.b_version, std::nullopt, 1, 20, false, std::nullopt}}});
    b.write_entry(e1, "b's");
    // A goes first so that its text is on the server when B compares. In the second row B, at
    // version 3, pushes over A's 2, and A's further cycle is needed to fetch that result.
    ASSERT_CYCLE(a);
    ASSERT_CYCLE(b);
    ASSERT_CYCLE(a);
    EXPECT_EQ(b.read_entry(e1), row.want);
    EXPECT_EQ(a.read_entry(e1), row.want);
  }
}

// Here the time of the directive decides, unlike the memory entries. A always syncs first, so in
// each row the server's side is A's text and the local side is B's.
TEST(TwoDevices, ThePersonalityNewestDirectiveWinsATieTakesTheServerAndADeletionIsATombstone) {
  struct Row {
    const char* name;
    std::uint64_t a_at, b_at;
    const char* want;
  };
  const Row rows[] = {
      {"the newer directive wins", 5, 9, "b"},
      {"the older local one loses", 9, 5, "a"},
      {"a tie takes the server's", 7, 7, "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSyncServer server;
    Device a(server, kDeviceA), b(server, kDeviceB);
    a.write_personality(1, "base");
    ASSERT_CYCLE(a);
    ASSERT_CYCLE(b);
    EXPECT_EQ(b.personality(), "base");
    a.write_personality(row.a_at, "a");
    b.write_personality(row.b_at, "b");
    ASSERT_CYCLE(a);  // the server now holds a's
    ASSERT_CYCLE(b);
    ASSERT_CYCLE(a);
    EXPECT_EQ(b.personality(), row.want);
    EXPECT_EQ(a.personality(), row.want);
  }
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  a.write_personality(1, "gone soon");
  ASSERT_CYCLE(a);
  // The personality has one fixed blob id per vault, derived from the root key, so every device
  // arrives at the same id without having to exchange it.
  const std::string id = kelo::hex::encode_lower(
      o::sync_id_for(a.fixture().root_key, VaultPurpose::AgentPersonalitySyncId));
  // Must be read before the next cycle, whose tombstone push replaces the baseline.
  const std::string last = a.state().blobs.at(id).content_nonce_hex;
  // There is no queue for the personality. A missing file with a baseline on record is itself the
  // deletion, the opposite of what a vanished conversation means.
  fs::remove(a.root() / "vault.personality");
  ASSERT_CYCLE(a);
  const json held = dump(server)["blobs"][id];
  EXPECT_TRUE(held["tombstone"].get<bool>());
  // The tombstone carries the nonce of the last content pushed, taken from the baseline, as the
  // file that held it is gone.
  EXPECT_EQ(held["content_nonce_hex"], last);
}

// The context is put together by hand here, with a plan that holds no owner key, so that the
// planes can be run without a cycle or a server around them.
TEST(Planes, WithoutTheOwnerKeyTheChatsPlaneWaitsForItsMutexAndStandsDown) {
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 1}};
  kelo_format::StdVaultIo io{rt};
  sync::cycle::CyclePlan plan;
  plan.vault_root = dir.path();
  plan.ai_enabled = true;
  // The context needs a transport, but this test starts no server. A plane that stands down has to
  // succeed without one.
  auto t = sync::http_transport::build_transport("http://127.0.0.1:9");
  ASSERT_TRUE(t);
  kelo::runtime::SteadyWaitClock clock;
  const o::Waits waits{clock, {}};
  const sync::head_authority::Unsigned authority(Device::fixture().root_key);
  const std::optional<sync::state::HeadBaseline> baseline;
  sync::state::SyncState working, snapshot;
  sync::attempt::AttemptContext ctx(plan, **t, std::nullopt, waits, io, authority, baseline, working, snapshot,
                                    sync::cycle::UploadGate::Open);
  // The test plays the part of a chat command in the middle of a write. The planes then have to
  // run on another thread, as this one already owns the mutex.
  std::unique_lock held(chats::write_mutex());
  std::atomic<bool> done = false;
  std::thread plane([&] {
    EXPECT_TRUE(sync::planes::run_assistant_planes(ctx));
    done = true;
  });
  // Time enough for a plane that ignored the mutex to finish and set the flag. A slow start of the
  // thread cannot make the check below fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);  // waiting for a chat command's write to end
  held.unlock();
  // The join comes before any look at ctx.planes, which the other thread fills.
  plane.join();
  ASSERT_TRUE(ctx.planes.chats);
  EXPECT_TRUE(ctx.planes.chats->skipped);
  EXPECT_FALSE(ctx.planes.memory);  // memory needs the owner key too
  // Proof that the plane gave the mutex back when it stood down. It is unlocked again at once,
  // since later cycles in this process take the same mutex.
  EXPECT_TRUE(chats::write_mutex().try_lock());
  chats::write_mutex().unlock();
  // A plane marked as skipped adds no rows and is not an error, so the push can go on with
  // whatever else there is.
  EXPECT_TRUE(sync::planes::add_assistant_rows(ctx));
  EXPECT_TRUE(ctx.push_list.empty());
}

TEST(TwoDevices, WithMemoryOffNoMemoryOrPersonalityIsPushed) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  a.ai = false;
  const BlobId e1 = id16(0xe2);
  // Memory, personality and chats all exist on disk, so whatever is missing from the push was held
  // back by the setting and not for want of data.
  a.write_memory({{kelo::hex::encode_lower(e1), {1, std::nullopt, 1, 1, false, std::nullopt}}});
  a.write_entry(e1, "private");
  a.write_personality(1, "p");
  // The catalog lists a conversation that has no file, so there is a catalog to push but no
  // conversation row beside it.
  a.write_chats({{kelo::hex::encode_lower(id16(0xc3)), live_entry(1)}});
  ASSERT_CYCLE(a);
  for (const auto& row : a.push.sent) {
    EXPECT_NE(row.blob_id, e1);
    EXPECT_NE(row.blob_id, o::sync_id_for(a.fixture().root_key, VaultPurpose::AgentMemoryCatalogSyncId));
    EXPECT_NE(row.blob_id, o::sync_id_for(a.fixture().root_key, VaultPurpose::AgentPersonalitySyncId));
  }
  EXPECT_EQ(a.push.sent.size(), 1u);  // the chats catalog only
  // Both planes let go of their mutexes.
  EXPECT_TRUE(chats::write_mutex().try_lock());
  chats::write_mutex().unlock();
  EXPECT_TRUE(memory::write_mutex().try_lock());
  memory::write_mutex().unlock();
}

TEST(TwoDevices, TheAttachmentCatalogMergesStandsDownWhenUnreadableAndStaysQuietWhenEmpty) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA), b(server, kDeviceB);
  // An empty catalog never synced is not pushed.
  a.write_catalog({});
  ASSERT_CYCLE(a);
  EXPECT_TRUE(a.push.sent.empty());

  const auto id = id32(0x31);
  // The first real entry turns the catalog from empty to worth pushing; the same cycle sends the
  // attachment itself.
  a.import(id, bytes_of("content one"));
  ASSERT_CYCLE(a);
  ASSERT_CYCLE(b);
  // B has no catalog of its own to merge, so it stores the served bytes unopened to its peers'
  // eye: sealing the same entries again would have drawn a new nonce and given a different file.
  EXPECT_EQ(*b.io.read(b.root() / "vault.attachments"), *a.io.read(a.root() / "vault.attachments"));  // byte for byte
  EXPECT_EQ(b.attachment(id), a.attachment(id));

  // A rename on B reaches A.
  auto c = b.read_catalog();
  c[kelo::hex::encode_lower(id)].filename = "renamed.txt";
  // import wrote version 1, so with 2 B's entry is the newer one when A merges.
  c[kelo::hex::encode_lower(id)].version = 2;
  b.write_catalog(c);
  ASSERT_CYCLE(b);
  ASSERT_CYCLE(a);
  EXPECT_EQ(a.read_catalog().at(kelo::hex::encode_lower(id)).filename, "renamed.txt");

  // A local catalog that exists but does not open: neither replaced nor sent.
  const Bytes garbage = bytes_of("KLC5 not a catalog at all, only noise");
  a.put("vault.attachments", garbage);
  const auto before = dump(server)["blobs"];
  auto c2 = b.read_catalog();
  // A second rename gives A something new to pull, so its plane really faces the choice between
  // replacing the unreadable file and leaving it.
  c2[kelo::hex::encode_lower(id)].filename = "again.txt";
  c2[kelo::hex::encode_lower(id)].version = 3;
  b.write_catalog(c2);
  ASSERT_CYCLE(b);
  // Taken after B's push and before A's cycle, so any difference afterwards could only be A's
  // doing.
  const auto served = dump(server)["blobs"];
  ASSERT_CYCLE(a);
  EXPECT_EQ(*a.io.read(a.root() / "vault.attachments"), garbage);
  EXPECT_EQ(dump(server)["blobs"], served);
}

// Follows one attachment through its whole life: an upload that breaks off and resumes, the
// registration, the download on the other device and the removal there.
TEST(TwoDevices, AttachmentsUploadResumeDownloadAndGoWithTheirTombstone) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA), b(server, kDeviceB);
  const auto id = id32(0x42);
  // 9 MiB, or 9437184 bytes, so that the upload needs three pieces, starting at 0, 4194304 and
  // 8388608. A smaller file would leave less to resume.
  Bytes big(9u << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes sealed = a.import(id, big, "big.bin");
  // The connection drops once the first piece was taken: the upload asks
  // the server where it stands and goes on from there.
  add_fault(server, {{"match", {{"route", "attachment"}, {"method", "PUT"}, {"count", 1}}},
                     {"action", {{"kind", "drop"}}},
                     {"phase", "after"}});
  ASSERT_TRUE(server.command("mark", R"({"name":"upload"})").ok);
  ASSERT_CYCLE(a);
  std::vector<std::string> taken;
  const json log = json::parse(server.command("log", R"({"since":"upload"})").json)["entries"];
  for (const auto& e : log) {
    // Keeps the pieces the server answered with 200. The dropped one is not among them, although
    // its bytes were taken.
    if (e["route"] != "attachment" || e["method"] != "PUT" || e["status"] != 200) continue;
    const std::string path = e["path"];
    taken.push_back(path.substr(path.find('?')));
  }
  // The list starts at 4194304 and not at 0: the client did not send the first piece again. The
  // total is the sealed size, which is larger than the content's 9 MiB.
  EXPECT_EQ(taken, (std::vector<std::string>{"?offset=4194304&total=" + std::to_string(sealed.size()),
                                             "?offset=8388608&total=" + std::to_string(sealed.size())}));
  const std::string blob_hex = blob_hex_of(id);
  const json held = dump(server);
  EXPECT_EQ(held["blobs"][blob_hex]["size"], 0);  // registered with an empty ciphertext
  EXPECT_EQ(held["blobs"][blob_hex]["attachment_id_hex"], kelo::hex::encode_lower(id));
  EXPECT_TRUE(held["attachments"][kelo::hex::encode_lower(id)]["complete"].get<bool>());

  ASSERT_CYCLE(b);
  EXPECT_EQ(b.attachment(id), sealed);

  // A tombstone removes the blob and its text cache on the other device.
  fs::create_directories(att::text_cache::cache_path(b.root(), id).parent_path());
  // The cache file is planted by hand, so that its absence later shows the tombstone removed it
  // and not that it never existed.
  ASSERT_TRUE(b.io.write(att::text_cache::cache_path(b.root(), id), bytes_of("cached"),
                         kelo_format::WriteOptions::vault_file()));
  auto c = a.read_catalog();
  // The catalog entry is turned into a tombstone and kept, not erased. The file removal and the
  // queue entry that follow complete the local deletion.
  c[kelo::hex::encode_lower(id)] = std::move(c[kelo::hex::encode_lower(id)]).into_tombstone(9);
  a.write_catalog(c);
  fs::remove(a.root() / "attachments" / kelo::hex::encode_lower(id));
  kelo_core::rng::OsRng rng;
  ASSERT_TRUE(sync::attachment_queue::add_pending_attachment_tombstone(a.io, a.root(), id, rng));
  ASSERT_CYCLE(a);
  EXPECT_EQ(text_of(*a.io.read(a.root() / "pending-attachment-tombstones")), "");
  ASSERT_CYCLE(b);
  EXPECT_FALSE(b.attachment(id));
  EXPECT_FALSE(b.io.read(att::text_cache::cache_path(b.root(), id)));
  EXPECT_EQ(json::parse(server.command("dump").json)["violations"].size(), 0u);
}

// Runs the full cycle, since notes are no part of what PlanePush sends.
TEST(TwoDevices, ANoteDeletedWithItsAttachmentGoesEverywhereAndTheAttachmentStays) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA), b(server, kDeviceB);
  a.full = b.full = true;
  const auto att = id32(0x52);
  const Bytes sealed = a.import(att, Bytes{'p', 'n', 'g'}, "photo.png");
  const BlobId note = sync_note_shapes::id_of(0x53);
  // On disk the note is named by its id as a UUID, while the queue and the server's dump use the
  // plain hex of the same 16 bytes.
  const fs::path rel = fs::path("notes") / (kelo::Uuid{note}.to_string() + ".kln");
  // The note refers to the attachment by its full 32-byte id in hex, so deleting the note removes
  // a reference and not the attachment.
  const std::string body = "# Trip\n\n![photo](kelo-attachment://" + kelo::hex::encode_lower(att) + ")\n";
  a.put(rel, *protocol::blob::encode_new_note(Device::fixture().items_key, Device::fixture().binding_id, note,
                                              bytes_of(body)));
  ASSERT_CYCLE(a);
  ASSERT_CYCLE(b);
  ASSERT_TRUE(b.io.read(b.root() / rel));
  ASSERT_EQ(b.attachment(att), sealed);

  // Deleted in A's window: queued, then the file goes.
  const std::vector<std::string> queued{kelo::hex::encode_lower(note)};
  ASSERT_TRUE(sync::note_queue::add_pending_tombstones(a.io, a.root(), queued));
  fs::remove(a.root() / rel);
  ASSERT_CYCLE(a);
  ASSERT_CYCLE(b);
  EXPECT_FALSE(b.io.read(b.root() / rel));
  // Other notes may embed the attachment: it is no part of the deletion.
  EXPECT_EQ(b.attachment(att), sealed);
  // Besides the blob, the catalog entry must stay live; a deletion time there would make the
  // attachment go on the next round.
  EXPECT_FALSE(b.read_catalog().at(kelo::hex::encode_lower(att)).deleted_at);
  const json held = dump(server);
  EXPECT_TRUE(held["blobs"][kelo::hex::encode_lower(note)]["tombstone"].get<bool>());
  EXPECT_FALSE(held["blobs"][blob_hex_of(att)]["tombstone"].get<bool>());
  // Settled: another round pushes nothing and leaves nothing unapplied.
  ASSERT_TRUE(server.command("mark", R"({"name":"settled"})").ok);
  for (Device* d : {&a, &b}) {
    auto r = d->cycle();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->skipped, 0u);
    // A cursor equal to the server's sequence number means the device has taken in everything the
    // server has, with nothing left to be listed again.
    EXPECT_EQ(d->state().cursor, dump(server)["seq"].get<std::uint64_t>());
  }
  for (const auto& e : json::parse(server.command("log", R"({"since":"settled"})").json)["entries"]) {
    // A push request may still be made in a settled round, so the check is that it carries no blob
    // ids and not that there is no request.
    if (e["route"] == "push") {
      EXPECT_TRUE(e["push_ids"].empty()) << e.dump();
    }
  }
  EXPECT_FALSE(b.io.read(b.root() / rel));
  EXPECT_EQ(json::parse(server.command("dump").json)["violations"].size(), 0u);
}

// Both devices import the same content under the same id, but their sealed bytes differ. The nonce
// registered on the server must belong to the bytes it holds, so one device has to give up its own
// seal.
TEST(TwoDevices, TheSameFileImportedOnBothRegistersTheSealTheServerHolds) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA), b(server, kDeviceB);
  const auto id = id32(0x53);
  const Bytes on_a = a.import(id, bytes_of("the same file"));
  const Bytes on_b = b.import(id, bytes_of("the same file"));
  ASSERT_NE(on_a, on_b);  // each seal draws its own nonce
  // A's bytes reach the server but its registration does not: B finds the
  // attachment complete there before anything lists it.
  add_fault(server, {{"match", {{"route", "push"}, {"count", 1}}},
                     {"action", {{"kind", "status"}, {"status", 500}}},
                     {"phase", "before"}});
  // The cycle fails at the push, by which time the attachment's bytes are already uploaded. That
  // order is what leaves them on the server without a listing.
  EXPECT_FALSE(a.cycle());
  ASSERT_CYCLE(b);
  ASSERT_CYCLE(a);
  EXPECT_EQ(b.attachment(id), on_a);  // B took the server's seal
  EXPECT_EQ(a.attachment(id), on_a);
  const std::string blob_hex = blob_hex_of(id);
  // The 24 bytes from offset 112 up to 136 of the sealed blob are its content nonce. They are
  // taken from A's seal, the one the server holds, and must equal the registered value of 48 hex
  // digits.
  const Bytes carried(on_a.begin() + 112, on_a.begin() + 136);
  EXPECT_EQ(dump(server)["blobs"][blob_hex]["content_nonce_hex"], kelo::hex::encode_lower(carried));
  EXPECT_EQ(json::parse(server.command("dump").json)["violations"].size(), 0u);
}

// The listing and the stored bytes are made to disagree on the nonce. The downloading device must
// then neither keep the bytes nor count the item as done.
TEST(TwoDevices, AServedAttachmentWithoutTheListedNonceIsFetchedAgainNextCycle) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA), b(server, kDeviceB);
  const auto id = id32(0x64);
  const Bytes sealed = a.import(id, bytes_of("will be listed wrongly"));
  ASSERT_CYCLE(a);
  // A registration whose nonce the held bytes do not carry.
  auto t = sync::http_transport::build_transport(server.endpoint());
  ASSERT_TRUE(t);
  sync::engine::PushBlob wrong;
  std::copy_n(id.begin(), 16, wrong.blob_id.begin());
  // The version from A's baseline, so the push replaces the current registration instead of
  // colliding with it.
  wrong.base_version = a.state().blobs.at(kelo::hex::encode_lower(wrong.blob_id)).version;
  wrong.content_nonce.fill(0x77);
  wrong.attachment_id = id;
  ASSERT_TRUE(server.command("config", R"({"strict":false})").ok);
  auto registered = sync::engine::push(**t, a.token, std::vector{wrong}, std::nullopt);
  ASSERT_TRUE(registered) << sync::engine::to_string(registered.error().kind);
  // The cycle as a whole succeeds; one attachment that does not match its listing is left out
  // without stopping the rest.
  auto first = b.cycle();
  ASSERT_TRUE(first);
  EXPECT_FALSE(b.attachment(id));
  // The cursor did not move past the item. Had it advanced, the server would not list the
  // attachment again and B would never fetch it.
  EXPECT_EQ(b.state().cursor, 0u);  // listed again
  // The listing is mended on the server: the next cycle takes it.
  wrong.base_version = registered->accepted.at(0).second;
  // Now the nonce is the one inside the sealed bytes, at the same offset 112 as in the test
  // before.
  std::copy(sealed.begin() + 112, sealed.begin() + 136, wrong.content_nonce.begin());
  ASSERT_TRUE(sync::engine::push(**t, a.token, std::vector{wrong}, std::nullopt));
  ASSERT_CYCLE(b);
  EXPECT_EQ(b.attachment(id), sealed);
}

// Puts one item into each store and compares the ids of the pushed rows, in sequence, with a fixed
// list.
TEST(PushList, OneOfEverythingGoesInItsFixedOrder) {
  testkit::FakeSyncServer server;
  Device a(server, kDeviceA);
  const BlobId c1 = id16(0xc4), e1 = id16(0xe4);
  a.import(id32(0x75), bytes_of("attachment"));
  a.write_chats({{kelo::hex::encode_lower(c1), live_entry(1)}});
  a.write_conversation(c1, conversation({turn("t1", "x")}));
  a.write_memory({{kelo::hex::encode_lower(e1), {1, std::nullopt, 1, 1, false, std::nullopt}}});
  a.write_entry(e1, "m");
  a.write_personality(1, "p");
  ASSERT_CYCLE(a);
  const auto& rk = a.fixture().root_key;
  const auto shared = kelo_core::SharedSingletonKey(kelo_core::SingletonTier::Owner, rk);
  // The attachment's blob id is the first half of id32(0x75), which is sixteen times the same
  // byte.
  BlobId att_blob{};
  att_blob.fill(0x75);
  // Attachments come first with their catalog after them, then the chats catalog and its
  // conversation. The memory entry goes last, behind the personality and not directly behind its
  // own catalog. Adding a plane or moving one changes this list.
  const std::vector<BlobId> golden{
      att_blob,
      o::shared_sync_id(shared, VaultPurpose::CatalogSyncId),
      o::sync_id_for(rk, VaultPurpose::ChatsCatalogSyncId),
      c1,
      o::sync_id_for(rk, VaultPurpose::AgentMemoryCatalogSyncId),
      o::sync_id_for(rk, VaultPurpose::AgentPersonalitySyncId),
      e1,
  };
  std::vector<BlobId> sent;
  for (const auto& row : a.push.sent) sent.push_back(row.blob_id);
  EXPECT_EQ(sent, golden);
  // Nothing changed: nothing more to push.
  ASSERT_CYCLE(a);
  EXPECT_TRUE(a.push.sent.empty());
}

}  // namespace sync_planes_test
