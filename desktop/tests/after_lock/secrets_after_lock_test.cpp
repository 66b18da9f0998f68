// What a lock leaves in the memory of the whole application, set up as the
// program is and with the program's own heap, which wipes what it frees: no
// copy of a note's text once the note was pushed, pulled, or edited in a
// live session, and no copy of the vault's keys once a lock that came during
// a push has answered. A lock during a push ends the cycle at its next
// request and waits for it: nothing more reaches the server or the vault;
// so do deleting the vault and switching to another.
//
// Each search reads the whole process through /proc/self/mem; the texts and
// keys it looks for are held masked, so the test's own copies are not found.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_format/sync_config_record.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/memory_scan.hpp"
#include "unlocked_app.hpp"

namespace secrets_after_lock_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using unlocked_app::UnlockedApp;

constexpr auto kLong = std::chrono::seconds(120);

// A text no other run writes: found only where this run's note went.
std::string fresh_text(std::string_view tag) {
  std::random_device rd;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  return "kelo " + std::string(tag) + " " + kelo::hex::encode_lower(bytes) + " words of the note";
}

std::string device_hex(char last) { return std::string(31, '0') + last; }

// The account hash a vault.meta carries (its bytes 6 to 22).
std::string account_of(const fs::path& root) {
  const std::string meta = testkit::read_text(root / "vault.meta");
  return kelo::hex::encode_lower(std::span(reinterpret_cast<const std::uint8_t*>(meta.data()) + 6, 16));
}

// The device's side of an enrolment as its files hold it: the endpoint, the
// account and device, the token and the server that issued it. The loop is
// stopped first: the test runs each cycle itself.
void enrol(UnlockedApp& app, const std::string& endpoint, const std::string& account, const std::string& device,
           const std::string& token) {
  desktop::sync_streams::stop_sync_loop(*app.app);
  const auto config = kelo_format::sync_config::encode_sync_config({endpoint, std::nullopt, std::nullopt});
  ASSERT_TRUE(config);
  testkit::put_file(*app.dirs.config / "sync-config.json", *config);
  kelo_format::sync_state::SyncState record;
  record.device_id_hex = device;
  record.account_hash_hex = account;
  record.token_origin = endpoint;
  const auto state = kelo_format::sync_state::encode_sync_state(record);
  ASSERT_TRUE(state);
  testkit::put_file(app.root() / "sync-state.json", *state);
  testkit::put_file(app.root() / "sync-token", token + "\n");
}

json sync_now(UnlockedApp& app) { return app.ok("sync", "sync_now"); }

std::vector<json> log_entries(testkit::FakeSyncServer& server, std::string_view route) {
  std::vector<json> out;
  const auto log = json::parse(server.command("log").json);
  for (const auto& e : log["entries"])
    if (e.value("route", "") == route) out.push_back(e);
  return out;
}

// Every file of the vault with its bytes; none once it is deleted.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testkit::read_text(e.path());
  return out;
}

std::size_t hits_of(const testkit::MaskedSecret& s) { return testkit::find_in_memory(s).size(); }

// The open vault's root and items keys, masked.
std::vector<testkit::MaskedSecret> masked_keys(UnlockedApp& app) {
  std::vector<testkit::MaskedSecret> out;
  const auto guard = app.state().slot_read_active();
  const auto* unlocked = guard->unlocked();
  if (unlocked == nullptr) return out;
  out.emplace_back(std::span<const std::uint8_t>(unlocked->items_key.span()));
  if (unlocked->root_key) out.emplace_back(std::span<const std::uint8_t>(unlocked->root_key->span()));
  return out;
}

// Whether a log event was seen, for a wait that needs no clock.
class LogEvents {
 public:
  LogEvents() {
    (void)kelo::log::install(std::make_shared<kelo::log::Subscriber>(std::vector<kelo::log::Output>{
        {kelo::log::TargetFilter(kelo::log::LevelFilter::Info), false,
         [this](std::string_view line) {
           std::lock_guard lk(mu_);
           lines_.emplace_back(line);
           cv_.notify_all();
         },
         {}}}));
  }
  bool seen_locked(std::string_view needle) {
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Waits until `done()` or the event is seen; which one came first.
  template <class F>
  bool wait_for_event_or(std::string_view needle, F done) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kLong, [&] { return seen_locked(needle) || done(); });
    return seen_locked(needle);
  }
  void poke() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

 private:
  kelo::log::InstallScope scope_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The search finds a copy that is there, across any window edge, and none
