// The editor and appearance setters: what each stores and reads back, which
// of them stamp a clock and prompt a sync, their log lines, and the
// pipeline's refusals once per family.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/prefs/codec.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"
#include "plugins/prefs/set_mutation.hpp"

namespace editor_settings_test {

namespace {

namespace fs = std::filesystem;
namespace cmd = kelo_core::plugins::prefs::commands;
namespace sm = kelo_core::plugins::prefs::set_mutation;
using kelo_core::CommandEnv;
using kelo_core::plugins::prefs::PrefsWriteErrorKind;
using protocol::prefs::PrefsView;
using protocol::prefs::ThemeChoice;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// Runs the preference setters against a vault in a temporary directory and checks the stored
// record, the log and the sync prompts. A setter gets the fixture's runtime, state, host, file
// access and hooks through env(); the result is read back from disk by read() or, as raw bytes, by
// file(). The fixture starts locked, so a test must call unlock() before a setter can succeed. The
// fake host supplies the time for the clocks, and the recording hooks add up the prompts over the
// whole test, so expected counts are running totals.
const unlock_fixtures::Vault& vault_fixture() {
  static const unlock_fixtures::Vault v;
  return v;
}

kelo_core::VaultId vault_id() { return *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-000000000001"); }

// Counts matching lines, not matches: a line that holds the needle twice adds one.
std::size_t lines_with(const kelo_core::testing::LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

// "e" followed by a combining acute accent, and its composed form.
const std::string kDecomposed = "Caf" "e\xcc\x81";
const std::string kComposed = "Caf\xc3\xa9";

class EditorSettings : public ::testing::Test {
 protected:
  // Writes vault.meta but does not unlock. The time is fixed so that tests can compare clocks with
  // exact numbers.
  EditorSettings() : host(tmp / "data", tmp / "config") {
    host.set_now_millis(1'700'000'000'000);
    fs::create_directories(root());
    std::ofstream(root() / "vault.meta", std::ios::binary)
        .write(reinterpret_cast<const char*>(vault_fixture().ntv5.data()),
               static_cast<std::streamsize>(vault_fixture().ntv5.size()));
  }

  // Must name the directory the setters work out from the host's data directory, because read()
  // and file() go there directly.
  fs::path root() const { return tmp / "data" / "vaults" / vault_id().to_string(); }

  // Puts the fixture's keys into the state under the same id that names the directory. A failed
  // assertion returns from this helper only, and the test goes on.
  void unlock() {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(vault_fixture().items_key);
    v.root_key.emplace(vault_fixture().root_key);
    ASSERT_TRUE(state.set_unlocked_locking_others(vault_id(), std::move(v), state.lock_ticket()));
  }

  CommandEnv env() { return {rt, state, host, io, hooks}; }
  // Needs an unlocked vault and a record that opens, as the result is dereferenced without a
  // check.
  PrefsView read() { return std::move(*cmd::prefs_read_with_dir(root(), state, io)); }
  // nullopt means there is no file to open, which differs from an empty file.
  std::optional<Bytes> file() const {
    std::ifstream in(root() / "vault.prefs", std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // The order of these members matters: host takes its paths from tmp, and io is built from rt.
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
};

using Setter = std::function<cmd::WriteResult(const CommandEnv&)>;

// Leaves the two other lists of the mutation empty, so the call neither removes codes nor adds
// them conditionally.
sm::SetMutation adding(Strings codes) {
  sm::SetMutation m;
  m.add = std::move(codes);
  return m;
}

// One call of every family, for the refusals.
struct Family {
  const char* name;
  Setter call;
};
// The values are ordinary ones, so a refusal comes from the vault, the record or the host and not
// from the argument.
const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"toggle", [](const CommandEnv& e) { return cmd::set_editor_vim_mode(e, true); }},
      {"text", [](const CommandEnv& e) { return cmd::set_editor_font_family(e, "Inter"); }},
      {"list", [](const CommandEnv& e) { return cmd::set_editor_slash_order(e, {"a"}); }},
      {"keymap", [](const CommandEnv& e) { return cmd::set_keymap_binding(e, "bold", Strings{"Mod-b"}); }},
      {"theme", [](const CommandEnv& e) { return cmd::set_theme(e, ThemeChoice::Dark); }},
      {"layout", [](const CommandEnv& e) { return cmd::set_editor_layout(e, {1, 2, true, false}); }},
      {"spell languages",
       [](const CommandEnv& e) -> cmd::WriteResult {
         // This setter returns a number of refused codes on success, so its result is adapted to
         // the common type: the error is passed on and the number dropped.
         auto r = cmd::set_spell_languages(e, adding({"de"}));
         if (!r) return kelo::err(r.error());
         return {};
       }},
  };
  return f;
}

}  // namespace

TEST_F(EditorSettings, WhatEachSetterStoresAndLogs) {
  unlock();
  // The predicate looks at the record read back from disk. The logged text is matched as a part of
  // the line directly after the event, so it fixes the order of the fields but says nothing of
  // what follows.
  struct Case {
    const char* name;
    Setter call;
    std::function<bool(const PrefsView&)> stored;
    const char* logged;  // the fields after event and field
  };
  // The cases share one record and run in this order; some rest on earlier ones. The custom theme
  // case expects the Amoled theme set just before it, and removing "never" expects the one binding
  // left under the empty name. Logged counts are those of the argument, not of the stored list:
  // {"z", "a", "z"} logs 3 and stores "a" and "z". Order lists keep duplicates and sequence;
  // hidden lists and chords are kept as sorted sets. Clearing the theme logs "system" and stores
  // no value.
  const Case cases[] = {
      {"spell off", [](const CommandEnv& e) { return cmd::set_spell_enabled(e, false); },
       [](const PrefsView& p) { return p.spell_enabled == false; }, R"(field="spell_enabled" value=false)"},
      {"line numbers", [](const CommandEnv& e) { return cmd::set_editor_line_numbers(e, true); },
       [](const PrefsView& p) { return p.editor_line_numbers == true; }, R"(field="editor_line_numbers" value=true)"},
      {"vim", [](const CommandEnv& e) { return cmd::set_editor_vim_mode(e, false); },
       [](const PrefsView& p) { return p.editor_vim_mode == false; }, R"(field="editor_vim_mode" value=false)"},
      {"timestamps", [](const CommandEnv& e) { return cmd::set_show_note_timestamps(e, false); },
       [](const PrefsView& p) { return !p.show_note_timestamps; }, R"(field="show_note_timestamps" value=false)"},
      {"dim", [](const CommandEnv& e) { return cmd::set_editor_focus_dim_inactive(e, false); },
       [](const PrefsView& p) { return p.editor_focus_dim_inactive == false; },
       R"(field="editor_focus_dim_inactive" value=false)"},
      {"typewriter", [](const CommandEnv& e) { return cmd::set_editor_focus_typewriter(e, true); },
       [](const PrefsView& p) { return p.editor_focus_typewriter == true; },
       R"(field="editor_focus_typewriter" value=true)"},
      {"text size, decomposed", [](const CommandEnv& e) { return cmd::set_editor_text_size(e, kDecomposed); },
       [](const PrefsView& p) { return p.editor_text_size == kComposed; }, R"(field="editor_text_size")"},
      {"width, spaces kept", [](const CommandEnv& e) { return cmd::set_editor_content_width(e, " 72ch "); },
       [](const PrefsView& p) { return p.editor_content_width == " 72ch "; }, R"(field="editor_content_width")"},
      {"spacing, empty", [](const CommandEnv& e) { return cmd::set_editor_line_spacing(e, ""); },
       [](const PrefsView& p) { return p.editor_line_spacing == ""; }, R"(field="editor_line_spacing")"},
      {"font", [](const CommandEnv& e) { return cmd::set_editor_font_family(e, "Inter"); },
       [](const PrefsView& p) { return p.editor_font_family == "Inter"; }, R"(field="editor_font_family")"},
      {"font cleared", [](const CommandEnv& e) { return cmd::set_editor_font_family(e, std::nullopt); },
       [](const PrefsView& p) { return !p.editor_font_family; }, R"(field="editor_font_family")"},
      {"view mode", [](const CommandEnv& e) { return cmd::set_editor_default_view_mode(e, " Live "); },
       [](const PrefsView& p) { return p.editor_default_view_mode == " Live "; },
       R"(field="editor_default_view_mode")"},
      {"slash order, duplicates kept", [](const CommandEnv& e) { return cmd::set_editor_slash_order(e, {"b", "a", "b"}); },
       [](const PrefsView& p) { return p.editor_slash_order == Strings{"b", "a", "b"}; },
       R"(field="editor_slash_order" count=3)"},
      {"toolbar order", [](const CommandEnv& e) { return cmd::set_editor_toolbar_order(e, {kDecomposed, " x "}); },
       [](const PrefsView& p) { return p.editor_toolbar_order == Strings{kComposed, " x "}; },
       R"(field="editor_toolbar_order" count=2)"},
      {"slash hidden, sorted once", [](const CommandEnv& e) { return cmd::set_editor_slash_hidden(e, {"z", "a", "z"}); },
       [](const PrefsView& p) { return p.editor_slash_hidden == Strings{"a", "z"}; },
       R"(field="editor_slash_hidden" count=3)"},
      {"toolbar hidden, a set", [](const CommandEnv& e) { return cmd::set_editor_toolbar_hidden(e, {"b", "a", "b"}); },
       [](const PrefsView& p) { return p.editor_toolbar_hidden == Strings{"a", "b"}; },
       R"(field="editor_toolbar_hidden" count=3)"},
      {"slash order emptied", [](const CommandEnv& e) { return cmd::set_editor_slash_order(e, {}); },
       [](const PrefsView& p) { return p.editor_slash_order.empty(); }, R"(field="editor_slash_order" count=0)"},
      {"keymap", [](const CommandEnv& e) { return cmd::set_keymap_binding(e, "bold", Strings{"Mod-b", "Alt-b", "Mod-b"}); },
       [](const PrefsView& p) { return p.keymap.at("bold") == Strings{"Alt-b", "Mod-b"}; },
       R"(field="keymap" removed=false count=3)"},
      {"keymap, no chords kept", [](const CommandEnv& e) { return cmd::set_keymap_binding(e, "", Strings{}); },
       [](const PrefsView& p) { return p.keymap.contains("") && p.keymap.at("").empty(); },
       R"(field="keymap" removed=false count=0)"},
      {"keymap removed", [](const CommandEnv& e) { return cmd::set_keymap_binding(e, "bold", std::nullopt); },
       [](const PrefsView& p) { return !p.keymap.contains("bold") && p.keymap.contains(""); },
       R"(field="keymap" removed=true count=0)"},
      {"keymap, removing none", [](const CommandEnv& e) { return cmd::set_keymap_binding(e, "never", std::nullopt); },
       [](const PrefsView& p) { return p.keymap.size() == 1; }, R"(field="keymap" removed=true count=0)"},
      {"theme", [](const CommandEnv& e) { return cmd::set_theme(e, ThemeChoice::Amoled); },
       [](const PrefsView& p) { return p.theme == ThemeChoice::Amoled; }, R"(field="theme" value="amoled")"},
      {"custom theme left alone", [](const CommandEnv& e) { return cmd::set_custom_theme(e, "Dusk"); },
       [](const PrefsView& p) { return p.theme == ThemeChoice::Amoled && p.custom_theme == "Dusk"; },
       R"(field="custom_theme" set=true)"},
      {"theme cleared", [](const CommandEnv& e) { return cmd::set_theme(e, std::nullopt); },
       [](const PrefsView& p) { return !p.theme && p.custom_theme == "Dusk"; }, R"(field="theme" value="system")"},
      {"layout", [](const CommandEnv& e) { return cmd::set_editor_layout(e, {0, 4294967295u, true, false}); },
       [](const PrefsView& p) { return p.editor_layout == protocol::prefs::EditorLayout{0, 4294967295u, true, false}; },
       R"(field="editor_layout" left_collapsed=true right_collapsed=false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the one expected line must come from this call.
    kelo_core::testing::LogCapture log;
    const auto done = c.call(env());
    ASSERT_TRUE(done) << kelo_core::plugins::prefs::to_string(done.error().kind);
    const PrefsView p = read();
    EXPECT_TRUE(c.stored(p));
    EXPECT_EQ(lines_with(log, std::string(R"(event="prefs_written" )") + c.logged), 1u)
        << (log.lines->empty() ? "" : log.lines->back());
    // Font names, view modes and key chords are values that must stay out of the log; the sum is
    // zero only if none of them appears.
    EXPECT_EQ(lines_with(log, "Inter") + lines_with(log, "Live") + lines_with(log, "Mod-b"), 0u);
  }
  // None of these is shared: no clock, no sync prompted.
  EXPECT_TRUE(read().field_clocks.empty());
  // The hooks are not reset between cases, so one check after the loop covers every call in it.
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);
}

TEST_F(EditorSettings, TheTaskMarkerIsSharedAndStampsOnAChange) {
  unlock();
  ASSERT_TRUE(cmd::set_show_task_marker(env(), true));  // the default again
  // Storing the value already in force still writes the file; the clock and the sync prompt depend
  // on a change of value.
  EXPECT_TRUE(file());
  EXPECT_TRUE(read().field_clocks.empty());
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);

