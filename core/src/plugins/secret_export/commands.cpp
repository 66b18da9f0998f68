/*
 * Writes a secret text to a path picked by the caller, after checking that the path stays clear of
 * the application's own directories. The arguments are taken out of the JSON first, with the
 * secret wiped from it; save_secret_text then gathers the protected roots and runs check and write
 * together on the blocking pool. Its outcomes pass through one logging helper, and the secret is
 * wiped before it returns.
 */
#include "kelo_core/secret_export.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/host.hpp"
#include "kelo_format/atomic_write.hpp"
#include "plugins/secret_export/destination.hpp"

namespace fs = std::filesystem;

namespace kelo_core::plugins::secret_export {

namespace {

namespace dest_guard = kelo_format::dest_guard;

// Logs the outcome and passes it on unchanged. Neither the path nor the contents reach the log; a
// failure is recorded only as one of two kinds.
SecretExportResult<void> logged(SecretExportResult<void> result) {
  if (result) {
    kelo::log::info(kLogTarget, "", {{"event", "secret_export_written"}, {"stage", "write"}});
  } else {
    const bool invalid = result.error().kind == SecretExportErrorKind::InvalidDestination;
    kelo::log::warn(kLogTarget, "",
                    {{"event", "secret_export_failed"}, {"stage", "write"}, {"kind", invalid ? "invalid_destination" : "io"}});
  }
  return result;
}

// The check runs directly before the write, in the same blocking task, so that little time passes
// between them. A refused destination returns before anything is written.
SecretExportResult<void> validate_and_write(const fs::path& destination, const std::vector<dest_guard::ProtectedRoot>& roots,
                                            const kelo::SecretString& contents) {
  if (auto valid = validate_secret_destination(destination, roots); !valid) return valid;
  auto written = kelo_format::atomic_write::atomic_write_unclobbered_private(destination, contents.bytes(), true);
  if (!written) return kelo::err(SecretExportError::io_failure(kelo_format::from_io_error_kind(written.error().code())));
  return {};
}

}  // namespace

std::string_view to_string(SecretExportErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(SecretExportErrorKind, KELO_SECRET_EXPORT_ERROR_KINDS).name(kind, "Io");
}

nlohmann::json to_json_value(const SecretExportError& e) {
  // Only the Io kind carries a payload; for the others the io field is not read.
  if (e.kind == SecretExportErrorKind::Io)
    return kelo::command_error_json(to_string(e.kind), {{"io_error_kind", e.io}});
  return kelo::command_error_json(to_string(e.kind));
}

void to_json(nlohmann::json& j, const SecretExportError& e) { j = to_json_value(e); }

// On failure the error is the name of the argument at fault; arguments that are not an object are
// reported as "contents". The JSON is changed: its copy of the secret is wiped.
kelo::Result<SaveSecretTextRequest, std::string_view> read_save_secret_text_args(nlohmann::json& args) {
  SaveSecretTextRequest request;
  if (!args.is_object()) return kelo::err(std::string_view("contents"));
  const auto contents = args.find("contents");
  if (contents == args.end() || !contents->is_string()) return kelo::err(std::string_view("contents"));
  // Taken by reference so that the wipe reaches the string inside the JSON and not a copy. This
  // comes before the path is looked at, so the secret is cleared even if the path is then refused.
  auto& text = contents->get_ref<std::string&>();
  request.contents = kelo::SecretString(text);
  kelo::wipe_string(text);
  const auto path = args.find("path");
  if (path == args.end() || !path->is_string()) return kelo::err(std::string_view("path"));
  request.path = path->get<std::string>();
  return request;
}

// With a root /data/app, the destination /data/app/x.txt is refused because its parent is the
// root, and /data because it lies above the root.
SecretExportResult<void> validate_secret_destination(const fs::path& destination,
                                                     std::span<const dest_guard::ProtectedRoot> roots) {
  // The system calls stop at a NUL: the file written would not be the one
  // whose parent was checked.
  if (destination.native().find('\0') != std::string::npos) return kelo::err(SecretExportError::invalid_destination());
  if (dest_guard::containment_refused(destination, roots) != dest_guard::ContainmentVerdict::Allowed)
    return kelo::err(SecretExportError::invalid_destination());
  if (!dest_guard::destination_spares_roots(destination, roots)) return kelo::err(SecretExportError::invalid_destination());
  return {};
}

// Owns the request by value, so it can wipe the contents on each way out.
SecretExportResult<void> save_secret_text(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                          SaveSecretTextRequest request) {
  const auto data_dir = host.app_data_dir();
  // Without the data directory there is no main root to check against, so the export is refused
  // and not written unchecked.
  if (!data_dir) {
    request.contents.wipe();
    return logged(kelo::err(SecretExportError::io_failure(kelo_format::IoFailureKind::Other)));
  }
  // The config and log directories hold settings, carriers and diagnostics:
  // a secret file must not land there either. A host without one has
  // nothing there to protect.
  std::vector<dest_guard::ProtectedRoot> roots{*data_dir};
  if (auto config = host.app_config_dir()) roots.emplace_back(std::move(config));
  if (auto log = host.app_log_dir()) roots.emplace_back(std::move(log));

  // The task borrows request and roots by reference; they stay valid because the call waits for
  // the result, and the wipe must come after it.
  auto joined = runtime.run_blocking([&] { return validate_and_write(request.path, roots, request.contents); });
  request.contents.wipe();
  if (!joined) return logged(kelo::err(SecretExportError::io_failure(kelo_format::IoFailureKind::Other)));
  return logged(std::move(*joined));
}

}  // namespace kelo_core::plugins::secret_export