// once it is wiped.
TEST(MemorySearch, FindsALiveCopyAndNoneOnceItIsWiped) {
  const testkit::MaskedSecret secret(fresh_text("search"));
  std::vector<char> far((std::size_t{3} << 20) + 7);
  // Where the search's second window of the mapping holding `far` begins.
  std::uintptr_t mapping_start = 0;
  {
    std::ifstream maps("/proc/self/maps");
    const auto p = reinterpret_cast<std::uintptr_t>(far.data());
    unsigned long from = 0, to = 0;
    char dash = 0;
    std::string rest;
    while (maps >> std::hex >> from >> dash >> to && std::getline(maps, rest))
      if (from <= p && p < to) mapping_start = from;
  }
  ASSERT_NE(mapping_start, 0u);
  const std::size_t edge = mapping_start + (std::size_t{1} << 20) - reinterpret_cast<std::uintptr_t>(far.data());
  ASSERT_LT(edge, far.size());
  for (const std::size_t at : {std::size_t{0}, edge - 5, far.size() - secret.size()}) {
    SCOPED_TRACE(at);
    std::string clear;
    secret.reveal_into(clear);
    std::memcpy(far.data() + at, clear.data(), clear.size());
    kelo::wipe_string(clear);
    EXPECT_EQ(testkit::find_in_memory(secret).size(), 1u);
    explicit_bzero(far.data() + at, secret.size());
    EXPECT_EQ(testkit::find_in_memory(secret).size(), 0u);
  }
}

TEST(LockDuringAPush, ALockEndsAPushAtItsNextChunkAndNothingIsWrittenAfterIt) {
  LogEvents events;
  testkit::FakeSyncServer server;
  UnlockedApp app;
  ASSERT_FALSE(app.create_and_unlock().empty());
  const auto account = account_of(app.root());
  const auto device = device_hex('a');
  enrol(app, server.endpoint(), account, device, server.provision(account, device));
  // More notes than one push request carries: the push goes in two chunks.
  for (int i = 0; i < 300; ++i) app.create_note("# Note " + std::to_string(i) + "\nA line of it.\n");

  // The first chunk waits at the server until the test lets it go.
  ASSERT_TRUE(server.command("fault_add", R"({"match":{"route":"push"},"action":{"kind":"hold"}})").ok);
  const auto keys = masked_keys(app);
  ASSERT_EQ(keys.size(), 2u);
  std::thread cycle([&] { (void)sync_now(app); });
  ASSERT_TRUE(server.wait_event("held", kLong));

  // What the vault holds, and what of its keys is left, as the lock answers.
  std::atomic<bool> locked{false};
  std::map<std::string, std::string> at_lock;
  std::vector<std::size_t> key_hits_at_lock;
  std::thread locker([&] {
    app.lock();
    at_lock = files_of(app.root());
    for (const auto& k : keys) key_hits_at_lock.push_back(hits_of(k));
    locked = true;
    events.poke();
  });
  // The chunk goes on only once the lock has asked the cycle to end (or,
  // were the lock not to wait for it, once the lock has answered).
  const bool asked = events.wait_for_event_or("vault_work_ending_for_lock", [&] { return locked.load(); });
  EXPECT_TRUE(asked) << "the lock answered while a push of its vault was still under way";
  ASSERT_TRUE(server.command("release").ok);
  locker.join();
  cycle.join();

  EXPECT_EQ(log_entries(server, "push").size(), 1u) << "a chunk was sent after the lock";
  EXPECT_TRUE(files_of(app.root()) == at_lock) << "the vault was written after the lock";
  EXPECT_EQ(key_hits_at_lock, std::vector<std::size_t>(keys.size(), 0)) << "a key outlived the lock";
  for (const auto& k : keys) EXPECT_EQ(hits_of(k), 0u);

  // Unlocked again, the rest goes out.
  app.unlock();
  ASSERT_TRUE(server.command("fault_clear").ok);
  (void)sync_now(app);
  EXPECT_GE(log_entries(server, "push").size(), 2u);
}

