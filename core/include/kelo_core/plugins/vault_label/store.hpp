// The sealed copy of a vault's display name in "vault.label" in the vault
// root ("KLL1", sealed under the vault's label key from the keychain, bound
// to the vault id), so the vault picker can name a vault before it is
// unlocked.
//
// Thread safety: any thread; VaultIo is called inline (blocking pool).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::vault_label {

inline constexpr std::string_view kLabelFileName = "vault.label";

// What reading a label gave.
struct LabelText {
  std::string text;
};
struct LabelAbsent {};       // no file
struct LabelUnreadable {};   // the file does not open with the key in the keychain
struct LabelUnavailable {};  // the file or the keychain could not be read now
using LabelReadOutcome = std::variant<LabelText, LabelAbsent, LabelUnreadable, LabelUnavailable>;

std::filesystem::path label_path(const std::filesystem::path& vault_root);

// Never creates a key.
LabelReadOutcome read_label(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                            const std::filesystem::path& vault_root, const VaultId& vault);
// EmptyLabel, LabelTooLong (over 4096 bytes), the key errors, Backend when
// sealing fails, Io when the write fails (the old file stays).
LabelResult<void> write_label(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                              const std::filesystem::path& vault_root, const VaultId& vault,
                              std::string_view label);
// An absent file counts as removed.
LabelResult<void> remove_label(const kelo_format::VaultIo& io, const std::filesystem::path& vault_root);
// Destroys the key, then removes the file; both are always tried. The key's
// error when it failed, else the removal's result.
LabelResult<void> erase(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                        const std::filesystem::path& vault_root, const VaultId& vault);
// The DEBUG event of a label that does not open.
void log_unreadable(std::string_view reason);

}  // namespace kelo_core::vault_label
