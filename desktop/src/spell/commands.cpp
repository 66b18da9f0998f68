/*
 * Loads spelling dictionaries into the shared `SpellState` and writes the user's added words back
 * to the vault. For loading, requested codes are filtered, reduced to those the state says still
 * need loading, linked to the system's files, then opened and loaded one by one. For a new word,
 * the state supplies the updated dictionary data, which is persisted in the active vault's
 * directory before the change is signalled. Loading problems end in the log, while write problems
 * go back to the caller as a `SpellWriteError`.
 */
#include "desktop/spell/commands.hpp"

#include <nlohmann/json.hpp>

#include "kelo_core/spell_dictionary.hpp"
#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::spell {

namespace {

namespace fs = std::filesystem;

using kelo_core::plugins::spell_dictionary::DictionaryError;
using kelo_core::plugins::spell_dictionary::persist_dictionary_with_dir;

constexpr std::string_view kCommandsLogTarget = "kelo_desktop_lib::spell::commands";

// `Io` and `Seal` both leave the switch and come out as `Io`, so a caller cannot tell a failed
// seal from a failed write.
SpellWriteError write_error_of(DictionaryError e) {
  switch (e) {
    case DictionaryError::SlotNotUnlocked:
      return SpellWriteError::SlotNotUnlocked;
    case DictionaryError::InvalidVaultMeta:
      return SpellWriteError::InvalidVaultMeta;
    case DictionaryError::DictionaryUnreadable:
      return SpellWriteError::DictionaryUnreadable;
    case DictionaryError::Io:
    case DictionaryError::Seal:
      break;
  }
  return SpellWriteError::Io;
}

}  // namespace

std::string_view to_string(SpellWriteError e) noexcept {
  return KELO_ENUM_NAMES(SpellWriteError, KELO_SPELL_WRITE_ERROR_KINDS).name(e, "Io");
}

nlohmann::json to_json_value(SpellWriteError e) { return kelo::command_error_json(to_string(e)); }

// Empty means success. Both files must stay open until `load_language` returns: `path()` names an
// entry under `/proc/self/fd`, which stops resolving to the file once the descriptor is closed.
std::optional<DictLoadError> load_one_language(SpellState& spell, const DictionarySource& source,
                                               const fs::path& dictionaries, const std::string& code) {
  const auto aff = open_dictionary_file(dictionaries, source.system_dir, code, "index.aff");
  if (!aff) return DictLoadError::AffReadFailed;
  const auto dic = open_dictionary_file(dictionaries, source.system_dir, code, "index.dic");
  if (!dic) return DictLoadError::DicReadFailed;
  if (auto loaded = spell.load_language(code, aff->path(), dic->path()); !loaded) return loaded.error();
  return std::nullopt;
}

void ensure_languages_loaded(SpellState& spell, const DictionarySource& source,
                             const std::vector<std::string>& langs) {
  std::vector<std::string> accepted;
  // The code becomes a folder name further down, so a string that is not a language code is
  // dropped here, without a log entry.
  for (const auto& code : langs)
    if (is_language_code(code)) accepted.push_back(code);
  const auto to_load = spell.languages_to_load(accepted);
  // Checked before the resource directory, so a call with nothing to load logs no warning even
  // when that directory is unavailable.
  if (to_load.empty()) return;
  if (!source.resources) {
    kelo::log::warn(kCommandsLogTarget, "", {{"event", "spell_dicts_skip"}, {"reason", "resource_dir_unavailable"}});
    return;
  }
  const fs::path dictionaries = *source.resources / "dictionaries";
  for (const auto& code : to_load) {
    // Must come before the load, which opens the links made here. A language that fails is logged
    // and the loop goes on to the next.
    link_system_dictionary(dictionaries, source.system_dir, code);
    if (const auto failed = load_one_language(spell, source, dictionaries, code)) {
      kelo::log::warn(kCommandsLogTarget, "",
                      {{"event", "spell_dict_skip"}, {"lang", code}, {"reason", std::string(to_string(*failed))}});
    } else {
      kelo::log::info(kCommandsLogTarget, "", {{"event", "spell_dict_loaded"}, {"lang", code}});
    }
  }
}

std::string spell_words_json(const std::vector<SpellWord>& words) {
  std::string out = "[";
  for (const auto& w : words) {
    // The opening bracket alone has size 1, so the first word gets no comma; an empty list gives
    // `[]`.
    if (out.size() > 1) out += ',';
    out += spell_word_json(w);
  }
  out += ']';
  return out;
}

std::uint64_t now_ms(const kelo_core::HostCtx& host) { return host.now_unix_millis(); }

kelo::Result<void, SpellWriteError> add_word(kelo_core::VaultRuntimeState& state, const kelo_core::HostCtx& host,
                                             const kelo_format::VaultIo& io, kelo_core::VaultLifecycleHooks& hooks,
                                             SpellState& spell, WordList list, std::string_view word) {
  const auto dir = kelo_core::paths::vault_dir_for_id_from_host(host, state.active_vault_id());
  if (!dir) return kelo::err(SpellWriteError::Io);
  // A dictionary file that did not open at unlock is never replaced by a
  // list that lacks its words.
  if (!spell.is_hydrated()) return kelo::err(SpellWriteError::DictionaryUnreadable);
  const std::uint64_t now = now_ms(host);
  const PersonalDictionaryData data =
      list == WordList::Personal ? spell.add_personal(word, now) : spell.add_ignore(word, now);
  if (auto written = persist_dictionary_with_dir(state, io, *dir, data); !written)
    return kelo::err(write_error_of(written.error()));
  // Reached only after the dictionary was written; a failed write returns above without signalling
  // a change.
  hooks.bump_local_change();
  return {};
}

}  // namespace desktop::spell
