// The CRDT note document: creation, full-text edits on grapheme clusters,
// history and text at a revision, convergence, the merge of two sealed
// copies (with the deleted-marker rule held to truly concurrent histories),
// this device's derived actor after a merge set its changes aside, and the
// bytes checked against the reference implementation.
#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automerge/document.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_format/crdt_decode.hpp"
#include "kelo_format/crdt_executor.hpp"
#include "protocol/vault/crdt_note_blob.hpp"
#include "testkit/oracle.hpp"
#include "testkit/peak_memory.hpp"
#include "plugins/notes/note_commands.hpp"

namespace crdt_note_test {

namespace {

namespace cn = kelo_core::plugins::notes::crdt_note;
namespace ut = kelo_core::plugins::notes::update_text;
using automerge::ActorId;
using cn::CrdtNoteError;
using cn::MergeOutcome;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kT0 = 1'700'000'000'000;
const std::array<std::uint8_t, 32> kItems = [] {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0x40 + i);
  return a;
}();
const std::array<std::uint8_t, 16> kHeader = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
                                              0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f};
const std::array<std::uint8_t, 16> kNote = {1, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0x7e, 0x5f,
                                            0x8a, 0x6b, 0x7c, 0x8d, 0x9e, 0x0f, 0x1a, 0x2b};
const std::array<std::uint8_t, 16> kOtherNote = {1, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0x7e, 0x5f,
                                                 0x8a, 0x6b, 0x7c, 0x8d, 0x9e, 0x0f, 0x1a, 0x2c};
const cn::BlobContext kCtx{kItems, kHeader, kNote};
const cn::BlobContext kOtherCtx{kItems, kHeader, kOtherNote};

cn::DeviceId device(std::uint8_t fill) {
  cn::DeviceId d{};
  d.fill(fill);
  return d;
}
ActorId actor(std::uint8_t fill) { return cn::device_actor(device(fill), 0); }

Bytes seal(const Bytes& doc, const cn::BlobContext& ctx = kCtx) {
  return *protocol::crdt_note_blob::encode_crdt_note_blob(ctx.items_key, ctx.header_id, ctx.note_id, doc);
}
Bytes new_note(std::string_view text, const ActorId& who, std::int64_t at = kT0) {
  return seal(*cn::encode_note_at_millis(text, who, at));
}
Bytes edit(const Bytes& blob, std::string_view text, std::optional<ActorId> who, std::int64_t at,
           std::span<const ActorId> retired = {}) {
  auto e = cn::encode_note_edit_at_millis(blob, text, who, kCtx, at, retired);
  EXPECT_TRUE(e.has_value());
  return e ? e->blob : Bytes{};
}
automerge::Document open(const Bytes& blob) {
  auto plain = protocol::crdt_note_blob::decode_crdt_note_blob(blob, kNote, kItems, kHeader);
  return *automerge::Document::load(*plain);
}
std::string text_of(const Bytes& blob) { return std::string(cn::doc_text(open(blob))->view()); }
std::vector<cn::CrdtRevision> history(const Bytes& blob) { return *cn::crdt_note_history(blob, kCtx); }

std::string deleted_text(std::string_view stamp, std::string_view body) {
  return "---\ntitle: N\ndeleted: " + std::string(stamp) + "\n---\n" + std::string(body);
}

// --- documents and edits ------------------------------------------------------

