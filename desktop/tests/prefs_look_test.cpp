// The theme library's commands and the editor and appearance setters as the
// page calls them: argument decoding before any body runs, and a vault's
// themes and editor settings through the plugin table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/desktop_host.hpp"
#include "desktop/spell/spell_target.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "unlocked_app.hpp"

namespace prefs_look_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using unlocked_app::detail;
using unlocked_app::kind;

// Builds a complete palette as JSON text. Each key first gets a middle grey so that none is
// missing, then the paper, ink and accent colours are set to contrast clearly. The parameter lets
// a test weaken one ink while the rest stays good.
std::string palette(const char* ink1 = "#111111") {
  json p;
  for (const char* k : {"--paper", "--paper-2", "--paper-3", "--ink-0", "--ink-1", "--ink-2", "--ink-3", "--line-1",
                        "--line-2", "--line-3", "--accent", "--accent-hover", "--accent-press", "--accent-soft",
                        "--accent-on", "--danger", "--danger-soft", "--warning", "--warning-soft", "--success",
                        "--success-soft"}) {
    p[k] = "#888888";
  }
  p["--paper"] = "#ffffff";
  p["--paper-2"] = "#ffffff";
  p["--ink-0"] = "#000000";
  p["--ink-1"] = ink1;
  p["--ink-2"] = "#444444";
  p["--accent"] = "#0050c0";
  // Returned as text because themes_import takes paletteJson as a string; an object in its place
  // is refused, as the argument table below shows.
  return p.dump();
}

// Unlike a fixture that wraps handlers, this one has its application ready as soon as it is
// constructed, so tests call commands or reach into its states directly.
class PrefsLook : public ::testing::Test {
 protected:
  desktop::IpcAnswer call(std::string plugin, std::string command, std::string args = "{}") {
    return rig_.call_text(std::move(plugin), std::move(command), std::move(args));
  }
  std::string create_and_unlock() { return rig_.create_and_unlock(); }
  // Stores the id in the rig first because the rig's unlock() takes no argument; this lets a test
  // open the same vault again after a lock.
  void unlock(const std::string& id) {
    rig_.vault_id = id;
    rig_.unlock();
  }

  unlocked_app::UnlockedApp rig_{unlocked_app::UnlockedApp::Options{.reveal = [](const fs::path&) { return true; }}};
};

}  // namespace

