// The note store's read side over a real temporary vault: listing with junk
// files, reading both note generations, title batches, the error objects the
// web UI receives, the note file write, the nonce manifest and the replay of
// a note transaction.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automerge/document.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/note_nonce.hpp"
#include "note_txn.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/vault/blob.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "protocol/vault/person_rekey.hpp"
#include "testkit/temp_dir.hpp"
#include "plugins/notes/note_commands.hpp"

namespace note_store_test {

namespace {

using kelo_format::testing::bytes_of;

namespace fs = std::filesystem;
namespace cmd = kelo_core::plugins::notes::commands;
namespace err = kelo_core::plugins::notes::error;
namespace txn = kelo_core::note_txn;
using kelo_core::Key32;
using kelo_core::VaultId;
using kelo_core::VaultRuntimeState;
using kelo_core::testing::FakeHost;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::FaultyVaultIo;
using kelo_format::testing::Op;
using kelo_format::Bytes;
using kelo_format::IoFailureKind;
using kelo_format::NoteId;

// Runs the note commands on a real temporary vault and compares exact ids, texts, JSON error
// objects and file contents. VaultFixture holds an unlocked vault and seals blobs with that
// vault's items key and binding id, so a test picks good, foreign or broken notes by what it puts
// under which name. Faults come from wrapping the real disk, while the transaction replay runs on
// an in-memory store. Locking the fixture changes the runtime state only and leaves the files
// alone, so one test can go through locked, unlocked and damaged states in turn.
std::array<std::uint8_t, 32> filled32(std::uint8_t s) {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(s + i);
  return a;
}


// These six ids differ only in their last hex digit, a to f. Ascending order is therefore kB, kA,
// kMissing, kBad, kNotText, kNotDoc, and the expected lists below rely on it.
const NoteId kA = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
const NoteId kB = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2a");  // sorts before kA
// populate() writes no file for this id. Tests that need one more note, or a damaged one, put
// their own blob under it.
const NoteId kMissing = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");
const NoteId kBad = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2d");
const NoteId kNotText = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2e");
const NoteId kNotDoc = *NoteId::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2f");

// The frontmatter title and the heading differ on purpose: the title batch must answer "A" and
// still report "# Head" as the first heading.
const std::string kTextA = "---\ntitle: A\n---\n# Head\ntext";
// There is no frontmatter here, and the first line that counts as a heading is the third, so a
// scan that stops at "## " would miss it.
const std::string kTextB = "plain CRDT note\n## not a heading\n# B heading\n";

// Returns the saved bytes of a document holding `md`. The text object has to exist before the
// splice puts characters into it, and the commit time is fixed so that the clock plays no part.
Bytes automerge_doc(std::string_view md) {
  automerge::Document doc;
  EXPECT_TRUE(doc.put_text_object().has_value());
  EXPECT_TRUE(doc.splice(0, 0, md).has_value());
  doc.commit(1'700'000'000'000);
  return *doc.save();
}

// A vault under a temporary data directory with the slot unlocked, on a
// real file system.
struct VaultFixture {
  // Member order matters: `disk` is built over `rt` and `host` over `dir`, so both must be
  // declared later than what they use. Destruction runs the other way, which removes the directory
  // last.
  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo disk{rt};
  FakeHost host{dir.path()};
  VaultRuntimeState state;
  VaultId id = VaultId::mint();
  std::array<std::uint8_t, 32> items = filled32(0x22);
  std::array<std::uint8_t, 16> binding{};
  fs::path root, notes;

  // The root is derived from the same base directory that `host` was given, so commands that
  // resolve the vault through the host arrive at this notes directory. The binding is filled
  // before unlock() copies it into the slot.
  VaultFixture() {
    binding.fill(0x90);
    root = kelo_core::paths::vault_root_for_id_from_base(dir.path(), id);
    notes = root / "notes";
    fs::create_directories(notes);
    unlock();
  }
  // Builds the keys afresh on each call, so a test can call it again after lock(). The assertion
  // needs a void function, because gtest's fatal assertions return from the function they stand in
  // and cannot be used in a constructor.
  void unlock() {
    kelo_core::UnlockedVault v{.items_key = Key32(items), .meta_sha256 = {}, .binding_id = binding,
                               .unlocked_at_ms = 1, .root_key = Key32(filled32(0x11)), .group_key = std::nullopt};
    ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()).has_value());
  }
  // Takes the vault out of its slot and drops it. From then on a command finds the notes directory
  // only if the host names a sole vault.
  void lock() { (void)state.take(id); }

