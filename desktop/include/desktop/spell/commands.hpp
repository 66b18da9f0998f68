// The bodies of the "spell" commands: checking words (after loading the
// dictionaries of the asked languages that are not loaded yet), keeping the
// active languages, and adding a word to the open vault's personal
// dictionary or its ignore list, in the spell state and in
// `vault.dictionary`.
//
// Thread safety: every function may be called from any thread; the spell
// state's lock and the dictionary file's locks serialise them. The loading
// and the file write do blocking I/O: callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/spell/dictionary_links.hpp"
#include "desktop/spell/spell_state.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace kelo_core {
struct VaultRuntimeState;
class HostCtx;
class VaultLifecycleHooks;
}  // namespace kelo_core
namespace kelo_format {
class VaultIo;
}

namespace desktop::spell {

// The error of the two commands that change the personal dictionary: only
// its kind reaches the page.
#define KELO_SPELL_WRITE_ERROR_KINDS(X) X(SlotNotUnlocked) X(InvalidVaultMeta) X(Io) X(DictionaryUnreadable)
enum class SpellWriteError { KELO_SPELL_WRITE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SpellWriteError e) noexcept;
// {"kind": <variant>}.
nlohmann::json to_json_value(SpellWriteError e);

// Where dictionaries are found: the resource directory (none: it could not
// be resolved) and the system dictionaries its links lead to.
struct DictionarySource {
  std::optional<std::filesystem::path> resources;
  std::filesystem::path system_dir = kSystemDictionaries;
};

// Reads and loads the dictionary of `code` from `dictionaries`; the reason
// it did not load otherwise.
std::optional<DictLoadError> load_one_language(SpellState& spell, const DictionarySource& source,
                                               const std::filesystem::path& dictionaries, const std::string& code);

// Loads the accepted codes of `langs` that are neither loaded nor tried
// since they last left the active set; each failure logs one WARN
// "spell_dict_skip" with its reason, and the code is not tried again.
void ensure_languages_loaded(SpellState& spell, const DictionarySource& source, const std::vector<std::string>& langs);

// The results as one compact JSON array.
std::string spell_words_json(const std::vector<SpellWord>& words);

// The host's wall clock in milliseconds since the epoch.
std::uint64_t now_ms(const kelo_core::HostCtx& host);

enum class WordList { Personal, Ignore };

// Adds `word` to the list in the spell state, then merges the dictionary
// into the active vault's `vault.dictionary`, a local change for sync once
// written. The spell state keeps the word even when the write fails.
kelo::Result<void, SpellWriteError> add_word(kelo_core::VaultRuntimeState& state, const kelo_core::HostCtx& host,
                                             const kelo_format::VaultIo& io, kelo_core::VaultLifecycleHooks& hooks,
                                             SpellState& spell, WordList list, std::string_view word);

}  // namespace desktop::spell
