// The spell commands: loading the asked dictionaries once (and never through
// a link the program did not make), the system's dictionaries of every
// language, adding words to the personal dictionary and its file, and
// the plugin "spell" as the page calls it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "../../core/tests/unlock_fixtures.hpp"
#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "desktop/setup.hpp"
#include "desktop/spell/commands.hpp"
#include "kelo_core/spell_dictionary.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "testkit/temp_dir.hpp"

namespace spell_commands_test {

namespace {

namespace fs = std::filesystem;
namespace spell = desktop::spell;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Binary mode writes the bytes as given, which the dictionaries in other charsets below depend on.
// An existing file is replaced.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A small Hunspell dictionary: `<stem>.aff` and `<stem>.dic` holding `words`.
void make_dictionary(const fs::path& stem, const Strings& words) {
  // The suffix is appended to the text of the path, since the `/` operator would start a new
  // component: "de/index" becomes "de/index.aff". TRY lists the letters Hunspell tries when it
  // looks for suggestions.
  write_file(stem.string() + ".aff", "SET UTF-8\nTRY esianrtolcdugmphbyfvkwzESIANRTOLCDUGMPHBYFVKWZ\n");
  // A .dic file begins with its number of words: {"x"} gives "1", then "x", each on its own line.
  std::string dic = std::to_string(words.size()) + "\n";
  for (const auto& w : words) dic += w + "\n";
  write_file(stem.string() + ".dic", dic);
}

// The log lines that name `event`.
Strings lines_of(const kelo_core::testing::LogCapture& log, std::string_view event) {
  Strings out;
  // The key includes both quotes, so an event whose name merely begins with `event` does not
  // match. The lines are copied out, and the result outlives a later clear() of the log.
  const std::string key = "event=\"" + std::string(event) + "\"";
  for (const auto& l : *log.lines)
    if (l.find(key) != std::string::npos) out.push_back(l);
  return out;
}

// One word gives one answer, hence front(). The word is correct if one of `langs` accepts it. With
// `langs` empty no dictionary is asked, which Refusals uses to see the personal words alone.
bool misspelled(const spell::SpellState& s, const std::string& word, const Strings& langs) {
  return s.check_batch({word}, langs).front().misspelled;
}

// Both dictionary sources lie under the temporary directory, so these tests do not depend on what
// the machine has installed. `tmp` is declared first because `source` is made from it.
class SpellLoading : public ::testing::Test {
 protected:
  // The source is given "resources"; the loader itself adds "dictionaries", the language code and
  // the name "index".
  fs::path dictionaries() const { return tmp.path() / "resources" / "dictionaries"; }
  fs::path system() const { return tmp.path() / "system"; }

  testkit::TempDir tmp;
  spell::SpellState state;
  spell::DictionarySource source{tmp.path() / "resources", tmp.path() / "system"};
};

}  // namespace

// Neither the resources nor the system directory holds anything for "de". The .aff file is read
// first, so it is the one the reason names.
TEST_F(SpellLoading, AMissingDictionaryIsReportedOnce) {
  kelo_core::testing::LogCapture log;
  spell::ensure_languages_loaded(state, source, {"de"});
  const auto skipped = lines_of(log, "spell_dict_skip");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find(R"(lang="de")"), std::string::npos);
  EXPECT_NE(skipped[0].find(R"(reason="aff_read_failed")"), std::string::npos);
  const auto word = state.check_batch({"Haus"}, {"de"}).front();
  // Without a dictionary a correct German word counts as misspelled, and there is nothing to draw
  // suggestions from.
  EXPECT_TRUE(word.misspelled);
  EXPECT_TRUE(word.suggestions.empty());
  log.lines->clear();
  // The failed code is remembered as tried: the second call does not look again, and the emptied
  // log stays empty.
  spell::ensure_languages_loaded(state, source, {"de"});
  EXPECT_TRUE(log.lines->empty());
}

