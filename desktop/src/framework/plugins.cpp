// The framework's command plugins over a FrameworkPlatform.
#include <glib.h>

#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "desktop/command_args.hpp"
#include "desktop/framework.hpp"
#include "desktop/setup.hpp"
#include "kelo/command_error.hpp"
#include "kelo_core/host.hpp"

namespace desktop::framework {

std::string_view to_string(FrameworkError e) noexcept {
  return KELO_ENUM_NAMES(FrameworkError, KELO_FRAMEWORK_ERROR_KINDS).name(e, "InvalidPath");
}

namespace {

using nlohmann::json;
using Shared = std::shared_ptr<const FrameworkOptions>;

// Two forms, because an invocation can no longer be answered directly once its responder has been
// taken: this one serves the checks before that, the other the deferred work after it.
void refuse(Invocation& inv, FrameworkError e) { inv.reject(kelo::command_error_json(to_string(e))); }
void refuse(Responder& r, FrameworkError e) { r.reject(kelo::command_error_json(to_string(e))); }

// A missing key reads as false; boolean is asked only when there is a value to judge.
bool optional_bool(ArgReader& args, std::string_view key) {
  return args.optional_value(key) != nullptr && args.boolean(key);
}

std::string optional_text(ArgReader& args, std::string_view key) { return args.optional_text(key).value_or(""); }

// ---- window ----

json position_json(WindowPosition p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(WindowSize s) { return {{"width", s.width}, {"height", s.height}}; }
json monitor_json(const std::optional<MonitorInfo>& m) {
  if (!m) return nullptr;
  return {{"name", m->name}, {"position", position_json(m->position)}, {"size", size_json(m->size)},
          {"scaleFactor", m->scale_factor}};
}

// As in the other handlers here, true means the command has been dealt with, refusals included,
// and false means the name is not known. The comma in "return inv.resolve(...), true" answers
// first and then returns true. Commands that need no window come before the lookup; everything
// after it needs a label that exists.
bool window_command(Invocation& inv) {
  ArgReader args(inv);
  // Without a label the command is about the calling window. With one, the read-only queries may
  // ask about another window.
  const std::string label = args.optional_text("label").value_or(std::string(inv.window_label()));
  if (!args.ok()) return true;
  const std::string_view command = inv.command();
  Shell& shell = inv.app().shell();
  if (command == "get_all_windows") return inv.resolve(shell.window_labels()), true;
  if (command == "available_monitors" || command == "primary_monitor") {
    const auto monitors = shell.monitors();
    // The first monitor in the shell's list is taken as the primary one; an empty list is answered
    // with null.
    if (command == "primary_monitor")
      return inv.resolve(monitor_json(monitors.empty() ? std::nullopt : std::optional(monitors.front()))), true;
    json all = json::array();
    for (const auto& m : monitors) all.push_back(monitor_json(m));
    return inv.resolve(all), true;
  }
  if (command == "cursor_position") {
    const auto at = shell.cursor_position();
    if (!at) return refuse(inv, FrameworkError::NotFound), true;
    return inv.resolve(position_json(*at)), true;
  }
  if (command == "activity_name" || command == "scene_identifier") return inv.resolve(nullptr), true;

  const auto info = shell.find_window(label);
  if (!info) return refuse(inv, FrameworkError::NotFound), true;
  const WindowConfig& c = info->config;
  if (command == "destroy" || command == "start_dragging" || command == "internal_toggle_maximize") {
    // A page changes its own window only.
    if (label != inv.window_label()) return refuse(inv, FrameworkError::ScopeRefused), true;
    kelo::Result<void, WindowError> done;
    if (command == "destroy") {
      done = shell.destroy_window(label);
    } else if (command == "start_dragging") {
      // Like the other two actions, this reaches only the caller's own window, because the label
      // was compared before the shell is called.
      done = shell.start_dragging(label);
    } else if (c.maximizable && c.resizable) {
      done = shell.toggle_maximize(label);
    }
    if (!done) return inv.reject(kelo::command_error_json(desktop::to_string(done.error()))), true;
    return inv.resolve(nullptr), true;
  }
  // These answers come from the window's configuration, except is_visible, which comes from the
  // lookup, and is_enabled, which is constant. None of them needs a further call to the shell.
  const std::map<std::string_view, bool> flags = {
      {"is_decorated", c.decorations}, {"is_resizable", c.resizable},   {"is_maximizable", c.maximizable},
      {"is_minimizable", c.minimizable}, {"is_closable", c.closable},   {"is_visible", info->visible},
      {"is_enabled", true},            {"is_always_on_top", c.always_on_top},
  };
  if (auto f = flags.find(command); f != flags.end()) return inv.resolve(f->second), true;
  if (command == "title") return inv.resolve(c.title), true;
  if (command == "outer_position") {
    auto p = shell.window_position(label);
    // The shell may have no position to give even though the label was found, so the empty case is
    // answered here too.
    return p ? inv.resolve(position_json(*p)) : refuse(inv, FrameworkError::NotFound), true;
  }
  if (command == "outer_size") {
    auto s = shell.window_size(label);
    return s ? inv.resolve(size_json(*s)) : refuse(inv, FrameworkError::NotFound), true;
  }
  // Fetched once for all the answers below. Commands that get this far, monitor_from_point among
  // them, are refused with NotFound when the window has no facts.
  const auto facts = shell.window_facts(label);
  if (!facts) return refuse(inv, FrameworkError::NotFound), true;
  const std::map<std::string_view, json> answers = {
      {"scale_factor", facts->scale_factor},
      {"inner_position", position_json(facts->inner_position)},
      {"inner_size", size_json(facts->inner_size)},
      {"is_fullscreen", facts->fullscreen},
      {"is_minimized", facts->minimized},
      {"is_maximized", facts->maximized},
      {"is_focused", facts->focused},
      {"current_monitor", monitor_json(facts->monitor)},
      {"theme", facts->theme ? json(*facts->theme) : json(nullptr)},
  };
  if (auto a = answers.find(command); a != answers.end()) return inv.resolve(a->second), true;
  if (command == "monitor_from_point") {
    const json* x = args.optional_value("x");
    const json* y = args.optional_value("y");
    if (!x || !y || !x->is_number() || !y->is_number()) return inv.fail(ShellError::InvalidArgs, "x"), true;
    const double px = x->get<double>(), py = y->get<double>();
    for (const auto& m : shell.monitors()) {
      // The left and top edges belong to a monitor, the right and bottom ones do not. With
      // monitors 1920 wide at x 0 and x 1920, the point x = 1920 is on the second only, so
      // neighbours never both match.
      if (px >= m.position.x && py >= m.position.y && px < m.position.x + static_cast<double>(m.size.width) &&
          py < m.position.y + static_cast<double>(m.size.height))
        return inv.resolve(monitor_json(m)), true;
    }
    // A point outside all monitors is a valid question, so the answer is null and not an error.
    return inv.resolve(nullptr), true;
  }
  return false;
}

// ---- path ----

bool path_command(const Shared& o, Invocation& inv) {
  ArgReader args(inv);
  const std::string_view command = inv.command();
  if (command == "resolve_directory") {
    const std::string name = args.text("directory");
    const auto extra = args.optional_text("path");
    if (!args.ok()) return true;
    auto dir = path::base_directory(name, o->dirs);
    if (!dir) return refuse(inv, dir.error()), true;
    // Two parts go in, so join always has a value to dereference. Without an extra path the
    // directory goes back as it was found, not normalized.
    return inv.resolve(extra && !extra->empty() ? *path::join({*dir, *extra}) : *dir), true;
  }
  if (command == "resolve" || command == "join") {
    const auto parts = args.text_list("paths");
    if (!args.ok()) return true;
    // An empty list is fine for resolve, which then answers with the current directory, while join
    // refuses it as InvalidPath.
    if (command == "resolve") return inv.resolve(path::resolve(parts)), true;
    auto joined = path::join(parts);
    if (!joined) return refuse(inv, FrameworkError::InvalidPath), true;
    return inv.resolve(*joined), true;
  }
  const std::string p = args.text("path");
  // Only basename uses it; for the other commands it is read and then ignored.
  const auto ext = args.optional_text("ext");
  if (!args.ok()) return true;
  if (command == "normalize") return inv.resolve(path::normalize(p)), true;
  if (command == "dirname") return inv.resolve(path::dirname(p)), true;
  if (command == "extname") return inv.resolve(path::extname(p)), true;
  if (command == "basename") return inv.resolve(path::basename(p, ext ? std::optional<std::string_view>(*ext) : std::nullopt)), true;
  if (command == "is_absolute") return inv.resolve(path::is_absolute(p)), true;
  return false;
}

// ---- event ----

// The listeners a page registered, by id: what it asked to hear. Its mutex
// is a leaf: nothing else is locked or called while it is held.
struct EventListeners {
  // Counted over all windows together, not for each one.
  static constexpr std::size_t kMax = 4096;
  std::mutex mu;
  // Ids start at 1 and are not handed out again after an unlisten, so an old id cannot come to
  // mean a newer listener.
  std::uint64_t next = 1;
  // The window is stored to decide who may remove the entry. The emit commands do not consult this
  // table.
  std::map<std::uint64_t, std::pair<std::string, std::string>> by_id;  // id -> (window, event)
};

std::string payload_text(ArgReader& args) {
  const json* payload = args.optional_value("payload");
  // Compact JSON text. Bytes that are not valid UTF-8 are replaced, because dump would otherwise
  // throw on them. A missing payload becomes the JSON text null, so the receiver still gets valid
  // JSON.
  return payload ? payload->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
}

bool event_command(Invocation& inv) {
  ArgReader args(inv);
  const std::string_view command = inv.command();
  // Read and checked before the command is looked at, so unlisten must also carry a valid event
  // name although it finds its entry by id.
  const std::string event = args.text("event");
  if (!args.ok()) return true;
  if (!kelo_core::is_deliverable_event_name(event)) return inv.fail(ShellError::InvalidArgs, "event"), true;
  // Names with "://" are the back end's own ("export://progress"): a page
  // may hear them, never send one to another window.
  if ((command == "emit" || command == "emit_to") && event.find("://") != std::string::npos)
    return refuse(inv, FrameworkError::ScopeRefused), true;
  // Put in place by the event plugin's setup hook in framework_plugins, which has to run before
  // the first event command.
  auto listeners = managed_or_fail<EventListeners>(inv, "EventListeners");
  if (!listeners) return true;
  if (command == "listen") {
    std::lock_guard lock(listeners->mu);
    // Pages that never unlisten must not grow this without end.
    if (listeners->by_id.size() >= EventListeners::kMax) return inv.fail(ShellError::InvalidArgs, "event"), true;
    const std::uint64_t id = listeners->next++;
    listeners->by_id.emplace(id, std::pair(std::string(inv.window_label()), event));
    return inv.resolve(id), true;
  }
  if (command == "unlisten") {
    const json* id = args.optional_value("eventId");
    // Negative numbers, fractions and text are refused before get, so the conversion below is
    // exact.
    if (!id || !id->is_number_unsigned()) return inv.fail(ShellError::InvalidArgs, "eventId"), true;
    std::lock_guard lock(listeners->mu);
    const auto found = listeners->by_id.find(id->get<std::uint64_t>());
    // Another window's listener is not this page's to drop.
    if (found != listeners->by_id.end() && found->second.first == inv.window_label()) listeners->by_id.erase(found);
    // The same answer whether an entry was removed, was already gone or belongs to another window.
    // A repeated unlisten is harmless, and the page learns nothing about other windows' ids.
    return inv.resolve(nullptr), true;
  }
  if (command == "emit") {
    const std::string payload = payload_text(args);
    inv.app().emit(event, payload);
    return inv.resolve(nullptr), true;
  }
  if (command == "emit_to") {
    const std::string target = args.text("target");
    const std::string payload = payload_text(args);
    if (!args.ok()) return true;
    inv.app().emit_to(target, event, payload);
    return inv.resolve(nullptr), true;
  }
  return false;
}

// ---- dialog ----

// The windows that show a dialog now: a second one waits its turn by being
// refused, never stacks. Its mutex is a leaf, released before the platform
// is called.
struct DialogGate {
  std::mutex mu;
  // Keyed by window label, so two windows may each show a dialog at the same time.
  std::set<std::string> showing;

  bool enter(std::string label) {
    std::lock_guard lock(mu);
    // The insert both tests and claims in one step under the lock: it is false when the label is
    // already there. Each true must be matched by one leave, or the window can show no further
    // dialog.
    return showing.insert(std::move(label)).second;
  }
  void leave(const std::string& label) {
    std::lock_guard lock(mu);
    showing.erase(label);
  }
};

// A missing list gives no filters and leaves ok as it was. On a bad list ok becomes false, the
// invocation is failed here, and the caller must drop the filters returned, which may be
// incomplete.
std::vector<FileFilter> read_filters(Invocation& inv, ArgReader& args, bool& ok) {
  std::vector<FileFilter> filters;
  const json* list = args.optional_value("filters");
  if (!list) return filters;
  ok = list->is_array();
  // When the value is not an array the loop runs over an empty one, so the failure is reported
  // once, after the loop. The conditional yields a temporary, which the range-for keeps alive
  // while f refers into it.
  for (const json& f : ok ? *list : json::array()) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array()) {
      ok = false;
      break;
    }
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const json& e : f["extensions"]) {
      // An extension must be non-empty text without a slash. The break leaves only the inner loop,
      // but nothing sets ok back to true, so one bad entry spoils the whole list.
      if (!e.is_string() || e.get<std::string>().empty() || e.get<std::string>().find('/') != std::string::npos) {
        ok = false;
        break;
      }
      filter.extensions.push_back(e.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  if (!ok) inv.fail(ShellError::InvalidArgs, "filters");
  return filters;
}

// Arguments are read first, then the gate is entered, then the responder is taken and the platform
// is called; its callback ends the turn through finish. An argument check that returned after the
// gate was entered would leave the label in it, and later dialogs of that window would be refused.
bool dialog_command(const Shared& o, const std::shared_ptr<DialogGate>& gate, Invocation& inv) {
  ArgReader args(inv);
  const std::string_view command = inv.command();
  if (command != "open" && command != "save" && command != "message") return false;
  std::string label(inv.window_label());
  // The gate opens before the answer goes out, so a page that asks for its next dialog on
  // receiving the answer is not refused. The lambda holds its own gate pointer and label, since it
  // runs after this function may have returned.
  auto finish = [gate, label](Responder& r, json answer) {
    gate->leave(label);
    r.resolve(answer);
  };
  if (command == "message") {
    MessageRequest request;
    request.title = optional_text(args, "title");
    request.message = args.text("message");
    const std::string kind = args.optional_text("kind").value_or("info");
    request.ok_label = args.optional_text("okLabel").value_or("OK");
    request.cancel_label = args.optional_text("cancelLabel");
    if (!args.ok()) return true;
    if (kind == "warning") {
      request.kind = MessageKind::Warning;
    } else if (kind == "error") {
      request.kind = MessageKind::Error;
    } else if (kind != "info") {
      return inv.fail(ShellError::InvalidArgs, "kind"), true;
    }
    // The refusal needs inv to be still able to answer, so this comes before take_responder.
    if (!gate->enter(label)) return refuse(inv, FrameworkError::DialogShowing), true;
    // Shared with the callback, which keeps the responder alive until the dialog ends.
    auto r = std::make_shared<Responder>(inv.take_responder());
    o->platform->message_dialog(inv.app().shell(), label, std::move(request),
                                [r, finish](bool ok) { finish(*r, ok); });
    return true;
  }
  // The options may come as one object, as the framework's page API sends them.
  if (json& all = inv.mutable_args(); all.contains("options") && all["options"].is_object()) {
    // Moved out and erased before the loop, so that the loop does not write into the object it
    // walks. A key in options replaces one of the same name beside it. This must come before the
    // reads below, which look for the keys at the top level.
    json options = std::move(all["options"]);
    all.erase("options");
    for (auto& [key, value] : options.items()) all[key] = std::move(value);
  }
  // The verdict on the filters, kept apart from args.ok(); both must hold before the gate is
  // entered.
  bool ok = true;
  const std::string title = optional_text(args, "title");
  const auto default_path = args.optional_text("defaultPath");
  const bool directory = optional_bool(args, "directory");
  const bool multiple = optional_bool(args, "multiple");
  auto filters = read_filters(inv, args, ok);
  if (!args.ok() || !ok) return true;
  if (!gate->enter(label)) return refuse(inv, FrameworkError::DialogShowing), true;
  auto r = std::make_shared<Responder>(inv.take_responder());
  if (command == "open") {
    OpenRequest request{title, default_path, std::move(filters), directory, multiple};
    o->platform->open_dialog(inv.app().shell(), label, std::move(request),
                             [r, finish, multiple](std::optional<std::vector<std::string>> picked) {
                               // Only what was picked goes back to the page.
                               if (!picked || picked->empty()) return finish(*r, nullptr);
                               // With multiple the page gets a list even for a single pick;
                               // without it, one plain path.
                               if (multiple) return finish(*r, *picked);
                               finish(*r, picked->front());
                             });
  } else {
    SaveRequest request{title, default_path, std::move(filters)};
    o->platform->save_dialog(inv.app().shell(), label, std::move(request),
                             [r, finish](std::optional<std::string> picked) {
                               // A cancelled dialog is an answer of null, not an error, as it is
                               // for open.
                               finish(*r, picked ? json(*picked) : json(nullptr));
                             });
  }
  return true;
}

// ---- opener ----

bool opener_command(const Shared& o, Invocation& inv) {
  ArgReader args(inv);
  const std::string_view command = inv.command();
  if (command != "open_url" && command != "open_path" && command != "reveal_item_in_dir") return false;
  const std::string value = args.text(command == "open_url" ? "url" : "path");
  // Another program than the default handler is not ours to name.
  if (args.optional_value("with") != nullptr) return inv.fail(ShellError::InvalidArgs, "with"), true;
  if (!args.ok()) return true;
  if (command == "open_url") {
    const auto url = normalized_url(value);
    if (!url || !opener_url_allowed(inv.scopes(), *url)) return refuse(inv, FrameworkError::ScopeRefused), true;
    // The work owns copies of the options pointer and the url, because it must not refer to locals
    // of this function. From here the answer goes through r.
    inv.spawn([o, url = *url](Responder& r) {
      if (!o->platform->launch_uri(url)) return refuse(r, FrameworkError::LaunchFailed);
      r.resolve(nullptr);
    });
    return true;
  }
  namespace fs = std::filesystem;
  if (command == "open_path") {
    // Gives back the path with its links resolved, and that path is launched instead of the page's
    // text. Without a data directory an empty path is passed on.
    auto checked = checked_open_path(inv.scopes(), value, o->dirs.data.value_or(fs::path()));
    if (!checked) return refuse(inv, checked.error()), true;
    inv.spawn([o, p = *checked](Responder& r) {
      // GLib returns a newly allocated string, or null if the path cannot be made into a URI. It
      // is freed before the result is tested, so both exits release it; g_free accepts null.
      gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
      const bool launched = uri != nullptr && o->platform->launch_uri(uri);
      g_free(uri);
      if (!launched) return refuse(r, FrameworkError::LaunchFailed);
      r.resolve(nullptr);
    });
    return true;
  }
  if (!path::is_absolute(value)) return refuse(inv, FrameworkError::InvalidPath), true;
  std::error_code ec;
  // canonical resolves links and fails if the item does not exist, so a missing item is answered
  // before any work is spawned.
  const fs::path item = fs::canonical(fs::path(value), ec);
  if (ec) return refuse(inv, FrameworkError::NotFound), true;
  inv.spawn([o, item](Responder& r) {
    if (!o->platform->reveal_item(item)) return refuse(r, FrameworkError::LaunchFailed);
    r.resolve(nullptr);
  });
  return true;
}

// ---- clipboard, deep link ----

bool clipboard_command(const Shared& o, Invocation& inv) {
  if (inv.command() != "write_text") return false;
  ArgReader args(inv);
  // A recovery phrase goes this way: kept in a wiping container.
  const kelo::SecretString text = args.secret("text");
  if (!args.ok()) return true;
  // Done within the call, so no responder is taken and the text is wiped when the function ends.
  if (!o->platform->write_clipboard_text(text)) return refuse(inv, FrameworkError::ClipboardFailed), true;
  inv.resolve(nullptr);
  return true;
}

bool deep_link_command(Invocation& inv) {
  if (inv.command() != "get_current") return false;
  // The state exists only if the setup hook found a link among the launch arguments; otherwise the
  // page gets null.
  const auto link = inv.app().states().get<setup::CurrentDeepLink>();
  inv.resolve(link ? json(link->url) : json(nullptr));
  return true;
}

Plugin plugin(std::string name, CommandHandler handler, SetupHook setup = {}) {
  return Plugin{std::move(name), std::move(handler), std::move(setup)};
}

}  // namespace

std::vector<Plugin> framework_plugins(FrameworkOptions options) {
  // One immutable set of options, shared by the handlers and the work they spawn, so it lives as
  // long as the last of them.
  const auto o = std::make_shared<const FrameworkOptions>(std::move(options));
  // Made once for the whole list, since a gate created per call would never see another dialog
  // showing.
  const auto gate = std::make_shared<DialogGate>();
  std::vector<Plugin> out;
  out.push_back(plugin("window", window_command));
  out.push_back(plugin("path", [o](Invocation& inv) { return path_command(o, inv); }));
  out.push_back(plugin("event", event_command, [](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<EventListeners>();
    return {};
  }));
  out.push_back(plugin("dialog", [o, gate](Invocation& inv) { return dialog_command(o, gate, inv); }));
  out.push_back(plugin("opener", [o](Invocation& inv) { return opener_command(o, inv); }));
  out.push_back(plugin("clipboard", [o](Invocation& inv) { return clipboard_command(o, inv); }));
  out.push_back(plugin("deep-link", deep_link_command, [o](App& app) -> kelo::Result<void, std::string> {
    // Without a link nothing is registered, and get_current relies on that absence to answer null.
    if (auto link = setup::first_deep_link(o->argv)) app.states().manage(std::make_shared<setup::CurrentDeepLink>(setup::CurrentDeepLink{*link}));
    return {};
  }));
  return out;
}

}  // namespace desktop::framework
