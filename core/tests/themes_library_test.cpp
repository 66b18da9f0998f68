// The custom theme library: the map's JSON form, import and delete with
// tombstones, the live palette filter, `vault.themes` on disk, the five
// theme commands and `set_custom_theme`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/themes.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/themes_blob.hpp"
#include "testkit/temp_dir.hpp"
#include "theme_validator/ornament.hpp"
#include "theme_validator/value.hpp"
#include "unlock_fixtures.hpp"
#include "plugins/themes/library.hpp"

namespace themes_library_test {

namespace {

namespace fs = std::filesystem;
namespace th = kelo_core::plugins::themes;
namespace cmd = kelo_core::plugins::themes::commands;
namespace prefs_cmd = kelo_core::plugins::prefs::commands;
using kelo_format::IoFailureKind;
using kelo_format::testing::Op;
using protocol::aead::AadVersion;
using th::ThemeEntry;
using th::ThemeMap;
using th::ThemesErrorKind;
using Bytes = std::vector<std::uint8_t>;

// Tests the library in two layers. The plain tests work on in-memory maps, palettes and sealed
// bytes; the fixture tests run the commands on real files in a temporary directory, then open the
// sealed file again with a key derived here from the same root. A fixture test needs a
// `vault.meta` on disk, whose account number hash goes into each seal, and an unlocked state that
// holds the keys. The vault that supplies both is built once, on first use, and shared read-only
// by the tests.
const unlock_fixtures::Vault& vault_fixture() {
  static const unlock_fixtures::Vault v;
  return v;
}

// Keep n to one digit: the fixed text leaves the last group one digit short, and the parse result
// is dereferenced unchecked.
kelo_core::VaultId vault_id(int n) {
  return *kelo_core::VaultId::parse("0190f3a0-0000-7000-8000-00000000000" + std::to_string(n));
}

// The default seed has to match the fixture vault's root key, or `stored()` could not open what
// the commands sealed. Another seed, such as 0x77, gives a key that stands for a different vault.
kelo_core::Key32 themes_key(AadVersion version, std::uint8_t root_seed = 0x11) {
  const auto root = unlock_fixtures::filled<32>(root_seed);
  const kelo_core::SharedSingletonKey key(kelo_core::SingletonTier::Owner, root);
  return key.derive(version, protocol::subkey::VaultPurpose::CustomThemesKey);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A palette text that passes the validator.
std::string good_palette_json(const char* ink1 = "#111111") {
  nlohmann::json p;
  // Fills in whatever keys the schema requires, so the text stays complete if that list grows; the
  // lines below then replace the colours that need contrast.
  for (const auto k : theme_validator::schema::kRequiredKeys) p[std::string(k)] = "#888888";
  p["--paper"] = "#ffffff";
  p["--paper-2"] = "#ffffff";
  p["--ink-0"] = "#000000";
  // The grey fill would fail here: --ink-1 needs a ratio of 4.5 against --paper, and even the
  // darker #777777 reaches only 4.48 on white.
  p["--ink-1"] = ink1;
  p["--ink-2"] = "#444444";
  p["--accent"] = "#0050c0";
  return p.dump();
}

// Parsed from the same text the import commands are given, so a stored palette can be compared
// with it as a whole.
cmd::Palette good_palette() {
  return nlohmann::json::parse(good_palette_json()).get<cmd::Palette>();
}

// Counts lines, not occurrences: a line that holds the needle twice adds one.
std::size_t lines_with(const kelo_core::testing::LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

// Vault 1 is the default throughout; higher numbers serve tests that need a second directory.
// Nothing is on disk or unlocked until a test calls `make_vault` and `unlock`.
class ThemesStore : public ::testing::Test {
 protected:
  ThemesStore() : host(tmp / "data", tmp / "config") {
    // The host clock is in milliseconds while theme entries hold seconds, so an entry written now
    // carries 1'700'000'000.
    host.set_now_millis(1'700'000'000'000);
    fs::create_directories(tmp / "config");
  }

  // Has to mirror the layout the commands build from the host's data directory, or the tests would
  // look at files that the commands never touch.
  fs::path root(int n = 1) const { return tmp / "data" / "vaults" / vault_id(n).to_string(); }
  fs::path themes_path(int n = 1) const { return root(n) / "vault.themes"; }

  // A vault here is just its meta file. With no `vault.themes` beside it, the library starts out
  // empty.
  void make_vault(int n, const Bytes& meta) {
    fs::create_directories(root(n));
    put(root(n) / "vault.meta", meta);
  }
  static void put(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // A missing file gives nullopt and an empty one an empty vector, so a test can tell "no library"
  // from "a library of no bytes".
  static std::optional<Bytes> get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Puts keys into the runtime state only and reads nothing from disk, so a test may unlock once
  // and then rebuild the vault's directory. The ticket is taken at the call, just before it is
  // used.
  void unlock(int n) {
    kelo_core::UnlockedVault v;
    v.items_key = kelo_core::Key32(vault_fixture().items_key);
    v.root_key.emplace(vault_fixture().root_key);
    ASSERT_TRUE(state.set_unlocked_locking_others(vault_id(n), std::move(v), state.lock_ticket()));
  }

  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks}; }

  // The stored map, opened with the fixture's key.
  ThemeMap stored(AadVersion version = AadVersion::V0_2) {
    // If the file is absent or does not open under this version's key, the map is empty and a
    // caller's `.at()` throws, so the test fails instead of passing quietly.
    const auto key = themes_key(version);
    return cmd::decode_themes_map_or_empty(key.span(), meta_hash(), get(themes_path()));
  }
  // Reads vault 1's meta from disk and dereferences the result, so `make_vault(1, ...)` has to
  // come first.
  protocol::types::AccountNumberHash meta_hash() {
    return cmd::read_account_number_hash(io, root() / "vault.meta")->account_number_hash;
  }
  // Seals text as it stands, without the map encoder's checks. That is how a test gets a file that
  // opens correctly but holds a map the reader refuses, or one sealed under a foreign root.
  Bytes seal_plaintext(std::string_view plaintext, std::uint8_t root_seed = 0x11) {
    const auto key = themes_key(AadVersion::V0_2, root_seed);
    return *protocol::themes_blob::encode_themes_blob_versioned(AadVersion::V0_2, key.span(), meta_hash(),
                                                               std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  }

  // Declared first because the host's paths are built from it, and destroyed last, after the
  // members that work on files inside it.
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{2, 4}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host;
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;
};

}  // namespace

// ---- the map -----------------------------------------------------------------

TEST(ThemeMapJson, WritesAndReadsTheStoredForm) {
  // One live entry, one tombstone and one entry of version 0. A zero version and an absent
  // deleted_at are left out of the text, and the reader fills them in again, so the round trip
  // below gives an equal map.
  ThemeMap map;
  map["Dusk"] = ThemeEntry{2, std::nullopt, 10, 20, {{"--a", "#fff"}, {"--b", "x\"y"}}};
  map["Old"] = ThemeEntry{3, 30, 10, 20, {}};
  map["Zero"] = ThemeEntry{0, std::nullopt, 1, 1, {}};
  const auto text = th::serialize_themes_map(map);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"Dusk":{"created_at":10,"palette":{"--a":"#fff","--b":"x\"y"},"updated_at":20,"version":2},)"
            R"("Old":{"created_at":10,"deleted_at":30,"palette":{},"updated_at":20,"version":3},)"
            R"("Zero":{"created_at":1,"palette":{},"updated_at":1}})");
  EXPECT_EQ(th::parse_themes_map(bytes_of(*text)), map);