  ASSERT_TRUE(cmd::set_show_task_marker(env(), false));
  EXPECT_FALSE(read().show_task_marker);
  // The stamp is the host's time at the call, keyed by the bare field name.
  EXPECT_EQ(read().field_clocks, (std::map<std::string, std::uint64_t>{{"show_task_marker", 1'700'000'000'000}}));
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);

  // Time moves on so that a wrong new stamp would show: it would read 1'700'000'001'000 instead of
  // the first value.
  host.advance_millis(1000);
  ASSERT_TRUE(cmd::set_show_task_marker(env(), false));
  EXPECT_EQ(read().field_clocks.at("show_task_marker"), 1'700'000'000'000u);
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);
}

TEST_F(EditorSettings, SpellLanguages) {
  unlock();
  const std::uint64_t t0 = 1'700'000'000'000;
  {
    kelo_core::testing::LogCapture log;
    auto refused = cmd::set_spell_languages(env(), adding({"en-US", "de", "fr", "de"}));
    ASSERT_TRUE(refused);
    // The value returned is the number of codes refused, so zero means that all were taken.
    EXPECT_EQ(*refused, 0u);
    // "de" was given twice and is stored once, and the list is in byte order.
    EXPECT_EQ(read().spell_languages, (Strings{"de", "en-US", "fr"}));
    EXPECT_EQ(read().field_clocks, (std::map<std::string, std::uint64_t>{
                                       {"spell_languages/de", t0}, {"spell_languages/en-US", t0}, {"spell_languages/fr", t0}}));
    // Three codes are stamped, each under its own key, but one call prompts one sync.
    EXPECT_EQ(hooks.count("bump_local_change"), 1u);
    // The log counts the codes as given, so the repeated "de" makes it 4.
    EXPECT_EQ(lines_with(log, R"(field="spell_languages" added=4 removed=0 refused=0)"), 1u);
  }
  // bumps is the total since the start of the test, not the number for the step; it begins at 1
  // after the call above.
  struct Step {
    const char* name;
    sm::SetMutation mutation;
    Strings stored;
    std::size_t bumps;
  };
  sm::SetMutation remove_de;
  remove_de.remove = {"de"};
  sm::SetMutation unless_removed;
  // "de" is gone from the list but keeps its clock, which marks it as removed, so it is skipped
  // here. "nl" has no such mark and is added.
  unless_removed.add_unless_removed = {"de", "nl"};
  sm::SetMutation nothing;
  sm::SetMutation already = adding({"fr"});
  // The steps build on each other and must keep their order. Removing "de" brings the total to 2
  // and adding "nl" to 3; the last two change nothing and leave it at 3.
  const Step steps[] = {
      {"remove", remove_de, {"en-US", "fr"}, 2},
      {"a removed code is not re-added unless asked", unless_removed, {"en-US", "fr", "nl"}, 3},
      {"an empty mutation", nothing, {"en-US", "fr", "nl"}, 3},
      {"a code already there", already, {"en-US", "fr", "nl"}, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Each step gets a later time than the one before, so that its stamps are newer than those on
    // record.
    host.advance_millis(1000);
    auto refused = cmd::set_spell_languages(env(), s.mutation);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, 0u);
    EXPECT_EQ(read().spell_languages, s.stored);
    EXPECT_EQ(hooks.count("bump_local_change"), s.bumps);
  }
  EXPECT_TRUE(read().field_clocks.contains("spell_languages/de"));  // its removal is on record

  // Removed and added in one call, a code moves to the end of the list the
  // change makes; the stored record keeps the set in byte order.
  PrefsView record = read();
  sm::SetMutation move_to_end;
  move_to_end.remove = {"en-US"};
  move_to_end.add = {"en-US"};
  // Applied to a copy in memory, with no write, because the order it produces cannot be seen on
  // disk. Removal comes before adding: en-US, fr, nl becomes fr, nl and then fr, nl, en-US.
  EXPECT_EQ(sm::apply_set_mutation(record, "spell_languages", move_to_end), 0u);
  EXPECT_EQ(record.spell_languages, (Strings{"fr", "nl", "en-US"}));
  // Read from disk again and not taken from record, which the call above has worked on.
  const auto clocks = read().field_clocks;
  ASSERT_TRUE(cmd::set_spell_languages(env(), move_to_end));
  EXPECT_EQ(read().spell_languages, (Strings{"en-US", "fr", "nl"}));
  // Only the order moved: no change for sync to carry.
  EXPECT_EQ(hooks.count("bump_local_change"), 3u);
  // The host's time is now 4000 past t0 while en-US was stamped at t0, so a new stamp would make
  // the maps differ.
  EXPECT_EQ(read().field_clocks, clocks);
}

