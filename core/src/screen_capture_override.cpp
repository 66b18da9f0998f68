/*
 * Keeps a persisted "disabled" flag in the app's config directory and applies changes to the
 * running shell. The startup read answers false on any failure, while a write reports its error.
 * Setting the flag goes to disk first, then to the shell's state, and last to the reapply that
 * acts on it.
 */
#include "kelo_core/screen_capture_override.hpp"

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "bool_record.hpp"

namespace kelo_core::screen_capture_override {

namespace {
constexpr std::string_view kField = "disabled";
using kelo_format::IoFailureKind;
}  // namespace

std::string_view to_string(ScreenCaptureOverrideErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ScreenCaptureOverrideErrorKind, KELO_SCREEN_CAPTURE_OVERRIDE_ERROR_KINDS).name(kind, "Parse");
}

nlohmann::json to_json_value(const ScreenCaptureOverrideError& e) {
  return kind_error_json(to_string(e.kind), io_detail(e));
}

std::string to_json_text(const ScreenCaptureOverrideAnswer& a) {
  // The ordered variant keeps keys in insertion order; plain nlohmann::json would sort them.
  nlohmann::ordered_json out;
  out["disabled"] = a.disabled;
  out["via_flag"] = a.via_flag;
  out["effective"] = a.effective;
  out["supported"] = a.supported;
  return out.dump();
}

bool read_at_startup(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto dir = host.app_config_dir();
  if (!dir || !io.create_dir_all(*dir)) return false;
  auto candidates = io.read_candidates(*dir / kFileName);
  if (!candidates) return false;
  // The first copy that parses decides, even when its value is false: the condition tests whether
  // a value was found, not the value.
  for (const auto& copy : *candidates)
    if (auto disabled = read_bool_record(copy, kField)) return *disabled;
  return false;
}

kelo::Result<void, ScreenCaptureOverrideError> write_override(const HostCtx& host, const kelo_format::VaultIo& io,
                                                              bool disabled) {
  auto dir = host.app_config_dir();
  if (!dir) return kelo::err(ScreenCaptureOverrideError::io_failure(IoFailureKind::Other));
  if (auto made = io.create_dir_all(*dir); !made) return kelo::err(ScreenCaptureOverrideError::io_failure(made.error()));
  const std::string text = write_bool_record(kField, disabled);
  if (auto w = io.write(*dir / kFileName, kelo_format::Bytes(text.begin(), text.end()),
                        kelo_format::WriteOptions::vault_file());
      !w)
    return kelo::err(ScreenCaptureOverrideError::io_failure(w.error()));
  return {};
}

kelo::Result<ScreenCaptureOverrideAnswer, ScreenCaptureOverrideError> screen_capture_override_set(
    const HostCtx& host, const kelo_format::VaultIo& io, const ScreenCaptureShell& shell, bool disabled) {
  // Returning here leaves the shell untouched, so the running state never gets ahead of the file.
  if (auto w = write_override(host, io, disabled); !w) return kelo::err(w.error());
  shell.set_persisted_override(disabled);
  const bool via_flag = shell.via_flag();
  kelo::log::info("kelo_core::screen_capture_override", "",
                  {{"event", "screen_capture_override_written"},
                   {"disabled", disabled},
                   {"via_flag", via_flag},
                   {"site", "runtime_apply"}});
  shell.reapply("runtime_apply");
  // Either source is enough: with disabled false and via_flag true, effective is still true.
  return ScreenCaptureOverrideAnswer{disabled, via_flag, disabled || via_flag, false};
}

}  // namespace kelo_core::screen_capture_override
