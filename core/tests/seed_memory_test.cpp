// Memory seeding: the outline the model sees (goldens), and whole runs on a
// real vault against the scripted model server or a scripted engine: the
// replies it parses and repairs, the excerpts and their budget, the cancel
// checks, the job table, consent by the class of the engine the run takes,
// and the lock reaching a call in progress.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/memory.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/seed_memory.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/fake_model_server.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"

namespace seed_memory_test {

namespace {

namespace fs = std::filesystem;
namespace seed = kelo_core::plugins::local_inference::seed_memory;
namespace vi = kelo_core::plugins::vault_indices;
namespace inf = kelo_core::inference;
using nlohmann::json;
using SK = seed::SeedErrorKind;

// A nullopt folder and an empty one stay distinct here, so tests can feed both forms. Each tag
// string fills both parts of the record's tag pair.
vi::NoteRecord note(std::optional<std::string> folder, std::optional<std::string> title,
                    std::vector<std::string> tags = {}, bool live = true) {
  vi::NoteRecord r;
  r.folder = std::move(folder);
  r.title = std::move(title);
  for (auto& t : tags) r.tags.push_back({t, t});
  r.live = live;
  return r;
}

// Zero padding to 32 digits makes the string order of ids the same as the number order, which the
// tie test relies on: 2 sorts before 10. The buffer needs 33 bytes for the closing NUL.
std::string id_of(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// The key is the folded form of the folder, lower case with a closing slash, as in "projects/". A
// key with no folder behind it makes at() throw, which fails the test.
std::vector<std::string> titles_of(const seed::SeedProjection& p, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [id, title] : p.folder_table.at(key).listed) out.push_back(title);
  return out;
}

// ---- the outline -----------------------------------------------------------------

TEST(SeedProjection, AnEmptyIndexIsFiveLines) {
  // The five lines include the blank one that closes the header; with no exclusions the line about
  // omitted notes is left out altogether rather than shown as zero.
  const auto p = seed::project_seed_tree({}, {});
  EXPECT_EQ(p.outline, "VAULT OUTLINE\nLive notes: 0\nFolders: 0\nTags: (none)\n\n");
  EXPECT_EQ(p.live_notes, 0u);
  EXPECT_EQ(p.folders, 0u);
  EXPECT_TRUE(p.folder_table.empty());
}

TEST(SeedProjection, TheOutlineOfASmallVault) {
  // Notes 1, 2 and 3 spell the vault root in three ways: no folder, an empty one and bare slashes.
  // Notes 4 and 5 fold into one folder despite slashes and case, and the label keeps the spelling
  // of note 4.
  vi::RecordMap m;
  m[id_of(1)] = note(std::nullopt, "Inbox", {"todo"});
  m[id_of(2)] = note("", "   ");
  m[id_of(3)] = note("///", std::nullopt);
  m[id_of(4)] = note("/Projects/", " Roadmap ", {"work"});
  m[id_of(5)] = note("projects", "Budget", {"work", "money"});
  // Excluded by the "private/" prefix although the note sits in a subfolder. It raises only the
  // omitted count: its title, its folder and its tag must not reach the outline, since a tag alone
  // would give the content away.
  m[id_of(6)] = note("Private/Diary", "Secret title", {"hidden-only"});
  // A note that is not live leaves no trace, not even in the omitted count. That leaves 1, 2, 3,
  // 4, 5 and 8 as the six live notes.
  m[id_of(7)] = note("Archive", "Gone", {"dead"}, false);
  m[id_of(8)] = note("Projects/Sub", "Deep");
  const auto p = seed::project_seed_tree(m, {"private/"});
  EXPECT_EQ(p.outline,
            "VAULT OUTLINE\n"
            "Live notes: 6\n"
            "Folders: 3\n"
            "Notes omitted because their folder is excluded from AI: 1\n"
            "Tags: money, todo, work\n"
            "\n"
            "- (vault root) (3 notes)\n"
            "  - (untitled)\n"
            "  - (untitled)\n"
            "  - Inbox\n"
            "- Projects/ (2 notes)\n"
            "  -  Roadmap \n"
            "  - Budget\n"
            "- Projects/Sub/ (1 notes)\n"
            "  - Deep\n");
  EXPECT_EQ(p.excluded_notes, 1u);
  EXPECT_EQ(p.titles_omitted, 0u);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"money", "todo", "work"}));
  EXPECT_EQ(p.folder_table.at("projects/").label, "Projects");
  EXPECT_EQ(p.folder_table.at("").label, "(vault root)");
}

