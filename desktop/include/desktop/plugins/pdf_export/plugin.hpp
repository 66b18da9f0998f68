// The "pdf-export" plugin: a note the web UI rendered to HTML becomes a PDF
// at a path the user chose. The render stages the HTML and title in memory,
// opens the hidden window "pdf-export" on the print page, waits for the page
// to lay them out, prints the window to a temporary file beside the
// destination, stamps the footer and publishes the file atomically. One
// export runs at a time; locking the vault tears it down.
//
// Thread safety: PdfExportState has one lock, held only to copy, move or
// wipe its fields, never across a wait or a window call. It takes no other
// lock while held (last in the lock order).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "desktop/app.hpp"
#include "desktop/shell_interface.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::pdf_export {

inline constexpr const char* kPluginName = "pdf-export";
inline constexpr const char* kWindowLabel = "pdf-export";

#define KELO_PDF_EXPORT_ERROR_KINDS(X) \
  X(ExportInProgress)                  \
  X(InvalidDestination)                \
  X(TargetAlreadyExists)               \
  X(WindowCreateFailed)                \
  X(RenderTimeout)                     \
  X(PayloadMissing)                    \
  X(CaptureFailed)                     \
  X(Io)                                \
  X(JoinFailure)
struct PdfExportError {
  enum class Kind { KELO_PDF_EXPORT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
  Kind kind;
  CaptureFailureKind capture = CaptureFailureKind::Unsupported;       // CaptureFailed only
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  friend bool operator==(const PdfExportError&, const PdfExportError&) = default;
};
std::string_view to_string(PdfExportError::Kind k) noexcept;
// {"kind"}, with "detail" the inner kind's name for CaptureFailed and Io.
nlohmann::json to_json(const PdfExportError& e);

enum class ExportPhase : std::uint8_t { Idle = 0, Staged = 1, Ready = 2, Cancelled = 3 };

struct PdfExportPayload {
  std::string html;
  std::optional<std::string> title;
};

class PdfExportState {
 public:
  // Refused with ExportInProgress unless Idle; the refused texts are wiped.
  kelo::Result<void, PdfExportError> begin(kelo::SecretString html, std::optional<kelo::SecretString> title);
  std::optional<PdfExportPayload> fetch_payload() const;
  std::optional<std::string> title_for_stamp() const;
  // Staged -> Ready, waking the waiters; false in any other phase.
  bool signal_ready();
  // Ready or Cancelled; none at the deadline.
  std::optional<ExportPhase> wait_ready(std::chrono::steady_clock::time_point deadline);
  // Wipes the payload; Staged or Ready become Cancelled.
  void clear_for_teardown();
  void reset();
  ExportPhase phase() const;
  bool has_payload() const;

 private:
  struct Staged {
    kelo::SecretString html;
    std::optional<kelo::SecretString> title;
  };
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Staged> payload_;
  ExportPhase phase_ = ExportPhase::Idle;
};

// What the render waits for; a test shortens them.
struct Timings {
  std::chrono::milliseconds ready{30000};
  std::chrono::milliseconds capture{30000};
};
// Managed beside the state by tests that want other timings.
struct PdfExportTimings {
  Timings timings;
};

// Seams of the publication, for faults a test cannot make on a real disk.
using WriteFn = kelo::Result<void, std::system_error> (*)(const std::filesystem::path&,
                                                         std::span<const std::uint8_t>, bool);

struct RenderRequest {
  kelo::SecretString html;
  std::optional<kelo::SecretString> title;
  std::string target_path;
  bool overwrite = false;
};

// The whole render; blocks (run it as a task).
kelo::Result<void, PdfExportError> render_with_state(App& app, PdfExportState& state, RenderRequest request);

// Reads the capture, stamps it (publishing it unstamped when that fails),
// publishes it at `destination` and removes `tmp` in every case.
kelo::Result<void, PdfExportError> finalize_capture_output(const std::filesystem::path& tmp,
                                                           const std::filesystem::path& destination,
                                                           bool overwrite, std::optional<std::string> title,
                                                           WriteFn write = nullptr);

// Destroys the hidden window, then cancels a staged export.
void teardown_on_lock(App& app);

Plugin init();

}  // namespace desktop::pdf_export