  // The note id goes into the sealing along with the key and the binding, so a blob made for one
  // note does not open under another's id.
  Bytes kl01(const NoteId& note, std::string_view md) const {
    return *protocol::blob::encode_new_note(items, binding, note.bytes(), bytes_of(md));
  }
  // The document bytes are sealed unchecked, which lets a test make a blob that decrypts well and
  // then fails as a document.
  Bytes nc05(const NoteId& note, std::span<const std::uint8_t> doc) const {
    return *protocol::crdt_note_blob::encode_crdt_note_blob(items, binding, note.bytes(), doc);
  }
  // The name is used as given, so junk names go in as easily as real ones. The length is passed
  // explicitly because blobs contain zero bytes.
  void put(const std::string& name, const Bytes& b) const {
    testkit::put_file(notes / name, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  // Two good notes, three broken ones and the junk a notes directory gathers.
  void populate() const {
    put(kA.file_name(), kl01(kA, kTextA));
    put(kB.file_name(), nc05(kB, automerge_doc(kTextB)));
    // Sealed for kA but stored under kBad's name. The reader takes the id from the request, so the
    // right keys still do not open it.
    Bytes other = kl01(kA, "someone else's");
    put(kBad.file_name(), other);                                        // another note's blob
    put(kNotText.file_name(), kl01(kNotText, "\xFF\xFE not UTF-8"));     // opens, not text
    put(kNotDoc.file_name(), nc05(kNotDoc, bytes_of("not a document")));    // opens, not a document
    put("readme.txt", bytes_of("hi"));
    put(".rename-journal", {});
    put(kA.file_name() + ".tmp", bytes_of("torn"));
    put(kA.file_name() + ".staged", kl01(kA, "staged"));
    // These are kA's digits in upper case. Only the lower-case spelling is a note name, otherwise
    // one note could be listed twice.
    put("0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B.kln", bytes_of("upper"));
    put("0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b.kln", bytes_of("v4"));
    put(".kln", bytes_of("bare"));
    fs::create_directories(notes / "subdir");
  }
};

// The object's keys come out in alphabetical order, as nlohmann's default object sorts them, which
// is why "detail" stands before "kind" in the expected strings.
std::string json_of(const auto& e) { return err::to_json_value(e).dump(); }

TEST(NoteStore, ListSkipsJunkAndSortsIds) {
  VaultFixture f;
  f.populate();
  const auto ids = cmd::note_list_from_host(f.state, f.host, f.disk);
  ASSERT_TRUE(ids.has_value());
  // The three broken notes are listed as well, since listing goes by file name and opens nothing.
  EXPECT_EQ(kelo_format::note_ids_to_strings(*ids),
            (std::vector<std::string>{kB.to_string(), kA.to_string(), kBad.to_string(),
                                      kNotText.to_string(), kNotDoc.to_string()}));
  // Ascending whatever the directory order.
  const std::vector<kelo_format::DirEntry> entries = {{"b.txt", false}, {kNotDoc.file_name(), false},
                                                      {kA.file_name(), false}, {kB.file_name(), false}};
  EXPECT_EQ(cmd::note_ids_from_entries(entries), (std::vector<NoteId>{kB, kA, kNotDoc}));
  fs::remove_all(f.notes);
  fs::create_directories(f.notes);
  // An empty directory is a successful, empty list and not an error.
  EXPECT_TRUE(cmd::note_list_from_host(f.state, f.host, f.disk)->empty());
}

// Hundreds of names listed from the held directory and parsed on the pool:
// the ids parsed one after another, ascending whatever the directory order,
// the same junk skipped.
TEST(NoteStore, IdsListedFromAHeldDirectoryAreTheOnesParsedInTurn) {
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo disk{rt};
  testkit::TempDir dir;
  std::vector<kelo_format::DirEntry> entries;
  std::vector<NoteId> want;
  for (int i = 0; i < 700; ++i) {
    // Many ids share their first eight bytes and differ only in the last.
    char text[48];
    // Ids repeat their first group every 37 steps, so order often hangs on the last group. For
    // example i = 1 and i = 38 both begin 01020305, but end in 7919 (1eef) and 913 (391), so the
    // later one sorts first. The last groups are all different, as 100003 is prime and divides
    // neither 7919 nor a difference of two indexes. A duplicate id would leave fewer files on disk
    // than entries in `want`.
    std::snprintf(text, sizeof text, "%08x-c3d4-7e5f-8a6b-%012x", static_cast<unsigned>((i % 37) * 0x01020305u),
                  static_cast<unsigned>((i * 7919) % 100003));
    const auto id = NoteId::parse(text);
    ASSERT_TRUE(id.has_value()) << text;
    want.push_back(*id);
    entries.push_back({id->file_name(), false});
    // Fourteen of the 700 steps add junk. Some of these names repeat, which gives duplicate
    // entries in the vector but a single file on disk; neither may reach the result.
    if (i % 50 == 0) {
      for (const std::string& junk : {id->file_name() + ".tmp", std::string(text) + ".KLN", std::string("readme.txt"),
                                      std::string(".kln"), std::string("0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B.kln"),
                                      std::string("0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b.kln")})
        entries.push_back({junk, false});
    }
  }
  // The seed is fixed so that a failure can be repeated with the same order.
  std::mt19937 shuffle(7);
  std::shuffle(entries.begin(), entries.end(), shuffle);
  std::sort(want.begin(), want.end());
  // The same `want` is checked twice, first for the plain parse of entries and then for the pooled
  // listing of a real directory, which ties the two results together.
  EXPECT_EQ(cmd::note_ids_from_entries(entries), want);
  for (const auto& e : entries) testkit::put_file(dir / e.name, "");
  const auto held = disk.hold_dir(dir.path());
  ASSERT_TRUE(held);
  EXPECT_EQ(cmd::note_ids_in(rt, disk, *held), want);
  testkit::TempDir empty;
  const auto held_empty = disk.hold_dir(empty.path());
  ASSERT_TRUE(held_empty);
  EXPECT_EQ(cmd::note_ids_in(rt, disk, *held_empty), std::vector<NoteId>{});
  // A directory that is not there must give a failure, unlike the empty one just before, which
  // gives an empty list.
  EXPECT_FALSE(cmd::note_ids_in(rt, disk, kelo_format::HeldDir(dir / "missing")));
}

TEST(NoteStore, ReadsBothGenerations) {
  VaultFixture f;
  f.populate();
  // One read resolves the directory through the host and the other is handed it, so both entry
  // points are covered along with both blob formats.
  const auto a = cmd::note_read_from_host(f.rt, f.host, f.disk, f.state, kA.to_string());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->view(), kTextA);
  const auto b = cmd::note_read_with_dir(f.rt, f.notes, kB.to_string(), f.state, f.disk, f.host);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->view(), kTextB);
  // An empty note is a value: the reader must return an empty text and not take it for a missing
  // or broken one.
  f.put(kMissing.file_name(), f.kl01(kMissing, ""));
  EXPECT_EQ(cmd::note_read_from_host(f.rt, f.host, f.disk, f.state, kMissing.to_string())->view(), "");
}