TEST(CrdtNote, NewDocumentIsOneChangeEvenWhenEmpty) {
  for (std::string_view text : {"", "# Title\n\nbody with é and 😀"}) {
    const Bytes blob = new_note(text, actor(0xa1), kT0 + 7);
    const auto revs = history(blob);
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(revs[0].actor_hex, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
    EXPECT_EQ(revs[0].timestamp_ms, kT0 + 7);
    EXPECT_EQ(text_of(blob), text);
  }
  EXPECT_EQ(cn::encode_note_at_millis("x", {}, kT0).error(), CrdtNoteError::Malformed);
  EXPECT_EQ(cn::encode_note_at_millis("\xff", actor(1), kT0).error(), CrdtNoteError::Malformed);
}

TEST(CrdtNote, EditingToTheSameTextAddsNoChangeButSealsAnew) {
  const Bytes blob = new_note("same", actor(0xa1));
  const auto before = cn::doc_heads_hex(open(blob));
  auto e = cn::encode_note_edit_at_millis(blob, "same", actor(0xb2), kCtx, kT0 + 1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->heads, before);
  EXPECT_NE(e->blob, blob);
  EXPECT_EQ(history(e->blob).size(), 1u);
  EXPECT_EQ(text_of(e->blob), "same");
}

TEST(CrdtNote, EditsAreAttributedToTheirActor) {
  const Bytes seed = new_note("seed", actor(0xa1));
  const ActorId derived = cn::device_actor(device(0xc3), 4);
  struct Case {
    const char* name;
    std::optional<ActorId> who;
    std::string expect_hex;  // empty: a random one (not the seed's)
  } cases[] = {
      {"device id", actor(0xb2), "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2"},
      {"explicit derived actor", derived, "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c304"},
      {"none: the load-time actor", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto revs = history(edit(seed, "seed!", c.who, kT0 + 1));
    ASSERT_EQ(revs.size(), 2u);
    if (c.expect_hex.empty()) {
      EXPECT_EQ(revs[1].actor_hex.size(), 32u);
      EXPECT_NE(revs[1].actor_hex, revs[0].actor_hex);
    } else {
      EXPECT_EQ(revs[1].actor_hex, c.expect_hex);
    }
  }
}

TEST(CrdtNote, HistoryAndTextAtEachRevision) {
  const Bytes v1 = new_note("one", actor(0xa1), kT0);
  const Bytes v2 = edit(v1, "one two", actor(0xa1), kT0 + 10);
  const Bytes v3 = edit(v2, "two", actor(0xa1), kT0 + 20);
  const auto revs = history(v3);
  ASSERT_EQ(revs.size(), 3u);
  const char* texts[] = {"one", "one two", "two"};
  for (std::size_t i = 0; i < revs.size(); ++i) {
    EXPECT_EQ(revs[i].timestamp_ms, kT0 + static_cast<std::int64_t>(i) * 10);
    EXPECT_GT(revs[i].change_size, 0u);
    EXPECT_EQ(cn::crdt_note_text_at(v3, kCtx, revs[i].hash_hex)->view(), texts[i]);
  }
  // Upper-case hex names the same change.
  std::string upper = revs[0].hash_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(cn::crdt_note_text_at(v3, kCtx, upper)->view(), "one");

  const Bytes foreign = new_note("other", actor(0xd4));
  for (const std::string& bad : {revs[0].hash_hex.substr(0, 63), history(foreign)[0].hash_hex, std::string("zz")}) {
    EXPECT_EQ(cn::crdt_note_text_at(v3, kCtx, bad).error(), CrdtNoteError::RevisionNotFound);
  }
}

TEST(CrdtNote, BlobsThatDoNotOpenOrAreNotNoteDocuments) {
  const Bytes good = new_note("text", actor(0xa1));
  const Bytes garbage = seal(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'd', 'o', 'c'});
  // A document whose root holds "title" but no "text" (written by the
  // reference implementation).
  ASSERT_TRUE(testkit::oracles_available());
  const auto run = testkit::run_oracle(
      "automerge_replay.mjs",
      R"({"cases":[{"ops":[{"op":"new","doc":"d","actor":"0011"},{"op":"put","doc":"d","time":5,"path":["title"],"value":"x"}]}]})");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto j = nlohmann::json::parse(run.out);
  const auto no_text_doc = kelo::hex::decode_lower_vec(j["cases"][0]["docs"]["d"]["save"].get<std::string>());
  const Bytes no_text = seal(*no_text_doc);

  const std::vector<std::string> none;
  EXPECT_EQ(cn::encode_note_edit_at_millis(good, "x", {}, kOtherCtx, kT0).error(), CrdtNoteError::CannotDecrypt);
  EXPECT_EQ(cn::crdt_note_history(good, kOtherCtx).error(), CrdtNoteError::CannotDecrypt);
  EXPECT_EQ(cn::crdt_note_text_at(good, kOtherCtx, std::string(64, '0')).error(), CrdtNoteError::CannotDecrypt);
  EXPECT_EQ(cn::nc05_convergence(good, none, kOtherCtx).error(), CrdtNoteError::CannotDecrypt);
  EXPECT_EQ(cn::merge_crdt_note_blobs(good, good, kOtherCtx).error(), CrdtNoteError::CannotDecrypt);

  EXPECT_EQ(cn::encode_note_edit_at_millis(garbage, "x", {}, kCtx, kT0).error(), CrdtNoteError::Malformed);
  EXPECT_EQ(cn::crdt_note_history(garbage, kCtx).error(), CrdtNoteError::Malformed);

  EXPECT_EQ(cn::encode_note_edit_at_millis(no_text, "x", {}, kCtx, kT0).error(), CrdtNoteError::Malformed);
  EXPECT_EQ(cn::merge_crdt_note_blobs(no_text, good, kCtx).error(), CrdtNoteError::Malformed);
  const auto listed = cn::crdt_note_history(no_text, kCtx);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(cn::crdt_note_text_at(no_text, kCtx, (*listed)[0].hash_hex).error(), CrdtNoteError::Malformed);
  EXPECT_FALSE(cn::note_text_id(open(no_text)).has_value());
  EXPECT_TRUE(cn::note_text_id(open(good)).has_value());
}

// A change chunk by actor `who` (16 bytes of it) of `n` makeMap ops on the
// root key "k", in a few dozen bytes of run-length columns.
Bytes map_making_change(std::uint64_t n, std::uint8_t who = 0xcd) {
  auto uleb = [](Bytes& out, std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(v ? (b | 0x80) : b);
    } while (v);
  };
  auto sleb_run = [&](Bytes& out) {  // a run of n (positive, so a uleb below 2^62 with a clear sign bit)
    std::uint64_t v = n;
    while (true) {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      if (v == 0 && !(b & 0x40)) {
        out.push_back(b);
        return;
      }
      out.push_back(b | 0x80);
    }
  };
  Bytes body = {0, 16};
  body.insert(body.end(), 16, who);
  body.insert(body.end(), {1, 1, 1, 0, 0});  // seq, startOp, time, no message, no other actors
  Bytes key, ins, act, meta, pred;
  sleb_run(key);
  key.insert(key.end(), {1, 'k'});
  uleb(ins, n);
  for (Bytes* c : {&act, &meta, &pred}) {
    sleb_run(*c);
    c->push_back(0);
  }
  const std::pair<std::uint8_t, const Bytes*> cols[] = {{21, &key}, {52, &ins}, {66, &act}, {86, &meta}, {112, &pred}};
  body.push_back(5);
  for (auto [spec, data] : cols) {
    body.push_back(spec);
    uleb(body, data->size());
  }
  for (auto [spec, data] : cols) body.insert(body.end(), data->begin(), data->end());
  Bytes hashed = {1};
  uleb(hashed, body.size());
  hashed.insert(hashed.end(), body.begin(), body.end());
  std::array<std::uint8_t, 32> h{};
  crypto_hash_sha256(h.data(), hashed.data(), hashed.size());
  Bytes chunk = {0x85, 0x6f, 0x4a, 0x83, h[0], h[1], h[2], h[3]};
  chunk.insert(chunk.end(), hashed.begin(), hashed.end());
  return chunk;
}

// A note past the ops a document may hold is a size error wherever it is
// opened, not an unreadable one: the user is told the note is too large.
TEST(CrdtNote, ANotePastTheSizeBoundsIsASizeError) {
  const Bytes too_many = seal(map_making_change((std::uint64_t{1} << 21) + 1));
  EXPECT_LT(too_many.size(), 300u);
  EXPECT_EQ(cn::open_note_doc(too_many, kCtx).error(), CrdtNoteError::PlaintextTooLarge);
  EXPECT_EQ(cn::encode_note_edit_at_millis(too_many, "x", {}, kCtx, kT0).error(), CrdtNoteError::PlaintextTooLarge);
  EXPECT_EQ(cn::crdt_note_history(too_many, kCtx).error(), CrdtNoteError::PlaintextTooLarge);
  const kelo_format::NoteId id(kelo::Uuid{kNote});
  const kelo_core::plugins::notes::commands::NoteKeyMaterial keys{kelo_core::Key32(kItems), kHeader};
  EXPECT_EQ(kelo_core::plugins::notes::commands::reseal_note_blob(too_many, id, keys, std::nullopt, kT0, {"x", {}}).error(),
            kelo_core::plugins::notes::commands::ResealFailure::PlaintextTooLarge);
}

