// The "plain-file" command plugin: the gate, checking and opening a path or
// a file picked in a dialog, collecting what was opened before the window
// listened, and reading, saving, saving a copy of and closing a plain file.
// Registry work runs on the blocking pool under the registry's lock; the
// lock is never held while a dialog is open.
#include <algorithm>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "desktop/framework.hpp"
#include "desktop/plugins/diagnostics/commands.hpp"
#include "desktop/plugins/plain_file.hpp"
#include "kelo/utf8.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace pf = desktop::plain_file;
using pf::PlainFileError;
using pf::PlainResult;
using Kind = PlainFileError::Kind;
using kelo_format::IoFailureKind;

// Stands for a failure with no kind of its own: no config directory, no dialog platform, or
// blocking work that gave back no result.
const PlainFileError kOther = PlainFileError::io(IoFailureKind::Other);

const framework::FileFilter kMarkdownFilter{"Markdown", {"md", "markdown"}};

// Names that handle_plain_file passes on to run. The two lists must stay in step: run tests the
// other seven names and treats whatever is left as plain_file_save_copy, so a name added here
// without its own branch there would open a save dialog.
constexpr std::string_view kRegistryCommands[] = {
    "plain_file_resolve_path", "plain_file_open_confirmed", "plain_file_open_dialog", "plain_file_take_unclaimed",
    "plain_file_read",         "plain_file_write",          "plain_file_save_copy",   "plain_file_close",
};

// The arguments of one call, read before anything runs.
struct Args {
  // Filled for plain_file_resolve_path and plain_file_open_confirmed; empty for the other
  // commands.
  std::string path;
  // Filled for read, write, save_copy and close; stays 0 for the commands that name no open file.
  std::uint64_t handle = 0;
  std::string content;
  // Filled for plain_file_write alone and handed to the registry's write together with the new
  // content.
  std::string expected_base;
};

// Takes a JSON whole number of zero or more; -1, 1.5 and "7" are refused. The 0 returned beside a
// refusal is only a filler, so the caller has to look at args.ok() before using the handle.
std::uint64_t handle_arg(ArgReader& args) {
  const nlohmann::json& v = args.value("handle");
  if (!args.ok()) return 0;
  if (!v.is_number_unsigned()) {
    args.refuse("handle");
    return 0;
  }
  return v.get<std::uint64_t>();
}

// What a dialog chose, when it is a local path.
PlainResult<std::optional<pf::fs::path>> local_choice(const std::optional<std::string>& picked) {
  // A cancelled dialog is a success holding an empty optional, not an error, so that the callers
  // can answer null for it.
  if (!picked) return std::optional<pf::fs::path>{};
  const pf::fs::path p(*picked);
  // The empty text that wait_open gives for an empty selection ends here as not_a_file, as do a
  // relative path such as notes/a.md and a text containing "://".
  if (picked->empty() || !p.is_absolute() || picked->find("://") != std::string::npos)
    return kelo::err(PlainFileError::of(Kind::not_a_file));
  return std::optional<pf::fs::path>{p};
}

// Turns the callback dialog into a plain call by blocking this thread on a future until the
// callback fills the promise. It therefore belongs on a pool thread, and the registry's lock must
// be free before the call.
std::optional<std::string> wait_open(framework::FrameworkPlatform& dialogs, App& app, const std::string& label) {
  // A promise can be moved but not copied; capturing a shared pointer to it keeps the callback
  // copyable.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  framework::OpenRequest request;
  request.title = "Open a markdown file";
  request.filters = {kMarkdownFilter};
  dialogs.open_dialog(app.shell(), label, std::move(request), [done](std::optional<std::vector<std::string>> picked) {
    // Cancelling and an empty selection are kept apart: no list gives nullopt, an empty list gives
    // an empty text, and a list of several paths gives its first.
    if (!picked) return done->set_value(std::nullopt);
    done->set_value(picked->empty() ? std::string() : picked->front());
  });
  return answer.get();
}