TEST(SeedProjection, TitlesSortByFullLowerCaseThenBytesAndKeepIdOrderOnTies) {
  vi::RecordMap m;
  // Full lower-casing turns "İ" into "i" and a combining dot, which sorts
  // after "ic"; a decomposed accent sorts by its base letter's bytes.
  const std::vector<std::string> titles = {"beta", "Alpha", "alpha", "İb", "ic", "Éb", "E\xCC\x81" "a", "F"};
  for (std::size_t i = 0; i < titles.size(); ++i) m[id_of(static_cast<int>(i))] = note("x", titles[i]);
  // Worked order: "İb" lowers to "i", the bytes CC 87, then "b", and CC is above "c", so it
  // follows "ic". "Éb" starts with byte C3 once lowered, above all ASCII letters, so it comes
  // last.
  EXPECT_EQ(titles_of(seed::project_seed_tree(m, {}), "x/"),
            (std::vector<std::string>{"Alpha", "alpha", "beta", "E\xCC\x81" "a", "F", "ic", "İb", "Éb"}));
  // "Alpha" and "alpha" are equal once lowered. After the swap "alpha" has the smaller id and
  // comes first; a tie broken by the raw bytes would still put the capital first.
  std::swap(m[id_of(1)], m[id_of(2)]);
  EXPECT_EQ(titles_of(seed::project_seed_tree(m, {}), "x/")[0], "alpha");
}

TEST(SeedProjection, TheCapsPerFolderAndInAll) {
  vi::RecordMap m;
  int n = 0;
  // One title over the limit of 40 per folder, next to a folder exactly at it. The note count in
  // the heading stays 41, as only the titles are cut.
  for (int i = 0; i < 41; ++i) m[id_of(n++)] = note("Big", "t" + std::to_string(i));
  for (int i = 0; i < 40; ++i) m[id_of(n++)] = note("Full", "t" + std::to_string(i));
  auto p = seed::project_seed_tree(m, {});
  EXPECT_NE(p.outline.find("- Big/ (41 notes, 1 titles omitted)\n"), std::string::npos);
  EXPECT_NE(p.outline.find("- Full/ (40 notes)\n"), std::string::npos);
  EXPECT_EQ(p.folder_table.at("big/").listed.size(), 40u);
  EXPECT_EQ(p.titles_omitted, 1u);

  m.clear();
  n = 0;
  // 21 folders of 40 titles make 840, against a limit of 800 for the whole outline. Folders "fa"
  // to "ft" use it up (20 times 40), so "fu" lists nothing.
  for (int f = 0; f < 21; ++f)
    for (int i = 0; i < 40; ++i) m[id_of(n++)] = note("f" + std::string(1, static_cast<char>('a' + f)), "t");
  p = seed::project_seed_tree(m, {});
  // A folder past the overall limit still has its table entry and its heading, so the model learns
  // that it exists and how much it holds.
  EXPECT_EQ(p.folder_table.at("fu/").listed.size(), 0u);
  EXPECT_EQ(p.folder_table.at("ft/").listed.size(), 40u);
  EXPECT_EQ(p.titles_omitted, 40u);
  EXPECT_TRUE(p.outline.ends_with("  - t\n- fu/ (40 notes, 40 titles omitted)\n")) << p.outline.substr(p.outline.size() - 80);
}

// ---- the parts of a run ----------------------------------------------------------------

