/*
 * Answers the bridge's note, period, plain-file and tool calls against the running application.
 * Note and period calls go through `run`, which looks up the managed states, runs the core
 * function on the runtime and blocks the connection thread until it ends; `mcp_call` does the same
 * by hand because its outcome has more shapes than a value or a failure. Core errors are
 * translated into the bridge's own enums on the way out. Calls that changed notes then emit one
 * event, so open note lists can refresh. Opening a plain file skips the lookup and the runtime.
 */
#include "desktop/cli_bridge/app_lister.hpp"

#include <functional>
#include <utility>

#include "desktop/desktop_host.hpp"
#include "desktop/plugins/plain_file.hpp"
#include "kelo/build_info.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/cli_bridge.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/mcp.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/json/json_tree.hpp"

namespace desktop::cli_bridge {

namespace {

namespace core = kelo_core::plugins::cli_bridge;
namespace mcp = kelo_core::plugins::mcp;
using core::CliNoteError;

// Keeps the core's error enum out of the bridge's replies. There is no `default`, so a compiler
// that warns about unhandled enumerators can point out a new one; until it is mapped it comes out
// as Internal.
Failure failure_of(CliNoteError e) {
  switch (e) {
    case CliNoteError::NotFound: return Failure::NotFound;
    case CliNoteError::FolderExcluded: return Failure::FolderExcluded;
    case CliNoteError::InvalidFolder: return Failure::InvalidFolder;
    case CliNoteError::UnsupportedPeriod: return Failure::UnsupportedPeriod;
    case CliNoteError::VaultLocked: return Failure::VaultLocked;
    case CliNoteError::NoteBusy: return Failure::NoteBusy;
    case CliNoteError::DoorDisabled: return Failure::DoorDisabled;
    case CliNoteError::Internal: break;
  }
  return Failure::Internal;
}

// What one call needs, looked up afresh: a state that was never managed
// leaves the call unanswerable.
struct Env {
  // These pointers share ownership, so the states stay alive while a call uses them, even if the
  // application drops its own reference meanwhile.
  std::shared_ptr<DesktopHost> host;
  std::shared_ptr<kelo_format::StdVaultIo> io;
  std::shared_ptr<kelo_core::VaultRuntimeState> state;
  std::shared_ptr<kelo_core::VaultLifecycleHooks> hooks;
  // May be null: only `mcp_call` insists on it, through `lookup(true)`.
  std::shared_ptr<const kelo_core::CoreStates> core_states;
};

class AppNoteLister final : public NoteLister {
 public:
  AppNoteLister(App& app, AppDirs dirs) : app_(app), dirs_(std::move(dirs)) {}

  kelo::Result<std::vector<std::string>, Failure> list_notes() override {
    return run([](const kelo_core::CommandEnv& env) { return core::list_notes(env); });
  }
  kelo::Result<std::vector<std::string>, Failure> list_notes_in(const std::string& folder) override {
    return run([&](const kelo_core::CommandEnv& env) { return core::list_notes_in(env, folder); });
  }

  kelo::Result<std::string, Failure> show_note(const std::string& id) override {
    auto text = run([&](const kelo_core::CommandEnv& env) { return core::show_note(env, id); });
    if (!text) return kelo::err(text.error());
    // Copied into a string of its own, since the view would dangle once `text` goes out of scope.
    return std::string(text->view());
  }

  kelo::Result<std::vector<SearchHit>, Failure> search_notes(const std::string& query) override {
    auto hits = run([&](const kelo_core::CommandEnv& env) { return core::search_notes(env, query); });
    if (!hits) return kelo::err(hits.error());
    std::vector<SearchHit> out;
    out.reserve(hits->size());
    // The hits are a local result that nobody reads again, so their strings are moved out.
    for (auto& h : *hits) out.push_back({std::move(h.id), std::move(h.title)});
    return out;
  }

  kelo::Result<std::string, Failure> create_note(const std::string& body,
                                                 const std::optional<std::string>& folder) override {
    auto id = run([&](const kelo_core::CommandEnv& env) { return core::create_note(env, body, folder); });
    // Emitted only once the note exists; a failed create changes no list.
    if (id) notify_notes_changed();
    return id;
  }

