/*
 * Opens notes in windows of their own and keeps a registry from window label to note id. The
 * command handler reads the arguments, then spawns the work: opening or revealing a window, or
 * taking a snapshot of all positions and sizes. A window is created hidden, registered, placed and
 * given its capture setting before it is shown. Its destroyed callback removes the entry and
 * announces the closing, and the teardown at lock destroys whatever the registry lists.
 */
#include "desktop/plugins/detached_window.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "desktop/command_args.hpp"
#include "desktop/screen_capture.hpp"
#include "kelo/log/log.hpp"

namespace desktop::detached_window {

namespace {

constexpr const char* kDetachedTarget = "kelo_desktop_lib::plugins::detached_window::commands";

// A double truncated toward zero and held to [lo, hi]; NaN is 0.
template <class Int>
Int saturate_to(double v) noexcept {
  // Tested first because NaN compares false with both limits and would reach the cast.
  if (std::isnan(v)) return 0;
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  // The limits are checked before the cast, since converting an out-of-range double to an integer
  // is undefined. For int32, -3.7 gives -3 and 1e12 gives 2147483647; for uint32, -5 gives 0.
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<Int>(std::trunc(v));
}

void emit_note_event(App& app, std::string_view event, std::string_view note_id) {
  // The payload is the id as a JSON string, with its quotes.
  app.emit(event, nlohmann::json(std::string(note_id)).dump());
}

// Closed by the user, at lock, or after a failed show: the entry goes (it
// may be gone already) and the web UI hears of it in every case.
void on_detached_destroyed(App& app, const std::string& label, const std::string& note_id) {
  if (const auto registry = app.states().get<DetachedWindowRegistry>()) registry->remove(label);
  emit_note_event(app, "detached://closed", note_id);
  kelo::log::info(kDetachedTarget, "", {{"event", "detached_window_closed"}});
}

nlohmann::ordered_json finite_or_null(double v) {
  // JSON has no NaN or infinity, so these are written as null.
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// Returns true once the command is one of its own, even if the arguments were refused or the
// registry is missing; false leaves the command to others.
bool handle_detached_window(Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "detached_window_open") {
    ArgReader args(inv);
    std::string note_id = args.text("noteId");
    std::optional<WindowGeometry> geometry;
    // A missing geometry and an explicit null both mean no geometry. A value that is there but
    // cannot be read refuses the call and is not ignored.
    if (const nlohmann::json* given = args.optional_value("geometry"); given && !given->is_null()) {
      geometry = read_geometry(*given);
      if (!geometry) args.refuse("geometry");
    }
    if (!args.ok()) return true;
    auto registry = managed_or_fail<DetachedWindowRegistry>(inv, "DetachedWindowRegistry");
    if (!registry) return true;
    // The spawned work shares ownership of the registry but holds the app by raw pointer, so the
    // app has to outlive it.
    inv.spawn([app = &inv.app(), registry, note_id = std::move(note_id), geometry](Responder& r) {
      const auto opened = open(*app, *registry, note_id, geometry);
      if (!opened) return r.reject(nlohmann::json(std::string(to_string(opened.error()))));
      r.resolve(nullptr);
    });
    return true;
  }
  if (c == "detached_window_snapshot") {
    auto registry = managed_or_fail<DetachedWindowRegistry>(inv, "DetachedWindowRegistry");
    if (!registry) return true;
    inv.spawn([app = &inv.app(), registry](Responder& r) { r.resolve_text(snapshot_json(snapshot(*app, *registry))); });
    return true;
  }
  return false;
}

}  // namespace

void DetachedWindowRegistry::register_window(std::string label, std::string note_id) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(label), std::move(note_id));
}

// An unknown label is no error, because the teardown may have cleared the registry before the
// destroyed callback arrives.
void DetachedWindowRegistry::remove(std::string_view label) {
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(label); it != entries_.end()) entries_.erase(it);
}

// The map is keyed by label, so finding a note means scanning the entries.
std::optional<std::string> DetachedWindowRegistry::label_for_note(std::string_view note_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [label, id] : entries_)
    if (id == note_id) return label;
  return std::nullopt;
}