automerge::Bytes opened(const Bytes& blob) {
  auto plain = protocol::crdt_note_blob::decode_crdt_note_blob(blob, kNote, kItems, kHeader);
  return automerge::Bytes(plain->begin(), plain->end());
}

// A note of typed text is edited as runs of characters: the saved bytes
// are those the loaded document saves for the same edit, for this device's
// own actor, a derived one after a set-aside, and another device's.
TEST(CrdtNote, AnEditOfTypedTextSavesWhatTheLoadedDocumentSaves) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " of the note, caf\xc3\xa9\n";
  const Bytes blob = edit(new_note(text, actor(1)), text + "one more\n", actor(2), kT0 + 1);
  std::string changed = text;
  const std::size_t at = changed.find('\n', 2000) + 1;
  changed.replace(at, changed.find('\n', at) - at, "a rewritten line \xf0\x9f\x98\x80");
  const ActorId retired[] = {cn::device_actor(device(1), 0)};
  const struct {
    const char* name;
    ActorId who;
    std::span<const ActorId> retired;
    std::string to;
  } cases[] = {
      {"the first writer", actor(1), {}, changed},
      {"the first writer moved past a retired actor", actor(1), retired, changed},
      {"a device new to the note", actor(7), {}, changed},
      {"an actor given as is", ActorId{1, 2, 3}, {}, changed},
      {"the text unchanged", actor(2), {}, text + "one more\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = cn::open_note_doc(blob, kCtx);
    ASSERT_TRUE(doc);
    auto by_doc = cn::edit_note_doc_at_millis(*doc, c.to, c.who, kCtx, kT0 + 5, c.retired);
    ASSERT_TRUE(by_doc);
    auto runs = cn::open_note_runs(blob, kCtx);
    ASSERT_TRUE(runs && runs->runs);
    auto by_runs = cn::edit_note_runs_at_millis(*runs->runs, c.to, c.who, kCtx, kT0 + 5, c.retired);
    ASSERT_TRUE(by_runs && *by_runs);
    EXPECT_EQ(opened((*by_runs)->blob), opened(by_doc->blob));
    EXPECT_EQ((*by_runs)->heads, by_doc->heads);
    EXPECT_EQ(text_of((*by_runs)->blob), c.to);
  }
  // Without an actor the change carries a fresh one, as a loaded document's.
  const Bytes anon = edit(blob, changed, std::nullopt, kT0 + 6);
  EXPECT_EQ(text_of(anon), changed);
  EXPECT_EQ(history(anon).size(), 3u);
}

// Made in a child: the document built for it leaves nothing behind here
// for a measured save to reuse.
Bytes large_note_in_child(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Bytes blob = new_note(text, actor(1));
    const std::uint64_t n = blob.size();
    (void)!write(fds[1], &n, sizeof n);
    for (std::size_t at = 0; at < blob.size();) {
      const ssize_t w = write(fds[1], blob.data() + at, blob.size() - at);
      if (w <= 0) _exit(1);
      at += static_cast<std::size_t>(w);
    }
    _exit(0);
  }
  close(fds[1]);
  std::uint64_t n = 0;
  Bytes out;
  if (read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    out.resize(n);
    for (std::size_t at = 0; at < n;) {
      const ssize_t r = read(fds[0], out.data() + at, n - at);
      if (r <= 0) {
        out.clear();
        break;
      }
      at += static_cast<std::size_t>(r);
    }
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// Each way a note is saved: the note layer's edit, the editor's session,
// the re-seal; how far a child's peak rose while it saved `changed` over
// `blob`, in MiB, by name and property key.
struct SavePeak {
  std::string name, key;
  double grew;
};
std::vector<SavePeak> save_peaks(const Bytes& blob, const std::string& changed) {
  const kelo_format::NoteId id(kelo::Uuid{kNote});
  const kelo_core::plugins::notes::commands::NoteKeyMaterial keys{kelo_core::Key32(kItems), kHeader};
  const struct {
    const char* name;
    const char* key;
    std::function<bool()> save;
  } paths[] = {
      {"note edit", "note_edit_mib", [&] { return cn::encode_note_edit_at_millis(blob, changed, actor(2), kCtx, kT0 + 1).has_value(); }},
      {"editor save in a live session", "live_session_mib",
       [&] {
         auto session = kelo_core::plugins::live::LiveSession::open_from_blob(
             blob, {.vault_id = "v", .note_id = "n", .note_id_bytes = kNote, .actor_id = device(2), .items_key = kItems, .header_id = kHeader});
         if (!session || !session->apply_body_markdown(changed, kT0 + 1)) return false;
         auto seal = session->seal_for_flush(kItems, kHeader);
         return seal && seal->has_value();
       }},
      {"note re-seal", "reseal_mib",
       [&] {
         return kelo_core::plugins::notes::commands::reseal_note_blob(blob, id, keys, device(2), kT0 + 1, {changed, {}})
             .has_value();
       }},
  };
  std::vector<SavePeak> out;
  for (const auto& p : paths) {
    out.push_back({p.name, p.key, testkit::peak_growth_mb_in_child([&] {
                     if (!p.save()) _exit(1);
                   })});
  }
  return out;
}

// A task list of `size` bytes, with two-byte characters in every line.
std::string long_list(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += "- [ ] item " + std::to_string(i) + " of a long list, \xc3\xa9t\xc3\xa9\n";
  text.resize(size);
  return text;
}

// The text with the line after its middle written anew, as one save does.
std::string middle_line_rewritten(std::string text) {
  const std::size_t line = text.find('\n', text.size() / 2) + 1;
  text.replace(line, text.find('\n', line) - line, "this line was rewritten in one save");
  return text;
}

// A one-line save of a note of two million characters takes memory of
// about the note's size (as its read does), not an op table's, whether the
// note layer or the editor's session saves it: a few thousand sealed bytes
// that expand to such a note cost no more to save.
TEST(CrdtNote, ASaveOfALargeNoteTakesMemoryOfAboutItsSize) {
  const std::string text = long_list(2'000'000);
  const Bytes blob = large_note_in_child(text);
  ASSERT_FALSE(blob.empty());
  EXPECT_LT(blob.size(), text.size() / 10);
  const std::string changed = middle_line_rewritten(text);
  for (const auto& [name, key, grew] : save_peaks(blob, changed)) {
    SCOPED_TRACE(name);
    EXPECT_GE(grew, 0.0);
    EXPECT_LT(grew, 40.0);
    RecordProperty(key, std::to_string(grew));
  }
  auto saved = cn::encode_note_edit_at_millis(blob, changed, actor(2), kCtx, kT0 + 1);
  ASSERT_TRUE(saved);
  auto read = cn::open_note_saved(saved->blob, kCtx);
  ASSERT_TRUE(read && read->text);
  EXPECT_TRUE(read->text->view() == changed);
}

// The history of a large note lists its versions, and shows the newest and
// an older one, in memory of about the note's size: a document of an op per
// character took over 90 bytes a character (over 700 MiB for 8 M characters).
TEST(CrdtNote, TheHistoryOfALargeNoteTakesMemoryOfAboutItsSize) {
  const std::string text = long_list(8'000'000);
  const Bytes first = large_note_in_child(text);
  ASSERT_FALSE(first.empty());
  const std::string changed = middle_line_rewritten(text);
  auto saved = cn::encode_note_edit_at_millis(first, changed, actor(2), kCtx, kT0 + 1);
  ASSERT_TRUE(saved);
  const auto revs = history(saved->blob);
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs[1].actor_hex, kelo::hex::encode_lower(actor(2)));
  const std::string newest = revs[1].hash_hex;
  const struct {
    const char *name, *property;
    std::function<bool()> run;
  } reads[] = {
      {"the list", "history_list_mib", [&] { return cn::crdt_note_history(saved->blob, kCtx).has_value(); }},
      {"the newest version", "history_newest_mib",
       [&] { return cn::crdt_note_text_at(saved->blob, kCtx, newest).has_value(); }},
      {"an older version", "history_older_mib",
       [&] { return cn::crdt_note_text_at(saved->blob, kCtx, revs[0].hash_hex).has_value(); }},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    const double grew = testkit::peak_growth_mb_in_child([&] {
      if (!r.run()) _exit(1);
    });
    EXPECT_GE(grew, 0.0);
    EXPECT_LT(grew, 120.0);
    RecordProperty(r.property, std::to_string(grew));
  }
  EXPECT_TRUE(cn::crdt_note_text_at(saved->blob, kCtx, newest)->view() == changed);
  EXPECT_TRUE(cn::crdt_note_text_at(saved->blob, kCtx, revs[0].hash_hex)->view() == text);
}

