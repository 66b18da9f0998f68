// The "detached-window" plugin: a note in a window of its own, labelled
// "note-" and the note id, loading the application page with a script that
// tells it which note it shows. The plugin opens such windows (or raises the
// open one), reports where they stand so the web UI can restore them after
// a restart, announces "detached://opened" and "detached://closed" (payload
// the note id), and closes them all when the vault locks.
//
// Errors of detached_window_open reach the web UI as bare JSON strings.
//
// Thread safety: the registry has one lock, held inside one operation only,
// never across a window operation; the rest may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/app.hpp"
#include "kelo/result.hpp"

namespace desktop::detached_window {

inline constexpr const char* kPluginName = "detached-window";
inline constexpr std::string_view kLabelPrefix = "note-";

// Open detached windows: label to note id. Managed by the plugin's set-up.
class DetachedWindowRegistry {
 public:
  // Replaces an entry of the same label.
  void register_window(std::string label, std::string note_id);
  void remove(std::string_view label);
  // The label of an entry for `note_id`, compared byte for byte.
  std::optional<std::string> label_for_note(std::string_view note_id) const;
  std::vector<std::string> all_labels() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// A window's outer frame in physical pixels.
struct WindowGeometry {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// {"x":..,"y":..,"width":..,"height":..} with numbers, other members
// ignored, or [x, y, width, height]; none for any other shape.
std::optional<WindowGeometry> read_geometry(const nlohmann::json& value);

struct DetachedSnapshotEntry {
  std::string note_id;
  WindowGeometry geometry;
  friend bool operator==(const DetachedSnapshotEntry&, const DetachedSnapshotEntry&) = default;
};

// [{"noteId":..,"geometry":{"x":..,"y":..,"width":..,"height":..}}], members
// in this order; a value that is not finite is null.
std::string snapshot_json(const std::vector<DetachedSnapshotEntry>& entries);

enum class DetachedWindowError { InvalidNoteId, WindowCreateFailed, WindowShowFailed };

// "invalid-note-id", "window-create-failed", "window-show-failed".
std::string_view to_string(DetachedWindowError e) noexcept;

// Non-empty, ASCII letters, digits and "-" only: safe in a label and inside
// the page script's quotes.
bool is_valid_note_id(std::string_view note_id) noexcept;

// The page script of a detached window for `note_id`.
std::string init_script(std::string_view note_id);

// Opens the note's window, or raises the one registered for it.
kelo::Result<void, DetachedWindowError> open(App& app, DetachedWindowRegistry& registry, std::string_view note_id,
                                             std::optional<WindowGeometry> geometry);

// The open detached windows whose frame could be read, in the registry's
// order.
std::vector<DetachedSnapshotEntry> snapshot(App& app, const DetachedWindowRegistry& registry);

// At lock: hides and destroys every registered window and empties the
// registry; nothing without a managed registry.
void teardown_on_lock(App& app);

Plugin init();

}  // namespace desktop::detached_window
