// The application: the plugins in registration order, the managed states, the
// command authority and the shell, assembled once by AppBuilder. Every IPC
// call goes through App::invoke, which checks the caller against the
// authority before any handler sees the call. Events go out through
// App::emit and App::emit_to; a failed emission never reaches their caller
// (App::try_emit tells it).
//
// Thread safety: invoke, emit and emit_to may be called from any thread;
// the plugin list is fixed once built.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_context.hpp"
#include "desktop/ipc.hpp"
#include "desktop/managed_state.hpp"
#include "desktop/shell_interface.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace kelo::runtime {
class Runtime;
}

namespace desktop {

// Runs once, when the application is built, in registration order. An error
// fails the build. The text must not carry secrets.
using SetupHook = std::function<kelo::Result<void, std::string>(App&)>;

struct Plugin {
  std::string name;        // the IPC plugin name
  CommandHandler handler;  // may be empty: a plugin without commands
  SetupHook setup;         // optional
};

#define KELO_APP_BUILD_ERROR_KINDS(X)                                    \
  X(InvalidPluginName) /* empty, or with "|" or ":" */                   \
  X(DuplicatePlugin) /* two plugins of one name */                       \
  X(PluginSetupFailed) /* a set-up hook returned an error */             \
  X(WindowCreationFailed) /* a configured window could not be created */
enum class BuildErrorKind { KELO_APP_BUILD_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(BuildErrorKind e) noexcept;

struct BuildError {
  BuildErrorKind kind;
  std::string plugin;  // or the window label
  std::string detail;
  friend bool operator==(const BuildError&, const BuildError&) = default;
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Checks the caller, finds the plugin and hands the call to its handler.
  // `done` is called exactly once (see IpcCompletion).
  void invoke(IpcCall call, IpcCompletion done);

  // Emits to every window, or to the window `label`. An invalid event name
  // (empty, or a character outside letters, digits, "-", "/", ":", "_"), a
  // payload that is not JSON, a missing window or a failed delivery drops
  // the event silently.
  void emit(std::string_view event, std::string_view payload_json) noexcept;
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) noexcept;
  // emit, telling whether the shell delivered the event.
  bool try_emit(std::string_view event, std::string_view payload_json) noexcept;

  ManagedStates& states() { return states_; }
  CommandAuthority& authority() { return *context_.authority; }
  Shell& shell() { return shell_; }
  const AppConfig& config() const { return context_.config; }
  const AppContext& context() const { return context_; }
  // The process runtime, handed in at build: command tasks run on its worker
  // pool; the shell creates no pools of its own.
  kelo::runtime::Runtime& runtime() const { return runtime_; }
  // In registration order.
  std::vector<std::string> plugin_names() const;

 private:
  friend class AppBuilder;
  App(AppContext context, Shell& shell, kelo::runtime::Runtime& runtime, std::vector<Plugin> plugins);
  bool deliver(const EventTarget& target, std::string_view event, std::string_view payload_json) noexcept;

  AppContext context_;
  Shell& shell_;
  kelo::runtime::Runtime& runtime_;
  ManagedStates states_;
  std::vector<Plugin> plugins_;
};

// The managed T a command needs; when none is managed, answers the call with
// StateNotManaged (detail: `name`) and returns null, so the body does not run.
template <class T>
std::shared_ptr<T> managed_or_fail(Invocation& invocation, std::string_view name) {
  auto state = invocation.app().states().get<T>();
  if (!state) invocation.fail(ShellError::StateNotManaged, name);
  return state;
}

class AppBuilder {
 public:
  // Registration order is kept: set-ups run in it, and it is the order of
  // plugin_names().
  AppBuilder& plugin(Plugin plugin);

  // Checks the plugin names, runs every set-up hook once in registration
  // order, then creates the windows of the configuration (hidden unless
  // configured visible). The first failure ends the build.
  // The runtime must outlive the App, and be shut down before it is
  // destroyed, as tasks refer to the App.
  kelo::Result<std::unique_ptr<App>, BuildError> build(AppContext context, Shell& shell,
                                                       kelo::runtime::Runtime& runtime);

 private:
  std::vector<Plugin> plugins_;
};

}  // namespace desktop
