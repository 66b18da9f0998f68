// The spell state as the importer's personal-dictionary target: its words,
// and `vault.dictionary` written through the dictionary file's writer.
//
// Thread safety: as the spell state and the writer it forwards to.
#pragma once

#include <memory>

#include "desktop/spell/spell_state.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::spell {

class SpellDictionaryBridge final : public kelo_core::plugins::vault_unlock::import_source::SpellDictionaryTarget {
 public:
  // `hooks` (may be null) hears of every dictionary written, a local change
  // for sync.
  SpellDictionaryBridge(std::shared_ptr<SpellState> spell, std::shared_ptr<const kelo_format::VaultIo> io,
                        std::shared_ptr<kelo_core::VaultLifecycleHooks> hooks = nullptr)
      : spell_(std::move(spell)), io_(std::move(io)), hooks_(std::move(hooks)) {}

  bool is_hydrated() const override;
  std::optional<PersonalDictionaryData> current_personal() const override;
  bool persist_dictionary_with_dir(kelo_core::VaultRuntimeState& state, const std::filesystem::path& vault_dir,
                                   const PersonalDictionaryData& data) override;
  bool commit_personal(PersonalDictionaryData data) override;

 private:
  std::shared_ptr<SpellState> spell_;
  std::shared_ptr<const kelo_format::VaultIo> io_;
  std::shared_ptr<kelo_core::VaultLifecycleHooks> hooks_;
};

}  // namespace desktop::spell
