// Large documents: the two real keystroke-trace documents load to the same
// state as in the reference implementation (text, change count, history,
// heads), and a save of ours reloads on both sides to that state; edits of
// more ops than one change may hold are saved so that every reader takes
// them.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "automerge/automerge.hpp"
#include "chunk_edit.hpp"
#include "test_executors.hpp"
#include "testkit/oracle.hpp"
#include "testkit/peak_memory.hpp"

namespace perf_docs_test {

using namespace automerge;
using nlohmann::json;
using test_executors::ThreadPerTask;

namespace {

std::string path_of(const char* name) { return std::string(KELO_TEST_DATA_DIR) + "/perf/" + name; }

Bytes read_bytes_at(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string sha_hex(std::string_view s) {
  ChangeHash h;
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return to_hex(h);
}

std::string history_sha(const Document& d) {
  std::string lines;
  for (const auto& c : d.changes())
    lines += to_hex(c.hash) + " " + std::to_string(c.size) + " " + std::to_string(c.time) + "\n";
  return sha_hex(lines);
}

void expect_summary(const Document& d, const json& js) {
  ASSERT_FALSE(js.contains("error")) << js.dump();
  std::vector<std::string> heads;
  for (const auto& h : d.heads()) heads.push_back(to_hex(h));
  EXPECT_EQ(heads, js["heads"].get<std::vector<std::string>>());
  EXPECT_EQ(d.change_count(), js["changes"].get<std::size_t>());
  EXPECT_EQ(*d.text_length(TextUnit::Utf16), js["textLength"].get<std::size_t>());
  EXPECT_EQ(sha_hex(d.text()->view()), js["textSha256"].get<std::string>());
  // Equal heads already pin every hash; the digest adds sizes and times.
  if (!js["historySha256"].is_null()) {
    EXPECT_EQ(history_sha(d), js["historySha256"].get<std::string>());
  }
}

// With ThreadPerTask, executors of every behaviour a load must cope with:
// tasks run at once inside post(), never run at all, or refused.
class RunAtOnce final : public Executor {
 public:
  std::size_t concurrency() const noexcept override { return 4; }
  void post(std::move_only_function<void()> task) override { task(); }
};

// Queues the first `accepted` tasks and refuses the rest, as a pool being
// shut down does; the queued tasks run only when asked.
class RefusesAfter final : public Executor {
 public:
  explicit RefusesAfter(std::size_t accepted) : accepted_(accepted) {}
  std::size_t concurrency() const noexcept override { return 4; }
  void post(std::move_only_function<void()> task) override {
    if (held_.size() == accepted_) {
      ++refused_;
      throw std::runtime_error("executor shut down");
    }
    held_.push_back(std::move(task));
  }
  std::size_t refused() const { return refused_; }
  void run_held() {
    for (auto& t : held_) t();
    held_.clear();
  }

 private:
  std::size_t accepted_, refused_ = 0;
  std::vector<std::move_only_function<void()>> held_;
};

class NeverRuns final : public Executor {
 public:
  std::size_t concurrency() const noexcept override { return 4; }
  void post(std::move_only_function<void()> task) override { dropped_.push_back(std::move(task)); }

 private:
  std::vector<std::move_only_function<void()>> dropped_;  // destroyed unrun with the executor
};

}  // namespace

// The work a load hands to an executor gives the same document, and the
// same refusals, whether the tasks run side by side, at once or never.
TEST(AutomergePerfDocs, LoadsAlikeWhateverTheExecutorDoes) {
  const Bytes small = read_bytes_at(path_of("text-doc-50k.amrg"));
  auto plain = Document::load(small);
  ASSERT_TRUE(plain) << plain.error().detail;
  const Bytes plain_save = *plain->save(false);
  // One stored head altered: only the heads check after every hash can
  // tell.
  const Bytes bad_head = chunk_edit::rechunk(
      0, chunk_edit::patch(chunk_edit::body_of(small), "d9caf0130464a4bec05f2bc4",
                           "d9caf0130464a4bec05f2bc5"));
  ASSERT_FALSE(Document::load(bad_head));
  // The large one takes its tables from the mapped arena and has them made
  // by the helper before it is refused.
  const Bytes large_file = read_bytes_at(path_of("text-doc.amrg"));
  const Bytes large_bad_head = chunk_edit::rechunk(
      0, chunk_edit::patch(chunk_edit::body_of(large_file), "2262c190a49727f26efc2d8d",
                           "2262c190a49727f26efc2d8e"));
  struct Case {
    const char* name;
    std::unique_ptr<Executor> (*make)();
  };
  const Case cases[] = {
      {"threads", []() -> std::unique_ptr<Executor> { return std::make_unique<ThreadPerTask>(); }},
      {"at once", []() -> std::unique_ptr<Executor> { return std::make_unique<RunAtOnce>(); }},
      {"never", []() -> std::unique_ptr<Executor> { return std::make_unique<NeverRuns>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto ex = c.make();
      auto d = Document::load(small, *ex);
      ASSERT_TRUE(d) << d.error().detail;
      EXPECT_EQ(d->heads(), plain->heads());
      EXPECT_EQ(history_sha(*d), history_sha(*plain));
      EXPECT_EQ(*d->save(false), plain_save);
      // The hash index is filled by whichever participant hashes: every
      // change must be found by its hash however the work was shared.
      for (const auto& ch : plain->changes()) ASSERT_TRUE(d->has_change(ch.hash)) << to_hex(ch.hash);
    }
    for (const Bytes* file : {&bad_head, &large_bad_head}) {
      auto ex = c.make();
      auto refused = Document::load(*file, *ex);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, ErrorKind::Malformed);
      EXPECT_EQ(refused.error().detail, "mismatching heads");
    }
  }
  // The large document on threads, against the reference's figures below.
  ThreadPerTask threads;
  auto large = Document::load(large_file, threads);
  ASSERT_TRUE(large) << large.error().detail;
  ASSERT_EQ(large->heads().size(), 1u);
  EXPECT_EQ(to_hex(large->heads()[0]), "2262c190a49727f26efc2d8d772493c45302f33df782a3387c9a51538a2a3cea");
  EXPECT_EQ(sha_hex(large->text()->view()), "a489e9022976c14e46627aea174d07797edcb3fd17df42605956d4cf01bf9039");
  for (const auto& ch : large->changes()) ASSERT_TRUE(large->has_change(ch.hash)) << to_hex(ch.hash);
}

// A pool that stops taking tasks part-way through a load's posts: the load
// completes without them, and the tasks it did queue, run after it
// returned, find nothing to do (rather than the load's freed state).
TEST(AutomergePerfDocs, LoadCompletesWhenTheExecutorRefusesATask) {
  const Bytes file = read_bytes_at(path_of("text-doc-50k.amrg"));
  auto plain = Document::load(file);
  ASSERT_TRUE(plain) << plain.error().detail;
  for (std::size_t accepted : {0, 1, 2}) {
    SCOPED_TRACE(accepted);
    RefusesAfter ex(accepted);
    std::optional<Result<Document>> d;
    ASSERT_NO_THROW(d.emplace(Document::load(file, ex)));
    ASSERT_TRUE(*d) << (*d).error().detail;
    EXPECT_EQ((*d)->heads(), plain->heads());
    EXPECT_EQ(history_sha(**d), history_sha(*plain));
    d.reset();
    ex.run_held();
    if (ex.refused() == 0) GTEST_SKIP() << "too few cores here for the load to post " << accepted + 1 << " tasks";
  }
}

TEST(AutomergePerfDocs, LoadLikeJavaScriptAndRoundTrip) {
  ASSERT_TRUE(testkit::oracles_available());
  // The large document's figures were taken from the reference
  // implementation once (loading it there takes seconds); the small one is
  // compared live.
  struct Case {
    const char* file;
    std::size_t changes;
    std::size_t utf16;
    const char* head;
    const char* text_sha;
  };
  const Case cases[] = {
      {"text-doc-50k.amrg", 50001, 32800, "d9caf0130464a4bec05f2bc4a346127b980896e5382a175afef56ec5ef41f16c",
       "f66a1603382a9bfa95aed6b0bca5fcab948839c777ba30d396c3868bedec5967"},
      {"text-doc.amrg", 259779, 104852, "2262c190a49727f26efc2d8d772493c45302f33df782a3387c9a51538a2a3cea",
       "a489e9022976c14e46627aea174d07797edcb3fd17df42605956d4cf01bf9039"},
  };
  json req = {{"docs", json::object()}};
  std::vector<Document> docs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = Document::load(read_bytes_at(path_of(c.file)));
    ASSERT_TRUE(d) << d.error().detail;
    EXPECT_EQ(d->change_count(), c.changes);
    EXPECT_EQ(*d->text_length(TextUnit::Utf16), c.utf16);
    ASSERT_EQ(d->heads().size(), 1u);
    EXPECT_EQ(to_hex(d->heads()[0]), c.head);
    EXPECT_EQ(sha_hex(d->text()->view()), c.text_sha);
    // Our save reloads to the same state here and, for the small one, in JS.
    auto saved = d->save(true);
    ASSERT_TRUE(saved);
    auto back = Document::load(*saved);
    ASSERT_TRUE(back) << back.error().detail;
    EXPECT_EQ(back->heads(), d->heads());
    EXPECT_EQ(back->text()->view(), d->text()->view());
    if (c.changes == 50001) {
      EXPECT_EQ(*back->save(false), *d->save(false));
      req["docs"]["theirs"] = {{"file", path_of(c.file)}};
      req["docs"]["ours"] = {{"hex", to_hex(*saved)}};
      docs.push_back(std::move(*d));
    }
  }
  auto run = testkit::run_oracle("automerge_inspect.mjs", req.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  json res = json::parse(run.out);
  expect_summary(docs[0], res["theirs"]);
  expect_summary(docs[0], res["ours"]);
}

// A change of more ops than a reader takes in one (2^21) is refused by
// every reader of it, ours included: a transaction past that commits as
// several changes in a row, each resting on the one before. Each is a
// change our decoder takes (the document is rebuilt from its change chunks
// alone), the save reloads, and the reference loads it to the same state.
TEST(AutomergePerfDocs, ATransactionPastTheOpsOfOneChangeCommitsAsSeveralChanges) {
  constexpr std::size_t kChangeOps = std::size_t{1} << 21;
  // With the text object, one op past what one change holds.
  std::string first;
  for (std::size_t n = 0; n < kChangeOps; ++n) first += n % 64 == 63 ? "\xC3\xA9" : "a";
  Document d;
  ASSERT_TRUE(d.set_actor(ActorId(16, 0x5a)));
  ASSERT_TRUE(d.put_text_object());
  ASSERT_TRUE(d.splice(0, 0, first, TextUnit::CodePoint));
  ASSERT_TRUE(d.commit(1000));
  ASSERT_EQ(d.change_count(), 2u);
  {
    json req = {{"docs", {{"ours", {{"hex", to_hex(*d.save())}, {"history", false}}}}}};
    auto run = testkit::run_oracle("automerge_inspect.mjs", req.dump());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    expect_summary(d, json::parse(run.out)["ours"]);
  }
  // Ten inserts, then deletes of all but five characters: the second
  // change holds the last deletes.
  ASSERT_TRUE(d.splice(0, kChangeOps - 5, "0123456789", TextUnit::CodePoint));
  ASSERT_TRUE(d.commit(2000));
  const std::string want = "0123456789aaaa\xC3\xA9";  // the last five characters
  EXPECT_EQ(d.text()->view(), want);
  const std::vector<ChangeInfo> changes = d.changes();
  ASSERT_EQ(changes.size(), 4u);
  const std::size_t ops[] = {kChangeOps, 1, kChangeOps, 10 + kChangeOps - 5 - kChangeOps};
  std::vector<Bytes> chunks;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].op_count, ops[i]);
    EXPECT_EQ(changes[i].seq, i + 1);
    EXPECT_EQ(changes[i].time, i < 2 ? 1000 : 2000);
    if (i > 0) {
      EXPECT_EQ(changes[i].deps, std::vector<ChangeHash>{changes[i - 1].hash});
      EXPECT_EQ(changes[i].start_op, changes[i - 1].start_op + changes[i - 1].op_count);
    }
    chunks.push_back(*d.change_bytes(changes[i].hash));
  }
  ASSERT_EQ(d.heads(), std::vector<ChangeHash>{changes[3].hash});
  // Each commit's changes in one call (the four together declare more
  // ops than one call may).
  Document applied;
  ASSERT_TRUE(applied.apply_changes(std::span(chunks).first(2)));
  ASSERT_TRUE(applied.apply_changes(std::span(chunks).subspan(2)));
  EXPECT_EQ(Document().apply_changes(chunks).error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(applied.heads(), d.heads());
  const Bytes saved = *d.save();
  EXPECT_EQ(*applied.save(), saved);
  auto back = Document::load(saved);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(back->heads(), d.heads());
  EXPECT_EQ(back->text()->view(), want);
  EXPECT_EQ(back->text_at(std::vector<ChangeHash>{changes[1].hash})->view(), first);
}

// A commit encodes its change straight from the op table: for two million
// typed characters it takes little beside the change's own bytes (a copy
// of every op to encode from took over a hundred bytes an op).
TEST(AutomergePerfDocs, ACommitOfMillionsOfCharactersTakesLittleBesideItsChange) {
  Document d;
  ASSERT_TRUE(d.put_text_object());
  ASSERT_TRUE(d.splice(0, 0, std::string((std::size_t{1} << 21) - 1, 'a')));
  const double grew = testkit::peak_growth_mb_in_child([&] { (void)d.commit(1); });
  EXPECT_GE(grew, 0.0);
  EXPECT_LT(grew, 48.0);
  ASSERT_TRUE(d.commit(1));
  EXPECT_EQ(d.change_count(), 1u);
}

}  // namespace perf_docs_test