TEST_F(EditorSettings, EveryFamilyRefusesALockedVaultAndAnUnreadableRecord) {
  for (const auto& f : families()) {
    SCOPED_TRACE(f.name);
    // The vault is still locked here: these calls must come before unlock() below.
    EXPECT_EQ(f.call(env()).error().kind, PrefsWriteErrorKind::SlotNotUnlocked);
  }
  // Checked after the whole loop, so none of the refused setters may have created the file.
  EXPECT_FALSE(file());

  unlock();
  // A record sealed under another key: never replaced.
  const auto other = unlock_fixtures::filled<32>(0x77);
  const kelo_core::SharedSingletonKey key(kelo_core::SingletonTier::Owner, other);
  const auto prefs_key = key.derive(protocol::aead::AadVersion::V0_2, protocol::subkey::VaultPurpose::PrefsKey);
  // The hash is read from this vault's own vault.meta, and the purpose is the one for preferences,
  // so the blob differs from a proper record by its key.
  const protocol::types::AccountNumberHash hash = cmd::read_account_number_hash_for_write(io, root() / "vault.meta")->account_number_hash;
  const Bytes foreign = *protocol::prefs::codec::encode_prefs_blob_versioned(protocol::aead::AadVersion::V0_2,
                                                                              prefs_key.span(), hash, PrefsView{});
  std::ofstream(root() / "vault.prefs", std::ios::binary)
      .write(reinterpret_cast<const char*>(foreign.data()), static_cast<std::streamsize>(foreign.size()));
  for (const auto& f : families()) {
    SCOPED_TRACE(f.name);
    kelo_core::testing::LogCapture log;
    EXPECT_EQ(f.call(env()).error().kind, PrefsWriteErrorKind::PrefsUnreadable);
    // Compared byte for byte, after each family: a refused setter must leave the record exactly as
    // it found it.
    EXPECT_EQ(file(), foreign);
    EXPECT_EQ(lines_with(log, "prefs_written"), 0u);
  }
  // The total covers both rounds of refusals, the locked vault and the unreadable record.
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);

  // A host that has no data directory, so a setter cannot work out where the vault lies.
  kelo_core::testing::FakeHost no_dirs;
  no_dirs.set_app_data_dir(std::nullopt);
  // The other parts are the fixture's own: the vault is still unlocked and the foreign record
  // still in place. The error below is therefore about the missing directory, which is met before
  // the record is opened.
  const CommandEnv bare{rt, state, no_dirs, io, hooks};
  for (const auto& f : families()) {
    SCOPED_TRACE(f.name);
    const auto e = f.call(bare).error();
    // The whole error is compared here, with its failure kind, and not just the kind of refusal as
    // in the loops above.
    EXPECT_EQ(e, kelo_core::plugins::prefs::PrefsWriteError::io_error(kelo_format::IoFailureKind::Other));
  }
}

}  // namespace editor_settings_test
