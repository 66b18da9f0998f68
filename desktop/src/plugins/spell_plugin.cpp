// The plugin "spell": checking words against the dictionaries of the asked
// languages and the vault's personal dictionary, keeping the active
// languages, and adding words to the personal dictionary or its ignore list.
#include "desktop/spell/commands.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

bool handle_spell(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "spell_check") {
    ArgReader args(inv);
    auto words = args.text_list("words");
    auto langs = args.text_list("langs");
    if (!args.ok()) return true;
    const auto state = managed_or_fail<spell::SpellState>(inv, "SpellState");
    if (!state) return true;
    spell::DictionarySource source{spell::resource_dir(o->dirs.data)};
    inv.spawn([app = &inv.app(), state, source = std::move(source), words = std::move(words),
               langs = std::move(langs)](Responder& r) {
      // Reading and parsing dictionaries is file work; a failed load only
      // leaves words unchecked by that language.
      (void)app->runtime().run_blocking([&] { spell::ensure_languages_loaded(*state, source, langs); });
      r.resolve_text(spell::spell_words_json(state->check_batch(words, langs)));
    });
    return true;
  }
  if (c == "spell_set_active_languages") {
    ArgReader args(inv);
    auto langs = args.text_list("langs");
    if (!args.ok()) return true;
    const auto state = managed_or_fail<spell::SpellState>(inv, "SpellState");
    if (!state) return true;
    inv.spawn([state, langs = std::move(langs)](Responder& r) {
      state->retain_languages(langs);
      r.resolve(nullptr);
    });
    return true;
  }
  const bool personal = c == "add_to_personal_dictionary";
  if (!personal && c != "ignore_word_in_vault") return false;
  ArgReader args(inv);
  std::string word = args.text("word");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  const auto state = managed_or_fail<spell::SpellState>(inv, "SpellState");
  if (!state) return true;
  inv.spawn([e = *e, state, word = std::move(word), personal](Responder& r) {
    const auto list = personal ? spell::WordList::Personal : spell::WordList::Ignore;
    auto added = e.runtime().run_blocking([&] { return spell::add_word(*e.state, *e.host, *e.io, *e.hooks, *state, list, word); });
    if (!added) return r.reject(spell::to_json_value(spell::SpellWriteError::Io));
    answer_null(r, *added);
  });
  return true;
}

}  // namespace

Plugin spell_plugin(Options o) { return make_plugin("spell", std::move(o), handle_spell); }

}  // namespace desktop::plugins