  // A `want` of nullopt means the whole text is refused; one bad entry is not skipped to save the
  // others.
  struct Case {
    const char* name;
    const char* text;
    std::optional<ThemeMap> want;
  };
  // `tomb` has the same value as `one`: a null deleted_at reads like a missing one, so the entry
  // is live.
  const ThemeMap one{{"a", ThemeEntry{0, std::nullopt, 1, 2, {}}}};
  const ThemeMap tomb{{"a", ThemeEntry{0, std::nullopt, 1, 2, {}}}};
  // The reader is lenient about unknown members but strict about repeated ones at each level:
  // theme name, entry member and palette key. An ordinary parse into a map would silently keep one
  // of the two values and hide the conflict.
  const Case cases[] = {
      {"empty", "{}", ThemeMap{}},
      {"no version", R"({"a":{"created_at":1,"palette":{},"updated_at":2}})", one},
      {"deleted_at null", R"({"a":{"created_at":1,"deleted_at":null,"palette":{},"updated_at":2}})", tomb},
      {"other members ignored", R"({"a":{"created_at":1,"palette":{},"updated_at":2,"colour":"red"}})", one},
      {"white space after", "{} \n", ThemeMap{}},
      {"no updated_at", R"({"a":{"created_at":1,"palette":{}}})", std::nullopt},
      {"no palette", R"({"a":{"created_at":1,"updated_at":2}})", std::nullopt},
      {"a repeated member", R"({"a":{"created_at":1,"created_at":1,"palette":{},"updated_at":2}})", std::nullopt},
      {"a repeated name", R"({"a":{"created_at":1,"palette":{},"updated_at":2},"a":{"created_at":1,"palette":{},"updated_at":2}})", std::nullopt},
      {"a repeated palette key", R"({"a":{"created_at":1,"palette":{"--x":"1","--x":"2"},"updated_at":2}})", std::nullopt},
      {"a fractional version", R"({"a":{"created_at":1,"palette":{},"updated_at":2,"version":1.5}})", std::nullopt},
      {"a negative time", R"({"a":{"created_at":-1,"palette":{},"updated_at":2}})", std::nullopt},
      {"a number in the palette", R"({"a":{"created_at":1,"palette":{"--x":1},"updated_at":2}})", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
      {"an array", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(th::parse_themes_map(bytes_of(c.text)), c.want);
  }
  // What the reader refuses, the writer does not write.
  ThemeMap broken{{std::string("\xff"), ThemeEntry{}}};
  // A lone 0xFF byte is not UTF-8 and so has no JSON form. The serialiser returns no value, which
  // the encoder reports as Encode.
  EXPECT_FALSE(th::serialize_themes_map(broken));
  EXPECT_EQ(cmd::encode_themes_map(AadVersion::V0_2, themes_key(AadVersion::V0_2).span(), {}, broken).error().kind,
            ThemesErrorKind::Encode);
}

TEST(ThemeLibrary, ImportDeleteAndRevive) {
  ThemeMap map;
  const cmd::Palette p1{{"--a", "1"}}, p2{{"--a", "2"}};
  struct Step {
    const char* name;
    bool import;
    std::uint64_t now;
    ThemeEntry want;
  };
  // The steps share one map, so their order matters. A delete raises the version from 2 to 3,
  // empties the palette and sets deleted_at but leaves updated_at at 200; a second delete changes
  // nothing. A revive goes on to version 4, so it still outranks the tombstone, but takes a new
  // created_at of 500.
  const Step steps[] = {
      {"import", true, 100, ThemeEntry{1, std::nullopt, 100, 100, p1}},
      {"import again", true, 200, ThemeEntry{2, std::nullopt, 100, 200, p2}},
      {"delete", false, 300, ThemeEntry{3, 300, 100, 200, {}}},
      {"delete a tombstone", false, 400, ThemeEntry{3, 300, 100, 200, {}}},
      {"revive", true, 500, ThemeEntry{4, std::nullopt, 500, 500, p1}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.import) cmd::apply_import(map, "Dusk", s.want.palette, s.now);
    else cmd::apply_delete(map, "Dusk", s.now);
    EXPECT_EQ(map.at("Dusk"), s.want);
  }
  // Deleting an unknown name must not leave a tombstone for a theme that never existed.
  cmd::apply_delete(map, "never", 600);
  EXPECT_FALSE(map.contains("never"));
  // An entry read without a version continues from 0.
  map["v0"] = ThemeEntry{0, std::nullopt, 1, 1, {}};
  // Importing over a live entry keeps its created_at of 1, although the time is now 700; only a
  // tombstone gets a new one.
  cmd::apply_import(map, "v0", p1, 700);
  EXPECT_EQ(map.at("v0").version, 1u);
  EXPECT_EQ(map.at("v0").created_at, 1u);
}

TEST(ThemeLibrary, TheLiveViewsFilterEveryPalette) {
  cmd::Palette stored = good_palette();
  // Each addition tests a different rule: the reserved `--_` prefix, a url() value, an ornament
  // key with an unknown word, and a key with a space. `--box-shadow` is the one that stays, its
  // spaces included, because the filter drops pairs but rewrites none.
  stored["--_internal"] = "#fff";
  stored["--ink-3"] = "url(x.png)";
  stored["--box-frame"] = "12px";
  stored["--box-shadow"] = " soft ";
  stored["bad key"] = "1";
  ThemeMap map;
  map["Dusk"] = ThemeEntry{1, std::nullopt, 1, 1, stored};
  map["Gone"] = ThemeEntry{2, 5, 1, 1, {}};
  cmd::Palette want = stored;
  for (const char* k : {"--_internal", "--ink-3", "--box-frame", "bad key"}) want.erase(k);
  const auto rows = cmd::live_entries(map);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (th::ThemeListEntry{"Dusk", want}));
  EXPECT_EQ(*cmd::live_palette(map, "Dusk"), want);
  // A tombstone answers just like a name that was never there, and lookup is case-sensitive, so
  // "dusk" does not find "Dusk".
  EXPECT_EQ(cmd::live_palette(map, "Gone").error().kind, ThemesErrorKind::NotFound);
  EXPECT_EQ(cmd::live_palette(map, "dusk").error().kind, ThemesErrorKind::NotFound);

  // A stored palette that no longer meets its contrast: listed, refused by
  // the read, handed out by the export.
  map["Dusk"].palette["--ink-1"] = "#777777";
  EXPECT_EQ(cmd::live_entries(map).size(), 1u);
  // #777777 on white gives 4.48, just short of the 4.5 required. Both numbers travel as strings in
  // the error's JSON.
  const auto read = cmd::live_palette(map, "Dusk");
  ASSERT_FALSE(read);
  EXPECT_EQ(th::to_json_value(read.error()).dump(),
            R"({"detail":{"against":"--paper","key":"--ink-1","kind":"LowContrast","min":"4.5","ratio":"4.48"},"kind":"Invalid"})");
  // With false as the last argument the contrast check is skipped, and the same palette comes
  // back.
  EXPECT_EQ(cmd::live_palette_gated(map, "Dusk", false)->at("--ink-1"), "#777777");
}

// Whatever a synced library holds, the filtered palette keeps no pair that
// breaks the key, value, reserved or ornament rules.
TEST(ThemeLibrary, AFilteredPaletteHoldsOnlyAllowedPairs) {
  const std::vector<std::string> keys = {"--paper", "--_x", "--_", "--box-frame", "--surface-ribbon", "--chrome-edge",
                                         "--a b", "-x", "--", "--" + std::string(65, 'k'), "--tint", "--ink-1",
                                         "--box-ribbon", "--Ünï"};
  const std::vector<std::string> values = {"#fff", "url(a)", "var(--x)", "calc(1px)", "thick", " band ", "Thick",
                                           "rgb(1,2,3)", "rgb(1,2,3", "12px", "", " ", "sans-serif", "\u00a0soft",
                                           "1e3", "hsl(1 2% 3%)", "expression(x)"};
  // The fixed seed and plain remainders give the same 500 palettes on each platform; the
  // standard's distributions would not promise that. A repeated key overwrites the earlier one,
  // and a palette may be empty.
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    cmd::Palette p;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) p[keys[rng() % keys.size()]] = values[rng() % values.size()];
    // Checks one direction only: nothing forbidden remains, and what remains is unchanged. A
    // filter that dropped everything would pass here; TheLiveViewsFilterEveryPalette is what shows
    // that good pairs survive.
    for (const auto& [k, v] : cmd::filter_palette(p)) {
      EXPECT_TRUE(theme_validator::schema::is_allowed_key(k)) << k;
      EXPECT_TRUE(theme_validator::value::is_allowed_value(v)) << v;
      EXPECT_FALSE(k.starts_with("--_")) << k;
      EXPECT_TRUE(theme_validator::ornament::is_known(k, v)) << k << "=" << v;
      EXPECT_EQ(p.at(k), v);
    }
  }
}

