// The cycle's helpers around the engine: sync ids, file names, nonce
// readers and baselines; push chunks, fetch windows and the back-off
// schedules against the loopback fake server on a recording clock.
#include "plugins/sync/cycle/orchestrator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kelo/hex.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "recording_clock.hpp"
#include "sync_wire_rig.hpp"

namespace sync_orchestrator_test {
namespace {

using namespace kelo_core::plugins::sync;
using namespace kelo_core::plugins::sync::orchestrator;
using engine::PullError;
using engine::PullErrorKind;
using engine::PushErrorKind;
using kelo_core::SharedSingletonKey;
using kelo_core::SingletonTier;
using nlohmann::json;
using sync_wire_rig::id32_of;
using sync_wire_rig::pattern;
using namespace std::chrono_literals;
namespace sk = protocol::subkey;

// Checks the sync helpers in three groups: functions that derive ids, name files and read nonces;
// the cutting of transfers into bounded batches; and retry loops that talk to a local fake server.
// Most retry tests follow one pattern: Rig plants a fault, the helper is called, and the outcome
// is compared with the waits the clock recorded and the requests logged since a mark. A fault has
// to be planted before the call it should hit. Clock and server live as long as the rig, so
// recorded waits are cleared before a new phase that counts them afresh.
std::array<std::uint8_t, 32> key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n + i);
  return k;
}
// Cuts a subkey to the length of a blob id, the independent half of the comparisons with
// sync_id_for and shared_sync_id.
BlobId first16(const sk::Subkey& k) {
  BlobId id{};
  std::copy_n(k.span().begin(), 16, id.begin());
  return id;
}

using test_clock::RecordingClock;

// ---- sync ids

TEST(SyncIds, SharedIdsFollowTheKeyTier) {
  const auto root = key_of(1), group_a = key_of(50), group_b = key_of(90);
  const SharedSingletonKey device_one(SingletonTier::Owner, root), device_two(SingletonTier::Owner, root);
  const SharedSingletonKey group_one(SingletonTier::Group, group_a), group_rotated(SingletonTier::Group, group_b);
  // These purposes exist on both tiers. One without a group role, such as ChatsCatalogSyncId,
  // would stop the process on the group tier, as the death test below shows.
  for (auto p : {sk::VaultPurpose::PrefsSyncId, sk::VaultPurpose::ThemesSyncId,
                 sk::VaultPurpose::PersonalDictionarySyncId, sk::VaultPurpose::CatalogSyncId}) {
    SCOPED_TRACE(sk::purpose_label(p));
    // Two devices holding the same root key must arrive at the same id on their own, or they would
    // not find each other's singleton.
    EXPECT_EQ(shared_sync_id(device_one, p), shared_sync_id(device_two, p));
    EXPECT_NE(shared_sync_id(group_one, p), shared_sync_id(group_rotated, p));
    EXPECT_NE(shared_sync_id(group_one, p), shared_sync_id(device_one, p));
  }
  EXPECT_NE(shared_sync_id(device_one, sk::VaultPurpose::PrefsSyncId),
            shared_sync_id(device_one, sk::VaultPurpose::ThemesSyncId));
  // Member names and device bindings belong to a group, so an owner-tier key yields no id instead
  // of one derived from the root.
  EXPECT_FALSE(member_names_sync_id(device_one).has_value());
  EXPECT_FALSE(device_bindings_sync_id(device_one).has_value());
  ASSERT_TRUE(member_names_sync_id(group_one).has_value());
  EXPECT_NE(*member_names_sync_id(group_one), *member_names_sync_id(group_rotated));
  EXPECT_NE(*member_names_sync_id(group_one), *device_bindings_sync_id(group_one));
}

