// The device-wide screen-capture override, "screen-capture.json" in the app
// config directory ({"disabled":true} or {"disabled":false}): when set, the
// windows are not hidden from screen capture. Read once at start-up (every
// problem reads as protection on) and changed by the "screen-capture"
// plugin's command, which keeps the file and the desktop shell's state in
// step.
//
// Thread safety: any thread; blocking (VaultIo inline).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/kind_error.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::screen_capture_override {

inline constexpr std::string_view kFileName = "screen-capture.json";

// The values are the list order, from 0.
#define KELO_SCREEN_CAPTURE_OVERRIDE_ERROR_KINDS(X) X(Io) X(Parse)
enum class ScreenCaptureOverrideErrorKind : std::uint8_t {
  KELO_SCREEN_CAPTURE_OVERRIDE_ERROR_KINDS(KELO_ENUM_ENUMERATOR)
};
std::string_view to_string(ScreenCaptureOverrideErrorKind kind) noexcept;
using ScreenCaptureOverrideError = KindError<ScreenCaptureOverrideErrorKind>;
nlohmann::json to_json_value(const ScreenCaptureOverrideError& e);

// The answer of screen_capture_override_set, keys in this order.
struct ScreenCaptureOverrideAnswer {
  bool disabled = false;   // the value just stored
  bool via_flag = false;   // switched off for this start by the command-line switch
  bool effective = false;  // disabled || via_flag
  bool supported = false;  // the platform can hide windows (never on Linux)
  friend bool operator==(const ScreenCaptureOverrideAnswer&, const ScreenCaptureOverrideAnswer&) = default;
};
// The JSON text, keys in declared order.
std::string to_json_text(const ScreenCaptureOverrideAnswer& answer);

// The start-up read: true when the override says disabled; false for every
// problem (no config directory, no file, nothing that decodes).
bool read_at_startup(const HostCtx& host, const kelo_format::VaultIo& io);

// Creates the config directory and writes the file atomically, 0600.
kelo::Result<void, ScreenCaptureOverrideError> write_override(const HostCtx& host, const kelo_format::VaultIo& io,
                                                              bool disabled);

// What the command needs of the desktop shell's screen-capture state.
struct ScreenCaptureShell {
  std::function<void(bool disabled)> set_persisted_override;
  std::function<bool()> via_flag;
  // Re-applies protection to the main window and every detached window.
  std::function<void(std::string_view reason)> reapply;
};

// The command body: writes the file (on failure nothing else changes), stores
// the flag in the shell state, logs, re-applies with "runtime_apply".
kelo::Result<ScreenCaptureOverrideAnswer, ScreenCaptureOverrideError> screen_capture_override_set(
    const HostCtx& host, const kelo_format::VaultIo& io, const ScreenCaptureShell& shell, bool disabled);

}  // namespace kelo_core::screen_capture_override
