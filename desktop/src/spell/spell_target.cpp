/*
 * Adapts SpellState to the bridge interface, passing reads and commits straight through and
 * writing the dictionary to the vault directory itself. Persisting does not touch the SpellState;
 * that is commit_personal's part.
 */
#include "desktop/spell/spell_target.hpp"

#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/spell_dictionary.hpp"

namespace desktop::spell {

bool SpellDictionaryBridge::is_hydrated() const { return spell_->is_hydrated(); }

std::optional<PersonalDictionaryData> SpellDictionaryBridge::current_personal() const {
  return spell_->current_personal();
}

bool SpellDictionaryBridge::persist_dictionary_with_dir(kelo_core::VaultRuntimeState& state,
                                                        const std::filesystem::path& vault_dir,
                                                        const PersonalDictionaryData& data) {
  const bool written =
      static_cast<bool>(kelo_core::plugins::spell_dictionary::persist_dictionary_with_dir(state, *io_, vault_dir, data));
  // Only a write that succeeded counts as a local change; without hooks the write still stands.
  if (written && hooks_) hooks_->bump_local_change();
  return written;
}

bool SpellDictionaryBridge::commit_personal(PersonalDictionaryData data) { return spell_->commit_personal(data); }

}  // namespace desktop::spell
