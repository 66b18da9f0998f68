// The web UI's per-vault layout files, vault.workspace and vault.graph: the
// tolerant read with its WARN reasons, the locked write and its caps, the
// two files' independent write locks, the refusal of a write aimed at a
// vault that is not the unlocked one, and the staged workspace written at
// exit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/graph_layout.hpp"
#include "kelo_core/workspace.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/graph_layout_blob.hpp"
#include "protocol/records/workspace_blob.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"
#include "plugins/workspace/store.hpp"
#include "plugins/graph_layout/store.hpp"

namespace layout_files_test {

namespace {

namespace fs = std::filesystem;
namespace ws = kelo_core::plugins::workspace;
namespace gl = kelo_core::plugins::graph_layout;
using protocol::aead::AadVersion;
using protocol::subkey::VaultPurpose;
using Bytes = std::vector<std::uint8_t>;

const unlock_fixtures::Vault& vault_fixture() {
  // Built on first use and shared by the tests in this process, so it must be treated as
  // read-only.
  static const unlock_fixtures::Vault v;
  return v;
}

// The vault id recorded in the fixture's vault.meta.
protocol::types::AccountNumberHash meta_vault_id() {
  // This is the id sealed into the blobs. It comes from the meta's account_number_hash and is not
  // the VaultId that names the directory, so vaults 1 and 2, which share one meta, have the same
  // value here.
  return protocol::vault_meta_v0_2::parse_vault_meta_any(vault_fixture().ntv5)->account_number_hash;
}

kelo_core::VaultId vault_id(int n) {
  // The literal lacks one digit of a full id, so n must be from 0 to 9. With 10 the last group
  // would be too long, the parse would give nothing, and there would be no value to dereference.
  return *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-00000000000" + std::to_string(n));
}

kelo_core::Key32 blob_key(VaultPurpose purpose) {
  // Follows the owner's path from root key to purpose key, so a test can seal blobs that the store
  // under test is able to open.
  const kelo_core::SharedSingletonKey key(kelo_core::SingletonTier::Owner, vault_fixture().root_key);
  return key.derive(AadVersion::V0_2, purpose);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What a call answered, reduced to compare in tables: the error JSON, or
// the text (null for none).
using Answer = nlohmann::json;

template <class R>
Answer read_answer(const R& r) {
  // Three outcomes stay distinct: an error becomes its JSON object, a missing or unusable file
  // null, and a stored empty text "".
  if (!r) return to_json_value(r.error());
  return *r ? Answer(**r) : Answer(nullptr);
}
template <class R>
Answer write_answer(const R& r) {
  return r ? Answer("ok") : to_json_value(r.error());
}

// One of the two files, as the tables run them.
struct Store {
  const char* file;
  const char* magic;
  // Largest accepted text in bytes, counted before sealing.
  std::size_t cap;
  VaultPurpose purpose;
  // The type is taken from the workspace encoder, so the graph encoder has to keep the same
  // signature for the table to compile.
  decltype(&protocol::workspace_blob::encode_workspace_blob) encode;
  const char* decode_event;
  const char* io_event;
  const char* encode_failed;
  // Plain function pointers suffice because the lambdas in the table capture nothing.
  Answer (*read)(const fs::path&, const kelo_format::VaultIo&, const kelo_core::VaultRuntimeState&);
  Answer (*write)(const fs::path&, const kelo_format::VaultIo&, const kelo_core::VaultRuntimeState&, std::string);
  std::mutex& (*mutex)();
};

const Store kStores[] = {
    {"vault.workspace", "KLW1", protocol::workspace_blob::kPlaintextCap, VaultPurpose::SessionStateKey,
     protocol::workspace_blob::encode_workspace_blob, "workspace_decode_failed", "workspace_io_failed",
     "WorkspaceEncodeFailed",
     [](const fs::path& root, const kelo_format::VaultIo& io, const kelo_core::VaultRuntimeState& s) {
       return read_answer(ws::commands::workspace_read_with_dir(root, io, s));
     },
     [](const fs::path& root, const kelo_format::VaultIo& io, const kelo_core::VaultRuntimeState& s, std::string t) {
       return write_answer(ws::commands::workspace_write_with_dir(root, io, s, std::move(t)));
     },
     ws::commands::write_mutex},
    {"vault.graph", "KLG1", protocol::graph_layout_blob::kPlaintextCap, VaultPurpose::GraphLayoutKey,
     protocol::graph_layout_blob::encode_graph_layout_blob, "graph_layout_decode_failed", "graph_layout_io_failed",
     "GraphLayoutEncodeFailed",
     [](const fs::path& root, const kelo_format::VaultIo& io, const kelo_core::VaultRuntimeState& s) {
       return read_answer(gl::commands::graph_layout_read_with_dir(root, io, s));
     },
     [](const fs::path& root, const kelo_format::VaultIo& io, const kelo_core::VaultRuntimeState& s, std::string t) {
       return write_answer(gl::commands::graph_layout_write_with_dir(root, io, s, std::move(t)));
     },
     gl::commands::write_mutex},
};

class LayoutFiles : public ::testing::Test {
 protected:
  // Both vaults get the same vault.meta and are unlocked with the same keys. A test that tells
  // them apart therefore relies on the directory and the slot's id, not on a failed decryption.
  LayoutFiles() : host(tmp / "data", tmp / "config") {
    make_vault(1);
    make_vault(2);
  }
  // The staged text lives outside the fixture, in a slot reached without any state argument.
  // Emptying it here keeps one test's text from reaching the next.
  ~LayoutFiles() override { (void)ws::commands::take_staged_descriptor(); }

  // Has to agree with the data directory given to the host, since the exit write finds the vault
  // through the host while the tests look here.
  fs::path root(int n) const { return tmp / "data" / "vaults" / vault_id(n).to_string(); }
  void make_vault(int n) {
    fs::create_directories(root(n));
    put(root(n) / "vault.meta", vault_fixture().ntv5);
  }
  static void put(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static Bytes get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void unlock(int n) {
    // Fills the slot straight from the fixture without reading the disk, which lets a test damage
    // or remove vault.meta and still have the vault unlocked. Unlocking one vault locks the other.
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(vault_fixture().items_key);
    v.root_key.emplace(vault_fixture().root_key);
    ASSERT_TRUE(state.set_unlocked_locking_others(vault_id(n), std::move(v), state.lock_ticket()));
  }
  void lock() { (void)state.take_for_lock(); }

  // Must stay ahead of host, whose paths are built from it: members are constructed in the order
  // of declaration.
  testkit::TempDir tmp;
  // io is constructed from this runtime, so it has to be declared first; it is then also destroyed
  // after io.
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
};

}  // namespace

// ---- reading ------------------------------------------------------------------

TEST_F(LayoutFiles, AFileNeverWrittenReadsNullWithNoLog) {
  unlock(1);
  for (const auto& s : kStores) {
    SCOPED_TRACE(s.file);
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(s.read(root(1), io, state), Answer(nullptr));
    // A missing file is the normal state of a new vault, so it gives no warning, unlike the
    // unusable files in the next test.
    EXPECT_TRUE(log.lines->empty());
  }
}

// A file that exists but cannot be used reads as null and says why.
TEST_F(LayoutFiles, AnUnusableFileReadsNullWithItsReason) {
  unlock(1);
  for (const auto& s : kStores) {
    SCOPED_TRACE(s.file);
    const auto key = blob_key(s.purpose);
    const Bytes good = *s.encode(key.span(), meta_vault_id(), bytes_of("{\"tabs\":[1,2,3]}"));
    protocol::types::AccountNumberHash other_id = meta_vault_id();
    // One flipped bit in the id, with the key unchanged, so the refusal must come from the id the
    // blob is bound to.
    other_id.bytes[0] ^= 1;
    const Bytes foreign = *s.encode(key.span(), other_id, bytes_of("{}"));
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The encoder accepts
    // such bytes; the reader finds them after decryption.
    const Bytes non_utf8 = *s.encode(key.span(), meta_vault_id(), Bytes{'a', 0xC3, 0x28});
    const auto other_store_key = blob_key(s.purpose == VaultPurpose::GraphLayoutKey ? VaultPurpose::SessionStateKey
                                                                                   : VaultPurpose::GraphLayoutKey);
    // The blob is valid under its own key and format. Reporting magic_mismatch and not aead_fail
    // shows that the magic is checked before decryption is tried.
    const Bytes other_kind = s.purpose == VaultPurpose::GraphLayoutKey
                                 ? *protocol::workspace_blob::encode_workspace_blob(other_store_key.span(),
                                                                                    meta_vault_id(), bytes_of("{}"))
                                 : *protocol::graph_layout_blob::encode_graph_layout_blob(
                                       other_store_key.span(), meta_vault_id(), bytes_of("{}"));
    // The two cuts have reasons of their own because lengths are checked before the ciphertext is
    // opened: losing 3 bytes at the end is ciphertext_truncated, not aead_fail, and 33 bytes do
    // not make a header.
    struct Case {
      const char* name;
      Bytes bytes;
      const char* reason;
    } cases[] = {
        {"another vault's file", foreign, "aead_fail"},
        {"cut inside the ciphertext", Bytes(good.begin(), good.end() - 3), "ciphertext_truncated"},
        {"cut below the header", Bytes(good.begin(), good.begin() + 33), "header_too_short"},
        {"the other file's blob", other_kind, "magic_mismatch"},
        {"a text that is not UTF-8", non_utf8, "non_utf8"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      put(root(1) / s.file, c.bytes);
      kelo_core::testing::LogCapture log;
      EXPECT_EQ(s.read(root(1), io, state), Answer(nullptr));
      // Exactly one line per read, so a single bad file cannot be reported twice.
      ASSERT_EQ(log.lines->size(), 1u);
      const std::string& line = log.lines->front();
      EXPECT_NE(line.find("WARN kelo_core::plugins::"), std::string::npos) << line;
      EXPECT_NE(line.find(std::string("event=\"") + s.decode_event + "\""), std::string::npos) << line;
      EXPECT_NE(line.find(std::string("reason=\"") + c.reason + "\""), std::string::npos) << line;
    }
    // A directory in the file's place cannot be read.
    fs::remove(root(1) / s.file);
    // The file left by the last case had to go first. A directory of that name exists but fails on
    // reading, so the event is the I/O one and not the decode one.
    fs::create_directory(root(1) / s.file);
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(s.read(root(1), io, state), Answer(nullptr));
    ASSERT_EQ(log.lines->size(), 1u);
    EXPECT_NE(log.lines->front().find(std::string("event=\"") + s.io_event + "\""), std::string::npos);
    fs::remove(root(1) / s.file);
  }
}

// Without an unlocked vault or a usable vault.meta nothing is read: these
// are errors, not a default.
TEST_F(LayoutFiles, TheVaultAndItsMetaFailTheCall) {
  Bytes other_magic = vault_fixture().ntv5;
  other_magic[0] = 'X';
  struct Case {
    const char* name;
    bool unlocked;
    std::optional<Bytes> meta;  // none: removed
    // Reads and writes are expected to answer alike, so one value serves both stores and both
    // directions.
    Answer expected;
  } cases[] = {
      {"locked", false, vault_fixture().ntv5, {{"kind", "SlotNotUnlocked"}}},
      {"meta missing", true, std::nullopt, {{"kind", "Io"}, {"detail", "NotFound"}}},
      {"meta of another magic", true, other_magic, {{"kind", "InvalidVaultMeta"}}},
      {"meta cut short", true, Bytes(vault_fixture().ntv5.begin(), vault_fixture().ntv5.begin() + 100),
       {{"kind", "InvalidVaultMeta"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unlocked) unlock(1);
    // An earlier case may have removed or damaged the meta, so it is put back or removed anew for
    // each case. In the locked case it is intact, which leaves the slot as the cause of the error.
    if (c.meta) {
      put(root(1) / "vault.meta", *c.meta);
    } else {
      fs::remove(root(1) / "vault.meta");
    }
    for (const auto& s : kStores) {
      SCOPED_TRACE(s.file);
      EXPECT_EQ(s.read(root(1), io, state), c.expected);
      EXPECT_EQ(s.write(root(1), io, state, "{}"), c.expected);
      // The write fails before anything is created, so no empty or partial file is left.
      EXPECT_FALSE(fs::exists(root(1) / s.file));
    }
    // The cases share one state, so the slot is emptied before the next one sets its own
    // condition.
    lock();
  }
}

// ---- writing ------------------------------------------------------------------

TEST_F(LayoutFiles, AWriteIsReadBackAndSealedOwnerOnly) {
  unlock(1);
  for (const auto& s : kStores) {
    SCOPED_TRACE(s.file);
    kelo_core::testing::LogCapture log;
    // The two bytes C3 A9 are one accented letter, so the round trip covers text beyond ASCII.
    ASSERT_EQ(s.write(root(1), io, state, "{\"zoom\":1.5,\"note\":\"caf\xC3\xA9\"}"), Answer("ok"));
    EXPECT_EQ(s.read(root(1), io, state), Answer("{\"zoom\":1.5,\"note\":\"caf\xC3\xA9\"}"));
    // The empty text is a text, not the absence of one.
    ASSERT_EQ(s.write(root(1), io, state, ""), Answer("ok"));
    EXPECT_EQ(s.read(root(1), io, state), Answer(""));
    struct stat st {};
    ASSERT_EQ(::stat((root(1) / s.file).c_str(), &st), 0);
    // Group and others get no access: the permission bits must be exactly read and write for the
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Bytes on_disk = get(root(1) / s.file);
    // The first four bytes on disk are the magic in the clear; this is what tells the two kinds of
    // file apart.
    EXPECT_EQ(std::string(on_disk.begin(), on_disk.begin() + 4), s.magic);
    // No temporary may remain beside the finished file.
    EXPECT_FALSE(fs::exists(root(1) / (std::string(s.file) + ".tmp")));
    // One line for each of the two writes; the successful reads log nothing.
    ASSERT_EQ(log.lines->size(), 2u);
    EXPECT_NE(log.lines->front().find("_written\""), std::string::npos) << log.lines->front();
  }
}

// The cap is inclusive; one byte more is refused and the stored file stays.
TEST_F(LayoutFiles, TheCapIsStoredAndOneByteMoreIsRefused) {
  unlock(1);
  for (const auto& s : kStores) {
    SCOPED_TRACE(s.file);
    ASSERT_EQ(s.write(root(1), io, state, std::string(s.cap, 'x')), Answer("ok"));
    EXPECT_EQ(s.read(root(1), io, state), Answer(std::string(s.cap, 'x')));
    const Bytes before = get(root(1) / s.file);
    // The text has cap + 1 bytes. It is refused while encoding, so the file holding exactly cap
    // bytes is not touched.
    EXPECT_EQ(s.write(root(1), io, state, std::string(s.cap + 1, 'y')), Answer({{"kind", s.encode_failed}}));
    // Comparing the sealed bytes, not the text, also shows that the old content was not sealed and
    // written again.
    EXPECT_EQ(get(root(1) / s.file), before);
  }
}

// A vault switched between resolving the directory and sealing must not
// get its key sealed into the other vault's directory.
TEST_F(LayoutFiles, AWriteIntoAVaultThatIsNotTheUnlockedOneIsRefused) {
  // Directory 1 has a valid meta and the slot holds working keys, so only the comparison of the
  // target with the slot's vault can stop this write.
  unlock(2);
  for (const auto& s : kStores) {
    SCOPED_TRACE(s.file);
    kelo_core::testing::LogCapture log;
    // The caller gets the same answer as for a locked vault; the log's reason is what tells the
    // two cases apart.
    EXPECT_EQ(s.write(root(1), io, state, "{}"), Answer({{"kind", "SlotNotUnlocked"}}));
    EXPECT_FALSE(fs::exists(root(1) / s.file));
    ASSERT_EQ(log.lines->size(), 1u);
    EXPECT_NE(log.lines->front().find("reason=\"vault_target_mismatch\""), std::string::npos) << log.lines->front();
  }
}

// Each file has its own write lock, and the quiesce permits are shared.
TEST_F(LayoutFiles, WritesOfTheTwoFilesDoNotWaitForEachOther) {
  unlock(1);
  // Runs the check both ways: first vault.workspace's mutex is held while vault.graph is written,
  // then the reverse. A mutex shared by the two would keep the write waiting.
  for (std::size_t held = 0; held < 2; ++held) {
    const Store& blocked = kStores[held];
    const Store& other = kStores[1 - held];
    SCOPED_TRACE(blocked.file);
    std::unique_lock hold(blocked.mutex());
    auto done = std::async(std::launch::async, [&] { return other.write(root(1), io, state, "{}"); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(done.get(), Answer("ok"));
  }
}

TEST(LayoutFileErrors, JsonForm) {
  EXPECT_EQ(to_json_value(ws::WorkspaceWriteError(ws::WorkspaceWriteErrorKind::WorkspaceEncodeFailed)).dump(),
            R"({"kind":"WorkspaceEncodeFailed"})");
  // The members appear as detail, then kind, because nlohmann::json orders object keys by name.
  EXPECT_EQ(to_json_value(gl::GraphLayoutReadError::io_error(kelo_format::IoFailureKind::PermissionDenied)).dump(),
            R"({"detail":"PermissionDenied","kind":"Io"})");
}

// ---- the staged workspace -----------------------------------------------------

TEST_F(LayoutFiles, TheLaterStageReplacesTheEarlierAndAClearEmptiesTheSlot) {
  unlock(1);
  ws::commands::workspace_stage(&state, "first");
  ws::commands::workspace_stage(&state, "second");
  // Taking hands over the text and empties the slot, so a second take finds nothing.
  auto taken = ws::commands::take_staged_descriptor();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text.view(), "second");
  // The vault is recorded when the text is staged, which is what later lets the exit write refuse
  // a different one.
  EXPECT_EQ(taken->vault, vault_id(1));
  EXPECT_FALSE(ws::commands::take_staged_descriptor());

  // Staging without a state is allowed, and the clear must remove the text all the same.
  ws::commands::workspace_stage(nullptr, "no state");
  ws::commands::clear_staged_descriptor();
  EXPECT_FALSE(ws::commands::take_staged_descriptor());
}

// Two vaults have to agree for a write: the one open at staging and the one open at exit. Vault 1
// at both points writes into vault 1; 1 and then 2 writes nowhere, so one vault's layout does not
// end up in another.
TEST_F(LayoutFiles, TheExitWritesTheStagedTextOnlyIntoTheVaultItWasStagedIn) {
  struct Case {
    const char* name;
    std::optional<int> staged_in;  // none: staged with no vault unlocked
    std::optional<int> unlocked_at_exit;
    std::optional<int> written_to;  // none: a WARN "slot_not_unlocked"
  } cases[] = {
      {"same vault", 1, 1, 1},
      {"another vault unlocked at exit", 1, 2, std::nullopt},
      {"staged with none unlocked", std::nullopt, 1, std::nullopt},
      {"locked at exit", 1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file written by an earlier case would make the existence check below meaningless.
    for (int n : {1, 2}) fs::remove(root(n) / "vault.workspace");
    lock();
    if (c.staged_in) unlock(*c.staged_in);
    ws::commands::workspace_stage(&state, "{\"open\":[\"a\"]}");
    // Locking between staging and exit shows that the staged text outlives the slot, so the first
    // case still writes after unlocking vault 1 again.
    lock();
    if (c.unlocked_at_exit) unlock(*c.unlocked_at_exit);
    kelo_core::testing::LogCapture log;
    ws::commands::persist_workspace_on_exit_from_host(host, io, state);
    // The staged text is used up even when the write was skipped, so a later exit cannot pick it
    // up.
    EXPECT_FALSE(ws::commands::take_staged_descriptor());
    // An empty written_to compares unequal to both numbers, so in those cases neither vault may
    // have the file.
    for (int n : {1, 2}) EXPECT_EQ(fs::exists(root(n) / "vault.workspace"), c.written_to == n) << n;
    ASSERT_EQ(log.lines->size(), 1u);
    if (c.written_to) {
      EXPECT_NE(log.lines->front().find("event=\"workspace_written\""), std::string::npos) << log.lines->front();
      EXPECT_EQ(read_answer(ws::commands::workspace_read_with_dir(root(*c.written_to), io, state)),
                Answer("{\"open\":[\"a\"]}"));
    } else {
      EXPECT_NE(log.lines->front().find(
                    R"(WARN kelo_core::plugins::workspace::commands: event="workspace_persist_on_exit_skipped" )"
                    R"(reason="slot_not_unlocked")"),
                std::string::npos)
          << log.lines->front();
    }
  }
}

TEST_F(LayoutFiles, AnExitWithNothingStagedWritesAndLogsNothing) {
  unlock(1);
  kelo_core::testing::LogCapture log;
  ws::commands::persist_workspace_on_exit_from_host(host, io, state);
  EXPECT_FALSE(fs::exists(root(1) / "vault.workspace"));
  // Having nothing staged is not a skipped write, so the slot_not_unlocked warning must not
  // appear.
  EXPECT_TRUE(log.lines->empty());
}

}  // namespace layout_files_test