// Every read error as the web UI receives it.
TEST(NoteStore, ReadErrorsGoldenJson) {
  VaultFixture f;
  f.populate();
  // A name with one character too many must not be taken for the missing note.
  f.put(kMissing.file_name() + "x", {});
  struct Case {
    const char* name;
    std::string id;
    const char* json;
  };
  const Case cases[] = {
      {"missing file", kMissing.to_string(), R"({"kind":"NoteNotFound"})"},
      {"upper-case id", "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B", R"({"kind":"InvalidNoteId"})"},
      {"leading blank", " " + kA.to_string(), R"({"kind":"InvalidNoteId"})"},
      {"another note's blob", kBad.to_string(), R"({"kind":"CannotDecrypt"})"},
      {"KL01 not UTF-8", kNotText.to_string(), R"({"kind":"InvalidPlaintextEncoding"})"},
      {"NC05 not a document", kNotDoc.to_string(), R"({"kind":"InvalidPlaintextEncoding"})"},
  };
  for (const auto& c : cases) {
    const auto r = cmd::note_read_from_host(f.rt, f.host, f.disk, f.state, c.id);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(json_of(r.error()), c.json) << c.name;
  }
  // Zero-byte and truncated files do not open.
  const Bytes whole = f.kl01(kMissing, "x");
  // The 100-byte cut ends inside the header, whose nonce runs to byte 135. The file exists in both
  // cases, so the answer is CannotDecrypt and not NoteNotFound.
  for (const Bytes& blob : {Bytes{}, Bytes(whole.begin(), whole.begin() + 100)}) {
    f.put(kMissing.file_name(), blob);
    EXPECT_EQ(json_of(cmd::note_read_from_host(f.rt, f.host, f.disk, f.state, kMissing.to_string()).error()),
              R"({"kind":"CannotDecrypt"})");
  }

  FaultyVaultIo faulty(f.disk);
  // The fault is tied to this one path. A permission error keeps its kind in the detail, whereas a
  // missing file has an error kind of its own.
  faulty.fail_on(Op::Read, f.notes / kA.file_name(), IoFailureKind::PermissionDenied);
  EXPECT_EQ(json_of(cmd::note_read_from_host(f.rt, f.host, faulty, f.state, kA.to_string()).error()),
            R"({"detail":{"io_error_kind":"PermissionDenied"},"kind":"Io"})");

  // A decode job the runtime drops is a join failure.
  kelo::runtime::Runtime dead{kelo::runtime::Runtime::Sizes{1, 1}};
  // Only the runtime passed to the read is shut down. The disk still runs on the fixture's own, so
  // the file can be read and it is the decode job that gets lost.
  dead.shutdown();
  EXPECT_EQ(json_of(cmd::note_read_with_dir(dead, f.notes, kA.to_string(), f.state, f.disk, f.host).error()),
            R"({"kind":"JoinFailure"})");

  // Locked: the directory still resolves through the fallback; the id is
  // parsed first, then the slot refuses.
  f.lock();
  f.host.set_sole_vault_id(f.id);
  EXPECT_EQ(json_of(cmd::note_read_from_host(f.rt, f.host, f.disk, f.state, "bad").error()),
            R"({"kind":"InvalidNoteId"})");
  EXPECT_EQ(json_of(cmd::note_read_from_host(f.rt, f.host, f.disk, f.state, kA.to_string()).error()),
            R"({"kind":"VaultNotUnlocked"})");
  EXPECT_EQ(json_of(cmd::note_read_with_dir(f.rt, f.notes, kA.to_string(), f.state, f.disk, f.host).error()),
            R"({"kind":"VaultNotUnlocked"})");

  // No vault to fall back on: Io NotFound whatever the id.
  FakeHost empty{f.dir / "nowhere"};
  // The same "bad" id gave InvalidNoteId a moment ago. NotFound here shows that the directory is
  // resolved before the id is parsed.
  EXPECT_EQ(json_of(cmd::note_read_from_host(f.rt, empty, f.disk, f.state, "bad").error()),
            R"({"detail":{"io_error_kind":"NotFound"},"kind":"Io"})");

  // notes/ replaced by a file.
  f.unlock();
  fs::remove_all(f.notes);
  testkit::put_file(f.notes, "not a directory");
  EXPECT_EQ(json_of(cmd::note_read_from_host(f.rt, f.host, f.disk, f.state, kA.to_string()).error()),
            R"({"kind":"NotesDirNotADirectory"})");
}

