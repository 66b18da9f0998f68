/*
 * Keeps windows, their frames, delivered events, the clipboard and print jobs in memory, with no
 * real window behind them. Calls such as show, resize and destroy check the label, update the
 * record and append a line of text to window_calls_, which can be read back. windows_ and frames_
 * hold one entry each per label and grow and shrink together. mu_ guards this state, but destroy
 * handlers and print completions run after it is released. Flags and a print script make chosen
 * calls fail or wait.
 */
#include "desktop/headless_shell.hpp"

#include <algorithm>
#include <fstream>
#include <future>

namespace desktop {

namespace {

// A template so that const and non-const callers each get a fitting iterator. It takes no lock:
// the caller holds mu_ for the search and for as long as it uses the iterator.
template <class Windows>
auto find_record(Windows& windows, std::string_view label) {
  return std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.config.label == label; });
}

}  // namespace

// A malformed label is refused before the lock is taken and a label in use after it; neither
// refusal changes any record.
kelo::Result<void, WindowError> HeadlessShell::create_window(const WindowConfig& config) {
  if (!is_valid_window_label(config.label)) return kelo::err(WindowError::InvalidLabel);
  std::lock_guard lock(mu_);
  if (find_record(windows_, config.label) != windows_.end()) return kelo::err(WindowError::LabelTaken);
  windows_.push_back({config, config.visible});
  // Added under the same lock as the window, so a label that find_record knows is known to frame()
  // too. The size starts from the config, and no destroy handler is set yet.
  frames_.push_back({config.label, {}, {config.width, config.height}, {}});
  return {};
}

kelo::Result<void, WindowError> HeadlessShell::show_window(std::string_view label) {
  {
    // The flag is read in a scope of its own because set_visible locks mu_ again. While it is set,
    // even an unknown label gives Backend, not NotFound.
    std::lock_guard lock(mu_);
    if (show_failing_) return kelo::err(WindowError::Backend);
  }
  return set_visible(label, true, "show");
}

kelo::Result<void, WindowError> HeadlessShell::hide_window(std::string_view label) {
  return set_visible(label, false, "hide");
}

// show_failing_ is not consulted here, so presenting still works while showing is made to fail.
kelo::Result<void, WindowError> HeadlessShell::present_window(std::string_view label) {
  return set_visible(label, true, "present");
}

// Like the renew and decorated calls below, this changes no stored window state; the log entry is
// its whole effect.
kelo::Result<void, WindowError> HeadlessShell::reload_window(std::string_view label) {
  return record(label, "reload " + std::string(label));
}

kelo::Result<void, WindowError> HeadlessShell::renew_window(std::string_view label) {
  return record(label, "renew " + std::string(label));
}

kelo::Result<void, WindowError> HeadlessShell::set_window_decorated(std::string_view label, bool decorated) {
  return record(label, "decorated " + std::string(label) + (decorated ? " true" : " false"));
}

kelo::Result<void, WindowError> HeadlessShell::set_visible(std::string_view label, bool visible,
                                                           std::string_view call) {
  std::lock_guard lock(mu_);
  auto it = find_record(windows_, label);
  if (it == windows_.end()) return kelo::err(WindowError::NotFound);
  it->visible = visible;
  // Reached only for a known label, so a failed call leaves no entry. Hiding "main" logs "hide
  // main", and hiding it twice logs that twice.
  window_calls_.push_back(std::string(call) + " " + std::string(label));
  return {};
}

kelo::Result<void, WindowError> HeadlessShell::record(std::string_view label, std::string call) {
  std::lock_guard lock(mu_);
  if (find_record(windows_, label) == windows_.end()) return kelo::err(WindowError::NotFound);
  window_calls_.push_back(std::move(call));
  return {};
}

std::vector<std::string> HeadlessShell::window_calls() const {
  std::lock_guard lock(mu_);
  return window_calls_;
}

void HeadlessShell::clear_window_calls() {
  std::lock_guard lock(mu_);
  window_calls_.clear();
}

// Takes no lock. The pointer leads into frames_, so it is good only while the caller holds mu_ and
// adds or erases no frame.
HeadlessShell::Frame* HeadlessShell::frame(std::string_view label) {
  for (auto& f : frames_)
    if (f.label == label) return &f;
  return nullptr;
}

kelo::Result<void, WindowError> HeadlessShell::set_window_position(std::string_view label, WindowPosition position) {
  std::lock_guard lock(mu_);
  Frame* f = frame(label);
  if (!f) return kelo::err(WindowError::NotFound);
  f->position = position;
  window_calls_.push_back("position " + std::string(label) + " " + std::to_string(position.x) + " " +
                          std::to_string(position.y));
  return {};
}

kelo::Result<void, WindowError> HeadlessShell::set_window_size(std::string_view label, WindowSize size) {
  std::lock_guard lock(mu_);
  Frame* f = frame(label);
  if (!f) return kelo::err(WindowError::NotFound);
  f->size = size;
  // Size 800 by 600 on "main" is logged as "size main 800 600".
  window_calls_.push_back("size " + std::string(label) + " " + std::to_string(size.width) + " " +
                          std::to_string(size.height));
  return {};
}

kelo::Result<WindowPosition, WindowError> HeadlessShell::window_position(std::string_view label) const {
  std::lock_guard lock(mu_);
  // frame() is not const, hence the cast; the result is held as a pointer to const and only read.
  const Frame* f = const_cast<HeadlessShell*>(this)->frame(label);
  if (!f) return kelo::err(WindowError::NotFound);
  return f->position;
}

