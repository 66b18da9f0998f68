#include "desktop/app.hpp"

#include <algorithm>
#include <source_location>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "args_json.hpp"
#include "ipc_internal.hpp"
#include "kelo/log/crash.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/host.hpp"

namespace desktop {
namespace {

// Arguments come from the page: bound their nesting so a hostile page
// cannot make every later walk over them deep.
constexpr std::size_t kMaxArgsDepth = 64;

// Null when the text is not a JSON object, nests too deep or repeats a key
// within one object (which of two values a reader would see is not for the
// page to leave open); `why` then names the cause for the caller. The
// reader keeps no copy of a string it read, as the text may hold a
// password.
std::shared_ptr<nlohmann::json> parse_args(std::string_view text, std::string& why) {
  auto read = args_json::read_object(text, kMaxArgsDepth);
  if (read.object) return std::make_shared<nlohmann::json>(std::move(*read.object));
  switch (read.refusal) {
    case args_json::Refusal::LoneSurrogate:
      // Half a surrogate pair, escaped, is what a page's JSON.stringify
      // makes of half an emoji: worth telling apart from text that is not
      // JSON.
      why = "the arguments hold a lone surrogate";
      break;
    case args_json::Refusal::RepeatedKey:
      why = "a key is repeated";
      break;
    case args_json::Refusal::NotAnObject:
      why = "the arguments are not a JSON object";
      break;
  }
  return nullptr;
}

bool valid_plugin_name(std::string_view name) {
  return !name.empty() && name.find_first_of("|:") == std::string_view::npos;
}

}  // namespace

App::App(AppContext context, Shell& shell, kelo::runtime::Runtime& runtime, std::vector<Plugin> plugins)
    : context_(std::move(context)), shell_(shell), runtime_(runtime), plugins_(std::move(plugins)) {
  if (!context_.authority)  // no authority given: every call is refused
    context_.authority = std::make_shared<CommandAuthority>(ManifestTable{}, CommandAuthorityTable{});
}

// The states go first: their tasks may still reach the rest of the app
// until they are joined.
App::~App() { states_.clear(); }

std::vector<std::string> App::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p.name);
  return names;
}

void App::invoke(IpcCall call, IpcCompletion done) {
  Responder responder(detail::make_call_slot(std::move(done)));
  auto scopes = context_.authority->check(
      {call.plugin, call.command, call.window_label, call.webview_label, call.origin});
  if (!scopes) {
    responder.fail(ShellError::CommandNotAllowed, command_key(call.plugin, call.command));
    return;
  }
  const auto plugin = std::find_if(plugins_.begin(), plugins_.end(),
                                   [&](const Plugin& p) { return p.name == call.plugin; });
  if (plugin == plugins_.end() || !plugin->handler) {
    responder.fail(ShellError::MissingCommand, command_key(call.plugin, call.command));
    return;
  }
  std::string why;
  auto args = parse_args(call.args_json, why);
  // The text may carry a password or a secret: the parsed arguments are all
  // that is needed from here on, and a handler wipes secrets there.
  kelo::wipe_string(call.args_json);
  if (!args) {
    responder.fail(ShellError::InvalidArgs, why);
    return;
  }

  Invocation invocation(*this, call, std::move(args), std::move(*scopes), std::move(responder));
  bool handled = false;
  try {
    handled = plugin->handler(invocation);
  } catch (...) {
    kelo::log::crash::record_task_failure(std::source_location::current());
    invocation.fail(ShellError::CommandFailed);
    return;
  }
  if (!handled) invocation.fail(ShellError::MissingCommand, command_key(call.plugin, call.command));
  // A handler that returned without answering or handing the responder on
  // leaves it to the Invocation, whose responder then answers CommandDropped.
}

void App::emit(std::string_view event, std::string_view payload_json) noexcept {
  deliver(EventTarget::all(), event, payload_json);
}

void App::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) noexcept {
  try {
    deliver(EventTarget::window(std::string(label)), event, payload_json);
  } catch (...) {
    // Emission never fails the caller, not even for want of memory.
  }
}

bool App::try_emit(std::string_view event, std::string_view payload_json) noexcept {
  return deliver(EventTarget::all(), event, payload_json);
}

bool App::deliver(const EventTarget& target, std::string_view event, std::string_view payload_json) noexcept {
  try {
    if (!kelo_core::is_deliverable_event_name(event)) return false;
    if (!nlohmann::json::accept(payload_json)) return false;
    return shell_.deliver_event(target, event, payload_json);
  } catch (...) {
    return false;
  }
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

kelo::Result<std::unique_ptr<App>, BuildError> AppBuilder::build(AppContext context, Shell& shell,
                                                                  kelo::runtime::Runtime& runtime) {
  for (std::size_t i = 0; i < plugins_.size(); ++i) {
    const std::string& name = plugins_[i].name;
    if (!valid_plugin_name(name)) return kelo::err(BuildError{BuildErrorKind::InvalidPluginName, name, ""});
    for (std::size_t j = 0; j < i; ++j)
      if (plugins_[j].name == name) return kelo::err(BuildError{BuildErrorKind::DuplicatePlugin, name, ""});
  }
  std::unique_ptr<App> app(new App(std::move(context), shell, runtime, std::move(plugins_)));
  plugins_.clear();

  for (const Plugin& p : app->plugins_) {
    if (!p.setup) continue;
    kelo::Result<void, std::string> done;
    try {
      done = p.setup(*app);
    } catch (const std::exception& e) {
      done = kelo::err(std::string(e.what()));
    } catch (...) {
      done = kelo::err(std::string("set-up ended by an exception"));
    }
    if (!done) return kelo::err(BuildError{BuildErrorKind::PluginSetupFailed, p.name, done.error()});
  }
  for (const WindowConfig& window : app->config().windows) {
    if (auto created = shell.create_window(window); !created)
      return kelo::err(BuildError{BuildErrorKind::WindowCreationFailed, window.label, ""});
  }
  return app;
}

std::string_view to_string(BuildErrorKind e) noexcept {
  return KELO_ENUM_NAMES(BuildErrorKind, KELO_APP_BUILD_ERROR_KINDS).name(e, "InvalidPluginName");
}

}  // namespace desktop
