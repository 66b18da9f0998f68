// The whole application on the headless shell, set up as the program does
// (every plugin, the managed states, the hooks), with one vault created and
// unlocked through its commands, for the tests of the plugins' commands as
// the page calls them and of what runs behind them.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "desktop/plugins/attachment_extractors.hpp"
#include "desktop/plugins/agent.hpp"
#include "desktop/plugins/local_inference.hpp"
#include "desktop/plugins/notes/search_sync.hpp"
#include "desktop/setup.hpp"
#include "desktop/sync_streams.hpp"
#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "desktop/desktop_host.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/vault_creation.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/testing/test_vault.hpp"
#include "kelo_core/testing/fake_unlock_neighbours.hpp"
#include "kelo_core/testing/memory_keychain.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "testkit/temp_dir.hpp"

namespace unlocked_app {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr protocol::types::KdfParams kCheapKdf{8192, 1, 1, 0x13};
constexpr std::string_view kPassword = "Kelo-unlocked-app-pass-8231";

inline const kelo_core::testing::MemoryKeychain& test_keychain() {
  static const kelo_core::testing::MemoryKeychain keychain;
  static const bool installed = kelo_core::vault_label::set_host_keychain(keychain);
  (void)installed;
  return keychain;
}

// The error kind of a failed answer; empty for a success.
inline std::string kind(const desktop::IpcAnswer& a) {
  const auto j = nlohmann::json::parse(a.json, nullptr, false);
  return !a.ok && j.is_object() && j.contains("kind") ? j["kind"].get<std::string>() : "";
}
inline std::string detail(const desktop::IpcAnswer& a) {
  const auto j = nlohmann::json::parse(a.json, nullptr, false);
  return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : "";
}

class UnlockedApp {
 public:
  struct Options {
    // Managed before the attachments plugin's set-up would manage its own.
    std::shared_ptr<desktop::AttachmentExtractors> extractors{};
    // The plugin table's file-manager reveal; none by default.
    desktop::diagnostics::RevealItem reveal{};
    // May replace a plugin's handler before the build.
    std::function<void(desktop::Plugin&)> wrap{};
    // The command-line bridge's supervisor options.
    desktop::cli_bridge::supervisor::SupervisorOptions bridge{};
    // The program file the PATH shims are made for; none: no shims.
    std::optional<fs::path> program_file{};
    // Changes the local-inference plugin's set-up (registered after the table, as the program does).
    std::function<void(desktop::local_inference::PluginOptions&)> inference{};
  };
  // Tests that build later, with options only the test body knows.
  struct Unbuilt {};

  explicit UnlockedApp(std::shared_ptr<desktop::AttachmentExtractors> extractors = nullptr)
      : UnlockedApp(Options{.extractors = std::move(extractors)}) {}
  explicit UnlockedApp(const Options& options) { build(options); }
  explicit UnlockedApp(Unbuilt) { (void)test_keychain(); }

  // The application as the program sets it up, without a vault.
  void build(const Options& options) {
    (void)test_keychain();
    auto ctx = desktop::generate_context();
    EXPECT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    if (const auto extractors = options.extractors)
      builder.plugin({"test-extractors", {}, [extractors](desktop::App& app) -> kelo::Result<void, std::string> {
                        app.states().manage<desktop::AttachmentExtractors>(extractors);
                        return {};
                      }});
    for (auto& p : desktop::plugin_table({dirs, options.reveal, kCheapKdf})) {
      if (options.wrap) options.wrap(p);
      builder.plugin(std::move(p));
    }
    desktop::local_inference::PluginOptions inference{.dirs = dirs};
    if (options.inference) options.inference(inference);
    builder.plugin(desktop::local_inference::init(std::move(inference)));
    builder.plugin(desktop::agent::init({.dirs = dirs}));
    auto built = builder.build(std::move(*ctx), shell, rt);
    EXPECT_TRUE(built.has_value());
    app = std::move(*built);
    desktop::setup::SetupOptions setup;
    setup.dirs = dirs;
    setup.cli_bridge = options.bridge;
    setup.program_file = options.program_file;
    desktop::setup::before_show(*app, setup);
    desktop::setup::after_show(*app, setup);
    // Only a test's own clock flushes the index.
    desktop::search_sync::stop_periodic_flush_timer(*app);
  }
  ~UnlockedApp() {
    // The bridge's task reads the managed states: it stops before they go,
    // as at the program's exit.
    if (app) desktop::cli_bridge::supervisor::stop_lifecycle_supervisor(*app);
    // So does the sync loop, which looks them up at every tick.
    if (app) desktop::sync_streams::stop_sync_loop(*app);
    // A tag pass's idle check would hold the pools' shutdown.
    if (app) desktop::local_inference::stop_tag_idle_release(*app);
    rt.shutdown();
  }