// Walks the whole purpose table and derives each id a second time from the subkey functions, so a
// new row is covered without touching this test. The owner tier has to agree with sync_id_for on
// the bare root key, and a row with a group role has to agree with the group derivation.
TEST(SyncIds, EveryPurposeOfTheTableDerivesThroughItsMember) {
  const auto root = key_of(3), group = key_of(70);
  const SharedSingletonKey owner_tier(SingletonTier::Owner, root), group_tier(SingletonTier::Group, group);
  const sk::GroupKey group_key(group);
  for (const auto& row : sk::kSyncIdPurposes) {
    SCOPED_TRACE(sk::purpose_label(row.vault));
    EXPECT_EQ(sync_id_for(root, row.vault), first16(sk::derive_subkey(root, row.vault)));
    EXPECT_EQ(shared_sync_id(owner_tier, row.vault), sync_id_for(root, row.vault));
    // The table and the group mapping of the key derivations agree.
    EXPECT_EQ(row.group, sk::group_purpose_for(row.vault));
    if (row.group) {
      EXPECT_EQ(sk::purpose_label(*row.group), sk::purpose_label(row.vault));
      EXPECT_EQ(shared_sync_id(group_tier, row.vault), first16(sk::derive_group_subkey_v0_2(group_key, *row.group)));
    }
    if (row.owner) {
      EXPECT_EQ(sk::purpose_label(*row.owner), sk::purpose_label(row.vault));
    }
    // Comparing the two has_value results with != is an exclusive or: a row has a group role or an
    // owner role, never both and never neither.
    EXPECT_TRUE(row.group.has_value() != row.owner.has_value());
  }
  EXPECT_EQ(member_names_sync_id(group_tier),
            first16(sk::derive_group_subkey_v0_2(group_key, sk::GroupPurpose::MemberNamesSyncId)));
  EXPECT_EQ(device_bindings_sync_id(group_tier),
            first16(sk::derive_group_subkey_v0_2(group_key, sk::GroupPurpose::DeviceBindingSyncId)));
}

// EXPECT_DEATH runs the call in a child process and matches the text against its standard error,
// so the abort does not end the test run. GoogleTest runs suites whose name ends in DeathTest
// first, before other tests here start threads.
TEST(SyncIdsDeathTest, OwnerOnlyPurposeOnTheGroupTierStops) {
  const SharedSingletonKey group_tier(SingletonTier::Group, key_of(70));
  EXPECT_DEATH(shared_sync_id(group_tier, sk::VaultPurpose::ChatsCatalogSyncId),
               "a shared-singleton identifier role must map to a group role");
}

TEST(SyncIds, SingletonIdsListOnlyThosePresentInOrder) {
  SingletonIds ids;
  ids.prefs = BlobId{1};
  ids.themes = BlobId{2};
  ids.dictionary = BlobId{3};
  ids.personality = BlobId{9};
  EXPECT_EQ(singleton_sync_ids(ids), (std::vector<BlobId>{BlobId{1}, BlobId{2}, BlobId{3}, BlobId{9}}));
  // Set after the first check yet listed first: the order comes from the function, not from the
  // assignments. Its bytes are all zero and it is still listed, so being set is what counts, not
  // the value.
  ids.catalog = BlobId{0};
  ids.member_names = BlobId{4};
  ids.device_bindings = BlobId{5};
  ids.chats_catalog = BlobId{6};
  ids.agent_memory_catalog = BlobId{7};
  EXPECT_EQ(singleton_sync_ids(ids), (std::vector<BlobId>{BlobId{0}, BlobId{1}, BlobId{2}, BlobId{3}, BlobId{4},
                                                          BlobId{5}, BlobId{6}, BlobId{7}, BlobId{9}}));
}

// ---- paths, readers, baselines