// A save that writes most of a large note at once (a paste, a rewrite),
// more characters than one change of its document holds, takes memory of
// about the note's size too, at every size a note may have (up to its 16
// MiB): its edit is saved as several changes, not through an op table of
// every character.
TEST(CrdtNote, ASaveWritingALargeNoteAtOnceTakesMemoryOfAboutItsSize) {
  const Bytes blob = new_note("# Pasted\n", actor(1));
  for (const std::size_t size : {std::size_t{2'000'000}, std::size_t{4'000'000}, std::size_t{8'000'000},
                                 std::size_t{16'000'000}}) {
    SCOPED_TRACE(size);
    std::string text = "# Pasted\n";
    for (int i = 0; text.size() < size; ++i) text += "- [ ] item " + std::to_string(i) + " of a long list, \xc3\xa9t\xc3\xa9\n";
    text.resize(size);
    // The cut may fall inside a character.
    for (std::size_t i = text.size(); i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0x80; --i) text[i - 1] = 'x';
    for (const auto& [name, key, grew] : save_peaks(blob, text)) {
      SCOPED_TRACE(name);
      EXPECT_GE(grew, 0.0);
      // Under 300 MiB, where an op table of the 4 M characters took over 1 GiB.
      EXPECT_LT(grew, 300.0);
    }
    auto saved = cn::encode_note_edit_at_millis(blob, text, actor(2), kCtx, kT0 + 1);
    ASSERT_TRUE(saved);
    auto read = cn::open_note_saved(saved->blob, kCtx);
    ASSERT_TRUE(read && read->text);
    EXPECT_TRUE(read->text->view() == text);
    EXPECT_EQ(history(saved->blob).size(), 2u);  // one revision, however many changes it took
  }
}

// The ops a note may hold are counted from what its chunks declare, before
// any op is decoded: three chunks of a few dozen bytes, each of as many
// ops as one change may hold, declare more than the change chunks of one
// file may, and are a size error on every path that opens a note, not a
// document built and then found unreadable.
TEST(CrdtNote, ANoteDeclaringMoreOpsThanANoteMayHoldIsRefusedBeforeItIsBuilt) {
  Bytes doc;
  for (const std::uint8_t who : {std::uint8_t{0xc1}, std::uint8_t{0xc2}, std::uint8_t{0xc3}}) {
    const Bytes more = map_making_change(automerge::kMaxChangeOps, who);
    doc.insert(doc.end(), more.begin(), more.end());
  }
  const Bytes blob = seal(doc);
  EXPECT_LT(blob.size(), 1000u);
  EXPECT_EQ(cn::open_note_doc(blob, kCtx).error(), CrdtNoteError::PlaintextTooLarge);
  EXPECT_EQ(kelo_format::crdt_decode::decode_note_text(doc).error(), kelo_format::crdt_decode::DecodeFailure::TooLarge);
  namespace nc = kelo_core::plugins::notes::commands;
  namespace ne = kelo_core::plugins::notes::error;
  const kelo_format::NoteId id(kelo::Uuid{kNote});
  EXPECT_EQ(nc::decode_read_blob(blob, id, kelo_core::Key32(kItems), kHeader, nullptr).error().kind,
            ne::NoteReadErrorKind::PlaintextTooLarge);
  EXPECT_EQ(nc::decode_one_title_slice(id, blob, kelo_core::Key32(kItems), kHeader).error().kind,
            ne::NoteTitleErrorKind::PlaintextTooLarge);
  // A note its readers would refuse is never written.
  const std::string too_long(kelo_format::crdt_decode::kMaxNoteOps, 'a');
  EXPECT_EQ(cn::encode_note_at_millis(too_long, actor(1), kT0).error(), CrdtNoteError::PlaintextTooLarge);
}