// Blocks like wait_open, but the dialog answers with a single optional path, which is passed on
// unchanged. The proposed name comes from the registry's copy_name.
std::optional<std::string> wait_save(framework::FrameworkPlatform& dialogs, App& app, const std::string& label,
                                     const std::string& proposed) {
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = done->get_future();
  framework::SaveRequest request;
  request.title = "Save a copy";
  request.default_path = proposed;
  request.filters = {kMarkdownFilter};
  dialogs.save_dialog(app.shell(), label, std::move(request),
                      [done](std::optional<std::string> picked) { done->set_value(std::move(picked)); });
  return answer.get();
}

// Resolves each guarded store against the application's directories; write_copy receives the list
// along with the chosen destination.
std::vector<kelo_format::dest_guard::ProtectedRoot> guarded_roots(const AppDirs& dirs) {
  std::vector<kelo_format::dest_guard::ProtectedRoot> roots;
  for (const auto store : diagnostics::kGuardedStores) roots.push_back(diagnostics::resolve(store, dirs));
  return roots;
}

// The command's answer as JSON text. Runs on the blocking pool.
PlainResult<std::string> run(const Options& o, App& app, pf::SharedPlainFileRegistry& registry,
                             std::string_view command, const Args& a, const std::string& window) {
  // Each use takes the lock for one registry call and releases it on return. Saving a copy uses it
  // twice, with the dialog in between.
  const auto with = [&](auto&& f) { return registry.with(f); };
  if (command == "plain_file_take_unclaimed")
    return with([](pf::PlainFileRegistry& r) -> PlainResult<std::string> { return pf::to_json_text(r.take_unclaimed()); });
  if (command == "plain_file_read")
    return with([&](pf::PlainFileRegistry& r) -> PlainResult<std::string> {
      auto c = r.read(a.handle);
      if (!c) return kelo::err(c.error());
      return pf::to_json_text(*c);
    });
  if (command == "plain_file_write")
    return with([&](pf::PlainFileRegistry& r) -> PlainResult<std::string> {
      auto hash = r.write(a.handle, a.content, a.expected_base);
      if (!hash) return kelo::err(hash.error());
      // The result of run must already be JSON text, because handle_plain_file passes it to
      // resolve_text; hence the dump here and the literal "null" elsewhere.
      return nlohmann::json(*hash).dump();
    });
  if (command == "plain_file_close")
    return with([&](pf::PlainFileRegistry& r) -> PlainResult<std::string> {
      r.close(a.handle);
      return std::string("null");
    });
  // The branches above need the registry alone and so work without a config directory. Everything
  // below needs one.
  if (!o->dirs.config) return kelo::err(kOther);
  const pf::fs::path& config = *o->dirs.config;
  if (command == "plain_file_resolve_path" || command == "plain_file_open_confirmed") {
    const auto canonical = pf::resolve_openable(config, pf::path_from_input(a.path));
    if (!canonical) return kelo::err(canonical.error());
    if (command == "plain_file_resolve_path") {
      const std::string text = canonical->string();
      // Paths may hold bytes that are not UTF-8, and the JSON library throws when it dumps such a
      // string, so the check has to come before the dump.
      if (!kelo::utf8::is_valid(std::string_view(text))) return kelo::err(PlainFileError::of(Kind::not_a_file));
      return nlohmann::json(text).dump();
    }
    // The answer is only null: the opened file reaches the main window through the event that
    // ingest_paths_reporting emits.
    auto opened = pf::ingest_paths_reporting(app, o->dirs, {canonical->string()});
    if (!opened) return kelo::err(opened.error());
    return std::string("null");
  }
  if (command == "plain_file_open_dialog") {
    // Checked before the dialog so that nobody picks a file only to have it refused.
    // ingest_paths_reporting reads the gate again, which covers a change made while the dialog was
    // open.
    if (!pf::read_gate(pf::gate_path(config))) return kelo::err(PlainFileError::of(Kind::gate_off));
    if (!o->dialogs) return kelo::err(kOther);
    const auto chosen = local_choice(wait_open(*o->dialogs, app, window));
    if (!chosen) return kelo::err(chosen.error());
    if (!*chosen) return std::string("null");
    // The first star unwraps the result, the second the optional inside it; both were tested
    // above.
    auto opened = pf::ingest_paths_reporting(app, o->dirs, {(*chosen)->string()});
    if (!opened) return kelo::err(opened.error());
    return std::string("null");
  }
  // plain_file_save_copy
  const auto name = with([&](pf::PlainFileRegistry& r) { return r.copy_name(a.handle); });
  // An error for the handle ends the command here, before a dialog is shown.
  if (!name) return kelo::err(name.error());
  if (!o->dialogs) return kelo::err(kOther);
  const auto chosen = local_choice(wait_save(*o->dialogs, app, window, *name));
  if (!chosen) return kelo::err(chosen.error());
  if (!*chosen) return std::string("null");
  const auto roots = guarded_roots(o->dirs);
  return with([&](pf::PlainFileRegistry& r) -> PlainResult<std::string> {
    // The handle is looked up afresh, since another command, such as a close, may have run while
    // the dialog was open. Success of copy_name does not promise success here.
    auto copy = r.write_copy(a.handle, a.content, **chosen, roots);
    if (!copy) return kelo::err(copy.error());
    return nlohmann::json(*copy).dump();
  });
}

