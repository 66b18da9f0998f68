// The front door of the core's "secret_export" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_format/vault_io.hpp"

// Saving a secret text the web UI hands over (for the user to keep outside
// the application) into a file the user chose: the command "save_secret_text"
// of the plugin "secret-export". No vault needs to be open and no vault data
// is read. The destination must have an existing parent directory outside the
// application's own directories (data, config, logs; links resolved), so a
// secret can never overwrite or nest into vault storage, settings or logs.
// The write is the private collision-free atomic write with overwriting
// allowed: the destination keeps its old content or gets the whole text,
// mode 0600.
//
// The text lives in a wiping container from the request on and is wiped on
// every path. Neither log event carries the path or the text.
//
// Log events under kelo_core::plugins::secret_export::commands.
//
// Thread safety: run on a worker; the file work goes to the blocking pool.

namespace kelo::runtime {
class Runtime;
}
namespace kelo_core {
class HostCtx;
}

namespace kelo_core::plugins::secret_export {

inline constexpr std::string_view kLogTarget = "kelo_core::plugins::secret_export::commands";

// The values are the list order, from 0.
#define KELO_SECRET_EXPORT_ERROR_KINDS(X) X(InvalidDestination) X(Io)
enum class SecretExportErrorKind : std::uint8_t { KELO_SECRET_EXPORT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

std::string_view to_string(SecretExportErrorKind kind) noexcept;

struct SecretExportError {
  SecretExportErrorKind kind = SecretExportErrorKind::Io;
  // Io only.
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;

  static SecretExportError invalid_destination() noexcept { return {SecretExportErrorKind::InvalidDestination}; }
  static SecretExportError io_failure(kelo_format::IoFailureKind k) noexcept {
    return {SecretExportErrorKind::Io, k};
  }
  friend bool operator==(const SecretExportError& a, const SecretExportError& b) noexcept {
    return a.kind == b.kind && (a.kind != SecretExportErrorKind::Io || a.io == b.io);
  }
};

// {"kind": "InvalidDestination"} or {"kind": "Io", "detail": {"io_error_kind": K}}.
nlohmann::json to_json_value(const SecretExportError& e);
void to_json(nlohmann::json& j, const SecretExportError& e);

template <class T>
using SecretExportResult = kelo::Result<T, SecretExportError>;

// The command's arguments.
struct SaveSecretTextRequest {
  std::filesystem::path path;
  kelo::SecretString contents;
};

// Reads "path" and "contents" (both strings). The text is moved into the
// wiping container and its copy in `args` wiped and emptied, whatever else
// is wrong. Error: the name of the argument that is missing or not a string,
// for the shell's InvalidArgs.
kelo::Result<SaveSecretTextRequest, std::string_view> read_save_secret_text_args(nlohmann::json& args);

// The command. Without an app data directory: Io(Other). The protected roots
// are the app data directory and, when the host has them, the app config and
// log directories. Success is answered as null.
SecretExportResult<void> save_secret_text(kelo::runtime::Runtime& runtime, const HostCtx& host,
                                          SaveSecretTextRequest request);

}  // namespace kelo_core::plugins::secret_export