  kelo::Result<PeriodNote, Failure> period(const std::string& name) override {
    auto shown = run([&](const kelo_core::CommandEnv& env) { return core::period_show(env, name); });
    if (!shown) return kelo::err(shown.error());
    // A note made for the request is news to the open note lists.
    if (shown->created) notify_notes_changed();
    return PeriodNote{std::string(shown->text.view()), shown->used_device_clock};
  }

  kelo::Result<bool, Failure> period_append(const std::string& name, const std::string& line) override {
    auto appended = run([&](const kelo_core::CommandEnv& env) { return core::period_append(env, name, line); });
    if (!appended) return kelo::err(appended.error());
    // Sent after every successful append, unlike `period`, which sends it only when showing the
    // note had to create it.
    notify_notes_changed();
    return appended->used_device_clock;
  }

  OpenOutcome open_plain_file(const std::string& path) override {
    // No vault is involved: the file is read on this connection's thread.
    const auto opened = plain_file::ingest_paths_reporting(app_, dirs_, {path});
    // From here on there is an error to read: `error()` is used only when the open failed.
    if (opened) return OpenOutcome::Opened;
    using Kind = plain_file::PlainFileError::Kind;
    const auto& e = opened.error();
    switch (e.kind) {
      case Kind::gate_off: return OpenOutcome::EditorOff;
      case Kind::unsupported_extension: return OpenOutcome::UnsupportedFile;
      // A FIFO, a folder or a link is there: saying "no such file" would send the person looking for one.
      case Kind::not_a_file: return OpenOutcome::NotAFile;
      case Kind::not_utf8: return OpenOutcome::NotUtf8;
      case Kind::too_large: return OpenOutcome::TooLarge;
      // A file that is not there reads as missing, whichever check saw it.
      case Kind::io: return e.detail == kelo_format::IoFailureKind::NotFound ? OpenOutcome::NoSuchFile
                                                                              : OpenOutcome::Internal;
      // Kinds without a case of their own end here, so a new one is reported as Internal until it
      // is mapped.
      default: return OpenOutcome::Internal;
    }
  }

  McpCallOutcome mcp_call(McpCallRequest request) override {
    // Unlike `run`, this needs the core states as well; without them the call fails before
    // anything is spawned.
    const auto env = lookup(true);
    if (!env) return McpCallFailure::Internal;
    const kelo_core::CommandEnv cenv = command_env(*env);
    const std::string version(kelo::build_info::version());
    auto joined = app_.runtime()
                      .spawn([&]() -> McpCallOutcome {
                        // Access is checked on the worker, ahead of the tool call, so a locked
                        // vault or a disabled door stops the call before the tool service sees it.
                        // Any other access error is reported as Internal.
                        if (auto access = core::check_access(cenv); !access) {
                          if (access.error() == CliNoteError::VaultLocked) return McpCallFailure::VaultLocked;
                          if (access.error() == CliNoteError::DoorDisabled) return McpCallFailure::DoorDisabled;
                          return McpCallFailure::Internal;
                        }
                        // `version`, `request` and `cenv` are captured by reference; that holds
                        // because `join` below keeps this frame alive until the task is done.
                        return convert(mcp::door_call(
                            cenv, {version, request.connection, request.tool, request.arguments}));
                      })
                      .join();
    if (!joined) return McpCallFailure::Internal;
    McpCallOutcome outcome = std::move(*joined);
    // Only write tools can change notes, so a read tool's answer raises no event. `request.tool`
    // is still intact here because the task was given the request by reference and did not move
    // it.
    if (const auto* v = std::get_if<McpValue>(&outcome); v != nullptr && mcp::is_write_tool(request.tool)) {
      const auto flag = v->result.find("isError");
      // A tool can fail inside an otherwise successful answer. A result with "isError": true
      // counts as refused and sends no event; one without the key, or with a value that is not a
      // boolean, counts as done and sends it.
      const bool refused = flag != v->result.end() && flag->is_boolean() && flag->get<bool>();
      if (!refused) notify_notes_changed();
    }
    return outcome;
  }

