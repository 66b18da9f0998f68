// Erasing the label (key, then file) of every vault on the device, when
// vault names are hidden.
//
// Thread safety: any thread; callers hold names_switch_mutex().
#pragma once

#include <filesystem>

#include "kelo_core/vault_label.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::vault_label {

// Every vault found under the data directory, in listed order, keeps going
// after a failure; logs "vault_labels_erased" with swept and failed; gives
// the first error met.
LabelResult<void> erase_all_labels(const kelo_format::VaultIo& io, const LabelKeychain& keychain,
                                   const std::filesystem::path& app_data_dir);

}  // namespace kelo_core::vault_label