TEST(ThemesError, JsonForms) {
  struct Case {
    th::ThemesError error;
    const char* json;
  };
  // `detail` appears only for kinds that carry something more: the I/O failure's name, or the
  // validator's error as a nested object.
  const Case cases[] = {
      {ThemesErrorKind::SlotNotUnlocked, R"({"kind":"SlotNotUnlocked"})"},
      {th::ThemesError::io_error(IoFailureKind::NotFound), R"({"detail":"NotFound","kind":"Io"})"},
      {ThemesErrorKind::InvalidVaultMeta, R"({"kind":"InvalidVaultMeta"})"},
      {ThemesErrorKind::StoreUnreadable, R"({"kind":"StoreUnreadable"})"},
      {ThemesErrorKind::NotFound, R"({"kind":"NotFound"})"},
      {ThemesErrorKind::Encode, R"({"kind":"Encode"})"},
      {th::ThemesError::invalid_theme(theme_validator::ThemeError::with_key(theme_validator::ThemeErrorKind::MissingKey, "--accent")),
       R"({"detail":{"key":"--accent","kind":"MissingKey"},"kind":"Invalid"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(th::to_json_value(c.error).dump(), c.json);
}

TEST(ThemeLibrary, DecodeOrEmpty) {
  const auto key = themes_key(AadVersion::V0_2);
  const protocol::types::AccountNumberHash hash{unlock_fixtures::filled<16>(0x40)};
  ThemeMap map{{"a", ThemeEntry{1, std::nullopt, 1, 1, {{"--x", "1"}}}}};
  const auto sealed = *cmd::encode_themes_map(AadVersion::V0_2, key.span(), hash, map);
  EXPECT_EQ(cmd::decode_themes_map_or_empty(key.span(), hash, sealed), map);
  // Turns the leading "KLT5" into "XLT5", so the bytes no longer announce a known format.
  Bytes wrong_magic = sealed;
  wrong_magic[0] = 'X';
  const auto other_key = themes_key(AadVersion::V0_2, 0x77);
  // Sealed with the right key and hash, so it opens; only the parse fails, because the plaintext
  // is an array and not a map.
  const auto not_a_map =
      *protocol::themes_blob::encode_themes_blob_versioned(AadVersion::V0_2, key.span(), hash, bytes_of("[1]"));
  for (const auto& bytes : {std::optional<Bytes>{}, std::optional<Bytes>{wrong_magic}, std::optional<Bytes>{not_a_map}}) {
    EXPECT_TRUE(cmd::decode_themes_map_or_empty(key.span(), hash, bytes).empty());
  }
  EXPECT_TRUE(cmd::decode_themes_map_or_empty(other_key.span(), hash, sealed).empty());
}

// ---- the store and the commands ------------------------------------------------

TEST_F(ThemesStore, ImportDeleteAndReviveThroughTheCommands) {
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  kelo_core::testing::LogCapture log;
  // An unlocked vault without a themes file lists as empty, which is not an error.
  ASSERT_TRUE(cmd::themes_list_from_host(env()));
  EXPECT_TRUE(cmd::themes_list_from_host(env())->empty());

  struct Step {
    const char* name;
    bool import;
    std::uint64_t version;
    std::uint64_t created_at;
    std::uint64_t updated_at;
    std::optional<std::uint64_t> deleted_at;
    std::size_t listed;
  };
  // The clock moves ten seconds after each step, so the times end in 0, 10, 20 and 30. The delete
  // at 20 shows only in deleted_at and leaves updated_at at 10, while the revive at 30 resets both
  // created_at and updated_at.
  const Step steps[] = {
      {"import", true, 1, 1'700'000'000, 1'700'000'000, std::nullopt, 1},
      {"import again", true, 2, 1'700'000'000, 1'700'000'010, std::nullopt, 1},
      {"delete", false, 3, 1'700'000'000, 1'700'000'010, 1'700'000'020, 0},
      {"revive", true, 4, 1'700'000'030, 1'700'000'030, std::nullopt, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto done = s.import ? cmd::themes_import_from_host(env(), "Dusk", good_palette_json())
                         : cmd::themes_delete_from_host(env(), "Dusk");
    ASSERT_TRUE(done) << th::to_json_value(done.error()).dump();
    const ThemeEntry& e = stored().at("Dusk");
    EXPECT_EQ(e.version, s.version);
    EXPECT_EQ(e.created_at, s.created_at);
    EXPECT_EQ(e.updated_at, s.updated_at);
    EXPECT_EQ(e.deleted_at, s.deleted_at);
    EXPECT_EQ(cmd::themes_list_from_host(env())->size(), s.listed);
    if (!s.import) {
      // The tombstone is still in the file, yet both the read and the export must hide it.
      EXPECT_EQ(cmd::themes_read_from_host(env(), "Dusk").error().kind, ThemesErrorKind::NotFound);
      EXPECT_EQ(cmd::themes_export(env(), "Dusk").error().kind, ThemesErrorKind::NotFound);
    }
    host.advance_millis(10'000);
  }
  EXPECT_EQ(*cmd::themes_read_from_host(env(), "Dusk"), good_palette());
  // One bump for each of the four writes; the lists, reads and exports in between add none. The
  // revive is logged as an import, which makes three of those.
  EXPECT_EQ(hooks.count("bump_local_change"), 4u);
  EXPECT_EQ(lines_with(log, R"(event="themes_written" op="import")"), 3u);
  EXPECT_EQ(lines_with(log, R"(event="themes_written" op="delete")"), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(themes_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Names are exact bytes; the list is in byte order.
  ASSERT_TRUE(cmd::themes_import_from_host(env(), "amber", good_palette_json()));
  ASSERT_TRUE(cmd::themes_import_from_host(env(), "Zinc", good_palette_json()));
  ASSERT_TRUE(cmd::themes_import_from_host(env(), "", good_palette_json()));
  std::vector<std::string> names;
  const auto rows = cmd::themes_list_from_host(env());
  for (const auto& row : *rows) names.push_back(row.name);
  // 'Z' (0x5A) sorts before 'a' (0x61), so "Zinc" precedes "amber". The empty string is accepted
  // as a name and comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Dusk", "Zinc", "amber"}));
  EXPECT_EQ(cmd::theme_list_json({{"a", {{"--x", "1"}}}}), R"([{"name":"a","palette":{"--x":"1"}}])");
}

TEST_F(ThemesStore, TheFileFollowsTheMetaGeneration) {
  const auto& v = vault_fixture();
  struct Case {
    const char* name;
    const Bytes* meta;
    const char* magic;
    AadVersion version;
  };
  // The meta's generation decides both the magic and the version used to derive the key. NTV5 and
  // NTV8 share one themes format, so only KLV1 gives the older pair.
  const Case cases[] = {{"KLV1", &v.klv1, "KLT1", AadVersion::V0_1},
                        {"NTV5", &v.ntv5, "KLT5", AadVersion::V0_2},
                        {"NTV8", &v.ntv8, "KLT5", AadVersion::V0_2}};
  unlock(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous generation's themes file, which would otherwise be read before the
    // import and spoil the case.
    fs::remove_all(root());
    make_vault(1, *c.meta);
    ASSERT_TRUE(cmd::themes_import_from_host(env(), "Dusk", good_palette_json()));
    const auto blob = get(themes_path());
    ASSERT_TRUE(blob);
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), c.magic);
    EXPECT_EQ(stored(c.version).at("Dusk").palette, good_palette());
    // The last theme deleted: the map keeps its tombstone, so the file stays.
    ASSERT_TRUE(cmd::themes_delete_from_host(env(), "Dusk"));
    EXPECT_TRUE(fs::exists(themes_path()));
  }
}

TEST_F(ThemesStore, RefusalsLeaveTheFileAsItWas) {
  // Both directories hold the same meta, and only vault 1 is unlocked below, so a refusal for
  // vault 2 can come only from the directory's identity.
  make_vault(1, vault_fixture().ntv5);
  make_vault(2, vault_fixture().ntv5);

  // An invalid palette is refused before anything else, locked or not.
  auto invalid = cmd::themes_import_from_host(env(), "Dusk", "{}");
  // The error names --paper, one of the required keys an empty object lacks. The vault is still
  // locked here, so Invalid also shows that the palette is checked before the lock.
  EXPECT_EQ(th::to_json_value(invalid.error()).dump(), R"({"detail":{"key":"--paper","kind":"MissingKey"},"kind":"Invalid"})");
  EXPECT_EQ(cmd::themes_list_from_host(env()).error().kind, ThemesErrorKind::SlotNotUnlocked);
  EXPECT_EQ(cmd::themes_import_from_host(env(), "Dusk", good_palette_json()).error().kind,
            ThemesErrorKind::SlotNotUnlocked);

  unlock(1);
  // The first blob cannot be decrypted with vault 1's key. The second can, but repeats created_at,
  // so the parser refuses its map.
  const Bytes foreign = seal_plaintext(R"({"a":{"created_at":1,"palette":{},"updated_at":1}})", 0x77);
  const Bytes unparseable = seal_plaintext(R"({"a":{"created_at":1,"created_at":2,"palette":{},"updated_at":1}})");
  struct Case {
    const char* name;
    const Bytes* file;
    ThemesErrorKind list;  // SlotNotUnlocked stands for a list that reads
    const char* warned;
  };
  // The list treats the two differently: a file that will not decrypt is an error, while one that
  // decrypts but does not parse shows as empty. Writes refuse both, because starting from an empty
  // map would replace the stored library with a single theme.
  const Case cases[] = {
      {"another key", &foreign, ThemesErrorKind::StoreUnreadable, R"(event="themes_undecryptable")"},
      {"a map this version cannot read", &unparseable, ThemesErrorKind::SlotNotUnlocked, R"(event="themes_unparseable")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(themes_path(), *c.file);
    kelo_core::testing::LogCapture log;
    auto list = cmd::themes_list_from_host(env());
    if (c.list == ThemesErrorKind::SlotNotUnlocked) {
      ASSERT_TRUE(list);
      EXPECT_TRUE(list->empty());
    } else {
      EXPECT_EQ(list.error().kind, c.list);
    }
    EXPECT_EQ(cmd::themes_import_from_host(env(), "Dusk", good_palette_json()).error().kind,
              ThemesErrorKind::StoreUnreadable);
    EXPECT_EQ(cmd::themes_delete_from_host(env(), "a").error().kind, ThemesErrorKind::StoreUnreadable);
    EXPECT_EQ(get(themes_path()), *c.file);
    // List, import and delete each read the file; the lower bound leaves open whether all three of
    // them warn.
    EXPECT_GE(lines_with(log, c.warned), 2u);
  }
  // With the unreadable file gone, the import further down can start from an empty library.
  fs::remove(themes_path());

  // A directory that is not the unlocked vault's.
  {
    kelo_core::testing::LogCapture log;
    // The state holds vault 1's keys, so a write here would seal vault 2's file with a key that
    // vault 2 cannot use.
    auto elsewhere = cmd::themes_import_with_dir(env(), root(2), "Dusk", good_palette(), 1);
    EXPECT_EQ(elsewhere.error().kind, ThemesErrorKind::SlotNotUnlocked);
    EXPECT_FALSE(fs::exists(root(2) / "vault.themes"));
    EXPECT_EQ(lines_with(log, R"(reason="vault_target_mismatch")"), 1u);
  }

  // Over the 4 MiB cap: Encode, the old file stays.
  ASSERT_TRUE(cmd::themes_import_from_host(env(), "Dusk", good_palette_json()));
  const auto before = get(themes_path());
  // The value alone is 4 * 1024 * 1024 = 4,194,304 bytes, the whole cap, so the JSON around it
  // takes the map over. The change is made to a decoded map, and the file is left alone when
  // encoding fails.
  auto huge = cmd::mutate_themes_with_dir(state, io, root(), hooks, [](ThemeMap& m) {
    m["big"] = ThemeEntry{1, std::nullopt, 1, 1, {{"--x", std::string(4 * 1024 * 1024, 'a')}}};
  });
  EXPECT_EQ(huge.error().kind, ThemesErrorKind::Encode);
  EXPECT_EQ(get(themes_path()), before);

  // No data directory: Io Other before any other check.
  kelo_core::testing::FakeHost no_dirs;
  no_dirs.set_app_data_dir(std::nullopt);
  const kelo_core::CommandEnv bare{rt, state, no_dirs, io, hooks};
  EXPECT_EQ(th::to_json_value(cmd::themes_list_from_host(bare).error()).dump(), R"({"detail":"Other","kind":"Io"})");
  // The same "{}" that gave Invalid above gives Io here: finding the data directory comes even
  // before the palette check.
  EXPECT_EQ(th::to_json_value(cmd::themes_import_from_host(bare, "x", "{}").error()).dump(),
            R"({"detail":"Other","kind":"Io"})");
  // Only the one import that succeeded counts; none of the refusals may report a local change.
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);
}

TEST_F(ThemesStore, AnEmptyMapIsNoFile) {
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  // Deleting an unknown name succeeds and, as the count below shows, still bumps once, though the
  // map stays empty and no file is written.
  ASSERT_TRUE(cmd::themes_delete_from_host(env(), "never"));
  EXPECT_FALSE(fs::exists(themes_path()));
  EXPECT_EQ(hooks.count("bump_local_change"), 1u);
  // Places a library with one live theme by hand, so that clearing the map has a file to remove. A
  // delete through the command would leave a tombstone and with it the file.
  put(themes_path(), *cmd::encode_themes_map(AadVersion::V0_2, themes_key(AadVersion::V0_2).span(), meta_hash(),
                                             ThemeMap{{"a", ThemeEntry{1, std::nullopt, 1, 1, {}}}}));
  ASSERT_TRUE(cmd::mutate_themes_with_dir(state, io, root(), hooks, [](ThemeMap& m) { m.clear(); }));
  EXPECT_FALSE(fs::exists(themes_path()));
}

TEST(ThemesStoreCandidates, TheFirstCopyThatOpensWins) {
  kelo_format::testing::FakeVaultIo fake;
  const auto key = themes_key(AadVersion::V0_2);
  const protocol::types::AccountNumberHash hash{unlock_fixtures::filled<16>(0x40)};
  const ThemeMap map{{"a", ThemeEntry{1, std::nullopt, 1, 1, {}}}};
  const Bytes good = *cmd::encode_themes_map(AadVersion::V0_2, key.span(), hash, map);
  Bytes bad = good;
  // One flipped bit is enough to make authentication fail, while the length and the magic stay
  // right.
  bad.back() ^= 1;
  // The damaged copy comes first, so the reader has to go on past a failure to reach the good one.
  fake.set_candidates("/v/vault.themes", {bad, good});
  EXPECT_EQ(*cmd::read_themes_map_in_dir(fake, "/v", key.span(), hash), map);
  // Reading must not repair anything: the bad copy is neither removed nor replaced.
  EXPECT_EQ(fake.count(Op::RemoveFile) + fake.count(Op::Rename), 0u);
  // The good copy is still set, but a failure to read the candidates is returned as an error and
  // not taken for an empty library.
  fake.fail_on(Op::ReadCandidates, "/v/vault.themes", IoFailureKind::PermissionDenied);
  EXPECT_EQ(cmd::read_themes_map_in_dir(fake, "/v", key.span(), hash).error(),
            th::ThemesError::io_error(IoFailureKind::PermissionDenied));
}

TEST_F(ThemesStore, SetCustomTheme) {
  make_vault(1, vault_fixture().ntv5);
  unlock(1);
  struct Case {
    std::optional<std::string> name;
    const char* logged;
  };
  // The name is stored as given: it need not exist in the library, its spaces stay, and nullopt
  // clears it. The expected log lines tell only whether a name was set.
  const Case cases[] = {{"Deleted long ago", R"(field="custom_theme" set=true)"},
                        {std::nullopt, R"(field="custom_theme" set=false)"},
                        {" dusk ", R"(field="custom_theme" set=true)"}};
  for (const auto& c : cases) {
    kelo_core::testing::LogCapture log;
    ASSERT_TRUE(prefs_cmd::set_custom_theme(env(), c.name));
    const auto r = *prefs_cmd::prefs_read_with_dir(root(), state, io);
    EXPECT_EQ(r.custom_theme, c.name);
    // No field clock here and no bump below: choosing a theme is not recorded as a change to sync,
    // unlike an edit to the library.
    EXPECT_TRUE(r.field_clocks.empty());
    EXPECT_EQ(lines_with(log, c.logged), 1u);
  }
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);
  // A fresh state with nothing unlocked; the vault's files are still in place, so the refusal
  // comes from the lock alone.
  kelo_core::VaultRuntimeState locked;
  const kelo_core::CommandEnv locked_env{rt, locked, host, io, hooks};
  EXPECT_EQ(prefs_cmd::set_custom_theme(locked_env, "x").error().kind,
            kelo_core::plugins::prefs::PrefsWriteErrorKind::SlotNotUnlocked);
}

}  // namespace themes_library_test