// Codes outside the 22 are never looked for; without a resource directory
// the asked codes count as tried.
TEST_F(SpellLoading, OnlyAcceptedCodesWithAResourceDirectory) {
  // Each refused code gets a usable dictionary on disk. A code that was looked up would therefore
  // log a load, so an empty log shows that it was turned away by its spelling alone.
  for (const char* code : {"en_US", "EN-US", "en", "pt-BR"}) make_dictionary(dictionaries() / code / "index", {"x"});
  {
    // Captured in a block of its own, so this capture has ended before the next one begins.
    kelo_core::testing::LogCapture log;
    spell::ensure_languages_loaded(state, source, {"en_US", "EN-US", "en", "pt-BR"});
    EXPECT_TRUE(log.lines->empty());
  }
  spell::DictionarySource none{std::nullopt, system()};
  kelo_core::testing::LogCapture log;
  spell::ensure_languages_loaded(state, none, {"de", "fr"});
  // One line for the whole call, not one for each of the two codes.
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE(log.lines->front().find(R"(event="spell_dicts_skip")"), std::string::npos);
  EXPECT_NE(log.lines->front().find(R"(reason="resource_dir_unavailable")"), std::string::npos);
  spell::ensure_languages_loaded(state, none, {"de", "fr"});
  EXPECT_EQ(log.lines->size(), 1u);
}

// Each case fills the folder of "de" in another way that must not load, and names the reason that
// is logged.
TEST_F(SpellLoading, WhyADictionaryDidNotLoad) {
  // A complete dictionary outside both sources. Where a case links to it, the link is the only
  // thing that can be refused.
  make_dictionary(tmp.path() / "elsewhere" / "index", {"hallo"});
  // A usable system dictionary for "de" exists in every case, so each refusal also shows that the
  // loader does not fall back on it once the folder holds something of its own.
  make_dictionary(system() / "de_DE", {"hallo"});
  // Leads to the same real file as de_DE.aff. A link to this name is still refused below, so it is
  // the target written in the link that counts, not the file it finally reaches.
  fs::create_symlink(system() / "de_DE.aff", system() / "de_BE.aff");
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> fill;
    const char* reason;
  };
  const Case cases[] = {
      {"no word list", [&](const fs::path& f) { write_file(f / "index.aff", "SET UTF-8\n"); }, "dic_read_failed"},
      {"a charset that does not convert",
       [&](const fs::path& f) {
         write_file(f / "index.aff", "SET KELO-NO-SUCH-CHARSET\n");
         // The literal is split because a hex escape takes in every hex digit that follows, and
         // "b" and "e" are hex digits.
         write_file(f / "index.dic", "1\n\xfc" "ber\n");
       },
       "dict_parse_failed"},
      {"a link the program did not make",
       [&](const fs::path& f) {
         fs::create_directories(f);
         // Only the .aff is a link; the .dic is a real copy, so the logged reason can come only
         // from the link.
         fs::create_symlink(tmp.path() / "elsewhere" / "index.aff", f / "index.aff");
         fs::copy_file(tmp.path() / "elsewhere" / "index.dic", f / "index.dic");
       },
       "aff_read_failed"},
      {"a link to the system file by another name",
       [&](const fs::path& f) {
         fs::create_directories(f);
         fs::create_symlink(system() / "de_BE.aff", f / "index.aff");
         fs::copy_file(tmp.path() / "elsewhere" / "index.dic", f / "index.dic");
       },
       "aff_read_failed"},
      {"a linked folder",
       [&](const fs::path& f) {
         // Makes only the parent, since the folder itself has to be the link.
         fs::create_directories(f.parent_path());
         fs::create_directory_symlink(tmp.path() / "elsewhere", f);
       },
       "aff_read_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes links without following them, so "elsewhere" and the system directory are still
    // whole for the next case.
    fs::remove_all(dictionaries());
    c.fill(dictionaries() / "de");
    // A new state for each case: in a shared one "de" would already count as tried after the
    // first, and the later cases would log nothing.
    spell::SpellState fresh;
    kelo_core::testing::LogCapture log;
    spell::ensure_languages_loaded(fresh, source, {"de"});
    const auto skipped = lines_of(log, "spell_dict_skip");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find(std::string("reason=\"") + c.reason + "\""), std::string::npos) << skipped[0];
    // The word is in the "elsewhere" list, so finding it misspelled shows that nothing was taken
    // from there in spite of the refusal.
    EXPECT_TRUE(misspelled(fresh, "hallo", {"de"}));
  }
}