TEST(NoteStore, ListErrorsGoldenJson) {
  VaultFixture f;
  f.populate();
  FaultyVaultIo faulty(f.disk);
  faulty.fail_next(Op::ReadDir, IoFailureKind::PermissionDenied);
  EXPECT_EQ(json_of(cmd::note_list_from_host(f.state, f.host, faulty).error()),
            R"({"detail":{"io_error_kind":"PermissionDenied"},"kind":"Io"})");
  faulty.fail_next(Op::ReadDir, IoFailureKind::Other);
  EXPECT_EQ(json_of(cmd::note_list_from_host(f.state, f.host, faulty).error()),
            R"({"detail":{"io_error_kind":"Other"},"kind":"Io"})");

  f.lock();
  f.host.set_sole_vault_id(f.id);
  EXPECT_EQ(json_of(cmd::note_list_from_host(f.state, f.host, f.disk).error()), R"({"kind":"VaultNotUnlocked"})");
  // The request is empty, yet the locked slot is still reported: an empty batch does not skip the
  // checks on the vault.
  EXPECT_EQ(json_of(cmd::note_titles_batch_from_host(f.rt, f.state, f.host, f.disk, {}).error()),
            R"({"kind":"VaultNotUnlocked"})");
  FakeHost empty{f.dir / "nowhere"};
  EXPECT_EQ(json_of(cmd::note_list_from_host(f.state, empty, f.disk).error()),
            R"({"detail":{"io_error_kind":"NotFound"},"kind":"Io"})");

  f.unlock();
  fs::remove_all(f.notes);
  testkit::put_file(f.notes, "not a directory");
  EXPECT_EQ(json_of(cmd::note_list_from_host(f.state, f.host, f.disk).error()), R"({"kind":"NotesDirNotADirectory"})");
  EXPECT_EQ(json_of(cmd::note_titles_batch_from_host(f.rt, f.state, f.host, f.disk, {}).error()),
            R"({"kind":"NotesDirNotADirectory"})");
  // A notes/ that turned into a file after it was resolved.
  EXPECT_EQ(json_of(cmd::note_list_with_dir(f.notes, f.state, f.disk, f.host).error()),
            R"({"kind":"NotesDirNotADirectory"})");
}