// Returns copies so that callers can work on the windows without the lock. Destroying a window
// leads to remove, which takes this same lock.
std::vector<std::string> DetachedWindowRegistry::all_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> labels;
  labels.reserve(entries_.size());
  for (const auto& entry : entries_) labels.push_back(entry.first);
  return labels;
}

void DetachedWindowRegistry::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// Accepts [10, 20, 800, 600] or an object with x, y, width and height. An array must have exactly
// four numbers; extra keys in an object are ignored. It is all or nothing: one missing or
// non-numeric value gives no geometry.
std::optional<WindowGeometry> read_geometry(const nlohmann::json& value) {
  double v[4];
  if (value.is_array()) {
    if (value.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      if (!value[i].is_number()) return std::nullopt;
      v[i] = value[i].get<double>();
    }
  } else if (value.is_object()) {
    const char* const keys[] = {"x", "y", "width", "height"};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto it = value.find(keys[i]);
      if (it == value.end() || !it->is_number()) return std::nullopt;
      v[i] = it->get<double>();
    }
  } else {
    return std::nullopt;
  }
  return WindowGeometry{v[0], v[1], v[2], v[3]};
}

std::string snapshot_json(const std::vector<DetachedSnapshotEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json geometry;
    geometry["x"] = finite_or_null(e.geometry.x);
    geometry["y"] = finite_or_null(e.geometry.y);
    geometry["width"] = finite_or_null(e.geometry.width);
    geometry["height"] = finite_or_null(e.geometry.height);
    nlohmann::ordered_json entry;
    entry["noteId"] = e.note_id;
    entry["geometry"] = std::move(geometry);
    out.push_back(std::move(entry));
  }
  return out.dump();
}

std::string_view to_string(DetachedWindowError e) noexcept {
  switch (e) {
    case DetachedWindowError::InvalidNoteId:
      return "invalid-note-id";
    case DetachedWindowError::WindowCreateFailed:
      return "window-create-failed";
    case DetachedWindowError::WindowShowFailed:
      return "window-show-failed";
  }
  // Reached only by a value outside the enumerators.
  return "window-create-failed";
}