// An edit into a history with no room for all of it is refused whole: the
// document keeps its text and no half of the edit waits in its transaction
// to be committed by the next save.
TEST(CrdtNote, AnEditIntoAFullHistoryLeavesTheDocumentAsItWas) {
  const std::string before = "alpha beta gamma delta";
  const Bytes blob = new_note(before, actor(0xa1));
  const auto plain = protocol::crdt_note_blob::decode_crdt_note_blob(blob, kNote, kItems, kHeader);
  automerge::LoadOptions options;
  options.max_ops = before.size() + 1 + 4;  // room for four more ops
  auto doc = automerge::Document::load(*plain, options);
  ASSERT_TRUE(doc);
  // Two splices of two ops each fit; a third does not.
  const std::string after = "alpXa beta gamXa delta";
  ASSERT_EQ(ut::diff_splices(before, after).size(), 2u);
  const std::string too_much = "alpXa bXta gamXa delta";
  EXPECT_EQ(cn::edit_note_doc_at_millis(*doc, too_much, actor(0xa1), kCtx, kT0 + 1).error(),
            CrdtNoteError::PlaintextTooLarge);
  EXPECT_FALSE(doc->has_pending_ops());
  EXPECT_EQ(cn::doc_text(*doc)->view(), before);
  auto fits = cn::edit_note_doc_at_millis(*doc, after, actor(0xa1), kCtx, kT0 + 2);
  ASSERT_TRUE(fits);
  EXPECT_EQ(text_of(fits->blob), after);
}

TEST(CrdtNote, ConvergenceComparesHeadsInOrder) {
  const Bytes base = new_note("base", actor(0xa1));
  const Bytes a = edit(base, "base a", actor(0xa1), kT0 + 1);
  const Bytes b = edit(base, "b base", actor(0xb2), kT0 + 1);
  const auto both = cn::merge_crdt_note_blobs(a, b, kCtx);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->heads.size(), 2u);
  auto same = cn::nc05_convergence(both->blob, both->heads, kCtx);
  EXPECT_FALSE(same->first);
  EXPECT_EQ(same->second, both->heads);
  const std::vector<std::string> swapped = {both->heads[1], both->heads[0]};
  EXPECT_TRUE(cn::nc05_convergence(both->blob, swapped, kCtx)->first);
  EXPECT_TRUE(cn::nc05_convergence(both->blob, std::vector<std::string>{}, kCtx)->first);
}

TEST(CrdtNote, DeletedMarkerNeedsAStrictTimestamp) {
  EXPECT_EQ(cn::deleted_marker(deleted_text("2024-05-01T10:00:00Z", "b")), "2024-05-01T10:00:00Z");
  EXPECT_EQ(cn::deleted_marker("---\ndeleted: yes\n---\nb"), std::nullopt);
  EXPECT_EQ(cn::deleted_marker("deleted: 2024-05-01T10:00:00Z\n"), std::nullopt);
  EXPECT_EQ(kelo::hex::encode_lower(std::vector<std::uint8_t>{0x00, 0xab, 0x7f}), "00ab7f");
}

// --- merging two copies -------------------------------------------------------

TEST(CrdtNote, MergeOutcomes) {
  const std::string live = "---\ntitle: N\n---\nbody";
  const Bytes base = new_note(live, actor(0xa1));
  const Bytes deleted_a = edit(base, deleted_text("2024-05-01T10:00:00Z", "body"), actor(0xa1), kT0 + 1);
  const Bytes deleted_b = edit(base, deleted_text("2024-06-01T10:00:00Z", "body"), actor(0xb2), kT0 + 1);
  const Bytes live_edit = edit(base, live + " and more", actor(0xb2), kT0 + 2);
  const Bytes undeleted = edit(deleted_a, live + " back", actor(0xb2), kT0 + 3);  // descends from deleted_a
  const Bytes restored_over_b = edit(deleted_b, live, actor(0xa1), kT0 + 4);      // descends from deleted_b
  const Bytes other_live_edit = edit(base, "x" + live, actor(0xc3), kT0);
  const std::string late_deletion = deleted_text("2024-07-01T00:00:00Z", "body and more");
  const Bytes deleted_after_edit = edit(live_edit, late_deletion, actor(0xa1), kT0 + 5);  // descends from live_edit

  struct Case {
    const char* name;
    const Bytes& local;
    const Bytes& remote;
    MergeOutcome outcome;
    const Bytes* same_bytes;  // the result is this blob byte for byte
    std::string text;
    std::size_t discarded;
  } cases[] = {
      {"self, no marker", live_edit, live_edit, MergeOutcome::Merged, nullptr, live + " and more", 0},
      {"self, deleted", deleted_a, deleted_a, MergeOutcome::TookRemote, &deleted_a, text_of(deleted_a), 0},
      {"concurrent live edits", live_edit, other_live_edit, MergeOutcome::Merged, nullptr, "x" + live + " and more",
       0},
      {"concurrent: local deleted", deleted_a, live_edit, MergeOutcome::KeptLocal, &deleted_a, text_of(deleted_a), 1},
      {"concurrent: remote deleted", live_edit, deleted_a, MergeOutcome::TookRemote, &deleted_a, text_of(deleted_a), 1},
      {"concurrent deletions: later stamp wins", deleted_b, deleted_a, MergeOutcome::KeptLocal, &deleted_b,
       text_of(deleted_b), 1},
      {"concurrent deletions, reversed", deleted_a, deleted_b, MergeOutcome::TookRemote, &deleted_b,
       text_of(deleted_b), 1},
      // A side that holds the other's whole history is taken: the undelete
      // and the restore survive the sync.
      {"remote undeleted after local deletion", deleted_a, undeleted, MergeOutcome::TookRemote, &undeleted,
       live + " back", 0},
      {"local restored after remote deletion", restored_over_b, deleted_b, MergeOutcome::KeptLocal,
       &restored_over_b, live, 0},
      {"local deleted after remote edit", deleted_after_edit, live_edit, MergeOutcome::KeptLocal, &deleted_after_edit,
       late_deletion, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = cn::merge_crdt_note_blobs(c.local, c.remote, kCtx);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->outcome, c.outcome);
    EXPECT_EQ(m->text.view(), c.text);
    EXPECT_EQ(text_of(m->blob), c.text);
    EXPECT_EQ(m->heads, cn::doc_heads_hex(open(m->blob)));
    EXPECT_EQ(m->discarded.size(), c.discarded);
    if (c.same_bytes) {
      EXPECT_EQ(m->blob, *c.same_bytes);
    }
    if (c.outcome == MergeOutcome::Merged) {
      EXPECT_NE(m->blob, c.local);
    }
  }
}