TEST(SyncFiles, PathsAndBlobNames) {
  const std::filesystem::path dir = "/v";
  EXPECT_EQ(themes_file_path(dir), "/v/vault.themes");
  EXPECT_EQ(dictionary_file_path(dir), "/v/vault.dictionary");
  EXPECT_EQ(catalog_file_path(dir), "/v/vault.attachments");
  EXPECT_EQ(member_names_file_path(dir), "/v/vault.member-names");
  EXPECT_EQ(device_bindings_file_path(dir), "/v/vault.device-bindings");
  EXPECT_EQ(chats_catalog_file_path(dir), "/v/vault.chats");
  EXPECT_EQ(agent_memory_catalog_file_path(dir), "/v/vault.agent-memory");
  EXPECT_EQ(personality_file_path(dir), "/v/vault.personality");
  EXPECT_EQ(attachments_dir(dir), "/v/attachments");
  EXPECT_EQ(chats_dir(dir), "/v/chats");
  EXPECT_EQ(memories_dir(dir), "/v/memories");
  // The bytes run from a0 to af, so a swapped byte would show. 32 hex digits and 4 hyphens make 36
  // characters, and the ending makes 40.
  BlobId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto name = blob_path("/v/notes", id).filename().string();
  EXPECT_EQ(name, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf.kln");
  EXPECT_EQ(name.size(), 40u);
}

// The nonce ends at byte 29, so 30 bytes is the shortest input that can hold it: the 30-byte case
// reads, the 29-byte one is refused. The kinds share this nonce position, so the magic alone tells
// them apart and each reader must check it.
TEST(SyncFiles, NonceReadersTakeBytesSixToTwentyNine) {
  const auto sealed = [](std::string_view magic, std::size_t size) {
    auto bytes = pattern(size, 7);
    std::copy(magic.begin(), magic.end(), bytes.begin());
    return bytes;
  };
  const auto nonce_in = [](const std::vector<std::uint8_t>& b) {
    Nonce n{};
    std::copy_n(b.begin() + 6, 24, n.begin());
    return n;
  };
  struct Case {
    NonceReader reader;
    const char* magic;
    std::size_t size;
    bool reads;
  };
  // Member names and device bindings accept the ending 5 and refuse the ending 1, while prefs
  // accept both. The last row is long enough and is refused for its magic alone.
  const Case cases[] = {
      {read_prefs_nonce, "KLP1", 30, true},
      {read_prefs_nonce, "KLP5", 64, true},
      {read_prefs_nonce, "KLP5", 29, false},
      {read_prefs_nonce, "KLT5", 64, false},
      {read_themes_nonce, "KLT1", 64, true},
      {read_dictionary_nonce, "KLD5", 64, true},
      {read_catalog_nonce, "KLC1", 64, true},
      {read_member_names_nonce, "KLO5", 64, true},
      {read_member_names_nonce, "KLO1", 64, false},
      {read_device_bindings_nonce, "KLU5", 64, true},
      {read_device_bindings_nonce, "KLU1", 64, false},
      {read_chats_catalog_nonce, "KLM5", 64, true},
      {read_agent_memory_catalog_nonce, "KLN1", 64, true},
      {read_personality_nonce, "KLZ5", 64, true},
      {read_chats_blob_nonce, "KLJ1", 64, true},
      {read_agent_memory_blob_nonce, "KLX5", 64, true},
      {read_agent_memory_blob_nonce, "KL01", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.magic) + "/" + std::to_string(c.size));
    const auto bytes = sealed(c.magic, c.size);
    const auto got = c.reader(bytes);
    if (c.reads) {
      EXPECT_EQ(got, nonce_in(bytes));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(SyncFiles, BaselinesReplaceTheWholeEntry) {
  kelo_format::sync_state::SyncState state;
  const std::string key(32, 'c');
  // The old entry has a non-empty third field, so an update that only touched version and nonce
  // would leave abc behind and fail.
  state.blobs[key] = {4, std::string(48, 'f'), {"abc"}};
  engine::SyncMeta pulled;
  pulled.version = 9;
  pulled.content_nonce.fill(0xAB);
  record_blob_baseline(state, key, pulled);
  EXPECT_EQ(state.blobs[key], (kelo_format::sync_state::BlobSyncState{9, kelo::hex::encode_lower(pulled.content_nonce), {}}));
  EXPECT_EQ(state_baseline_nonce(state, key), kelo::hex::encode_lower(pulled.content_nonce));
  EXPECT_EQ(state_baseline_nonce(state, std::string(32, 'd')), std::nullopt);
}

TEST(SyncFiles, SmallHelpers) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  NonceMap map{{BlobId{1}, Nonce{2}}, {BlobId{3}, Nonce{4}}};
  // Sorted first, so the check does not rest on the order in which the map hands out its entries.
  auto entries = manifest_entries(map);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<BlobId, Nonce>>{{BlobId{1}, Nonce{2}}, {BlobId{3}, Nonce{4}}}));

  struct Case {
    const char* json;
    std::optional<std::uint64_t> want;
  };
  // Only non-negative integers count. In the first row 5 and 9 do, giving 9; the -1 must be
  // skipped, since read as unsigned it would become the largest value. In the second row 1.5, the
  // bare string and the quoted 7 are passed over, which leaves 2. Input without a usable number
  // gives no value, not 0.
  const Case cases[] = {
      {R"({"directives":[{"updated_at":5},{"updated_at":-1},{"updated_at":9},{}]})", 9},
      {R"({"directives":[{"updated_at":1.5},"x",{"updated_at":"7"},{"updated_at":2}]})", 2},
      {R"({"directives":[]})", std::nullopt},
      {R"({"directives":{}})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(personality_max_updated_at(c.json), c.want);
  }

  const std::string lower = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(from_hex16(lower).has_value());
  EXPECT_EQ(kelo::hex::encode_lower(*from_hex16(lower)), lower);
  EXPECT_FALSE(from_hex16("00112233445566778899AABBCCDDEEFF").has_value());
  EXPECT_FALSE(from_hex16(lower.substr(1)).has_value());
}

// ---- chunks and windows

engine::PushBlob sized(std::size_t n) {
  engine::PushBlob b;
  b.ciphertext.resize(n);
  return b;
}
// Only claims a size and holds no bytes, which is what lets a test advertise UINT64_MAX.
engine::SyncMeta meta_sized(std::uint64_t n) {
  engine::SyncMeta m;
  m.size = n;
  return m;
}
constexpr std::size_t MiB = 1024 * 1024;

// The expected shapes pin two limits for a chunk: 256 blobs and 8 MiB of ciphertext. Exactly 8 MiB
// still fits, and one byte more opens the next chunk.
TEST(SyncTransfer, PushChunksBoundCountAndBytes) {
  const auto shape = [](std::vector<std::size_t> sizes) {
    std::vector<engine::PushBlob> blobs;
    for (auto s : sizes) blobs.push_back(sized(s));
    std::vector<std::size_t> out;
    for (const auto& c : push_chunks(std::move(blobs))) out.push_back(c.size());
    return out;
  };
  EXPECT_EQ(shape({}), std::vector<std::size_t>{0});
  EXPECT_EQ(shape(std::vector<std::size_t>(300, 10)), (std::vector<std::size_t>{256, 44}));
  // 5 + 5 MiB would pass 8, so the second blob starts a new chunk, and 5 + 1 MiB then fits there.
  // A single blob above the limit travels alone, as the next case shows.
  EXPECT_EQ(shape({5 * MiB, 5 * MiB, 1 * MiB}), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(shape({20 * MiB}), std::vector<std::size_t>{1});
  EXPECT_EQ(shape({4 * MiB, 4 * MiB, 1}), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(shape({1, 20 * MiB, 1}), (std::vector<std::size_t>{1, 1, 1}));
}

TEST(SyncTransfer, FetchWindowBoundsCountAndAdvertisedBytes) {
  const auto window = [](std::vector<std::uint64_t> sizes) {
    std::vector<engine::SyncMeta> metas;
    for (auto s : sizes) metas.push_back(meta_sized(s));
    return fetch_window(metas);
  };
  EXPECT_EQ(window({}), 0u);
  // The first entry is taken whatever its size. A window of 0 for a non-empty list would leave a
  // download loop without progress.
  EXPECT_EQ(window({100 * MiB}), 1u);
  EXPECT_EQ(window({9 * MiB, 1024}), 1u);
  EXPECT_EQ(window(std::vector<std::uint64_t>(300, 0)), 256u);
  EXPECT_EQ(window({4 * MiB, 4 * MiB, 1}), 2u);
  EXPECT_EQ(window({1, UINT64_MAX}), 1u);  // an advertised size cannot wrap the sum
}

// ---- back-off against the server

struct Rig : sync_wire_rig::WireRig {
  // A blob whose ciphertext carries `nonce` where the singleton readers look.
  engine::SyncMeta put_singleton(std::uint8_t n, std::string_view magic) {
    engine::PushBlob b;
    b.blob_id.fill(n);
    b.content_nonce.fill(static_cast<std::uint8_t>(n + 1));
    b.ciphertext = pattern(64, n);
    std::copy(magic.begin(), magic.end(), b.ciphertext.begin());
    // Byte 6 is where the nonce readers look, so the blob carries the nonce it is advertised with.
    // With n = 1 the id is all 0x01 and the nonce all 0x02.
    std::copy(b.content_nonce.begin(), b.content_nonce.end(), b.ciphertext.begin() + 6);
    auto out = engine::push(transport, bearer(), std::vector{b}, std::nullopt);
    EXPECT_TRUE(out.has_value());
    engine::SyncMeta m;
    m.blob_id = b.blob_id;
    m.content_nonce = b.content_nonce;
    // The version is taken from the server's answer. After a failed push, which EXPECT has already
    // recorded, 0 avoids reading an empty list.
    m.version = out && !out->accepted.empty() ? out->accepted[0].second : 0;
    return m;
  }

  // Members are initialised in the order of declaration and waits is built from clock and stop, so
  // both must stand above it.
  RecordingClock clock;
  std::stop_source stop;
  Waits waits{clock, stop.get_token()};
};

TEST(SyncBackoff, RateLimitWaitsTheScheduleThenGivesUp) {
  Rig rig;
  rig.fault({{"route", "blobs"}, {"count", 0}}, {{"kind", "status"}, {"status", 429}});
  rig.mark("limited");
  const std::vector<BlobId> ids{BlobId{1}};
  EXPECT_EQ(rate_limit_backoff(rig.waits, rig.transport, rig.bearer(), ids).error(),
            PullError::of(PullErrorKind::RateLimited));
  // Seven requests have six waits between them: the delay doubles from 250 ms to the 2000 ms cap,
  // 7750 ms in all, with no wait after the last refusal.
  EXPECT_EQ(rig.log_since("limited").size(), 7u);
  EXPECT_EQ(rig.clock.waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms}));
}

TEST(SyncBackoff, OnlyRateLimitIsRetried) {
  Rig rig;
  // Served after two refusals.
  const auto entry = rig.put_singleton(1, "KLP5");
  rig.fault({{"route", "blob"}, {"count", 2}}, {{"kind", "status"}, {"status", 429}});
  auto got = download_blob_backoff(rig.waits, rig.transport, rig.bearer(), entry.blob_id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(rig.clock.waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));

  // A fresh connection, so the transport has no kept one to send again on.
  rig.clock.waits.clear();
  // Without a count the fault hits one request. That is enough here, because a transport error is
  // returned after a single request and no wait.
  rig.fault({{"route", "blob"}}, {{"kind", "drop"}});
  rig.mark("dropped");
  const http_transport::HttpTransport fresh("127.0.0.1", rig.server.port());
  auto dropped = download_blob_backoff(rig.waits, fresh, rig.bearer(), entry.blob_id);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, PullErrorKind::Transport);
  EXPECT_EQ(rig.log_since("dropped").size(), 1u);
  EXPECT_TRUE(rig.clock.waits.empty());

  // The same body would be too large a second time, so 413 comes back at once. The 429 planted
  // after it is worth one wait of 250 ms, and then the upload succeeds.
  rig.fault({{"method", "PUT"}}, {{"kind", "status"}, {"status", 413}});
  EXPECT_EQ(upload_attachment_backoff(rig.waits, rig.transport, rig.bearer(), id32_of(1), pattern(10)).error().kind,
            PushErrorKind::PayloadTooLarge);
  EXPECT_TRUE(rig.clock.waits.empty());
  rig.fault({{"method", "PUT"}}, {{"kind", "status"}, {"status", 429}});
  EXPECT_TRUE(upload_attachment_backoff(rig.waits, rig.transport, rig.bearer(), id32_of(1), pattern(10)).has_value());
  EXPECT_EQ(rig.clock.waits, std::vector<std::chrono::milliseconds>{250ms});
}

