// "attachment_export": one attachment of the unlocked vault written,
// decrypted, to a file the user chose. The vault is only read.
//
// The destination must have an existing parent directory outside the
// application's own directories (data, config, logs) and the vault (links
// resolved): a decrypted attachment, which may come from a shared-vault
// member or a web clip, must never replace settings, logs or vault files.
//
// The key material is a copy taken at the start; no slot guard is held, so a
// lock meanwhile does not interrupt the export. The plaintext is wiped on
// every path.
//
// Thread safety: run on a worker; decryption and the write go to the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo::runtime {
class Runtime;
}
namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kReadLogTarget = "kelo_core::plugins::attachments::commands::read";

enum class AttachmentExportErrorKind : std::uint8_t {
  Locked = 0,
  InvalidId = 1,
  NotFound = 2,
  Corrupt = 3,
  TargetAlreadyExists = 4,
  InvalidDestination = 5,
  InvalidVaultMeta = 6,
  Io = 7,
  JoinFailure = 8,
};

struct AttachmentExportError {
  AttachmentExportErrorKind kind = AttachmentExportErrorKind::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  friend bool operator==(const AttachmentExportError&, const AttachmentExportError&) = default;
};

// The variant name.
std::string_view attachment_export_error_kind(const AttachmentExportError& e) noexcept;
// {"kind": name}, Io with "detail": the IoFailureKind name.
nlohmann::json to_json_value(const AttachmentExportError& e);

kelo::Result<void, AttachmentExportError> attachment_export_with_dir(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                                     const VaultRuntimeState& state,
                                                                     const kelo_format::VaultIo& io,
                                                                     std::string_view id,
                                                                     const std::filesystem::path& destination,
                                                                     bool overwrite);

}  // namespace kelo_core::plugins::attachments