TEST(CrdtNote, ConcurrentDeletionReportsWhatTheLoserHad) {
  const Bytes base = new_note("---\ntitle: N\n---\nbody", actor(0xa1));
  const Bytes gone = edit(base, deleted_text("2024-05-01T10:00:00Z", "body"), actor(0xa1), kT0 + 1);
  const Bytes e1 = edit(base, "---\ntitle: N\n---\nbody 1", actor(0xb2), kT0 + 2);
  const Bytes e2 = edit(e1, "---\ntitle: N\n---\nbody 12", actor(0xc3), kT0 + 3);
  auto m = cn::merge_crdt_note_blobs(e2, gone, kCtx);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->outcome, MergeOutcome::TookRemote);
  const auto revs = history(e2);
  EXPECT_EQ(m->discarded, (std::vector<std::string>{revs[1].hash_hex, revs[2].hash_hex}));
  EXPECT_EQ(m->discarded_actors, (std::vector<ActorId>{actor(0xb2), actor(0xc3)}));
}

// After a merge set aside this device's latest change, writing again under
// the same actor would reuse its sequence number: a peer that holds the
// set-aside change refuses it. The derived actor is accepted everywhere
// and still names the device.
TEST(CrdtNote, DerivedActorAfterTheDevicesChangeWasSetAside) {
  const cn::DeviceId me = device(0xa1);
  const Bytes base = new_note("---\ntitle: N\n---\nbody", actor(0xa1));
  const Bytes mine = edit(base, "---\ntitle: N\n---\nbody mine", actor(0xa1), kT0 + 1);  // (me, seq 2)
  const Bytes theirs = edit(base, deleted_text("2024-05-01T10:00:00Z", "body"), actor(0xb2), kT0 + 2);
  auto m = cn::merge_crdt_note_blobs(mine, theirs, kCtx);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->outcome, MergeOutcome::TookRemote);
  ASSERT_EQ(m->discarded_actors, std::vector<ActorId>{actor(0xa1)});

  const std::string undelete = "---\ntitle: N\n---\nbody again";
  // Plain device id, nothing retired: (me, seq 2) again, refused by a peer
  // that holds the set-aside change.
  const Bytes reused = edit(m->blob, undelete, actor(0xa1), kT0 + 3);
  automerge::Document peer = open(mine);
  auto refused = peer.merge(open(reused));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, automerge::ErrorKind::DuplicateSeq);

  // With the set-aside actors retired the change is written by the derived
  // actor and every peer takes it.
  const Bytes fresh = edit(m->blob, undelete, actor(0xa1), kT0 + 3, m->discarded_actors);
  automerge::Document peer2 = open(mine);
  ASSERT_TRUE(peer2.merge(open(fresh)).has_value());
  const auto revs = history(fresh);
  EXPECT_EQ(revs.back().actor_hex, kelo::hex::encode_lower(me) + "01");
  EXPECT_EQ(cn::actor_hex_device_id(revs.back().actor_hex), me);

  // Later edits under the plain device id keep to the derived actor.
  const Bytes later = edit(fresh, undelete + "!", actor(0xa1), kT0 + 4);
  EXPECT_EQ(history(later).back().actor_hex, kelo::hex::encode_lower(me) + "01");
  EXPECT_EQ(cn::device_note_actor(me, open(later), std::vector<ActorId>{cn::device_actor(me, 1)}),
            cn::device_actor(me, 2));
}