TEST(SeedReplies, ExtractionParsingAndThePromptTexts) {
  // The byte lengths pin the prompt texts: a change of wording that alters a length fails here and
  // has to be made on purpose.
  EXPECT_EQ(seed::phase_one_text().size(), 843u);
  EXPECT_EQ(seed::phase_two_text().size(), 434u);
  EXPECT_EQ(seed::repair_text().size(), 207u);
  // The cut runs from the first opening brace to the last closing one, without matching pairs, so
  // the stray "ok }" stays in and is left for the parser to refuse.
  EXPECT_EQ(seed::extract_json("Sure: {\"a\":1} ok }"), "{\"a\":1} ok }");
  EXPECT_FALSE(seed::extract_json("} then {"));
  EXPECT_FALSE(seed::extract_json("none"));
  struct Case {
    std::string reply;
    bool ok;
  };
  // Missing lists, an entry without text and unknown keys are accepted. Wrong types are refused,
  // and so is a repeated key at either level, which a plain json::parse would take while keeping
  // just one of the values.
  for (const auto& c : std::vector<Case>{
           {"{}", true},
           {"```json\n{\"entries\":[{\"text\":\" a \"},{}],\"read\":[{\"folder\":\"x\"}],\"other\":1}\n```", true},
           {"{\"entries\":[\"a\"]}", false},
           {"{\"entries\":{}}", false},
           {"{\"entries\":[{\"text\":1}]}", false},
           {"{\"read\":[{\"folder\":\"x\",\"folder\":\"y\"}]}", false},
           {"{\"entries\":[],\"entries\":[]}", false},
           {"{\"read\":[{\"reason\":2}]}", false},
           {"{\"entries\":[}", false},
       })
    EXPECT_EQ(seed::parse_phase_one(c.reply).has_value(), c.ok) << c.reply;
  const auto one = seed::parse_phase_one("{\"entries\":[{\"text\":\" a \"},{}],\"read\":[{\"folder\":\"x\"}]}");
  ASSERT_TRUE(one);
  // The entry without text is kept as an empty string at this stage; candidates_of is what drops
  // blank entries later.
  ASSERT_EQ(one->entries.size(), 2u);
  EXPECT_EQ(one->entries[1].view(), "");
  EXPECT_EQ(one->read.at(0).folder, "x");
  // Phase two reads no requests.
  EXPECT_TRUE(seed::parse_phase_two("{\"entries\":[],\"read\":[{\"folder\":1}]}"));

  std::vector<kelo::SecretString> twelve;
  // Entries 1 and 4 are blank, so ten of the twelve remain. The last one kept is e11, which shows
  // that a blank does not use up a place that a later entry could have had.
  for (int i = 0; i < 12; ++i) twelve.emplace_back(i == 1 || i == 4 ? " \n " : " e" + std::to_string(i) + " ");
  const auto kept = seed::candidates_of(twelve);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept[0].view(), "e0");
  EXPECT_EQ(kept[1].view(), "e2");
  EXPECT_EQ(kept[9].view(), "e11");

  const std::string long_reply(5000, 'x');
  const auto repair = seed::repair_prompt(long_reply + "é");
  // The reply quoted back to the model is cut at 4000 characters, so a runaway answer cannot swell
  // the repair prompt. The accented letter lies beyond the cut and is gone too.
  EXPECT_EQ(repair.view(), std::string(seed::repair_text()) + std::string(4000, 'x') + "\n");
  EXPECT_EQ(seed::to_json_value(seed::SeedError::engine_error("timeout")).dump(),
            R"({"detail":"timeout","kind":"Engine"})");
  EXPECT_EQ(seed::to_json_value(seed::SeedError(SK::JobBusy)).dump(), R"({"kind":"JobBusy"})");
}

