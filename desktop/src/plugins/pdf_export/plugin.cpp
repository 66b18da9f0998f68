/*
 * Prints one note to a PDF through a hidden window and publishes it at the requested path. The
 * render command checks the destination, stages the note in PdfExportState and opens the window,
 * whose page can fetch the payload and must signal ready through two further commands. The render
 * sleeps on that state until the signal, a cancel or a deadline, then has the shell print into a
 * temporary file that is read back, checked, stamped and written to the destination. One session
 * runs at a time: begin() leaves Idle, and render_with_state resets it after destroying the
 * window. A lock teardown can cancel the wait.
 */
#include "desktop/plugins/pdf_export/plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "desktop/command_args.hpp"
#include "desktop/plugins/pdf_export/footer.hpp"
#include "desktop/screen_capture.hpp"
#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/dest_guard.hpp"

namespace desktop::pdf_export {

namespace fs = std::filesystem;
using Kind = PdfExportError::Kind;

namespace {

constexpr const char* kTarget = "kelo_desktop_lib::plugins::pdf_export::commands";
// The print is the program's own output of one note; nothing near this is
// a note.
constexpr std::uintmax_t kMaxCapture = std::uintmax_t{1} << 31;
// Bounds the retries when a temporary name is taken; any other open error ends the loop at once.
constexpr int kTempAttempts = 16;

PdfExportError of(Kind k) { return {k}; }
PdfExportError capture_failed(CaptureFailureKind c) { return {Kind::CaptureFailed, c}; }
// The capture value is a filler here: to_json reads that field for CaptureFailed and the io field
// for Io.
PdfExportError io_failed(const std::error_code& ec) {
  return {Kind::Io, CaptureFailureKind::Unsupported, kelo_format::from_io_error_kind(ec)};
}

std::string kind_name(const PdfExportError& e) { return std::string(to_string(e.kind)); }

// Dropping the error lets cleanup run twice on one path: a file that is already gone is no
// failure.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A fresh file beside the destination, created exclusively and 0600 before
// the print writes into it: a file of the same name that exists already is
// the user's and is never touched.
kelo::Result<fs::path, std::error_code> create_capture_tmp(const fs::path& destination) {
  std::error_code last;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    // The shared counter gives each attempt a new name, so a retry does not collide with the same
    // file again.
    const auto counter = kelo_format::atomic_write::UNCLOBBERED_TEMP_COUNTER.fetch_add(1);
    fs::path tmp = kelo_format::atomic_write::unclobbered_tmp_path(destination, counter);
    // The descriptor is closed at once because the print takes a path, not a descriptor; what
    // matters is that the file now exists with owner-only access.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return tmp;
    }
    last = std::error_code(errno, std::generic_category());
    // Another name helps only against a collision. A missing directory or a denied permission
    // would fail the same way on each attempt.
    if (errno != EEXIST) break;
  }
  return kelo::err(last);
}

// The print's completion, shared by the render and the print's callback.
// It outlives a render that stopped waiting: a late result then removes
// what the print wrote.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool delivered = false;
  // Set under mu by a render that timed out; it hands the duty of removing tmp to the late
  // deliver().
  bool abandoned = false;
  std::optional<CaptureFailureKind> outcome;
  // Filled in before the callback is handed out and not changed after, so deliver() can read it
  // without the lock.
  fs::path tmp;

  // The first result wins. After a normal answer the Sender's destructor still delivers
  // ChannelClosed, and the delivered flag makes that a no-op.
  void deliver(std::optional<CaptureFailureKind> result) {
    bool late = false;
    {
      std::lock_guard lock(mu);
      if (delivered) return;
      delivered = true;
      outcome = result;
      late = abandoned;
    }
    cv.notify_all();
    if (late) remove_quietly(tmp);
  }
};

