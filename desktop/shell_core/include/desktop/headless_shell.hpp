// HeadlessShell: the shell interface without a display. Windows are records;
// every delivered event is captured with its target, in order. The test
// double of every plugin: build the application over it, call commands with
// invoke_and_wait, and read what was emitted.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/ipc.hpp"
#include "desktop/shell_interface.hpp"

namespace desktop {

struct CapturedEvent {
  EventTarget target;
  std::string event;
  std::string payload_json;
  friend bool operator==(const CapturedEvent&, const CapturedEvent&) = default;
};

class HeadlessShell final : public Shell {
 public:
  kelo::Result<void, WindowError> create_window(const WindowConfig& config) override;
  kelo::Result<void, WindowError> show_window(std::string_view label) override;
  kelo::Result<void, WindowError> hide_window(std::string_view label) override;
  kelo::Result<void, WindowError> present_window(std::string_view label) override;
  kelo::Result<void, WindowError> reload_window(std::string_view label) override;
  kelo::Result<void, WindowError> renew_window(std::string_view label) override;
  kelo::Result<void, WindowError> set_window_decorated(std::string_view label, bool decorated) override;
  kelo::Result<void, WindowError> set_window_position(std::string_view label, WindowPosition position) override;
  kelo::Result<void, WindowError> set_window_size(std::string_view label, WindowSize size) override;
  kelo::Result<WindowPosition, WindowError> window_position(std::string_view label) const override;
  kelo::Result<WindowSize, WindowError> window_size(std::string_view label) const override;
  kelo::Result<void, WindowError> on_window_destroyed(std::string_view label, std::function<void()> handler) override;
  // Runs the window's destroyed handler, after the record is gone, on the
  // calling thread.
  kelo::Result<void, WindowError> destroy_window(std::string_view label) override;
  std::optional<WindowInfo> find_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;

  bool deliver_event(const EventTarget& target, std::string_view event,
                     std::string_view payload_json) noexcept override;

  // What a print does: write `bytes` (when set) to the path, then report
  // `failure` (none: success); or refuse the dispatch. Held prints wait for
  // release_held_prints.
  struct PrintScript {
    std::optional<std::string> bytes = std::string("%PDF-1.4\n%scripted\n");
    std::optional<CaptureFailureKind> failure;
    bool dispatch_fails = false;
    bool hold = false;
  };
  // Recorded as "print <label>" among the window calls; refused for a
  // window that does not exist.
  bool print_window_to_pdf(std::string_view label, const std::string& path, PrintDone done) override;
  void set_print_script(PrintScript script);
  // The paths the prints were asked to write, in order.
  std::vector<std::string> print_paths() const;
  // Runs the held prints' scripts now, on the calling thread; returns how many.
  std::size_t release_held_prints();
  // The recorded clipboard: none stands for a clipboard without text.
  std::optional<kelo::SecretString> clipboard_text() override;
  bool set_clipboard_text(const kelo::SecretString& text) override;
  void put_clipboard(std::optional<kelo::SecretString> value);
  // While set, set_clipboard_text fails and changes nothing.
  void set_clipboard_failing(bool failing);

  std::vector<CapturedEvent> events() const;
  void clear_events();
  // While set, every delivery fails and nothing is captured.
  void set_delivery_failing(bool failing);
  // While set, show_window fails (Backend) and changes nothing.
  void set_show_failing(bool failing);
  // The calls that change a window, in order: "show main", "hide main",
  // "present main", "reload main", "decorated main false", "position main
  // -50 20", "size main 0 400", "destroy main".
  std::vector<std::string> window_calls() const;
  void clear_window_calls();

 private:
  kelo::Result<void, WindowError> set_visible(std::string_view label, bool visible, std::string_view call);
  kelo::Result<void, WindowError> record(std::string_view label, std::string call);

  mutable std::mutex mu_;
  struct Frame {
    std::string label;
    WindowPosition position;
    WindowSize size;
    std::function<void()> on_destroyed;
  };
  Frame* frame(std::string_view label);

  std::vector<WindowInfo> windows_;  // creation order
  std::vector<Frame> frames_;        // one per window
  std::vector<CapturedEvent> events_;
  std::vector<std::string> window_calls_;
  struct HeldPrint {
    std::string path;
    PrintDone done;
    PrintScript script;
  };
  PrintScript print_script_;
  std::vector<std::string> print_paths_;
  std::vector<HeldPrint> held_prints_;
  bool delivery_failing_ = false;
  bool show_failing_ = false;
  std::optional<kelo::SecretString> clipboard_;
  bool clipboard_failing_ = false;
};

// Calls `app.invoke` and waits for the answer.
IpcAnswer invoke_and_wait(App& app, IpcCall call);

}  // namespace desktop