// The folder is filled with links to the system's files, by their real
// paths (its own links to files the system renamed are made again); a
// dictionary that left the active set is read again on its return.
TEST_F(SpellLoading, LinksTheSystemDictionaryAndLoadsItAgainLater) {
  make_dictionary(system() / "de_DE", {"hallo"});
  fs::create_directories(dictionaries() / "de");
  // No de_DE_old file exists, so these links lead nowhere, as after a rename. The directory is
  // made canonical and the name appended, because canonical() throws on a path that does not
  // exist.
  fs::create_symlink(fs::canonical(system()) / "de_DE_old.aff", dictionaries() / "de" / "index.aff");
  fs::create_symlink(fs::canonical(system()) / "de_DE_old.dic", dictionaries() / "de" / "index.dic");
  // A system dictionary in another charset is linked too: the load converts it.
  write_file(system() / "fr_FR.aff", "SET ISO8859-1\n");
  // The bytes are Latin-1, one for each accented letter. The check below asks for the same word in
  // UTF-8, which matches only if the load converted the list.
  write_file(system() / "fr_FR.dic", "1\n\xe9t\xe9\n");
  kelo_core::testing::LogCapture log;
  spell::ensure_languages_loaded(state, source, {"de", "fr"});
  EXPECT_EQ(lines_of(log, "spell_dict_loaded").size(), 2u);
  EXPECT_TRUE(lines_of(log, "spell_dict_skip").empty());
  // read_symlink() gives the target as written in the link, so this checks the path the loader
  // chose and not merely that the link works.
  EXPECT_EQ(fs::read_symlink(dictionaries() / "fr" / "index.aff"), fs::canonical(system() / "fr_FR.aff"));
  EXPECT_FALSE(misspelled(state, "\xc3\xa9t\xc3\xa9", {"fr"}));
  EXPECT_EQ(fs::read_symlink(dictionaries() / "de" / "index.aff"), fs::canonical(system() / "de_DE.aff"));
  EXPECT_EQ(fs::read_symlink(dictionaries() / "de" / "index.dic"), fs::canonical(system() / "de_DE.dic"));
  EXPECT_FALSE(misspelled(state, "hallo", {"de"}));

  // An empty set of active languages drops every loaded dictionary.
  state.retain_languages({});
  EXPECT_TRUE(misspelled(state, "hallo", {"de"}));
  log.lines->clear();
  spell::ensure_languages_loaded(state, source, {"de"});
  // The new line shows that dropping a language also forgets that it was tried; otherwise the call
  // would do nothing and the word would stay misspelled.
  EXPECT_EQ(lines_of(log, "spell_dict_loaded").size(), 1u);
  EXPECT_FALSE(misspelled(state, "hallo", {"de"}));
}