kelo::Result<WindowSize, WindowError> HeadlessShell::window_size(std::string_view label) const {
  std::lock_guard lock(mu_);
  const Frame* f = const_cast<HeadlessShell*>(this)->frame(label);
  if (!f) return kelo::err(WindowError::NotFound);
  return f->size;
}

kelo::Result<void, WindowError> HeadlessShell::on_window_destroyed(std::string_view label,
                                                                   std::function<void()> handler) {
  std::lock_guard lock(mu_);
  Frame* f = frame(label);
  if (!f) return kelo::err(WindowError::NotFound);
  // There is one handler per window: a second registration replaces the first.
  f->on_destroyed = std::move(handler);
  return {};
}

kelo::Result<void, WindowError> HeadlessShell::destroy_window(std::string_view label) {
  std::function<void()> destroyed;
  {
    std::lock_guard lock(mu_);
    auto it = find_record(windows_, label);
    if (it == windows_.end()) return kelo::err(WindowError::NotFound);
    windows_.erase(it);
    // The handler must be moved out before the next statement erases the frame that owns it.
    if (Frame* f = frame(label)) destroyed = std::move(f->on_destroyed);
    std::erase_if(frames_, [&](const Frame& f) { return f.label == label; });
    window_calls_.push_back("destroy " + std::string(label));
  }
  // Outside the lock: the handler may call the shell.
  if (destroyed) destroyed();
  return {};
}

namespace {

// The stream closes at the end of the inner block, so the file is complete before `done` hears of
// it. Bytes and failure are independent: a script may write a file and still report a failure.
void run_print(const HeadlessShell::PrintScript& script, const std::string& path, const PrintDone& done) {
  if (script.bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *script.bytes;
  }
  done(script.failure);
}

}  // namespace

// False means the print never started and `done` will not be called. True means `done` is called,
// either before this returns or, for a held print, from release_held_prints.
bool HeadlessShell::print_window_to_pdf(std::string_view label, const std::string& path, PrintDone done) {
  PrintScript script;
  {
    std::lock_guard lock(mu_);
    if (find_record(windows_, label) == windows_.end() || print_script_.dispatch_fails) return false;
    window_calls_.push_back("print " + std::string(label));
    print_paths_.push_back(path);
    // A copy, so a later set_print_script does not alter a print already accepted.
    script = print_script_;
    if (script.hold) {
      held_prints_.push_back({path, std::move(done), script});
      return true;
    }
  }
  // Runs after the lock is released, so `done` may call the shell.
  run_print(script, path, done);
  return true;
}

void HeadlessShell::set_print_script(PrintScript script) {
  std::lock_guard lock(mu_);
  print_script_ = std::move(script);
}

std::vector<std::string> HeadlessShell::print_paths() const {
  std::lock_guard lock(mu_);
  return print_paths_;
}

std::size_t HeadlessShell::release_held_prints() {
  std::vector<HeldPrint> held;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list first lets completions run unlocked. A print that a completion starts
    // and that is held in turn waits for the next release and is not in the returned count.
    held.swap(held_prints_);
  }
  for (auto& h : held) run_print(h.script, h.path, h.done);
  return held.size();
}

std::optional<WindowInfo> HeadlessShell::find_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = find_record(windows_, label);
  if (it == windows_.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w.config.label);
  return labels;
}

bool HeadlessShell::deliver_event(const EventTarget& target, std::string_view event,
                                  std::string_view payload_json) noexcept {
  // The function is noexcept, so an exception, such as a failed allocation while copying the
  // event, becomes false here. A target without a label skips the window check.
  try {
    std::lock_guard lock(mu_);
    if (delivery_failing_) return false;
    if (target.label && find_record(windows_, *target.label) == windows_.end()) return false;
    events_.push_back({target, std::string(event), std::string(payload_json)});
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<CapturedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::optional<kelo::SecretString> HeadlessShell::clipboard_text() {
  std::lock_guard lock(mu_);
  if (!clipboard_) return std::nullopt;
  // A clone, so the stored secret stays in place for the next read.
  return clipboard_->clone();
}

bool HeadlessShell::set_clipboard_text(const kelo::SecretString& text) {
  std::lock_guard lock(mu_);
  if (clipboard_failing_) return false;
  clipboard_ = text.clone();
  return true;
}

// Sets the content directly, whatever clipboard_failing_ says; nullopt empties the clipboard.
void HeadlessShell::put_clipboard(std::optional<kelo::SecretString> value) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(value);
}

void HeadlessShell::set_clipboard_failing(bool failing) {
  std::lock_guard lock(mu_);
  clipboard_failing_ = failing;
}

void HeadlessShell::set_show_failing(bool failing) {
  std::lock_guard lock(mu_);
  show_failing_ = failing;
}

void HeadlessShell::set_delivery_failing(bool failing) {
  std::lock_guard lock(mu_);
  delivery_failing_ = failing;
}

// Blocks until the call is answered, so it must not run on a thread the answer depends on. The
// completion refers to the local promise, which stays alive because get() waits for it. It relies
// on a single answer per call, since a second set_value would throw.
IpcAnswer invoke_and_wait(App& app, IpcCall call) {
  std::promise<IpcAnswer> answer;
  auto future = answer.get_future();
  app.invoke(std::move(call), [&answer](IpcAnswer a) { answer.set_value(std::move(a)); });
  return future.get();
}

}  // namespace desktop