// Reports ChannelClosed when the print drops its callback unanswered.
struct Sender {
  explicit Sender(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
  // A copy would run the destructor twice, and the first run could report ChannelClosed while the
  // print is still going.
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { completion->deliver(CaptureFailureKind::ChannelClosed); }
  std::shared_ptr<Completion> completion;
};

// Returns an empty optional on success and the failure kind otherwise. The caller removes tmp on
// failure, and deliver() removes it again if the print answers after the timeout.
std::optional<CaptureFailureKind> capture(App& app, const fs::path& tmp, std::chrono::milliseconds limit) {
  auto completion = std::make_shared<Completion>();
  completion->tmp = tmp;
  auto sender = std::make_shared<Sender>(completion);
  const bool dispatched = app.shell().print_window_to_pdf(
      kWindowLabel, tmp.string(), [sender](std::optional<CaptureFailureKind> r) { sender->completion->deliver(r); });
  if (!dispatched) return CaptureFailureKind::Dispatch;
  // Drops the render's own reference, leaving the callback's. Without this the Sender would live
  // as long as this wait, and a print that dropped its callback would look like a timeout instead
  // of ChannelClosed.
  sender.reset();
  std::unique_lock lock(completion->mu);
  // The flag is tested and abandoned is set under one lock, so either this wait sees the result or
  // deliver() sees the abandonment; no result falls between the two.
  if (!completion->cv.wait_for(lock, limit, [&] { return completion->delivered; })) {
    completion->abandoned = true;
    return CaptureFailureKind::Timeout;
  }
  return completion->outcome;
}

// Looks the window up first because this also runs when creation failed or when a teardown has
// already destroyed it.
void destroy_export_window(App& app) {
  if (app.shell().find_window(kWindowLabel)) (void)app.shell().destroy_window(kWindowLabel);
}

// Managed PdfExportTimings override the defaults, which apply when none are registered.
Timings timings_of(App& app) {
  if (const auto t = app.states().get<PdfExportTimings>()) return t->timings;
  return {};
}

// An early refusal, before a session or window exists. With overwrite off, any existing target is
// refused here, but one may still appear during the print, so the final write is given the flag
// again.
kelo::Result<void, PdfExportError> check_destination(const fs::path& target, bool overwrite) {
  std::error_code ec;
  if (!kelo_format::dest_guard::parent_dir_ok(target)) return kelo::err(of(Kind::InvalidDestination));
  if (fs::is_directory(target, ec)) return kelo::err(of(Kind::InvalidDestination));
  struct stat st {};
  if (!overwrite && ::stat(target.c_str(), &st) == 0) return kelo::err(of(Kind::TargetAlreadyExists));
  return {};
}

// Steps from the window on; the caller ends the render whatever this gives.
kelo::Result<void, PdfExportError> run_staged(App& app, PdfExportState& state, const RenderRequest& request) {
  const Timings timings = timings_of(app);
  WindowConfig config;
  config.label = kWindowLabel;
  config.page = "pdf-export.html";
  config.title = "Kelo";
  config.visible = false;
  config.focus = false;
  config.skip_taskbar = true;
  if (!app.shell().create_window(config)) {
    kelo::log::error(kTarget, "pdf_export hidden window creation failed",
                     {{"stage", "window_create"}, {"error_kind", "WindowCreateFailed"}});
    return kelo::err(of(Kind::WindowCreateFailed));
  }
  screen_capture::apply_inner(app, kWindowLabel, true, "pdf_export_window");

  // The limit is a fixed point on the steady clock, so neither spurious wakeups nor wall clock
  // changes stretch it.
  const auto phase = state.wait_ready(std::chrono::steady_clock::now() + timings.ready);
  if (!phase) {
    kelo::log::error(kTarget, "pdf_export hidden window missed the readiness deadline",
                     {{"stage", "ready_wait"}, {"error_kind", "RenderTimeout"}});
    return kelo::err(of(Kind::RenderTimeout));
  }
  if (*phase == ExportPhase::Cancelled) {
    kelo::log::warn(kTarget, "pdf_export cancelled mid-flight (lock teardown cleared the payload)",
                    {{"stage", "ready_wait"}, {"error_kind", "PayloadMissing"}});
    return kelo::err(of(Kind::PayloadMissing));
  }

  const fs::path destination(request.target_path);
  // Created after the page is ready, so a failed window, a timeout or a cancel before this point
  // leaves no temporary file to clean up.
  auto tmp = create_capture_tmp(destination);
  if (!tmp) return kelo::err(io_failed(tmp.error()));
  if (const auto failure = capture(app, *tmp, timings.capture)) {
    (void)app.runtime().run_blocking([&] { remove_quietly(*tmp); });
    kelo::log::error(kTarget, "pdf_export native capture failed",
                     {{"stage", "capture"}, {"error_kind", "CaptureFailed"},
                      {"capture_failure_kind", std::string(to_string(*failure))}});
    return kelo::err(capture_failed(*failure));
  }

  auto title = state.title_for_stamp();
  // Two results are nested: the outer one tells whether the worker finished, the inner one is what
  // finalize_capture_output returned.
  auto finalized = app.runtime().run_blocking([&] {
    return finalize_capture_output(*tmp, destination, request.overwrite, std::move(title));
  });
  if (!finalized) {
    // finalize_capture_output removes tmp on its own returns; this covers a worker that never got
    // that far.
    remove_quietly(*tmp);
    kelo::log::error(kTarget, "pdf_export finalize worker panicked or runtime shutdown",
                     {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return kelo::err(of(Kind::JoinFailure));
  }
  return std::move(*finalized);
}

void answer(Responder& r, const kelo::Result<void, PdfExportError>& result) {
  if (result) return r.resolve(nullptr);
  r.reject(to_json(result.error()));
}

// True means the command name belongs to this plugin, even when arguments or state were missing;
// false leaves the command unclaimed.
bool handle(Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "pdf_export_render") {
    ArgReader args(inv);
    RenderRequest request;
    request.html = args.secret("html");
    request.title = args.optional_secret("title");
    request.target_path = args.text("targetPath");
    request.overwrite = args.boolean("overwrite");
    if (!args.ok()) return true;
    auto state = managed_or_fail<PdfExportState>(inv, "PdfExportState");
    if (!state) return true;
    // The task holds a share of the state but a bare pointer to the app, so the app must outlive
    // it.
    inv.spawn([app = &inv.app(), state, request = std::move(request)](Responder& r) mutable {
      answer(r, render_with_state(*app, *state, std::move(request)));
    });
    return true;
  }
  if (c == "pdf_export_payload") {
    auto state = managed_or_fail<PdfExportState>(inv, "PdfExportState");
    if (!state) return true;
    inv.spawn([state](Responder& r) {
      auto payload = state->fetch_payload();
      if (!payload) {
        kelo::log::warn(kTarget, "pdf_export_payload requested with no staged session",
                        {{"stage", "payload_fetch"}, {"error_kind", "PayloadMissing"}});
        return r.reject(to_json(of(Kind::PayloadMissing)));
      }
      std::string text = "{\"html\":" + json_string_text(payload->html) + ",\"title\":" +
                         (payload->title ? json_string_text(*payload->title) : std::string("null")) + "}";
      // fetch_payload() returns plain string copies, not SecretStrings, so they are overwritten by
      // hand once the JSON text is built.
      kelo::secure_wipe(payload->html.data(), payload->html.size());
      if (payload->title) kelo::secure_wipe(payload->title->data(), payload->title->size());
      r.resolve_text(std::move(text));
    });
    return true;
  }
  if (c == "pdf_export_ready") {
    auto state = managed_or_fail<PdfExportState>(inv, "PdfExportState");
    if (!state) return true;
    inv.spawn([state](Responder& r) {
      if (!state->signal_ready()) {
        kelo::log::warn(kTarget, "pdf_export_ready from a stale or cancelled session",
                        {{"stage", "ready_signal"}, {"error_kind", "PayloadMissing"}});
        return r.reject(to_json(of(Kind::PayloadMissing)));
      }
      r.resolve(nullptr);
    });
    return true;
  }
  return false;
}

}  // namespace

// The kind's number indexes the list, so the enum and the macro list must keep the same order.
std::string_view to_string(PdfExportError::Kind k) noexcept {
  static constexpr std::string_view names[] = {KELO_PDF_EXPORT_ERROR_KINDS(KELO_ENUM_NAME)};
  return names[static_cast<std::size_t>(k)];
}

// CaptureFailed and Io carry a second text that narrows the cause; the other kinds are sent alone.
nlohmann::json to_json(const PdfExportError& e) {
  if (e.kind == Kind::CaptureFailed) return kelo::command_error_json("CaptureFailed", std::string(to_string(e.capture)));
  if (e.kind == Kind::Io) return kelo::command_error_json("Io", std::string(kelo_format::to_string(e.io)));
  return kelo::command_error_json(to_string(e.kind));
}

// Takes the session if the phase is Idle. A Cancelled phase refuses too, so a new export has to
// wait until the cancelled one has wound up and called reset(). Refused texts are wiped here.
kelo::Result<void, PdfExportError> PdfExportState::begin(kelo::SecretString html,
                                                         std::optional<kelo::SecretString> title) {
  std::lock_guard lock(mu_);
  if (phase_ != ExportPhase::Idle) {
    html.wipe();
    if (title) title->wipe();
    return kelo::err(of(Kind::ExportInProgress));
  }
  payload_.emplace(Staged{std::move(html), std::move(title)});
  phase_ = ExportPhase::Staged;
  return {};
}

// Copies without consuming, so the page may fetch again while the session lasts. Empty before
// begin() and after a teardown or reset.
std::optional<PdfExportPayload> PdfExportState::fetch_payload() const {
  std::lock_guard lock(mu_);
  if (!payload_) return std::nullopt;
  PdfExportPayload out{std::string(payload_->html.view()), std::nullopt};
  if (payload_->title) out.title = std::string(payload_->title->view());
  return out;
}

std::optional<std::string> PdfExportState::title_for_stamp() const {
  std::lock_guard lock(mu_);
  if (!payload_ || !payload_->title) return std::nullopt;
  return std::string(payload_->title->view());
}

// Moves Staged to Ready once; a second signal, or one after a cancel or reset, returns false and
// wakes nobody.
bool PdfExportState::signal_ready() {
  {
    std::lock_guard lock(mu_);
    if (phase_ != ExportPhase::Staged) return false;
    phase_ = ExportPhase::Ready;
  }
  changed_.notify_all();
  return true;
}

// Returns Ready or Cancelled, or nothing at the deadline. A signal that came before the call is
// seen at once, since the phase is tested before sleeping.
std::optional<ExportPhase> PdfExportState::wait_ready(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Waiting on the state's own lock: a signal between the read and the
  // sleep cannot be lost.
  const bool done = changed_.wait_until(
      lock, deadline, [&] { return phase_ == ExportPhase::Ready || phase_ == ExportPhase::Cancelled; });
  if (!done) return std::nullopt;
  return phase_;
}

// Drops the texts in any phase but cancels only a running session. Idle stays Idle, otherwise a
// lock with no export running would make the next begin() fail.
void PdfExportState::clear_for_teardown() {
  bool woke = false;
  {
    std::lock_guard lock(mu_);
    payload_.reset();  // the texts wipe themselves
    if (phase_ == ExportPhase::Staged || phase_ == ExportPhase::Ready) {
      phase_ = ExportPhase::Cancelled;
      woke = true;
    }
  }
  if (woke) changed_.notify_all();
}

// Wakes nobody: render_with_state calls this after its own wait has returned.
void PdfExportState::reset() {
  std::lock_guard lock(mu_);
  payload_.reset();
  phase_ = ExportPhase::Idle;
}

ExportPhase PdfExportState::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

bool PdfExportState::has_payload() const {
  std::lock_guard lock(mu_);
  return payload_.has_value();
}

// Runs one export from check to cleanup and blocks the calling thread throughout.
kelo::Result<void, PdfExportError> render_with_state(App& app, PdfExportState& state, RenderRequest request) {
  if (auto checked = check_destination(request.target_path, request.overwrite); !checked) {
    kelo::log::error(kTarget, "pdf_export destination rejected",
                     {{"stage", "dest_check"}, {"error_kind", kind_name(checked.error())}});
    return checked;
  }
  // Returns without cleanup, because the window and the state belong to the export already
  // running; destroying them here would break it.
  if (auto begun = state.begin(std::move(request.html), std::move(request.title)); !begun) {
    kelo::log::warn(kTarget, "pdf_export session already active",
                    {{"stage", "stash"}, {"error_kind", "ExportInProgress"}});
    return begun;
  }
  const auto started = std::chrono::steady_clock::now();
  // The html and title have been moved into the state by now; the staged steps use the path and
  // the overwrite flag of the request.
  auto result = run_staged(app, state, request);
  // The window goes before the reset, so the phase does not return to Idle, and no new session can
  // begin, while the old window still holds the shared label.
  destroy_export_window(app);
  state.reset();
  const auto duration_ms = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (result) {
    kelo::log::info(kTarget, "pdf_export capture + atomic publish succeeded",
                    {{"event", "pdf_exported"}, {"duration_ms", duration_ms}});
  } else {
    kelo::log::error(kTarget, "pdf_export failed",
                     {{"stage", "pdf_export"}, {"error_kind", kind_name(result.error())}, {"duration_ms", duration_ms}});
  }
  return result;
}

kelo::Result<void, PdfExportError> finalize_capture_output(const fs::path& tmp, const fs::path& destination,
                                                           bool overwrite, std::optional<std::string> title,
                                                           WriteFn write) {
  // Every return goes through here, so tmp is removed on success and failure alike. The bytes are
  // in memory by then, or the export has failed.
  auto finish = [&](kelo::Result<void, PdfExportError> r) {
    remove_quietly(tmp);
    if (!r)
      kelo::log::error(kTarget, "pdf_export finalize failed",
                       {{"stage", "finalize_write"}, {"error_kind", kind_name(r.error())}});
    return r;
  };
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream in(tmp, std::ios::binary);
    if (!in) {
      const std::error_code ec(errno, std::generic_category());
      if (ec == std::errc::no_such_file_or_directory) return finish(kelo::err(capture_failed(CaptureFailureKind::OutputMissing)));
      return finish(kelo::err(io_failed(ec)));
    }
    std::error_code ec;
    const auto size = fs::file_size(tmp, ec);
    if (ec) return finish(kelo::err(io_failed(ec)));
    // Checked before the buffer is sized, so an oversized file costs no memory. Exactly 2147483648
    // bytes still passes.
    if (size > kMaxCapture) return finish(kelo::err(io_failed(std::make_error_code(std::errc::file_too_large))));
    bytes.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::size_t>(in.gcount()) != bytes.size())
      return finish(kelo::err(io_failed(std::make_error_code(std::errc::io_error))));
  }
  // create_capture_tmp made the file empty, so a print that reported success but wrote nothing
  // shows up here as 0 bytes and is reported as OutputMissing. At least four bytes are needed to
  // compare the PDF marker.
  if (bytes.size() <= 3 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != "%PDF")
    return finish(kelo::err(capture_failed(CaptureFailureKind::OutputMissing)));

  auto stamped = stamp_footer(bytes, title ? *title : std::string("Untitled"));
  // The footer is optional: if stamping fails, bytes still holds the capture as printed, and that
  // is published.
  if (stamped) {
    bytes = std::move(*stamped);
  } else {
    kelo::log::warn(kTarget, "pdf_export footer stamp failed; publishing the unstamped capture",
                    {{"stage", "pdf_footer"}, {"error_kind", std::string(to_string(stamped.error()))}});
  }
  // An empty write falls back to the real atomic writer; a caller can pass another to replace this
  // step.
  const auto written = (write ? write : kelo_format::atomic_write::atomic_write_unclobbered)(destination, bytes, overwrite);
  if (!written) {
    if (written.error().code() == std::errc::file_exists) return finish(kelo::err(of(Kind::TargetAlreadyExists)));
    return finish(kelo::err(io_failed(written.error().code())));
  }
  return finish({});
}

// Clearing the state wakes a render still waiting for readiness, which then returns PayloadMissing
// and does its own cleanup and reset.
void teardown_on_lock(App& app) {
  destroy_export_window(app);
  if (const auto state = app.states().get<PdfExportState>()) state->clear_for_teardown();
}

Plugin init() {
  Plugin p;
  p.name = kPluginName;
  p.handler = handle;
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    // A state registered earlier is kept, so a repeated setup does not replace a session in
    // progress.
    if (!app.states().get<PdfExportState>()) app.states().manage(std::make_shared<PdfExportState>());
    return {};
  };
  return p;
}

}  // namespace desktop::pdf_export