TEST(CrdtNote, ActorDeviceIds) {
  const cn::DeviceId d = device(0x5a);
  struct Case {
    std::string hex;
    bool device;
  } cases[] = {
      {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", true},
      {"5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A", true},
      {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a07", true},
      {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a00", false},
      {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", false},
      {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0707", false},
      {"not hex", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto got = cn::actor_hex_device_id(c.hex);
    EXPECT_EQ(got.has_value(), c.device);
    if (c.device) {
      EXPECT_EQ(*got, d);
    }
  }
}

// --- large notes on the runtime's pool -------------------------------------------

// Forwards to the pool, counting what a load handed it.
class CountingExecutor final : public automerge::Executor {
 public:
  explicit CountingExecutor(automerge::Executor& inner) : inner_(inner) {}
  std::size_t concurrency() const noexcept override { return inner_.concurrency(); }
  void post(std::move_only_function<void()> task) override {
    ++posted;
    inner_.post(std::move(task));
  }
  std::atomic<std::size_t> posted{0};

 private:
  automerge::Executor& inner_;
};

// Enough changes for a load to share its work.
Bytes large_note() {
  automerge::Document d;
  (void)d.set_actor(actor(0x33));
  (void)d.put_text_object();
  d.commit(kT0);
  for (std::size_t i = 0; i < 5000; ++i) {
    (void)d.splice(i, 0, i % 64 == 63 ? "\n" : "x");
    d.commit(kT0 + 1 + static_cast<std::int64_t>(i));
  }
  return seal(*d.save(false));
}

TEST(CrdtNote, LargeNoteLoadsBorrowThePoolInTheContext) {
  const Bytes blob = large_note();
  const Bytes other = edit(blob, "replaced", actor(0x44), kT0 + 9000);
  const std::string edited = text_of(blob) + "tail";
  // Every read of a sealed note through one context.
  struct Seen {
    std::string text;
    std::vector<cn::CrdtRevision> history;
    std::vector<std::string> edit_heads, merge_heads;
    bool operator==(const Seen&) const = default;
  };
  auto read_all = [&](const cn::BlobContext& ctx) {
    Seen s;
    auto doc = cn::open_note_doc(blob, ctx);
    EXPECT_TRUE(doc.has_value());
    if (doc) s.text = std::string(cn::doc_text(*doc)->view());
    if (auto h = cn::crdt_note_history(blob, ctx)) s.history = std::move(*h);
    if (auto e = cn::encode_note_edit_at_millis(blob, edited, actor(0x33), ctx, kT0 + 9001)) s.edit_heads = e->heads;
    if (auto m = cn::merge_crdt_note_blobs(blob, other, ctx)) s.merge_heads = m->heads;
    return s;
  };
  const Seen alone = read_all(kCtx);
  ASSERT_EQ(alone.history.size(), 5001u);
  ASSERT_FALSE(alone.merge_heads.empty());

  kelo::runtime::Runtime rt({.workers = 1, .blocking = 3});
  kelo_format::CrdtExecutor pool(rt.blocking());
  CountingExecutor counting(pool);
  cn::BlobContext ctx = kCtx;
  ctx.executor = &counting;
  // As the note commands run them: on a thread of the pool the loads borrow.
  auto on_pool = rt.run_blocking([&] { return read_all(ctx); });
  ASSERT_TRUE(on_pool);
  EXPECT_EQ(*on_pool, alone);
  EXPECT_GT(counting.posted.load(), 0u);
}

// --- the grapheme-aware full-text update ---------------------------------------

TEST(UpdateText, GraphemeClusters) {
  struct Case {
    std::string text;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {"", {}},
      {"ab", {1, 1}},
      {"e\xCC\x81x", {3, 1}},                                         // e + combining acute
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", {11}},         // ZWJ sequence
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", {8, 8}},  // two flags
      {"\r\n", {2}},
      {"\xff", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ut::grapheme_lengths(c.text), c.lengths) << c.text;
}

TEST(UpdateText, SplicesTouchOnlyWhatChanged) {
  using S = ut::TextSplice;
  struct Case {
    std::string from, to;
    std::vector<S> splices;
  } cases[] = {
      {"same", "same", {}},
      {"hello world", "hello brave world", {{6, 0, "brave "}}},
      {"hello brave world", "hello world", {{6, 6, ""}}},
      {"abc", "xyz", {{0, 3, "xyz"}}},
      {"a1b2c3", "a9b2c8", {{1, 1, "9"}, {5, 1, "8"}}},
      // A cluster is replaced whole: e + accent becomes e, not a bare accent.
      {"cafe\xCC\x81!", "cafe!", {{3, 2, "e"}}},
      {"\xF0\x9F\x98\x80 x", "\xF0\x9F\x98\x81 x", {{0, 1, "\xF0\x9F\x98\x81"}}},
      {"", "new", {{0, 0, "new"}}},
      {"old", "", {{0, 3, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(ut::diff_splices(c.from, c.to), c.splices);
  }
}

// The diff splits only the lines between the common head and tail into
// clusters; around line feeds (a CR LF pair, a combining mark opening a
// line) the splices are those of the whole text's clusters.
TEST(UpdateText, SplicesAroundLineFeedsAreThoseOfTheWholeText) {
  const std::string acute = "\xCC\x81";
  struct Case {
    std::string from, to;
    std::vector<ut::TextSplice> want;
  };
  const Case cases[] = {
      {"one\n" + acute + "x\ntwo", "one\n" + acute + "y\ntwo", {{5, 1, "y"}}},
      {"x\r\nend", "y\nend", {{0, 3, "y\n"}}},
      {"a\r\nb", "a\r\nc", {{3, 1, "c"}}},
      {"keep\nsame\n", "keep\nsame\nmore\n", {{10, 0, "more\n"}}},
      {"l1\nl2\nl3\n", "l1\nl3\n", {{4, 3, ""}}},  // the common prefix is taken first
      {"\n\n", "\n", {{1, 1, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(ut::diff_splices(c.from, c.to), c.want);
  }
}

// A save of a long note diffs every cluster between the lines both texts
// begin and end with: for a note of one line of two million characters
// with an edit near each end, that is the whole note, and the diff takes
// a few bytes a character (a view of each cluster, and diagonals for every
// step the lengths would allow, took over a hundred).
TEST(UpdateText, ALongLineIsDiffedInAFewBytesACharacter) {
  const std::string from(2'000'000, 'a');
  std::string to = from;
  to[10] = 'b';
  to[to.size() - 10] = 'c';
  const double grew = testkit::peak_growth_mb_in_child([&] { (void)ut::diff_splices(from, to); });
  EXPECT_GE(grew, 0.0);
  EXPECT_LT(grew, 40.0);
  // Two small splices near the ends (ASCII: positions are bytes).
  std::string applied = from;
  std::size_t touched = 0;
  for (const ut::TextSplice& sp : ut::diff_splices(from, to)) {
    applied.replace(sp.pos, sp.del, sp.insert);
    touched += sp.del + sp.insert.size();
  }
  EXPECT_TRUE(applied == to);
  EXPECT_LE(touched, 4u);
}

TEST(UpdateText, RandomEditsReachTheTargetText) {
  const std::vector<std::string> alphabet = {"a", "b", "c", " ", "\n", "e\xCC\x81", "\xC3\xA9",
                                             "\xF0\x9F\x98\x80", "\xE4\xB8\xAD", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"};
  std::mt19937 rng(7);
  auto random_text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  automerge::Document doc;
  ASSERT_TRUE(doc.put_text_object().has_value());
  std::string current;
  for (int round = 0; round < 150; ++round) {
    std::string next = current;
    // Mostly local edits of the previous text, sometimes a whole new one.
    if (round % 10 == 9) {
      next = random_text(rng() % 40);
    } else {
      const std::size_t cut = next.empty() ? 0 : rng() % (next.size() + 1);
      next = next.substr(0, cut) + random_text(rng() % 4) + next.substr(std::min(next.size(), cut + rng() % 5));
      if (!kelo::utf8::is_valid(next)) continue;  // cut inside a character
    }
    ASSERT_TRUE(ut::update_text(doc, next).has_value());
    doc.commit(kT0 + round);
    ASSERT_EQ(doc.text()->view(), next);
    current = next;
  }
}

// Two long texts with little in common exhaust the diff's budget: the rest
// is replaced whole, and the result is still exact.
TEST(UpdateText, LongUnrelatedTextsStayExact) {
  std::mt19937 rng(11);
  auto random_text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back("ab\n"[rng() % 3]);
    return s;
  };
  const std::string from = "# Same start\n" + random_text(20'000) + "same end";
  const std::string to = "# Same start\n" + random_text(20'000) + "same end";
  automerge::Document doc;
  ASSERT_TRUE(doc.put_text_object().has_value());
  ASSERT_TRUE(doc.splice(0, 0, from, automerge::TextUnit::CodePoint).has_value());
  doc.commit(kT0);
  ASSERT_TRUE(ut::update_text(doc, to).has_value());
  doc.commit(kT0 + 1);
  EXPECT_EQ(doc.text()->view(), to);
  const auto splices = ut::diff_splices(from, to);
  ASSERT_FALSE(splices.empty());
  EXPECT_GE(splices.front().pos, 13u);  // the common start keeps its identity
}

// --- bytes against the reference implementation ---------------------------------

// Byte offset of code point `cp` in a UTF-8 text, and UTF-16 units before it.
std::pair<std::size_t, std::size_t> locate(std::string_view s, std::size_t cp) {
  std::size_t byte = 0, units = 0;
  for (std::size_t i = 0; i < cp; ++i) {
    const auto lead = static_cast<unsigned char>(s[byte]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    units += len == 4 ? 2 : 1;
    byte += len;
  }
  return {byte, units};
}

// Our splices (code points) as the reference replays them (UTF-16 units).
nlohmann::json js_splices(std::string current, std::string_view next) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& sp : ut::diff_splices(current, next)) {
    const auto [b0, u0] = locate(current, sp.pos);
    const auto [b1, u1] = locate(current, sp.pos + sp.del);
    out.push_back({u0, u1 - u0, sp.insert});
    current.replace(b0, b1 - b0, sp.insert);
  }
  EXPECT_EQ(current, next);
  return out;
}

TEST(CrdtNote, OracleAgreesOnCreatedAndEditedDocuments) {
  ASSERT_TRUE(testkit::oracles_available());
  const std::string seed = "# Title\n\ncaf\xC3\xA9 \xF0\x9F\x98\x80 done\n";
  struct Step {
    std::string text;
    std::int64_t time;
  } steps[] = {
      {"# Title\n\ncaf\xC3\xA9 \xF0\x9F\x98\x80 done, really\n", kT0 + 1},
      {"# Better title\n\ncaf\xC3\xA9 done, really\n", kT0 + 2},
      {"# Better title\n\nshort\n", kT0 + 3},
  };
  const ActorId who = actor(0x11);
  Bytes blob = new_note(seed, who, kT0);
  nlohmann::json ops = nlohmann::json::array();
  ops.push_back({{"op", "new"}, {"doc", "d"}, {"actor", kelo::hex::encode_lower(who)}});
  ops.push_back({{"op", "create"}, {"doc", "d"}, {"time", kT0}, {"text", seed}});
  std::string current = seed;
  for (const auto& s : steps) {
    blob = edit(blob, s.text, who, s.time);
    ops.push_back({{"op", "edit"}, {"doc", "d"}, {"time", s.time}, {"splices", js_splices(current, s.text)}});
    current = s.text;
  }
  const nlohmann::json req = {{"cases", nlohmann::json::array({{{"ops", ops}}})}};
  const auto run = testkit::run_oracle("automerge_replay.mjs", req.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto js = nlohmann::json::parse(run.out)["cases"][0]["docs"]["d"];

  const automerge::Document ours = open(blob);
  EXPECT_EQ(cn::doc_heads_hex(ours), js["heads"].get<std::vector<std::string>>());
  EXPECT_EQ(kelo::hex::encode_lower(*ours.save(false)), js["nocompress"].get<std::string>());
  const auto revs = history(blob);
  ASSERT_EQ(revs.size(), js["changes"].size());
  for (std::size_t i = 0; i < revs.size(); ++i) {
    EXPECT_EQ(revs[i].hash_hex, js["changes"][i]["hash"].get<std::string>());
    EXPECT_EQ(revs[i].change_size, js["changes"][i]["size"].get<std::size_t>());
  }
}

}  // namespace

namespace {

// Where the difference is unambiguous, our update makes exactly the change
// the reference's own full-text update makes.
TEST(CrdtNote, OracleUpdateTextMakesTheSameChange) {
  ASSERT_TRUE(testkit::oracles_available());
  const std::pair<std::string, std::string> cases[] = {
      {"abcXdef", "abYYdef"},
      {"hello world", "hello brave world"},
      {"line one\nline two\n", "line one\n"},
      {"cafe\xCC\x81 \xF0\x9F\x98\x80", "cafe \xF0\x9F\x98\x80!"},
      {"", "from nothing"},
  };
  nlohmann::json reqs = nlohmann::json::array();
  const ActorId who = actor(0x22);
  for (const auto& [from, to] : cases) {
    reqs.push_back({{"ops",
                     {{{"op", "new"}, {"doc", "d"}, {"actor", kelo::hex::encode_lower(who)}},
                      {{"op", "create"}, {"doc", "d"}, {"time", kT0}, {"text", from}},
                      {{"op", "update"}, {"doc", "d"}, {"time", kT0 + 1}, {"text", to}}}}});
  }
  const auto run = testkit::run_oracle("automerge_replay.mjs", nlohmann::json{{"cases", reqs}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto js = nlohmann::json::parse(run.out)["cases"];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].second);
    const Bytes ours = edit(new_note(cases[i].first, who, kT0), cases[i].second, who, kT0 + 1);
    EXPECT_EQ(cn::doc_heads_hex(open(ours)), js[i]["docs"]["d"]["heads"].get<std::vector<std::string>>());
  }
}

}  // namespace

}  // namespace crdt_note_test