// Debian's German and French dictionaries, as the program links them.
TEST(SpellSystemDictionaries, GermanAndFrenchWordsCheckInTheirLanguages) {
  testkit::TempDir tmp;
  spell::SpellState state;
  // Names only the resource directory and leaves the system directory at its default, so this test
  // reads the dictionaries installed on the machine.
  const spell::DictionarySource source{tmp.path() / "resources"};
  kelo_core::testing::LogCapture log;
  spell::ensure_languages_loaded(state, source, {"de", "fr"});
  // The first log line is shown on failure to say why a dictionary is missing. The empty case is
  // handled apart, because front() needs at least one line.
  ASSERT_EQ(lines_of(log, "spell_dict_loaded").size(), 2u) << (log.lines->empty() ? "" : log.lines->front());
  EXPECT_EQ(fs::read_symlink(tmp.path() / "resources/dictionaries/fr/index.aff"),
            fs::canonical("/usr/share/hunspell/fr_FR.aff"));
  // The loader made these folders itself, and each must be open to its owner alone. The mask 0777
  // strips the file type from the mode.
  for (const char* folder : {"resources", "resources/dictionaries", "resources/dictionaries/de"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  struct Case {
    const char* word;
    bool german, french;
  };
  const Case cases[] = {
      {"Stra\xc3\x9f" "e", true, false}, {"Haus", true, false}, {"ch\xc3\xa2teau", false, true},
      {"maison", false, true},          {"Hauss", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(!misspelled(state, c.word, {"de"}), c.german);
    EXPECT_EQ(!misspelled(state, c.word, {"fr"}), c.french);
    // With both languages asked, one is enough: "maison" passes through French although German
    // refuses it, and "Hauss", unknown to both, stays misspelled.
    EXPECT_EQ(!misspelled(state, c.word, {"fr", "de"}), c.german || c.french);
  }
  // Asked alone, a misspelled word comes with suggestions, and the nearest correct form must be
  // among them.
  const auto hauss = state.check_batch({"Hauss"}, {"de"}).front();
  EXPECT_NE(std::find(hauss.suggestions.begin(), hauss.suggestions.end(), "Haus"), hauss.suggestions.end());
}

// Every language the editor offers, with the dictionary Debian packages for
// it (scripts/setup installs them all): a word of the language is correct
// in it and, but for American English itself, misspelled in it.
TEST(SpellSystemDictionaries, EveryLanguageChecksAWordOfItsOwn) {
  struct Case {
    const char* code;
    const char* word;
  };
  const Case cases[] = {
      {"en-US", "color"},
      {"en-GB", "colour"},
      {"bg", "\xd0\xba\xd0\xbd\xd0\xb8\xd0\xb3\xd0\xb0"},                          // книга
      {"ca", "llibre"},
      {"de", "Stra\xc3\x9f" "e"},                                            // Straße
      {"es", "\xc3\xa1rbol"},                                                // árbol
      {"fa", "\xda\xa9\xd8\xaa\xd8\xa7\xd8\xa8"},                                  // کتاب
      {"fr", "\xc3\xa9t\xc3\xa9"},                                          // été
      {"he", "\xd7\xa1\xd7\xa4\xd7\xa8"},                                        // ספר
      {"hu", "k\xc3\xb6sz\xc3\xb6n\xc3\xb6m"},                                // köszönöm, comments in Latin-2
      {"it", "perch\xc3\xa9"},                                               // perché
      {"ko", "\xec\x82\xac\xeb\x9e\x91"},                                        // 사랑
      {"lt", "a\xc4\x8di\xc5\xab"},                                           // ačiū, ISO 8859-13
      {"lv", "paldies"},
      {"nl", "fiets"},
      {"pl", "\xc5\xba" "d\xc5\xba" "b\xc5\x82o"},                                // źdźbło, ISO 8859-2
      {"pt", "cora\xc3\xa7\xc3\xa3o"},                                        // coração
      {"ro", "frumos"},
      {"ru", "\xd1\x81\xd0\xbf\xd0\xb0\xd1\x81\xd0\xb8\xd0\xb1\xd0\xbe"},              // спасибо
      {"sk", "\xc4\x8f" "akujem"},                                            // ďakujem
      {"sl", "\xc4\x8d" "lovek"},                                             // človek, ISO 8859-2
      {"sv", "sm\xc3\xb6rg\xc3\xa5s"},                                        // smörgås
  };
  // Ties the table to the program's list of codes: a language added there without a row here fails
  // at once.
  ASSERT_EQ(std::size(cases), spell::kLanguageCodes.size());
  testkit::TempDir tmp;
  spell::SpellState state;
  const spell::DictionarySource source{tmp.path() / "resources"};
  Strings codes;
  for (const auto& c : cases) codes.push_back(c.code);
  kelo_core::testing::LogCapture log;
  // All the dictionaries are loaded in one call, so en-US is there for the comparison that each of
  // the other rows makes.
  spell::ensure_languages_loaded(state, source, codes);
  // GoogleTest evaluates the streamed message only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(lines_of(log, "spell_dict_skip").empty()) << lines_of(log, "spell_dict_skip").front();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_FALSE(misspelled(state, c.word, {c.code}));
    if (std::string_view(c.code) != "en-US") {
      EXPECT_TRUE(misspelled(state, c.word, {"en-US"}));
    }
  }
}

namespace {

// A function-local static: the fixture is built on first use and then shared by every test that
// asks for it.
const unlock_fixtures::Vault& vault_fixture() {
  static const unlock_fixtures::Vault v;
  return v;
}

// An unlockable vault on disk with a clock the tests set by hand. `host` is made from `tmp` and
// `io` from `rt`, so the order of these members matters.
class SpellWrites : public ::testing::Test {
 protected:
  // Writes the vault directory and its vault.meta, which adding a word needs, and leaves the vault
  // locked. Each test unlocks it and hydrates the spell state itself, so that Refusals can leave a
  // step out.
  SpellWrites() {
    fs::create_directories(root());
    put_meta(vault_fixture().ntv5);
    host.set_now_millis(1000);
  }
  fs::path root() const { return tmp.path() / "vaults" / id.to_string(); }
  fs::path file() const { return root() / "vault.dictionary"; }
  // Replaces the whole file, so a shorter content leaves no bytes of the former one behind.
  void put_meta(const std::vector<std::uint8_t>& b) {
    std::ofstream(root() / "vault.meta", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Puts the fixture's keys straight into the runtime state, without a password or a key
  // derivation.
  void unlock() {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(vault_fixture().items_key);
    v.root_key.emplace(vault_fixture().root_key);
    ASSERT_TRUE(state.set_unlocked_locking_others(id, std::move(v), state.lock_ticket()));
  }
  kelo::Result<void, spell::SpellWriteError> add(spell::WordList list, std::string_view word) {
    return spell::add_word(state, host, io, hooks, spell, list, word);
  }
  // Reads the file back through the same reader that hydration uses, which takes the state and so
  // needs the vault unlocked. A failed read gives empty lists, which the callers' comparisons then
  // reject.
  spell::PersonalDictionaryData on_disk() {
    auto d = kelo_core::plugins::spell_dictionary::read_dictionary_for_hydration(state, io, root());
    return d ? *d : spell::PersonalDictionaryData{};
  }

  testkit::TempDir tmp;
  kelo_core::VaultId id = *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-000000000001");
  kelo_core::testing::FakeHost host{tmp.path()};
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
  spell::SpellState spell;
};

}  // namespace

TEST_F(SpellWrites, AWordAddedTwiceIsHeldOnceWithItsLaterClock) {
  unlock();
  // Hydrating with an empty dictionary is enough to allow writes; without it add() would answer
  // DictionaryUnreadable.
  spell.hydrate_words({});
  ASSERT_TRUE(add(spell::WordList::Personal, "Brindlewick"));
  host.set_now_millis(2000);
  ASSERT_TRUE(add(spell::WordList::Personal, "Brindlewick"));
  // The two lists are independent: the same word may stand in both.
  ASSERT_TRUE(add(spell::WordList::Ignore, "Brindlewick"));
  const auto d = on_disk();
  EXPECT_EQ(d.personal_words, Strings{"Brindlewick"});
  EXPECT_EQ(d.ignore_words, Strings{"Brindlewick"});
  // The clocks are keyed by list and word. The first add wrote 1000; the second replaced it with
  // 2000 and added no second entry to the list.
  EXPECT_EQ(d.clocks.at("personal_words/Brindlewick"), 2000u);
  // Each write waits to be pushed.
  EXPECT_EQ(hooks.count("bump_local_change"), 3u);
  // The personal words are written to a file only its owner may read or write.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each refusal keeps the file as it was; a refusal after the spell state
// changed still leaves the word correct until the lock.
TEST_F(SpellWrites, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    spell::SpellWriteError error;
    // Tells whether the refusal came before or after the word entered the spell state. Two cases
    // answer Io yet differ here: without a vault directory the word is not taken in, while with a
    // missing vault.meta it is.
    bool kept_in_memory;
  };
  const Case cases[] = {
      {"not hydrated at unlock", [&] { unlock(); }, spell::SpellWriteError::DictionaryUnreadable, false},
      {"no unlocked vault", [&] { spell.hydrate_words({}); }, spell::SpellWriteError::SlotNotUnlocked, true},
      {"vault.meta gone",
       [&] {
         unlock();
         spell.hydrate_words({});
         fs::remove(root() / "vault.meta");
       },
       spell::SpellWriteError::Io, true},
      {"vault.meta of another kind",
       [&] {
         unlock();
         spell.hydrate_words({});
         put_meta({'N', 'T', 'V'});
       },
       spell::SpellWriteError::InvalidVaultMeta, true},
      {"no vault directory",
       [&] {
         unlock();
         spell.hydrate_words({});
         host.set_app_data_dir(std::nullopt);
       },
       spell::SpellWriteError::Io, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)state.take(id);
    spell.clear();
    // The app directory and vault.meta are put back before prepare(), since earlier cases take
    // them away.
    host.set_app_data_dir(tmp.path());
    put_meta(vault_fixture().ntv5);
    c.prepare();
    const auto r = add(spell::WordList::Personal, "Quokka");
    // An ASSERT, because error() may be read only from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(file()));
    // Asks with no languages, so only the personal words held in memory can make it correct.
    EXPECT_EQ(misspelled(spell, "Quokka", {}), !c.kept_in_memory);
  }
  EXPECT_EQ(spell::to_json_value(spell::SpellWriteError::DictionaryUnreadable).dump(),
            R"({"kind":"DictionaryUnreadable"})");
  EXPECT_EQ(spell::to_json_value(spell::SpellWriteError::SlotNotUnlocked).dump(), R"({"kind":"SlotNotUnlocked"})");
}

namespace {

// Runs the real plugin table over the headless shell, so a call passes through the same argument
// parsing and answers as one from the page.
class SpellPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    // The table is a temporary, so its entries can be moved into the builder.
    for (auto& p : desktop::plugin_table({dirs_, {}, {}})) builder.plugin(std::move(p));
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
    desktop::setup::SetupOptions options;
    options.dirs = dirs_;
    // after_show() runs without before_show(), which is enough for the spell commands here; it
    // also takes `dirs_`, the directories the plugin table was given.
    desktop::setup::after_show(*app_, options);
  }
  void TearDown() override { rt_.shutdown(); }

  // Plays a call from the local page in the main window and blocks until the answer is there.
  // `args` is passed on as JSON text, so a test can send arguments of the wrong type.
  desktop::IpcAnswer call(std::string command, std::string args) {
    return desktop::invoke_and_wait(*app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(),
                                                            "spell", std::move(command), std::move(args)});
  }

  testkit::TempDir tmp_;
  desktop::AppDirs dirs_{tmp_ / "share/app", tmp_ / "share/app/logs", tmp_ / "config/app"};
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 2}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
};

}  // namespace