// Answers true once the name is recognised, even when an argument is refused and nothing runs. The
// gate commands skip run and the registry.
bool handle_plain_file(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "gate_get" || c == "gate_set") {
    ArgReader args(inv);
    // The short circuit leaves "enabled" unread for gate_get, which therefore cannot be refused
    // for lacking it.
    const bool enabled = c == "gate_set" && args.boolean("enabled");
    if (!args.ok()) return true;
    inv.spawn([o, set = c == "gate_set", enabled](Responder& r) {
      if (!o->dirs.config) return r.reject(nlohmann::json::parse(pf::to_json_text(pf::PlainFileGateError{})));
      const auto file = pf::gate_path(*o->dirs.config);
      if (!set) return r.resolve(pf::read_gate(file));
      const auto written = pf::write_gate(file, enabled);
      if (!written) return r.reject(nlohmann::json::parse(pf::to_json_text(written.error())));
      r.resolve(nullptr);
    });
    return true;
  }
  if (std::find(std::begin(kRegistryCommands), std::end(kRegistryCommands), c) == std::end(kRegistryCommands))
    return false;
  ArgReader args(inv);
  Args a;
  // Each argument is read only for the commands that carry it, so no command is refused over a
  // field it does not use.
  if (c == "plain_file_resolve_path" || c == "plain_file_open_confirmed") a.path = args.text("path");
  if (c == "plain_file_read" || c == "plain_file_write" || c == "plain_file_save_copy" || c == "plain_file_close")
    a.handle = handle_arg(args);
  if (c == "plain_file_write" || c == "plain_file_save_copy") a.content = args.text("content");
  if (c == "plain_file_write") a.expected_base = args.text("expectedBase");
  if (!args.ok()) return true;
  auto registry = managed_or_fail<pf::SharedPlainFileRegistry>(inv, "PlainFileRegistry");
  if (!registry) return true;
  // The task may run after this function has returned, so it owns copies of the command name and
  // window label instead of views into the invocation. The application is held by bare pointer and
  // must outlive the task.
  inv.spawn([o, registry, app = &inv.app(), command = std::string(c), a = std::move(a),
             window = std::string(inv.window_label())](Responder& r) {
    auto out = app->runtime().run_blocking([&] { return run(o, *app, *registry, command, a, window); });
    // Two failures are unwrapped in turn: first that of the blocking call itself, then the error
    // run returned.
    if (!out) return r.reject(nlohmann::json::parse(pf::to_json_text(kOther)));
    if (!*out) return r.reject(nlohmann::json::parse(pf::to_json_text(out->error())));
    r.resolve_text(std::move(**out));
  });
  return true;
}

}  // namespace

Plugin plain_file_plugin(Options o) {
  Plugin p = make_plugin("plain-file", std::move(o), handle_plain_file);
  // Puts the registry among the application's states, where both the command handler and
  // ingest_paths_reporting look it up.
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<pf::SharedPlainFileRegistry>();  // an earlier one stays in force
    return {};
  };
  return p;
}

}  // namespace desktop::plugins