  desktop::IpcAnswer call(std::string plugin, std::string command, const json& args = json::object()) {
    return call_text(std::move(plugin), std::move(command), args.dump());
  }
  // The arguments as the page's text, sent as they are.
  desktop::IpcAnswer call_text(std::string plugin, std::string command, std::string args) {
    return desktop::invoke_and_wait(*app, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(),
                                                           std::move(plugin), std::move(command), std::move(args)});
  }
  // The answer's JSON; a failed call fails the test.
  json ok(std::string plugin, std::string command, const json& args = json::object()) {
    const auto answer = call(plugin, command, args);
    EXPECT_TRUE(answer.ok) << plugin << " " << command << ": " << answer.json.substr(0, 300);
    return answer.ok && !answer.json.empty() ? json::parse(answer.json) : json();
  }

  // A new vault through begin and commit, not unlocked; its id.
  std::string create() {
    const auto begun = ok("vault-creation", "begin", {{"password", kPassword}});
    if (!begun.is_object() || !begun.contains("session_token")) return "";
    const auto committed = ok("vault-creation", "commit", {{"sessionToken", begun.at("session_token")}});
    vault_id = committed.is_string() ? committed.get<std::string>() : "";
    return vault_id;
  }
  std::string create_and_unlock() {
    create();
    unlock();
    return vault_id;
  }
  void unlock() { ok("vault-unlock", "unlock", {{"vaultId", vault_id}, {"password", kPassword}}); }

  // An owner vault whose vault.meta carries no membership stamp (the unlock
  // commands would add one), unlocked into the app's own session.
  void create_and_unlock_unstamped() {
    namespace vc = kelo_core::plugins::vault_creation;
    const auto id = kelo_core::VaultId::mint();
    vault_id = id.to_string();
    fs::create_directories(root());
    fs::permissions(root(), fs::perms::owner_all, fs::perm_options::replace);
    const auto session = vc::build_session(
        id, {reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size()}, kCheapKdf);
    ASSERT_TRUE(session.has_value());
    const auto host = app->states().get<desktop::DesktopHost>();
    const auto meta = vc::build_and_serialize_vault_meta(*session, host->now_unix_millis());
    ASSERT_TRUE(meta.has_value());
    testkit::put_file(root() / "vault.meta", std::string(meta->begin(), meta->end()));
    unlock_unstamped();
  }
  // Unlocks that vault again, on this thread.
  void unlock_unstamped() {
    namespace vu = kelo_core::plugins::vault_unlock;
    const auto host = app->states().get<desktop::DesktopHost>();
    kelo_core::testing::FakeUnlockNeighbours nb;
    nb.membership_marker = 0;
    nb.person_binding_marker = 0;
    const kelo_core::CommandEnv env{rt, state(), *host, io, hooks()};
    const vu::UnlockNeighbours neighbours{nb, nb.services(), kCheapKdf};
    const auto unlocked = vu::unlock(env, {vault_id, kelo::SecretString(kPassword), &neighbours});
    ASSERT_TRUE(unlocked.has_value()) << vu::to_string(unlocked.error());
  }
  void lock() { ok("vault-unlock", "lock"); }

  fs::path root() const {
    return kelo_core::paths::vault_root_for_id_from_base(*dirs.data, *kelo_core::VaultId::parse(vault_id));
  }
  kelo_core::VaultRuntimeState& state() const { return *app->states().get<kelo_core::VaultRuntimeState>(); }
  kelo_core::search::SearchIndexState& search() const {
    return *app->states().get<kelo_core::search::SearchIndexState>();
  }
  kelo_core::VaultLifecycleHooks& hooks() const { return *app->states().get<kelo_core::VaultLifecycleHooks>(); }

  std::string create_note(std::string_view text) {
    return ok("notes", "note_create", {{"plaintext", text}}).get<std::string>();
  }
  void update_note(const std::string& id, std::string_view text) {
    ok("notes", "note_update", {{"noteId", id}, {"plaintext", text}});
  }
  // The rows of an exact search.
  json search_rows(std::string_view query) { return ok("notes", "note_search", {{"query", query}, {"pass", "exact"}}); }

  std::string import_text(std::string_view content, std::string_view filename = "notes.txt") {
    const auto b64 = kelo::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return ok("attachments", "attachment_import",
              {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", b64}, {"filename", filename}}}})
        .at("id")
        .get<std::string>();
  }

  // Caches `text` as the attachment's extracted text, as OCR would.
  void cache_text(const std::string& id, std::string_view text) const {
    ASSERT_TRUE(kelo_core::testing::cache_extracted_text(state(), io, root(), id, text));
  }

  testkit::TempDir tmp;
  desktop::AppDirs dirs{tmp / "share/app", tmp / "share/app/logs", tmp / "config/app"};
  kelo::runtime::Runtime rt{{.workers = 4, .blocking = 4}};
  kelo_format::StdVaultIo io{rt};
  desktop::HeadlessShell shell;
  std::unique_ptr<desktop::App> app;
  std::string vault_id;
};

}  // namespace unlocked_app