TEST_F(SpellPlugin, AnswersAsThePageExpects) {
  // No words: the dictionaries are still loaded, here first linked.
  EXPECT_EQ(call("spell_check", R"({"words":[],"langs":["en-US"]})").json, "[]");
  EXPECT_TRUE(fs::is_symlink(*dirs_.data / "resources/dictionaries/en-US/index.aff"));
  // "xx" is not an accepted code. It is passed over, and the other language is still checked.
  const auto checked = call("spell_check", R"({"words":["helo","hello","Brindlewick"],"langs":["en-US","xx"]})");
  ASSERT_TRUE(checked.ok) << checked.json;
  // Ordered, so dump() keeps the keys as they were sent. The plain json type sorts them and would
  // put "misspelled" before "word", failing the exact comparisons below.
  const auto words = nlohmann::ordered_json::parse(checked.json);
  ASSERT_EQ(words.size(), 3u);
  // The page's check of many words answers without suggestions; the
  // menu's check of one word alone has them.
  EXPECT_EQ(words[0].dump(), R"({"word":"helo","misspelled":true,"suggestions":[]})");
  EXPECT_EQ(words[1].dump(), R"({"word":"hello","misspelled":false,"suggestions":[]})");
  EXPECT_EQ(words[2]["misspelled"], true);
  const auto one = nlohmann::ordered_json::parse(call("spell_check", R"({"words":["helo"],"langs":["en-US"]})").json);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["misspelled"], true);
  EXPECT_NE(std::find(one[0]["suggestions"].begin(), one[0]["suggestions"].end(), "hello"), one[0]["suggestions"].end());

  // A command without a result answers the JSON text null, not an empty string.
  EXPECT_EQ(call("spell_set_active_languages", R"({"langs":[]})").json, "null");
  // No vault unlocked: the spell state was never hydrated.
  for (const char* command : {"add_to_personal_dictionary", "ignore_word_in_vault"}) {
    const auto refused = call(command, R"({"word":"Brindlewick"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"({"kind":"DictionaryUnreadable"})");
  }
  // Each row breaks one argument: a string for a list, a missing list, a number inside a list, a
  // number for a word, a missing word.
  struct Row {
    const char* command;
    const char* args;
    const char* key;
  } rows[] = {
      {"spell_check", R"({"words":"hello","langs":[]})", "words"},
      {"spell_check", R"({"words":[]})", "langs"},
      {"spell_set_active_languages", R"({"langs":[1]})", "langs"},
      {"add_to_personal_dictionary", R"({"word":7})", "word"},
      {"ignore_word_in_vault", R"({})", "word"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    const auto j = json::parse(call(row.command, row.args).json);
    EXPECT_EQ(j.value("kind", ""), "InvalidArgs");
    // The detail names the argument at fault: for a bad element that is the list's name, "langs",
    // not its position.
    EXPECT_EQ(j.value("detail", ""), row.key);
  }
}

}  // namespace spell_commands_test
