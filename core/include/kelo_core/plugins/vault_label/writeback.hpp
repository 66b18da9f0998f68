// Keeping "vault.label" in step with the vault's name: called after unlock,
// after the name is set, and after a sync cycle that may have merged a new
// name; and forgetting the label when a vault is deleted or repaired. None of
// these fails its caller: a failure is logged at DEBUG and leaves the
// previous file as it was.
//
// Thread safety: any thread; the write-back holds names_switch_mutex() from
// its read of the switch to its write (see hide_flag.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelo_core/host.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_label.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::vault_label {

// A present, non-empty label is written; an absent or empty one removes the
// file. Does not look at the switch.
LabelResult<void> persist_label_at(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                                   const std::filesystem::path& vault_root, const VaultId& vault,
                                   std::optional<std::string_view> label);
// Checks the switch (on, or unreadable: nothing is written, removed or
// logged), then persist_label_at; logs every failure.
void persist_label_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                             const std::filesystem::path& vault_root, const LabelKeychain& keychain,
                             const VaultId& vault, std::optional<std::string_view> label);
// erase (key, then file), logging a failure.
void forget_label(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                  const std::filesystem::path& vault_root, const VaultId& vault);
// The DEBUG write-back failure event.
void log_failure(std::string_view reason);

}  // namespace kelo_core::vault_label