TEST(SyncBackoff, StopDuringAWaitEndsItAtOnce) {
  Rig rig;
  rig.fault({{"route", "blobs"}, {"count", 0}}, {{"kind", "status"}, {"status", 429}});
  kelo::runtime::SteadyWaitClock steady;
  std::stop_source stop;
  const Waits waits{steady, stop.get_token()};
  // Stops after 100 ms, inside the first wait of 250 ms. The full schedule would take 7750 ms, so
  // the bound of 1500 ms below tells an early end from a completed one, with room for a slow
  // machine.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  rig.mark("stopped");
  const auto started = std::chrono::steady_clock::now();
  const std::vector<BlobId> ids{BlobId{1}};
  EXPECT_EQ(rate_limit_backoff(waits, rig.transport, rig.bearer(), ids).error(),
            PullError::of(PullErrorKind::RateLimited));
  // The thread uses stop by reference, and destroying a std::thread that is still joinable ends
  // the process, so it is joined here.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_LE(rig.log_since("stopped").size(), 2u);
}

TEST(SyncBackoff, AttachmentDownloadResumesFromTheLongestBuffer) {
  Rig rig;
  const auto six = pattern(6 * MiB, 4);
  ASSERT_TRUE(engine::upload_attachment(rig.transport, rig.bearer(), id32_of(1), six).has_value());
  // Twice: the transport sends once more by itself on a fresh connection.
  rig.fault({{"method", "GET"}, {"nth", 2}, {"count", 2}}, {{"kind", "drop"}});
  rig.mark("resume");
  auto got = download_attachment_backoff(rig.waits, rig.transport, rig.bearer(), id32_of(1));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, six);
  std::vector<std::string> ranges;
  for (const auto& e : rig.log_since("resume", "GET")) ranges.push_back(e["range"]);
  // The first range is fetched once. The second is asked for three times: the dropped request, the
  // transport's own repeat, also dropped, and the retry after 250 ms, which starts at byte 4194304
  // because the first 4 MiB were kept.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-6291455", "bytes=4194304-6291455",
                                              "bytes=4194304-6291455"}));
  EXPECT_EQ(rig.clock.waits, std::vector<std::chrono::milliseconds>{250ms});

  // Six failed attempts, the waits doubling to the cap.
  rig.clock.waits.clear();
  rig.fault({{"method", "HEAD"}, {"count", 0}}, {{"kind", "drop"}});
  EXPECT_EQ(download_attachment_backoff(rig.waits, rig.transport, rig.bearer(), id32_of(1)).error().kind,
            PullErrorKind::Transport);
  EXPECT_EQ(rig.clock.waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms, 2000ms}));
}