 private:
  // Maps the tool service's variant to the bridge's variant of the same shape. The qualified
  // `mcp::` names are the service's types, the bare ones the bridge's.
  static McpCallOutcome convert(mcp::McpCallOutcome outcome) {
    if (auto* v = std::get_if<mcp::McpCallValue>(&outcome)) return McpValue{std::move(v->result)};
    if (const auto* r = std::get_if<mcp::McpToolError>(&outcome))
      return McpToolRefusal{std::string(r->reason()), std::string(r->message())};
    if (const auto* f = std::get_if<mcp::McpCallFailure>(&outcome)) {
      switch (*f) {
        case mcp::McpCallFailure::NoSuchTool: return McpCallFailure::NoSuchTool;
        case mcp::McpCallFailure::MalformedArguments: return McpCallFailure::MalformedArguments;
        case mcp::McpCallFailure::VaultLocked: return McpCallFailure::VaultLocked;
        case mcp::McpCallFailure::Internal: break;
      }
    }
    return McpCallFailure::Internal;  // a queued write never leaves the tool service
  }

  std::optional<Env> lookup(bool needs_core_states) {
    Env e;
    e.state = app_.states().get<kelo_core::VaultRuntimeState>();
    e.hooks = app_.states().get<kelo_core::VaultLifecycleHooks>();
    e.core_states = app_.states().get<kelo_core::CoreStates>();
    // Checked before the host and the vault I/O are fetched, so those are asked for only when the
    // states exist.
    if (!e.state || !e.hooks || (needs_core_states && !e.core_states)) return std::nullopt;
    e.host = desktop_host(app_, dirs_);
    e.io = desktop_vault_io(app_);
    if (!e.host || !e.io) return std::nullopt;
    return e;
  }

  kelo_core::CommandEnv command_env(const Env& e) {
    // The core states go in as a raw pointer, so the `Env` has to outlive the returned value.
    // Callers keep both as locals until their task has been joined.
    return {app_.runtime(), *e.state, *e.host, *e.io, *e.hooks, e.core_states.get()};
  }

  // The body on a runtime worker, this connection thread waiting for it.
  template <class F>
  auto run(F&& body) -> kelo::Result<typename std::invoke_result_t<F&, const kelo_core::CommandEnv&>::value_type,
                                     Failure> {
    using Out = kelo::Result<typename std::invoke_result_t<F&, const kelo_core::CommandEnv&>::value_type, Failure>;
    // Stays in this frame until the join, as `cenv` depends on what it owns.
    const auto env = lookup(false);
    if (!env) return kelo::err(Failure::Internal);
    const kelo_core::CommandEnv cenv = command_env(*env);
    // The lambda borrows `body` and `cenv`, and `body` in turn borrows the caller's arguments.
    // Joining in the same statement is what keeps them valid; returning before the task ends would
    // leave it with dangling references.
    auto joined = app_.runtime().spawn([&]() -> Out {
      auto r = body(cenv);
      if (!r) return kelo::err(failure_of(r.error()));
      return std::move(*r);
    }).join();
    // Two layers of failure: here the task gave no result at all, which becomes Internal. A
    // failure reported by the core lies inside `*joined`, already translated, and is returned as
    // it is.
    if (!joined) return kelo::err(Failure::Internal);
    return std::move(*joined);
  }

  // The payload is just null: listeners learn that notes changed, not which ones, and have to read
  // the list again.
  void notify_notes_changed() { app_.emit(kCliNotesChangedEvent, "null"); }

  // Held by reference, so the application must outlive each lister made for it.
  App& app_;
  const AppDirs dirs_;
};

}  // namespace

std::shared_ptr<NoteLister> make_app_lister(App& app, AppDirs dirs) {
  return std::make_shared<AppNoteLister>(app, std::move(dirs));
}

}  // namespace desktop::cli_bridge