// Deleting the vault, or switching to another, during a push ends the
// cycle as a lock does: the command answers only once the cycle has ended,
// and nothing more reaches the server or the vault's directory after it.
TEST(LockDuringAPush, ADeleteOrASwitchEndsAPushAndNothingIsWrittenAfterIt) {
  enum class End { Delete, Switch };
  for (const End end : {End::Delete, End::Switch}) {
    SCOPED_TRACE(end == End::Delete ? "delete" : "switch");
    LogEvents events;
    testkit::FakeSyncServer server;
    UnlockedApp app;
    ASSERT_FALSE(app.create_and_unlock().empty());
    const std::string pushed = app.vault_id;
    const fs::path root = app.root();
    // The vault switched to, made while the first stays open.
    const std::string other = app.create();
    ASSERT_FALSE(other.empty());
    app.vault_id = pushed;
    const auto account = account_of(root);
    const auto device = device_hex('a');
    enrol(app, server.endpoint(), account, device, server.provision(account, device));
    for (int i = 0; i < 300; ++i) app.create_note("# Note " + std::to_string(i) + "\nA line of it.\n");

    ASSERT_TRUE(server.command("fault_add", R"({"match":{"route":"push"},"action":{"kind":"hold"}})").ok);
    std::thread cycle([&] { (void)sync_now(app); });
    ASSERT_TRUE(server.wait_event("held", kLong));

    std::atomic<bool> answered{false};
    std::map<std::string, std::string> at_answer;
    std::thread command([&] {
      if (end == End::Delete) app.ok("vault-delete", "vault_delete", {{"vaultId", pushed}});
      else app.ok("vault-unlock", "unlock", {{"vaultId", other}, {"password", unlocked_app::kPassword}});
      at_answer = files_of(root);
      answered = true;
      events.poke();
    });
    const bool asked = events.wait_for_event_or("vault_work_ending_for_lock", [&] { return answered.load(); });
    EXPECT_TRUE(asked) << "the command answered while a push of its vault was still under way";
    ASSERT_TRUE(server.command("release").ok);
    command.join();
    cycle.join();

    EXPECT_EQ(log_entries(server, "push").size(), 1u) << "a chunk was sent after the command";
    EXPECT_TRUE(files_of(root) == at_answer) << "the vault was written after the command answered";
    if (end == End::Delete) EXPECT_FALSE(fs::exists(root / "vault.meta"));
    else EXPECT_EQ(app.state().active_vault_id()->to_string(), other);
  }
}

// The device writes the note and pushes it.
void write_and_push(UnlockedApp& writer, const std::string& endpoint, const std::string& token,
                    const std::string& device, const std::string& text) {
  enrol(writer, endpoint, account_of(writer.root()), device, token);
  writer.create_note("# A note\n" + text + "\n");
  const auto status = sync_now(writer);
  EXPECT_EQ(status.value("state", ""), "idle") << status.dump();
}

TEST(SecretsAfterLock, APushedNoteLeavesNoTextInMemoryAfterALock) {
  testkit::FakeSyncServer server;
  const testkit::MaskedSecret text(fresh_text("pushed"));
  UnlockedApp app;
  ASSERT_FALSE(app.create_and_unlock().empty());
  const auto account = account_of(app.root());
  {
    std::string clear;
    text.reveal_into(clear);
    write_and_push(app, server.endpoint(), server.provision(account, device_hex('a')), device_hex('a'), clear);
    kelo::wipe_string(clear);
  }
  ASSERT_EQ(log_entries(server, "push").size(), 1u);
  app.lock();
  const auto hits = testkit::find_in_memory(text);
  EXPECT_TRUE(hits.empty()) << testkit::describe(hits);
}