// Allows ASCII letters, digits and hyphens only, because the id becomes part of a window label and
// of a script.
bool is_valid_note_id(std::string_view note_id) noexcept {
  if (note_id.empty()) return false;
  // Read as unsigned char, so bytes above 127 are positive and simply fall outside the ranges.
  for (unsigned char c : note_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The id is placed between quotes without escaping, so it must have passed is_valid_note_id; open
// checks it before calling this.
std::string init_script(std::string_view note_id) {
  return "window.__KELO_DETACHED__ = true; window.__KELO_DETACHED_NOTE_ID__ = \"" + std::string(note_id) + "\";";
}

kelo::Result<void, DetachedWindowError> open(App& app, DetachedWindowRegistry& registry, std::string_view note_id,
                                             std::optional<WindowGeometry> geometry) {
  namespace capture = screen_capture;
  if (!is_valid_note_id(note_id)) {
    kelo::log::warn(kDetachedTarget, "", {{"stage", "detached_open"}, {"error_kind", "invalid-note-id"}});
    return kelo::err(DetachedWindowError::InvalidNoteId);
  }
  const std::string label = std::string(kLabelPrefix) + std::string(note_id);
  Shell& shell = app.shell();

  // The registry decides whether the note counts as open, which keeps a second request from
  // creating a second window for it.
  if (registry.label_for_note(note_id)) {
    // Its window may be gone with the destroyed event still on its way:
    // nothing is created then, the web UI still hears "opened".
    if (shell.find_window(label)) {
      constexpr std::string_view kSite = "detached_window_reveal";
      capture::raise_sequence(app, label, capture::mirror_effective(app, kSite), kSite);
    }
    emit_note_event(app, "detached://opened", note_id);
    kelo::log::info(kDetachedTarget, "", {{"event", "detached_window_revealed"}});
    return {};
  }

  WindowConfig config;
  config.label = label;
  config.page = "index.html";
  config.title = "Kelo";
  // Stays hidden until the placement and the capture setting are done, so the window does not
  // appear without them.
  config.visible = false;
  config.init_script = init_script(note_id);
  if (!shell.create_window(config)) {
    kelo::log::error(kDetachedTarget, "", {{"stage", "detached_open"}, {"error_kind", "window-create-failed"}});
    return kelo::err(DetachedWindowError::WindowCreateFailed);
  }
  (void)shell.on_window_destroyed(label, [app = &app, label, id = std::string(note_id)] {
    // The callback can run long after open has returned, so it owns copies of the label and the id
    // and does not keep the caller's view.
    on_detached_destroyed(*app, label, id);
  });
  // Registered only after the creation succeeded, so a failed creation leaves no entry to clean
  // up.
  registry.register_window(label, std::string(note_id));

  // Results are ignored here: a window that could not be moved or resized is still opened.
  // Fractions are cut off, so an x of 10.9 becomes 10.
  if (geometry) {
    (void)shell.set_window_position(
        label, {saturate_to<std::int32_t>(geometry->x), saturate_to<std::int32_t>(geometry->y)});
    (void)shell.set_window_size(
        label, {saturate_to<std::uint32_t>(geometry->width), saturate_to<std::uint32_t>(geometry->height)});
  }

  constexpr std::string_view kSite = "detached_window_create";
  // Applied while the window is still hidden, and once more after the show. mirror_effective is
  // asked again the second time, so a change in between is picked up.
  capture::apply_inner(app, label, capture::mirror_effective(app, kSite), kSite);
  // A window that cannot be shown is destroyed, so it does not linger hidden. Its destroyed
  // callback then announces a closing for which no "opened" was sent.
  if (!shell.show_window(label)) {
    kelo::log::error(kDetachedTarget, "", {{"stage", "detached_open"}, {"error_kind", "window-show-failed"}});
    // The destroyed handler takes the entry out.
    (void)shell.destroy_window(label);
    return kelo::err(DetachedWindowError::WindowShowFailed);
  }
  capture::apply_inner(app, label, capture::mirror_effective(app, kSite), kSite);
  emit_note_event(app, "detached://opened", note_id);
  kelo::log::info(kDetachedTarget, "", {{"event", "detached_window_opened"}});
  return {};
}

std::vector<DetachedSnapshotEntry> snapshot(App& app, const DetachedWindowRegistry& registry) {
  std::vector<DetachedSnapshotEntry> entries;
  Shell& shell = app.shell();
  for (const auto& label : registry.all_labels()) {
    // The prefix test makes the substr below yield exactly the note id. Entries whose window is
    // already gone are passed over.
    if (!label.starts_with(kLabelPrefix) || !shell.find_window(label)) continue;
    const auto position = shell.window_position(label);
    const auto size = shell.window_size(label);
    // A window whose position or size cannot be read is left out, so each entry has a full
    // geometry.
    if (!position || !size) continue;
    entries.push_back({label.substr(kLabelPrefix.size()),
                       {static_cast<double>(position->x), static_cast<double>(position->y),
                        static_cast<double>(size->width), static_cast<double>(size->height)}});
  }
  return entries;
}

// Works on a copy of the labels, so the registry's lock is free while windows are destroyed and
// their callbacks call remove.
void teardown_on_lock(App& app) {
  const auto registry = app.states().get<DetachedWindowRegistry>();
  if (!registry) return;
  Shell& shell = app.shell();
  for (const auto& label : registry->all_labels()) {
    if (!shell.find_window(label)) continue;
    (void)shell.hide_window(label);
    (void)shell.destroy_window(label);
  }
  // Also drops entries whose window was already gone. Callbacks that arrive later find nothing to
  // remove and still announce the closing.
  registry->clear();
}

Plugin init() {
  Plugin p;
  p.name = kPluginName;
  p.handler = handle_detached_window;
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    // A registry that is already managed is kept, so its entries for open windows are not lost.
    if (!app.states().get<DetachedWindowRegistry>()) app.states().manage(std::make_shared<DetachedWindowRegistry>());
    return {};
  };
  return p;
}

}  // namespace desktop::detached_window