TEST(NoteStore, TitleBatch) {
  VaultFixture f;
  f.populate();
  // Each id gets its own answer in request order, so a bad one does not fail the batch, and the
  // repeated kA is answered twice. A malformed id counts as NoteNotFound here, where a single read
  // says InvalidNoteId.
  const std::vector<std::string> ids = {kA.to_string(), "not-an-id", kMissing.to_string(), kBad.to_string(),
                                        kB.to_string(), kA.to_string()};
  const auto r = cmd::note_titles_batch_from_host(f.rt, f.state, f.host, f.disk, ids);
  ASSERT_TRUE(r.has_value());
  // The frontmatter is reported without its "---" fences but with its newline, and its title wins
  // over the heading.
  const std::string a = R"({"Ok":{"note_uuid":")" + kA.to_string() +
                        R"(","frontmatter_bytes":"title: A\n","first_h1_line":"# Head","title":"A"}})";
  // Without frontmatter the field is null and not an empty string, and the title is the heading
  // line less its "# ".
  const std::string b = R"({"Ok":{"note_uuid":")" + kB.to_string() +
                        R"(","frontmatter_bytes":null,"first_h1_line":"# B heading","title":"B heading"}})";
  EXPECT_EQ(cmd::title_items_json_text(*r), "[" + a + R"(,{"Err":{"kind":"NoteNotFound"}},)" +
                                                R"({"Err":{"kind":"NoteNotFound"}},{"Err":{"kind":"CannotDecrypt"}},)" +
                                                b + "," + a + "]");
  EXPECT_TRUE(cmd::note_titles_batch_from_host(f.rt, f.state, f.host, f.disk, {})->empty());

  FaultyVaultIo faulty(f.disk);
  faulty.fail_on(Op::Read, f.notes / kA.file_name(), IoFailureKind::PermissionDenied);
  EXPECT_EQ(cmd::title_items_json_text(*cmd::note_titles_batch_from_host(f.rt, f.state, f.host, faulty, {kA.to_string()})),
            R"([{"Err":{"detail":{"io_error_kind":"PermissionDenied"},"kind":"Io"}}])");

  // Heading rules: "## " and "#x" do not count.
  for (const char* text : {"## two\n#x\n", "---\nx: 1\n---\n## h\n"}) {
    // Each round replaces the blob under the same id. The second text has frontmatter without a
    // title, to show that the heading rule also holds after the fences.
    f.put(kMissing.file_name(), f.kl01(kMissing, text));
    const auto one = cmd::note_titles_batch_from_host(f.rt, f.state, f.host, f.disk, {kMissing.to_string()});
    EXPECT_FALSE((*one)[0]->first_h1_line.has_value()) << text;
  }
}

TEST(NoteStore, TitleBatchCapComesFirst) {
  VaultFixture f;
  f.populate();
  // One id is repeated a hundred times: the cap counts requests and not distinct notes, and
  // exactly 100 still passes.
  std::vector<std::string> ids(100, kA.to_string());
  const auto hundred = cmd::note_titles_batch_from_host(f.rt, f.state, f.host, f.disk, ids);
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->size(), 100u);
  for (const auto& item : *hundred) EXPECT_TRUE(item.has_value());
  ids.push_back(kA.to_string());
  const char* golden = R"({"detail":{"cap":100},"kind":"BatchTooLarge"})";
  EXPECT_EQ(json_of(cmd::note_titles_batch_from_host(f.rt, f.state, f.host, f.disk, ids).error()), golden);
  f.lock();
  FakeHost empty{f.dir / "nowhere"};
  // With the slot locked and no vault to resolve, the 101 ids still get BatchTooLarge, so the size
  // is checked before any state or directory is looked at.
  EXPECT_EQ(json_of(cmd::note_titles_batch_from_host(f.rt, f.state, empty, f.disk, ids).error()), golden);
}

// Reads that count how many run at once.
class CountingIo : public FaultyVaultIo {
 public:
  using FaultyVaultIo::FaultyVaultIo;
  kelo_format::IoResult<Bytes> read(const fs::path& path) const override {
    // The count goes up before the read and down after it, and a failed read comes back as a
    // value, so the decrement is reached in that case too.
    const int now = ++running_;
    int seen = peak_.load();
    // Raises the peak without losing a larger value set by another thread. A failed exchange
    // reloads `seen`: with now = 5 and seen = 3, if another thread stores 6 first, `seen` becomes
    // 6 and the loop ends.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // Holds each read open long enough for others to overlap it. Without the pause, quick reads
    // could finish one by one and the peak would say nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto r = FaultyVaultIo::read(path);
    --running_;
    return r;
  }
  int peak() const { return peak_.load(); }

 private:
  // Atomic because reads run on several threads at once, and mutable because read() is const.
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> peak_{0};
};