// A second device of the same vault pulls the note the first pushed from a
// process of its own; with `edit`, it then opens the note in a live session
// and saves an edit, and the lock comes with the session open.
void pull_then_lock(bool edit) {
  testkit::FakeSyncServer server;
  const testkit::MaskedSecret text(fresh_text("pulled"));
  const testkit::MaskedSecret added(fresh_text("typed"));
  testkit::TempDir shared;
  const auto writer_device = device_hex('a');
  const auto reader_device = device_hex('b');

  // The writer's vault and note are made in a child, so nothing of them is
  // in this process. The account is known only once the vault exists: the
  // child hands over its vault.meta and id, the parent provisions the
  // device, then the child pushes.
  std::string vault_id;
  std::string account;
  const fs::path handoff = shared / "handoff";
  fs::create_directories(handoff);
  const std::string endpoint = server.endpoint();
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    int code = 1;
    {
      UnlockedApp writer;
      if (!writer.create_and_unlock().empty()) {
        testkit::put_file(handoff / "id", writer.vault_id);
        fs::copy_file(writer.root() / "vault.meta", handoff / "vault.meta");
        const char ready = 'r';
        (void)!::write(to_parent[1], &ready, 1);
        char token[128] = {};
        const ssize_t n = ::read(to_child[0], token, sizeof token);
        if (n > 0) {
          std::string clear;
          text.reveal_into(clear);
          write_and_push(writer, endpoint, std::string(token, static_cast<std::size_t>(n)), writer_device, clear);
          code = ::testing::Test::HasFailure() ? 2 : 0;
        }
      }
    }
    ::_exit(code);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  char ready = 0;
  ASSERT_EQ(::read(to_parent[0], &ready, 1), 1);
  vault_id = testkit::read_text(handoff / "id");
  account = account_of(handoff);
  const std::string token = server.provision(account, writer_device);
  ASSERT_EQ(::write(to_child[1], token.data(), token.size()), static_cast<ssize_t>(token.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(to_child[1]);
  ::close(to_parent[0]);
  ASSERT_EQ(log_entries(server, "push").size(), 1u);

  // The reader: the same vault, as a second device.
  UnlockedApp reader;
  reader.vault_id = vault_id;
  fs::create_directories(reader.root());
  fs::copy_file(handoff / "vault.meta", reader.root() / "vault.meta");
  reader.unlock();
  ASSERT_EQ(reader.state().active_vault_id().has_value(), true);
  enrol(reader, endpoint, account, reader_device, server.provision(account, reader_device));
  const auto pulled = sync_now(reader);
  EXPECT_EQ(pulled.value("state", ""), "idle") << pulled.dump();
  const auto list = reader.ok("notes", "note_list");
  ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump().substr(0, 300);
  if (edit) {
    const std::string id = list[0].is_string() ? list[0].get<std::string>() : list[0].at("id").get<std::string>();
    ASSERT_TRUE(reader.call("live", "live_session_open", {{"noteId", id}}).ok);
    const auto read = reader.call("live", "live_session_read", {{"noteId", id}});
    ASSERT_TRUE(read.ok);
    std::string now = json::parse(read.json).get<std::string>();
    std::string typed;
    added.reveal_into(typed);
    std::string next = now + typed + "\n";
    const auto saved = reader.call("live", "live_session_patch_frontmatter", {{"noteId", id}, {"markdown", next}, {"base", now}});
    EXPECT_TRUE(saved.ok) << saved.json.substr(0, 200);
    kelo::wipe_string(now);
    kelo::wipe_string(typed);
    kelo::wipe_string(next);
  }
  reader.lock();
  const auto hits = testkit::find_in_memory(text);
  EXPECT_TRUE(hits.empty()) << testkit::describe(hits);
  if (edit) {
    const auto typed_hits = testkit::find_in_memory(added);
    EXPECT_TRUE(typed_hits.empty()) << testkit::describe(typed_hits);
  }
}

TEST(SecretsAfterLock, APulledNoteLeavesNoTextInMemoryAfterALock) { pull_then_lock(false); }

TEST(SecretsAfterLock, ALiveSessionLeavesNoTextInMemoryAfterALock) { pull_then_lock(true); }

}  // namespace

}  // namespace secrets_after_lock_test