TEST(SeedJobs, OneRunPerIdAndCancelReachesOnlyRunningIds) {
  // start hands out the flag that a run polls, or nothing while the id is taken. Cancelling only
  // raises that flag; the id becomes free again through finish. An unknown id is ignored.
  seed::SeedJobs jobs;
  auto a = jobs.start("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(jobs.start("a"));
  auto b = jobs.start("b");
  jobs.cancel("zzz");
  jobs.cancel("a");
  EXPECT_TRUE(a->load());
  EXPECT_FALSE(b->load());
  jobs.cancel_all();
  EXPECT_TRUE(b->load());
  jobs.finish("a");
  EXPECT_TRUE(jobs.start("a"));
}

// ---- whole runs ------------------------------------------------------------------------

// An engine whose replies the test scripts; it counts what it receives and
// can hold a call until the call's cancel check is raised.
class ScriptedEngine final : public inf::Engine {
 public:
  // Replies are used by call number, the first call taking replies[0]. Fill them before the run
  // starts, as tests write this list without the lock.
  std::vector<std::string> replies;
  std::vector<std::string> prompts;
  bool hold = false;
  std::function<void(std::size_t)> during;  // called inside each call with its number
  // A promise can be set only once, so hold suits a test with a single call; a second held call
  // would throw.
  std::promise<void> entered;

  // Forwarding keeps one count and one script for both entry points; the check passed on is one
  // that is never raised.
  inf::EngineResult<std::string> infer(std::string_view p) override {
    return infer_cancellable(p, std::nullopt, inf::never_cancelled());
  }
  inf::EngineResult<std::string> infer_cancellable(std::string_view p, std::optional<std::size_t>,
                                                   const inf::CancelCheck& cancel) override {
    std::size_t n;
    {
      // The prompt is stored and its number taken under one lock, so that two calls cannot end up
      // with the same number and reply.
      std::lock_guard lock(mu);
      prompts.emplace_back(p);
      n = prompts.size();
    }
    // Runs outside the lock: a callback that used calls() or release() would otherwise deadlock on
    // the mutex, which is not recursive.
    if (during) during(n);
    if (hold) {
      entered.set_value();
      // This lock ends with the block, before the one below takes the same mutex. The wait wakes
      // every 5 ms because raising the cancel check notifies nobody; only release() signals the
      // condition variable.
      std::unique_lock lock(mu);
      while (!inf::raised(cancel) && !released) cv.wait_for(lock, std::chrono::milliseconds(5));
      // A cancelled call ends with Deferred, while a released one falls through to its scripted
      // reply. The check is read again because the loop can end for either reason.
      if (inf::raised(cancel)) return kelo::err(inf::EngineError::Deferred);
    }
    std::lock_guard lock(mu);
    // A call beyond the script fails instead of repeating the last reply, so an unexpected extra
    // call shows up as an engine error.
    if (n > replies.size()) return kelo::err(inf::EngineError::InferenceFailed);
    return replies[n - 1];
  }
  // Seeding has no use for chat here, so a run that took this path would fail with NotReady and be
  // noticed.
  inf::EngineResult<std::string> chat_streaming(std::string_view, std::span<const inf::ChatMessage>,
                                                const inf::TokenCallback&) override {
    return kelo::err(inf::EngineError::NotReady);
  }
  std::size_t calls() {
    std::lock_guard lock(mu);
    return prompts.size();
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

std::string reply(const json& j, std::string_view before = "", std::string_view after = "") {
  return std::string(before) + j.dump() + std::string(after);
}

// Builds the reply shape of both phases. "read" is present even when empty, and an empty list is
// what makes a run stop after the first phase.
json entries(std::vector<std::string> texts, std::vector<std::string> reads = {}) {
  json j = json::object();
  j["entries"] = json::array();
  for (auto& t : texts) j["entries"].push_back({{"text", t}});
  j["read"] = json::array();
  for (auto& r : reads) j["read"].push_back({{"folder", r}, {"reason", "why"}});
  return j;
}

// A real vault with notes, their index, one memory entry, the AI switch on,
// and the choice of three backends: the scripted model server (the default),
// a scripted local engine, and a scripted engine of the remote class that the
// preferences select once a provider is granted.
class Rig {
 public:
  explicit Rig(bool server_default = true) {
    // The root is derived from the same base that the fake host is given as its data directory, so
    // commands that start from the host find this vault.
    root = kelo_core::paths::vault_root_for_id_from_base(tmp.path() / "data", vault_id);
    fs::create_directories(root);
    EXPECT_TRUE(io.write(root / "vault.meta", fixture().ntv5, kelo_format::WriteOptions::vault_file()));
    // The keys come straight from the fixture and must belong to the vault.meta written above; no
    // passphrase is involved.
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(fixture().items_key);
    v.binding_id = fixture().binding_id;
    v.root_key.emplace(fixture().root_key);
    EXPECT_TRUE(state.set_unlocked_locking_others(vault_id, std::move(v), state.lock_ticket()));
    // The same index object is shared with the states, so what add() applies is what a run sees
    // through env().
    states.vault_indices = indices;
    // The AI switch comes on before any run, as generate and the payload refuse with AiDisabled
    // without it. The memory entry below is the "likes tea" line expected in the first prompt.
    EXPECT_TRUE(kelo_core::plugins::prefs::ai_settings::set_ai_enabled_from_host(env(), true));
    EXPECT_TRUE(kelo_core::plugins::memory::memory_write(env(), std::nullopt, "likes tea"));

    const fs::path endpoint = tmp.path() / "ai-endpoint.json";
    EXPECT_TRUE(inf::endpoint_config::write_endpoint(endpoint, server.url(), "m"));
    std::vector<inf::Backend> list;
    // Without the server the loopback backend is not listed at all, so the on-device engine is the
    // default and the prompts go to the local script.
    if (server_default)
      list.push_back({inf::kLoopbackBackendId, inf::make_configured_ollama_engine(endpoint, {}), inf::BackendClass::LoopbackLocal});
    list.push_back({inf::kOnDeviceBackendId, local, inf::BackendClass::InProcessLocal});
    list.push_back({inf::kRemoteBackendId, remote, inf::BackendClass::Remote});
    // The readers outlive this constructor, so they hold their own copy of the id.
    const auto id = vault_id;
    inference = std::make_unique<kelo_core::plugins::local_inference::LocalInferenceState>(
        kelo_core::plugins::local_inference::LocalInferenceState::with_backends(
            std::move(list), server_default ? inf::kLoopbackBackendId : inf::kOnDeviceBackendId)
            .with_snapshot_cell(std::make_shared<inf::SnapshotCell>())
            .with_prefs_reader([this, id]() -> std::optional<inf::PrefsSnapshot> {
              inf::PrefsSnapshot s;
              s.prefs.ai_enabled = true;
              // Read on each call, so flipping the flag changes what the next look at the
              // preferences finds. Provider, consent, key and model are set together, which is
              // what lets the remote engine be selected.
              if (provider_granted.load()) {
                s.prefs.ai_provider = "openrouter";
                s.prefs.ai_provider_consent = "openrouter@device";
                s.prefs.ai_provider_key = kelo::SecretString("sk-test");
                s.prefs.ai_provider_model = "m1";
              }
              s.vault_id = id;
              return s;
            })
            .with_active_vault_reader([id]() -> std::optional<kelo_core::VaultId> { return id; }));
  }

  // Built on first use and shared by the rigs as read-only data; they differ in the id each one
  // mints and in their own temporary directory.
  static const unlock_fixtures::Vault& fixture() {
    static const unlock_fixtures::Vault v;
    return v;
  }

  // The result points into this Rig through &states, so it must not be kept beyond the Rig's life.
  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks, &states}; }

  // A note on disk and in the index (the index's folder and title as given).
  std::string add(const std::string& folder, const std::string& title, const std::string& body) {
    auto id = kelo_core::plugins::notes::commands::note_create(env(), body);
    EXPECT_TRUE(id);
    // The record is set by hand and may disagree with the body on purpose: a test can list a note
    // under one folder while its front matter names another.
    indices->apply(*id, note(folder, title));
    return *id;
  }

  kelo::Result<seed::SeedResult, seed::SeedError> generate(bool consent = false, std::string job = "job") {
    // The report is recorded before the test's callback runs, so a callback that cancels still
    // leaves its own phase in the progress list.
    return seed::seed_memory_generate(env(), *inference, jobs, job, consent, [this](const seed::SeedProgress& p) {
      progress.push_back(seed::progress_json(p));
      if (on_progress) on_progress(p);
    });
  }

  // The prompts the server received, in order.
  std::vector<std::string> server_prompts() {
    std::vector<std::string> out;
    for (const auto& e : json::parse(server.log())) out.push_back(e["body"]["prompt"].get<std::string>());
    return out;
  }

  kelo_core::testing::FakeModelServer server{KELO_FAKE_MODEL_SERVER};
  kelo_core::VaultId vault_id = kelo_core::VaultId::mint();
  // Members are built in this order, and some initialisers read earlier ones: host needs tmp, and
  // io needs rt. Moving them apart would hand over an object that does not exist yet.
  testkit::TempDir tmp;
  kelo_core::testing::FakeHost host{tmp.path() / "data"};
  fs::path root;
  kelo::runtime::Runtime rt{{.workers = 1, .blocking = 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  std::shared_ptr<vi::VaultIndicesState> indices = std::make_shared<vi::VaultIndicesState>();
  kelo_core::CoreStates states;
  std::shared_ptr<ScriptedEngine> local = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedEngine> remote = std::make_shared<ScriptedEngine>();
  std::atomic<bool> provider_granted{false};
  // Declared after provider_granted so that it is destroyed first: its preferences reader reaches
  // that flag through this.
  std::unique_ptr<kelo_core::plugins::local_inference::LocalInferenceState> inference;
  seed::SeedJobs jobs;
  std::vector<std::string> progress;
  std::function<void(const seed::SeedProgress&)> on_progress;
};

// Success also gives a string, so a failed comparison prints what happened instead of reading an
// error that is not there.
std::string error_of(const kelo::Result<seed::SeedResult, seed::SeedError>& r) {
  if (r) return "ok";
  return seed::to_json_value(r.error()).dump();
}

std::vector<std::string> texts(const seed::SeedResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.candidates) out.emplace_back(c.view());
  return out;
}

TEST(SeedRuns, WithoutReadsOnePhaseFromProseAroundTheObject) {
  Rig r;
  r.add("Projects", "Roadmap", "# Roadmap\nship it");
  std::vector<std::string> twelve;
  // Entries 3 and 7 are blank and the others padded, so the result is ten trimmed texts. The prose
  // and the code fence around the object have to be skipped as well.
  for (int i = 0; i < 12; ++i) twelve.push_back(i == 3 || i == 7 ? "  " : "  entry " + std::to_string(i) + " ");
  r.server.script(json({{"replies", {{{"text", reply(entries(twelve), "Here you go:\n```json\n", "\n```\nDone.")}}}}}).dump());
  const auto out = r.generate();
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_EQ(texts(*out), (std::vector<std::string>{"entry 0", "entry 1", "entry 2", "entry 4", "entry 5", "entry 6",
                                                    "entry 8", "entry 9", "entry 10", "entry 11"}));
  // No folder was asked for, so the run ends after one call: no reading or finalizing report, and
  // a single prompt on the server.
  EXPECT_EQ(out->notes_read, 0u);
  EXPECT_EQ(seed::seed_result_json(*out).view().substr(0, 40), R"({"candidates":[{"text":"entry 0"},{"text)");
  EXPECT_EQ(r.progress, (std::vector<std::string>{R"({"phase":"projecting","done":0,"total":1})",
                                                  R"({"phase":"asking","done":0,"total":1})"}));
  const auto prompts = r.server_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  // The whole first prompt is fixed: the instructions, the outline, a blank line, then the
  // existing memory, so the model can see what is already known.
  EXPECT_EQ(prompts[0], std::string(seed::phase_one_text()) +
                            "VAULT OUTLINE\nLive notes: 1\nFolders: 1\nTags: (none)\n\n- Projects/ (1 notes)\n"
                            "  - Roadmap\n\nEXISTING MEMORY\n- likes tea\n");
  EXPECT_EQ(r.jobs.size(), 0u);
}

TEST(SeedRuns, ReadsWithinTheBudgetAndRechecksTheFolderOfEachBody) {
  Rig r;
  kelo_core::plugins::prefs::set_mutation::SetMutation exclude;
  exclude.add = {"Private"};
  ASSERT_TRUE(kelo_core::plugins::prefs::ai_settings::set_ai_excluded_folders_from_host(r.env(), exclude));
  // Listed under Projects by the index, but its body has moved it.
  r.add("Projects", "Aardvark", "---\nfolder: Private/Diary\n---\nsecret body");
  const std::string big = "# Big\n" + std::string(70000, 'b');
  r.add("Projects", "Big", big);
  r.add("Projects", "Small", "# Small\nsmall body");
  r.add("Private", "Hidden", "# Hidden\nnever read");
  // The first request matches Projects despite the slashes and the case; the second is excluded
  // and the others are unknown. The list is longer than the ten requests a run uses, hence the
  // first reading total of 10.
  std::vector<std::string> reads = {"//projects/", "Private", "Nowhere"};
  for (int i = 0; i < 8; ++i) reads.push_back("Nowhere" + std::to_string(i));
  reads.push_back("Projects");  // the eleventh: never used
  r.server.script(json({{"replies",
                         {{{"text", reply(entries({"draft one", "draft two"}, reads))}},
                          {{"text", reply(entries({" final "}))}}}}})
                      .dump());
  const auto out = r.generate();
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_EQ(texts(*out), std::vector<std::string>{"final"});
  // Only Big counts as read. Aardvark is passed over and Big uses up the budget, so the reading
  // stops at 2 of 3 and Small is not opened.
  EXPECT_EQ(out->notes_read, 1u);
  EXPECT_EQ(out->folders_read, std::vector<std::string>{"Projects"});
  EXPECT_EQ(r.progress, (std::vector<std::string>{R"({"phase":"projecting","done":0,"total":1})",
                                                  R"({"phase":"asking","done":0,"total":1})",
                                                  R"({"phase":"reading","done":0,"total":10})",
                                                  R"({"phase":"reading","done":2,"total":3})",
                                                  R"({"phase":"finalizing","done":0,"total":1})"}));
  const auto prompts = r.server_prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // The budget of 60000 covers the body alone: 6 characters of heading line and 59994 of the 70000
  // letters. The title line above and the notice below are added outside it.
  const std::string expected_excerpt = "### Projects/Big\n" + big.substr(0, 60000) +
                                       "\n[excerpt truncated at the run's character budget]\n\n";
  EXPECT_EQ(prompts[1], std::string(seed::phase_two_text()) + "- draft one\n- draft two\n\nNOTE EXCERPTS\n" +
                            expected_excerpt);
  EXPECT_EQ(prompts[1].find("secret body"), std::string::npos);
  EXPECT_EQ(prompts[0].find("Hidden"), std::string::npos);
}

TEST(SeedRuns, OneRepairPerPhase) {
  {
    Rig r;
    // The closing brace precedes the opening one, so no object can be cut out. The repair prompt
    // carries this reply alone, without the outline.
    const std::string broken = "} no object here {";
    r.server.script(json({{"replies", {{{"text", broken}}, {{"text", reply(entries({"fixed"}))}}}}}).dump());
    const auto out = r.generate();
    ASSERT_TRUE(out) << error_of(out);
    EXPECT_EQ(texts(*out), std::vector<std::string>{"fixed"});
    const auto prompts = r.server_prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[1], std::string(seed::repair_text()) + broken + "\n");
  }
  {
    Rig r;
    // The third reply would parse, but the repair is itself unusable and there is no second one,
    // so the run ends after two calls.
    r.server.script(json({{"replies", {{{"text", "nope"}}, {{"text", "{\"entries\":[1]}"}}, {{"text", "{}"}}}}}).dump());
    EXPECT_EQ(error_of(r.generate()), R"({"kind":"MalformedOutput"})");
    EXPECT_EQ(r.server_prompts().size(), 2u);
  }
  {
    Rig r;
    r.server.script(json({{"replies", {{{"status", 500}}}}}).dump());
    EXPECT_EQ(r.generate().error().kind, SK::Engine);
  }
}

TEST(SeedRuns, NothingReadableInPhaseTwo) {
  Rig r;
  // The only folder asked for does not exist. The draft "a" is not returned in place of a final
  // answer; the run fails.
  r.server.script(json({{"replies", {{{"text", reply(entries({"a"}, {"Nowhere"}))}}}}}).dump());
  EXPECT_EQ(error_of(r.generate()), R"({"kind":"NoBodiesReadable"})");
}

TEST(SeedRuns, EveryCheckPointEndsTheRunCancelled) {
  struct Case {
    const char* name;
    std::function<void(Rig&, const seed::SeedFlag&)> arm;
    std::size_t calls;
  };
  // In the cases that cancel during a call, the engine still returns its reply, as hold is off.
  // The Cancelled result therefore comes from the run's own check after the call, and the count
  // shows that no further call was made.
  const std::vector<Case> cases = {
      {"before the projection", [](Rig& r, const seed::SeedFlag&) { r.jobs.cancel_all(); }, 0},
      {"after the first call",
       [](Rig& r, const seed::SeedFlag&) { r.local->during = [&r](std::size_t) { r.jobs.cancel("job"); }; }, 1},
      {"after the repair",
       [](Rig& r, const seed::SeedFlag&) {
         // An unreadable first reply makes the second call the repair, so cancelling at call 2
         // tests the check between the repair and the reading.
         r.local->replies[0] = "bad";
         r.local->during = [&r](std::size_t n) {
           if (n == 2) r.jobs.cancel("job");
         };
       },
       2},
      {"before a note is read",
       [](Rig& r, const seed::SeedFlag&) {
         r.on_progress = [&r](const seed::SeedProgress& p) {
           if (p.phase == "reading" && p.done == 0) r.jobs.cancel("job");
         };
       },
       1},
      {"before finalizing",
       [](Rig& r, const seed::SeedFlag&) {
         r.on_progress = [&r](const seed::SeedProgress& p) {
           if (p.phase == "reading" && p.done > 0) r.jobs.cancel("job");
         };
       },
       1},
      {"after the second phase",
       [](Rig& r, const seed::SeedFlag&) {
         // Here the first reply is good, so call 2 is the second phase: a finished answer is
         // thrown away if the cancel came in while it was being made.
         r.local->during = [&r](std::size_t n) {
           if (n == 2) r.jobs.cancel("job");
         };
       },
       2},
  };
  for (const auto& c : cases) {
    Rig r(false);
    r.add("Projects", "Roadmap", "# Roadmap\nbody");
    // By default the script drives a full run of two phases; the cases change only what they need.
    r.local->replies = {reply(entries({"a"}, {"Projects"})), reply(entries({"b"}))};
    if (std::string(c.name) == "before the projection") {
      // The flag is up before the first check: raise it as the job starts.
      auto flag = std::make_shared<std::atomic<bool>>(true);
      // The flag is passed in directly, because through generate it does not exist until the job
      // has started, and an earlier cancel would find nothing to raise.
      EXPECT_EQ(error_of(seed::run_seed_job(r.env(), *r.inference, flag, false, {})), R"({"kind":"Cancelled"})");
      EXPECT_EQ(r.local->calls(), 0u);
      continue;
    }
    c.arm(r, nullptr);
    EXPECT_EQ(error_of(r.generate()), R"({"kind":"Cancelled"})") << c.name;
    EXPECT_EQ(r.local->calls(), c.calls) << c.name;
    EXPECT_EQ(r.jobs.size(), 0u) << c.name;
  }
}

TEST(SeedRuns, ASecondRunOfOneIdIsBusyAndTheIdIsFreeAfterwards) {
  Rig r(false);
  // Two replies serve two runs, "other" and the later "job"; the refused run must not use one up.
  // An empty object is a valid answer that yields no candidates.
  r.local->replies = {"{}", "{}"};
  ASSERT_TRUE(r.jobs.start("job"));
  EXPECT_EQ(error_of(r.generate()), R"({"kind":"JobBusy"})");
  EXPECT_EQ(r.local->calls(), 0u);
  EXPECT_TRUE(r.generate(false, "other"));
  r.jobs.finish("job");
  const auto again = r.generate();
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_TRUE(again->candidates.empty());
}

TEST(SeedRuns, ConsentIsAskedOfTheEngineTheRunTakes) {
  // Remote selected: refused before any progress, nothing sent.
  {
    Rig r(false);
    r.remote->replies = {"{}"};
    // The flag is flipped after the Rig chose its backends, so the run itself has to look at the
    // preferences again before it decides on consent.
    r.provider_granted = true;
    EXPECT_EQ(error_of(r.generate()), R"({"kind":"RemoteConsentRequired"})");
    EXPECT_TRUE(r.progress.empty());
    EXPECT_EQ(r.remote->calls(), 0u);
    EXPECT_TRUE(r.generate(true));
    EXPECT_EQ(r.remote->calls(), 1u);
    EXPECT_EQ(r.local->calls(), 0u);
  }
  // The status said local; the provider was granted since, with no refresh
  // of the selection in between: the run looks again.
  {
    Rig r(false);
    r.remote->replies = {"{}"};
    const auto status = seed::seed_memory_status(r.env(), *r.inference);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->remote);
    EXPECT_EQ(status->provider, "ondevice");
    r.provider_granted = true;
    EXPECT_EQ(error_of(r.generate()), R"({"kind":"RemoteConsentRequired"})");
    EXPECT_EQ(r.remote->calls(), 0u);
    const auto now = seed::seed_memory_status(r.env(), *r.inference);
    EXPECT_TRUE(now->remote);
    EXPECT_EQ(now->provider, "remote");
  }
  // Another command refreshes onto the provider while the run goes on: the
  // run keeps the engine it took.
  {
    Rig r(false);
    r.local->replies = {reply(entries({"kept local"}))};
    r.remote->replies = {"{}"};
    // The projecting report comes after the engine is taken. Had the run followed the new
    // selection, it would have sent vault content to a remote engine with no consent given.
    r.on_progress = [&r](const seed::SeedProgress& p) {
      if (p.phase != "projecting") return;
      r.provider_granted = true;
      r.inference->refresh();
    };
    const auto out = r.generate();
    ASSERT_TRUE(out) << error_of(out);
    EXPECT_EQ(texts(*out), std::vector<std::string>{"kept local"});
    EXPECT_EQ(r.remote->calls(), 0u);
  }
}