TEST(NoteStore, TitleBatchKeepsAtMostTwelveInFlightAndRequestOrder) {
  VaultFixture f;
  f.populate();
  // The second size is 24, well above the twelve checked below, so that a runtime as small as the
  // fixture's does not hide a missing limit.
  kelo::runtime::Runtime wide{kelo::runtime::Runtime::Sizes{2, 24}};
  CountingIo io(f.disk);
  std::vector<std::string> ids;
  // The two ids alternate, so results that changed places with a neighbour would show in the order
  // check.
  for (int i = 0; i < 60; ++i) ids.push_back(i % 2 ? kA.to_string() : kB.to_string());
  const auto r = cmd::note_titles_batch_from_host(wide, f.state, f.host, io, ids);
  ASSERT_TRUE(r.has_value());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*r)[i]->note_uuid, ids[i]);
  EXPECT_LE(io.peak(), 12);
  // The lower bound gives the upper one its meaning, as reads done strictly in turn would also
  // stay under twelve.
  EXPECT_GT(io.peak(), 1);
}

TEST(NoteStore, WriteNoteBlob) {
  VaultFixture f;
  const fs::path path = f.notes / kA.file_name();
  ASSERT_TRUE(cmd::write_note_blob(f.disk, f.notes, path, f.kl01(kA, "x"), "note_update").has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write a note file, whatever the umask of the process that runs the
  // test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FaultyVaultIo faulty(f.disk);
  faulty.fail_next(Op::Write, IoFailureKind::NoSpace);
  const auto full = cmd::write_note_blob(faulty, f.notes, path, f.kl01(kA, "y"), "note_update");
  EXPECT_EQ(json_of(full.error()), R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
  // The failed write must leave the earlier text whole, so "x" is still read back and not "y" or a
  // torn blob.
  EXPECT_EQ(cmd::note_read_from_host(f.rt, f.host, f.disk, f.state, kA.to_string())->view(), "x");

  fs::remove_all(f.notes);
  testkit::put_file(f.notes, "file");
  EXPECT_EQ(json_of(cmd::write_note_blob(f.disk, f.notes, path, f.kl01(kA, "z"), "note_update").error()),
            R"({"kind":"NotesDirNotADirectory"})");
  // Each call must return the same mutex, since writers holding different ones would not keep each
  // other out.
  EXPECT_EQ(&cmd::notes_write_mutex(), &cmd::notes_write_mutex());
}

TEST(NoteNonce, ReadsTheHeaderOnly) {
  // 136 bytes is the shortest accepted header: the magic comes first and the 24 nonce bytes fill
  // 112 to 135, right up to the end.
  Bytes blob(136, 0);
  std::copy_n("KL01", 4, blob.begin());
  // Each nonce byte holds its own offset, so reading 112 first and 135 last proves both the
  // position and the length of what was extracted.
  for (std::size_t i = 112; i < 136; ++i) blob[i] = static_cast<std::uint8_t>(i);
  const auto n = kelo_core::note_nonce::read_kln_content_nonce(blob);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)[0], 112);
  EXPECT_EQ((*n)[23], 135);
  std::copy_n("NC05", 4, blob.begin());
  EXPECT_TRUE(kelo_core::note_nonce::read_kln_content_nonce(blob).has_value());
  std::copy_n("KLA1", 4, blob.begin());
  EXPECT_FALSE(kelo_core::note_nonce::read_kln_content_nonce(blob).has_value());
  std::copy_n("KL01", 4, blob.begin());
  // One byte short of the full nonce is refused, even with a known magic.
  EXPECT_FALSE(kelo_core::note_nonce::read_kln_content_nonce(std::span(blob).first(135)).has_value());
}