TEST(SyncBackoff, SingletonDownloadKeepsOnlyTheAdvertisedBlob) {
  Rig rig;
  const auto entry = rig.put_singleton(1, "KLP5");
  rig.mark("skipped");
  // A false flag and a missing entry must both end the call before any request, which the empty
  // log below confirms.
  EXPECT_EQ(verified_singleton_download(rig.waits, rig.transport, rig.bearer(), entry, false, read_prefs_nonce, "prefs")
                .kind,
            SingletonDownload::Kind::Skipped);
  EXPECT_EQ(verified_singleton_download(rig.waits, rig.transport, rig.bearer(), std::nullopt, true, read_prefs_nonce,
                                        "prefs")
                .kind,
            SingletonDownload::Kind::Skipped);
  EXPECT_TRUE(rig.log_since("skipped").empty());

  auto ok = verified_singleton_download(rig.waits, rig.transport, rig.bearer(), entry, true, read_prefs_nonce, "prefs");
  ASSERT_EQ(ok.kind, SingletonDownload::Kind::Verified);
  EXPECT_EQ(ok.entry, entry);
  EXPECT_EQ(read_prefs_nonce(ok.bytes), entry.content_nonce);

  struct Case {
    const char* name;
    NonceReader reader;
    engine::SyncMeta entry;
  };
  engine::SyncMeta other_nonce = entry;
  // Flips one bit of the advertised nonce. The blob on the server is unchanged, so only the
  // comparison can notice.
  other_nonce.content_nonce[0] ^= 1;
  const Case refused[] = {{"another kind", read_themes_nonce, entry}, {"another nonce", read_prefs_nonce, other_nonce}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a warning from one cannot satisfy the next.
    kelo_core::testing::LogCapture logs;
    auto r = verified_singleton_download(rig.waits, rig.transport, rig.bearer(), c.entry, true, c.reader, "themes");
    EXPECT_EQ(r.kind, SingletonDownload::Kind::Refused);
    EXPECT_TRUE(r.bytes.empty());
    bool warned = false;
    for (const auto& l : *logs.lines)
      warned = warned || (l.find("served bytes do not carry the advertised content_nonce") != std::string::npos &&
                          l.find("themes") != std::string::npos);
    EXPECT_TRUE(warned);
  }
  engine::SyncMeta missing = entry;
  // No blob was pushed under this id. Failed carries the pull error, so an absent blob can be told
  // from one that was served and refused.
  missing.blob_id.fill(0x99);
  auto failed = verified_singleton_download(rig.waits, rig.transport, rig.bearer(), missing, true, read_prefs_nonce,
                                            "prefs");
  EXPECT_EQ(failed.kind, SingletonDownload::Kind::Failed);
  EXPECT_EQ(failed.error, PullError::of(PullErrorKind::BlobNotFound));
}

}  // namespace
}  // namespace sync_orchestrator_test