TEST(SeedRuns, ALockReachesTheModelCallInProgress) {
  Rig r(false);
  r.local->hold = true;
  r.local->replies = {reply(entries({"never returned"}))};
  auto entered = r.local->entered.get_future();
  // Declared after the Rig, so its destructor, which waits for the thread, runs while the Rig
  // still exists.
  auto run = std::async(std::launch::async, [&r] { return r.generate(); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  r.jobs.cancel_all();  // what the lock's teardown does
  // The call gives up on its own: no release is needed.
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Only a fallback: without it a call that ignored the cancel would block run.get() for good, and
  // the test would hang instead of failing.
  if (!ended) r.local->release();
  EXPECT_TRUE(ended);
  const auto out = run.get();
  // The engine gave up with Deferred, yet the run reports Cancelled and not an engine error,
  // because its flag is raised.
  EXPECT_EQ(error_of(out), R"({"kind":"Cancelled"})");
}

TEST(SeedCommands, PayloadAndStatus) {
  Rig r(false);
  r.add("Projects", "Roadmap", "# Roadmap\nbody");
  const auto payload = seed::seed_memory_payload(r.env());
  ASSERT_TRUE(payload);
  const auto j = json::parse(seed::seed_payload_json(*payload).view());
  EXPECT_EQ(j["notes"], 1);
  // The payload is the outline alone: the memory entry that the first prompt adds is not part of
  // it.
  EXPECT_EQ(j["payload"], "VAULT OUTLINE\nLive notes: 1\nFolders: 1\nTags: (none)\n\n- Projects/ (1 notes)\n  - Roadmap\n");
  EXPECT_EQ(j["chars"], j["payload"].get<std::string>().size());
  auto status = seed::seed_memory_status(r.env(), *r.inference);
  ASSERT_TRUE(status);
  // seedEntries is 0 although the Rig wrote a memory entry: only entries applied through seeding
  // count, as the apply below shows.
  EXPECT_EQ(seed::seed_status_json(*status),
            R"({"notes":1,"folders":1,"tags":0,"seedEntries":0,"seededAt":null,"provider":"ondevice","remote":false})");
  const auto applied = kelo_core::plugins::memory::memory_seed_apply(r.env(), {"from notes"}, false);
  ASSERT_TRUE(applied);
  status = seed::seed_memory_status(r.env(), *r.inference);
  EXPECT_EQ(status->seed_entries, 1u);
  EXPECT_TRUE(status->seeded_at);

  ASSERT_TRUE(kelo_core::plugins::prefs::ai_settings::set_ai_enabled_from_host(r.env(), false));
  EXPECT_EQ(seed::seed_memory_payload(r.env()).error().kind, SK::AiDisabled);
  EXPECT_EQ(error_of(r.generate()), R"({"kind":"AiDisabled"})");
  // Taking the state out leaves the vault locked, and the status then reports that instead of
  // numbers.
  r.state.take(r.vault_id);
  EXPECT_EQ(seed::seed_memory_status(r.env(), *r.inference).error().kind, SK::SlotNotUnlocked);
}

}  // namespace

}  // namespace seed_memory_test