// The manifest changes when a note's content is rewritten and stays when its
// item key is re-wrapped under a new items key.
TEST(NoteNonce, ManifestFollowsRewritesNotRekeys) {
  VaultFixture f;
  f.populate();
  // A known magic on a file one byte too short: the scan must leave this note out without failing
  // as a whole.
  Bytes short_blob(135, 0);
  std::copy_n("KL01", 4, short_blob.begin());
  f.put(kMissing.file_name(), short_blob);
  const auto before = kelo_core::note_nonce::scan_on_disk_manifest_io(f.disk, f.notes);
  ASSERT_TRUE(before.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *before) keys.push_back(k);
  // Notes that do not decrypt are in the manifest too, since the nonce is read from the header
  // without any key.
  EXPECT_EQ(keys, (std::vector<std::string>{kB.to_string(), kA.to_string(), kBad.to_string(), kNotText.to_string(),
                                            kNotDoc.to_string()}));

  const fs::path a_path = f.notes / kA.file_name();
  const Bytes stored = *f.disk.read(a_path);

  // Moves the blob from the fixture's items key to another one. The manifest must come out equal,
  // which holds only if the content nonce is carried over unchanged.
  auto rekeyed = protocol::person_rekey::rekey_note_blob(stored, kA.bytes(), f.binding, f.items, filled32(0x44),
                                                         std::array<std::uint8_t, 24>{7});
  ASSERT_TRUE(rekeyed.has_value());
  ASSERT_TRUE(f.disk.write(a_path, rekeyed->blob, kelo_format::WriteOptions::vault_file()).has_value());
  EXPECT_EQ(*kelo_core::note_nonce::scan_on_disk_manifest_io(f.disk, f.notes), *before);

  // Decodes the bytes kept from before the rekey, because the file on disk no longer opens with
  // the fixture's items key.
  auto opened = protocol::blob::decode_note(stored, kA.bytes(), f.items, f.binding);
  ASSERT_TRUE(opened.has_value());
  // The decoded note is moved into the update, so `opened` must not be used after this.
  auto rewritten = protocol::blob::encode_update(std::move(*opened), bytes_of("new text"));
  ASSERT_TRUE(f.disk.write(a_path, *rewritten, kelo_format::WriteOptions::vault_file()).has_value());
  const auto after = *kelo_core::note_nonce::scan_on_disk_manifest_io(f.disk, f.notes);
  EXPECT_NE(after.at(kA.to_string()), before->at(kA.to_string()));
  EXPECT_EQ(after.at(kB.to_string()), before->at(kB.to_string()));

  // A directory that cannot be listed gives no manifest at all, while an empty one gives an empty
  // manifest. A caller must be able to tell "unknown" from "no notes".
  EXPECT_FALSE(kelo_core::note_nonce::scan_on_disk_manifest_io(f.disk, f.dir / "absent").has_value());
  fs::remove_all(f.notes);
  fs::create_directories(f.notes);
  EXPECT_TRUE(kelo_core::note_nonce::scan_on_disk_manifest_io(f.disk, f.notes)->empty());
}

TEST(NoteTxn, FileNames) {
  struct Case {
    const char* name;
    bool tmp;
  };
  // The first name has seven characters against a suffix of eight, so the check must not reach
  // before the start of a short name. The suffix alone does count, and case matters.
  const Case cases[] = {{".kln.tm", false}, {".kln.tmp", true}, {"a.kln.tmp", true}, {"a.kln.TMP", false},
                        {"a.kln", false},   {"a.kln.tmpx", false}, {"a.kln.staged", false}};
  for (const auto& c : cases) EXPECT_EQ(txn::is_kln_tmp(c.name), c.tmp) << c.name;
  EXPECT_EQ(txn::kln_from_tmp("/v/notes/a.kln.tmp"), fs::path("/v/notes/a.kln"));
  EXPECT_EQ(txn::kln_from_tmp("/v/notes/a.kln"), fs::path("/v/notes/a.kln"));
  // Nothing is left once the suffix is gone, so the result is the directory with an empty file
  // name. A remainder that is not valid UTF-8 ends the same way.
  EXPECT_EQ(txn::kln_from_tmp("/v/notes/.tmp"), fs::path("/v/notes/"));
  EXPECT_EQ(txn::kln_from_tmp("/v/notes/\xFF.tmp"), fs::path("/v/notes/"));

  const fs::path note = "/v/notes/" + kA.file_name();
  const fs::path staged = txn::staged_path_for(note);
  EXPECT_EQ(staged.filename().string(), kA.file_name() + ".staged");
  EXPECT_TRUE(txn::is_kln_staged(staged.filename().string()));
  // The two kinds of name must not overlap: the replay publishes or drops staged files, but leaves
  // single-note temporaries alone.
  EXPECT_FALSE(txn::is_kln_tmp(staged.filename().string()));
  EXPECT_FALSE(txn::is_kln_staged(kA.file_name() + ".tmp"));
  EXPECT_EQ(txn::kln_from_staged(staged), note);
  EXPECT_EQ(txn::kln_from_staged(note), note);

  // Only the exact temporary of a staging write counts as one.
  const std::string id = kA.to_string();
  // Stricter than the check for single-note temporaries, which takes any stem: here the part
  // before the suffix must be a note id in its exact lower-case spelling.
  const struct {
    std::string name;
    bool staging_tmp;
  } tmp_cases[] = {
      {id + ".kln.staged.tmp", true},
      {id + ".kln.staged", false},
      {id + ".kln.tmp", false},
      {id + ".kln.staged.TMP", false},
      {id + ".kln.staged.tmp.tmp", false},
      {".kln.staged.tmp", false},
      {"a.kln.staged.tmp", false},
      {"x" + id + ".kln.staged.tmp", false},
      {"0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B.kln.staged.tmp", false},
  };
  for (const auto& c : tmp_cases) EXPECT_EQ(txn::is_staging_tmp(c.name), c.staging_tmp) << c.name;
}