// A wrong argument is refused before the body runs: the answer names it,
// even with no vault unlocked; a right one reaches the body (here: locked).
TEST_F(PrefsLook, ArgumentsAreRefusedBeforeTheBody) {
  // The rows mark the edges of decoding. A layout width of 4294967295 passes and 4294967296 does
  // not; an unknown key in the layout is ignored, but a missing one is refused. Theme names count
  // case for case: "amoled" passes, "Dark" does not. Some arguments may be left out altogether,
  // such as theme, chords and customTheme.
  struct Row {
    const char* plugin;
    const char* command;
    const char* args;
    const char* refused_key;  // empty: the body ran
  } rows[] = {
      {"prefs", "set_spell_enabled", R"({"enabled":"true"})", "enabled"},
      {"prefs", "set_editor_vim_mode", R"({"enabled":1})", "enabled"},
      {"prefs", "set_show_task_marker", R"({"enabled":null})", "enabled"},
      {"prefs", "set_editor_focus_typewriter", R"({})", "enabled"},
      {"prefs", "set_editor_focus_dim_inactive", R"({"enabled":false})", ""},
      {"prefs", "set_editor_text_size", R"({"value":16})", "value"},
      {"prefs", "set_editor_font_family", R"({"value":null})", ""},
      {"prefs", "set_editor_default_view_mode", R"({})", ""},
      {"prefs", "set_editor_default_view_mode", R"({"value":true})", "value"},
      {"prefs", "set_theme", R"({"theme":"Dark"})", "theme"},
      {"prefs", "set_theme", R"({"theme":"DARK"})", "theme"},
      {"prefs", "set_theme", R"({"theme":3})", "theme"},
      {"prefs", "set_theme", R"({"theme":"amoled"})", ""},
      {"prefs", "set_theme", R"({})", ""},
      {"prefs", "set_editor_layout",
       R"({"layout":{"left_width":4294967296,"right_width":1,"left_collapsed":true,"right_collapsed":true}})", "layout"},
      {"prefs", "set_editor_layout",
       R"({"layout":{"left_width":-1,"right_width":1,"left_collapsed":true,"right_collapsed":true}})", "layout"},
      {"prefs", "set_editor_layout",
       R"({"layout":{"left_width":1.5,"right_width":1,"left_collapsed":true,"right_collapsed":true}})", "layout"},
      {"prefs", "set_editor_layout", R"({"layout":{"left_width":1,"right_width":1,"left_collapsed":true}})", "layout"},
      {"prefs", "set_editor_layout",
       R"({"layout":{"left_width":4294967295,"right_width":0,"left_collapsed":true,"right_collapsed":false,"x":1}})", ""},
      {"prefs", "set_editor_slash_order", R"({"order":"a"})", "order"},
      {"prefs", "set_editor_toolbar_order", R"({"order":null})", "order"},
      {"prefs", "set_editor_slash_hidden", R"({"items":["a",1]})", "items"},
      {"prefs", "set_editor_toolbar_hidden", R"({"items":[]})", ""},
      {"prefs", "set_keymap_binding", R"({"chords":[]})", "commandId"},
      {"prefs", "set_keymap_binding", R"({"commandId":"bold","chords":"Mod-b"})", "chords"},
      {"prefs", "set_keymap_binding", R"({"commandId":"bold","chords":[1]})", "chords"},
      {"prefs", "set_keymap_binding", R"({"commandId":"bold"})", ""},
      {"prefs", "set_spell_languages", R"({"mutation":"de"})", "mutation"},
      {"prefs", "set_spell_languages", R"({"mutation":{"add":[1]}})", "mutation"},
      {"prefs", "set_spell_languages", R"({})", "mutation"},
      {"prefs", "set_spell_languages", R"({"mutation":{}})", ""},
      {"prefs", "set_custom_theme", R"({"customTheme":5})", "customTheme"},
      {"prefs", "set_custom_theme", R"({})", ""},
      {"themes", "themes_read", R"({})", "name"},
      {"themes", "themes_import", R"({"name":"a","paletteJson":{}})", "paletteJson"},
      {"themes", "themes_delete", R"({"name":7})", "name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    const auto answer = call(row.plugin, row.command, row.args);
    if (*row.refused_key) {
      EXPECT_EQ(kind(answer), "InvalidArgs") << answer.json;
      // A fault inside a nested value is reported under the outer argument, so a bad left_width is
      // named "layout".
      EXPECT_EQ(detail(answer), row.refused_key);
    } else {
      // No vault exists in this test, so this exact kind shows that decoding succeeded and the
      // body got as far as looking for one.
      EXPECT_EQ(kind(answer), "SlotNotUnlocked") << answer.json;
    }
  }
}

TEST_F(PrefsLook, AVaultsThemesAndEditorSettings) {
  // An invalid palette is refused before the vault is looked at.
  EXPECT_EQ(call("themes", "themes_import", json{{"name", "Dusk"}, {"paletteJson", "{}"}}.dump()).json,
            R"({"detail":{"key":"--paper","kind":"MissingKey"},"kind":"Invalid"})");
  // The import above was refused without a vault; from here on the commands work on a real one.
  create_and_unlock();
  // Empty also because the refused import left nothing behind.
  EXPECT_EQ(call("themes", "themes_list").json, "[]");
  const auto imported = call("themes", "themes_import", json{{"name", "Dusk"}, {"paletteJson", palette()}}.dump());
  ASSERT_TRUE(imported.ok) << imported.json;
  EXPECT_EQ(imported.json, "null");
  // On white paper #777777 reaches a contrast of about 4.48 to 1, against nearly 19 to 1 for the
  // default #111111. Nothing else in the palette differs from the one just accepted.
  const auto low = call("themes", "themes_import", json{{"name", "Low"}, {"paletteJson", palette("#777777")}}.dump());
  EXPECT_EQ(json::parse(low.json).at("detail").at("kind"), "LowContrast");
  const auto list = json::parse(call("themes", "themes_list").json);
  // Dusk alone is listed, so the theme refused for its contrast was not stored.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "Dusk");
  // Compared as parsed JSON, so the order of keys and the spacing do not matter.
  EXPECT_EQ(list[0].at("palette"), json::parse(palette()));
  EXPECT_EQ(json::parse(call("themes", "themes_read", R"({"name":"Dusk"})").json), json::parse(palette()));
  EXPECT_EQ(json::parse(call("themes", "themes_export", R"({"name":"Dusk"})").json), json::parse(palette()));
  // Theme names are matched case for case: "dusk" does not find "Dusk".
  EXPECT_EQ(call("themes", "themes_read", R"({"name":"dusk"})").json, R"({"kind":"NotFound"})");
  EXPECT_EQ(call("themes", "themes_delete", R"({"name":"Dusk"})").json, "null");
  // After the delete, the export gives the same NotFound as a name that was not there to begin
  // with.
  EXPECT_EQ(call("themes", "themes_export", R"({"name":"Dusk"})").json, R"({"kind":"NotFound"})");

  // The setters run one after another on the same vault, and a single prefs_read afterwards checks
  // their combined effect, so a setter that overwrote another's value would be noticed.
  struct Row {
    const char* command;
    const char* args;
    const char* answer;
  } rows[] = {
      {"set_spell_enabled", R"({"enabled":false})", "null"},
      {"set_show_task_marker", R"({"enabled":false})", "null"},
      {"set_editor_font_family", R"({"value":"Inter"})", "null"},
      {"set_editor_slash_hidden", R"({"items":["z","a","z"]})", "null"},
      {"set_keymap_binding", R"({"commandId":"bold","chords":[]})", "null"},
      {"set_theme", R"({"theme":"dark"})", "null"},
      {"set_custom_theme", R"({"customTheme":"Dusk"})", "null"},
      {"set_editor_layout",
       R"({"layout":{"left_width":240,"right_width":320,"left_collapsed":false,"right_collapsed":true}})", "null"},
      {"set_spell_languages", R"({"mutation":{"add":["en-US","de","fr"]}})", "0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(call("prefs", row.command, row.args).json, row.answer);
  }
  const auto prefs = json::parse(call("prefs", "prefs_read").json);
  EXPECT_EQ(prefs.at("spell_enabled"), false);
  EXPECT_EQ(prefs.at("show_task_marker"), false);
  EXPECT_EQ(prefs.at("editor_font_family"), "Inter");
  // The items went in as z, a, z and come back sorted and without the duplicate.
  EXPECT_EQ(prefs.at("editor_slash_hidden"), json::array({"a", "z"}));
  // An empty list of chords is stored as such: the command keeps an entry with no keys instead of
  // losing it.
  EXPECT_EQ(prefs.at("keymap"), json::parse(R"({"bold":[]})"));
  EXPECT_EQ(prefs.at("theme"), "dark");
  // The theme Dusk was deleted further up, yet its name is accepted and kept: the setter does not
  // require a stored theme of that name.
  EXPECT_EQ(prefs.at("custom_theme"), "Dusk");
  EXPECT_EQ(prefs.at("editor_layout"),
            json::parse(R"({"left_width":240,"right_width":320,"left_collapsed":false,"right_collapsed":true})"));
  // The languages were added as en-US, de, fr and are read back in sorted order.
  EXPECT_EQ(prefs.at("spell_languages"), json::array({"de", "en-US", "fr"}));
}

// The unlock fills the spell state from vault.dictionary, the lock empties
// it; words written through the importer's target come back at the next
// unlock.
TEST_F(PrefsLook, TheSpellStateFollowsTheVault) {
  // Taken from the application's own states, so the test watches the same object that unlock and
  // lock act upon.
  const auto spell = rig_.app->states().get<desktop::spell::SpellState>();
  const auto target = rig_.app->states().get<kelo_core::plugins::vault_unlock::import_source::SpellDictionaryTarget>();
  // Both pointers are used without further checks below.
  ASSERT_TRUE(spell && target);
  EXPECT_FALSE(spell->is_hydrated());
  const auto id = create_and_unlock();
  EXPECT_TRUE(spell->is_hydrated());
  const auto state = rig_.app->states().get<kelo_core::VaultRuntimeState>();
  ASSERT_TRUE(state);
  // One plan serves both steps that follow, so the file and the memory receive the same words.
  const auto planned = spell->plan_personal_merge({"Quokka"}, 1000).first;
  // The id comes from a vault just created, so the parse result is dereferenced without a check.
  const std::optional<kelo_core::VaultId> vault = *kelo_core::VaultId::parse(id);
  const auto root = kelo_core::paths::vault_dir_for_id_from_host(*desktop::desktop_host(*rig_.app, rig_.dirs), vault);
  ASSERT_TRUE(root);
  // The words go to the vault's directory before they are taken into memory. If the write fails
  // the test ends here, and the running spell state has not been given words that the next unlock
  // could not bring back.
  ASSERT_TRUE(target->persist_dictionary_with_dir(*state, *root, planned));
  ASSERT_TRUE(target->commit_personal(planned));
  // The word was added as "Quokka" and is accepted in lower case too, straight after the commit
  // and without a new unlock.
  EXPECT_FALSE(spell->check_batch({"quokka"}, {}).at(0).misspelled);

  EXPECT_TRUE(call("vault-unlock", "lock").ok);
  EXPECT_FALSE(spell->is_hydrated());
  // The same word now counts as misspelled, which shows that it was accepted on account of the
  // vault's dictionary and not of a general word list.
  EXPECT_TRUE(spell->check_batch({"quokka"}, {}).at(0).misspelled);
  unlock(id);
  EXPECT_TRUE(spell->is_hydrated());
  // The lock had emptied the memory, so the word must have been read back from what was persisted.
  EXPECT_FALSE(spell->check_batch({"quokka"}, {}).at(0).misspelled);
}

}  // namespace prefs_look_test