// The replay at each point a transaction can stop.
TEST(NoteTxn, ReplayCrashPointTable) {
  const fs::path notes = "/v/notes";
  const fs::path a = notes / kA.file_name(), b = notes / kB.file_name();
  struct Case {
    const char* name;
    // The journal's presence is the commit mark, and it is empty here. With it, staged files are
    // published; without it, they are dropped and the old notes stand.
    bool journal;
    bool staged_a, staged_b;
    bool fail_first_rename;
    // The value "new a?" is a marker, not a text to expect: it means that note a was already
    // published before the stop, so it starts as "new a" with no staged file left and must stay
    // so.
    const char* want_a;
    const char* want_b;
    bool journal_after;
    bool staged_left;
  };
  const Case cases[] = {
      {"idle", false, false, false, false, "old a", "old b", false, false},
      {"staging: staged files dropped", false, true, false, false, "old a", "old b", false, false},
      {"committed: both published", true, true, true, false, "new a", "new b", false, false},
      {"half published: the rest goes", true, false, true, false, "new a?", "new b", false, false},
      {"publish fails: journal and staged kept", true, true, true, true, "old a", "old b", true, true},
  };
  for (const auto& c : cases) {
    FakeVaultIo io;
    io.add_file(a, std::string_view(c.want_a == std::string("new a?") ? "new a" : "old a"));
    io.add_file(b, std::string_view("old b"));
    io.add_file(notes / (kA.file_name() + ".tmp"), std::string_view("torn"));
    // A staging write cut short, and a name only like one.
    io.add_file(notes / (kB.file_name() + ".staged.tmp"), std::string_view("torn"));
    io.add_file(notes / "b.kln.staged.tmp", std::string_view("kept"));
    if (c.journal) io.add_file(notes / txn::kRenameJournal, std::string_view(""));
    if (c.staged_a) io.add_file(txn::staged_path_for(a), std::string_view("new a"));
    if (c.staged_b) io.add_file(txn::staged_path_for(b), std::string_view("new b"));
    // Only one rename is made to fail, yet neither note is expected to change: the replay stops at
    // the failure and does not go on to the other note.
    if (c.fail_first_rename) io.fail_next(Op::Rename, IoFailureKind::NoSpace);

    const auto out = txn::recover_pending_rename(io, notes);
    const std::string want_a = c.want_a == std::string("new a?") ? "new a" : c.want_a;
    EXPECT_EQ(io.file_text(a), want_a) << c.name;
    EXPECT_EQ(io.file_text(b), std::string(c.want_b)) << c.name;
    // The journal may go only once everything is published. Were it removed after a failed rename,
    // the next replay would take the staged files for an unfinished staging and drop them.
    EXPECT_EQ(io.has_file(notes / txn::kRenameJournal), c.journal_after) << c.name;
    const bool staged_left = io.has_file(txn::staged_path_for(a)) || io.has_file(txn::staged_path_for(b));
    EXPECT_EQ(staged_left, c.staged_left) << c.name;
    EXPECT_EQ(out.failure.has_value(), c.fail_first_rename) << c.name;
    // A single-note temporary is never published nor touched.
    EXPECT_EQ(io.file_text(notes / (kA.file_name() + ".tmp")), std::string("torn")) << c.name;
    // A torn staging temporary is removed whatever else the replay does.
    EXPECT_FALSE(io.has_file(notes / (kB.file_name() + ".staged.tmp"))) << c.name;
    // Just the one torn staging file is counted. Neither the single-note temporary nor the file
    // whose stem is no note id adds to the number.
    EXPECT_EQ(out.temporaries, 1u) << c.name;
    EXPECT_EQ(io.file_text(notes / "b.kln.staged.tmp"), std::string("kept")) << c.name;
    // Publishing is a rename, never a rewrite of the staged bytes.
    EXPECT_EQ(io.count(Op::Write), 0u) << c.name;
  }

  // A listing that fails leaves everything for the next unlock.
  FakeVaultIo io;
  io.add_file(notes / txn::kRenameJournal, std::string_view(""));
  io.add_file(txn::staged_path_for(a), std::string_view("new a"));
  // Without a listing the replay cannot know which staged files wait, so it must report the
  // failure and keep the journal. Otherwise the committed text would be lost on the next run.
  io.fail_next(Op::ReadDir, IoFailureKind::Other);
  EXPECT_EQ(txn::recover_pending_rename(io, notes).failure, IoFailureKind::Other);
  EXPECT_TRUE(io.has_file(notes / txn::kRenameJournal));
  EXPECT_TRUE(io.has_file(txn::staged_path_for(a)));
}

}  // namespace

}  // namespace note_store_test
