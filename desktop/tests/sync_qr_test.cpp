// The join QR codes the desktop draws: the drawing against a golden file and
// its measures, every rendered code read back by a real scanner (rsvg-convert
// and zbarimg) despite its cleared centre, and the order in which the three
// commands refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugin_table.hpp"
#include "desktop/plugins/sync_qr.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/sync_config_record.hpp"
#include "kelo_format/sync_state_record.hpp"
#include "testkit/temp_dir.hpp"

namespace sync_qr_test {

namespace {

namespace fs = std::filesystem;
namespace qr = kelo_core::plugins::sync::qr_join;
using desktop::sync_qr::DeviceJoinQrError;

// The bare form of an account number, without prefix or hyphens. The codes carry it this way even
// when the number was typed in the grouped form.
const std::string kCanonical = "00J6HB7H6NWVVR14D2PY";

// Reads in binary so that golden files compare byte for byte. A file that cannot be opened gives
// an empty string, which then fails the comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a scanner reads from the drawing, scaled up eightfold.
std::string scan(const std::string& svg, const fs::path& dir) {
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // the converter opens the file. The file names are fixed, so each scan overwrites the one
  // before.
  std::ofstream(dir / "code.svg", std::ios::binary) << svg;
  const std::string png = (dir / "code.png").string();
  const std::string draw = "rsvg-convert -z 8 -o " + png + " " + (dir / "code.svg").string();
  // A failed tool returns a text that no payload can equal, so the caller's comparison fails and
  // its message names the step that broke.
  if (std::system(draw.c_str()) != 0) return "<rsvg-convert failed>";
  const std::string read = "zbarimg --raw -q " + png + " > " + (dir / "code.txt").string();
  if (std::system(read.c_str()) != 0) return "<zbarimg found nothing>";
  std::string text = slurp(dir / "code.txt");
  // The scanner ends its output with a newline that is not part of the payload. One is removed, so
  // any further newline would still show as a difference.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// A part that is not found in the drawing keeps its zero or empty value, so it fails the
// comparison with the wanted measures.
struct Measures {
  int n = 0;
  int centre_at = 0;
  int centre_size = 0;
  std::string translate;
  std::string scale;
};

Measures measures_of(const std::string& svg) {
  Measures m;
  std::smatch g;
  // The back-reference matches only a square view box. The side counts modules, quiet border
  // included.
  if (std::regex_search(svg, g, std::regex(R"re(viewBox="0 0 (\d+) \1")re"))) m.n = std::stoi(g[1]);
  // Matches a rectangle with x equal to y and width equal to height, so an off-diagonal or oblong
  // centre is not found. The corner radius tells it from other rectangles.
  if (std::regex_search(svg, g, std::regex(R"re(<rect x="(\d+)" y="\1" width="(\d+)" height="\2" rx="1.5")re"))) {
    m.centre_at = std::stoi(g[1]);
    m.centre_size = std::stoi(g[2]);
  }
  // Kept as text, so the printed form of the numbers is compared exactly and no rounding tolerance
  // is needed.
  if (std::regex_search(svg, g, std::regex(R"(translate\((\d+ \d+)\) scale\(([0-9.]+)\))"))) {
    m.translate = g[1];
    m.scale = g[2];
  }
  return m;
}

// The drawn modules, as (x, y) in drawing order.
std::vector<std::pair<int, int>> modules_of(const std::string& svg) {
  std::vector<std::pair<int, int>> out;
  // Each dark module is its own closed path of one by one, so a match is one module and duplicates
  // stay visible.
  const std::regex cell(R"(M(\d+) (\d+)h1v1h-1z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cell); it != std::sregex_iterator(); ++it)
    out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  return out;
}

// A fresh device for the commands, on a fake host and a temporary directory. The members are built
// in order: the host takes its paths from tmp, and io takes rt, so both must be declared before
// their users.
struct Device {
  testkit::TempDir tmp;
  kelo::runtime::Runtime rt{{1, 1}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{tmp / "data", tmp / "config"};
  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;

  Device() {
    fs::create_directories(tmp / "config");
    // The odd 123 milliseconds show that issue times are cut to whole seconds: the codes below
    // carry 1700000000.
    host.set_now_millis(1'700'000'000'123);
  }
  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks}; }
  // Stores the endpoint where the commands look for it. Until this runs, they see a device without
  // one.
  void configure(const std::string& url) {
    kelo_format::sync_config::SyncEndpointConfig c;
    c.endpoint_url = url;
    std::ofstream(tmp / "config" / "sync-config.json") << *kelo_format::sync_config::encode_sync_config(c);
  }
};

}  // namespace

TEST(JoinQrDrawing, TheSmallestCodeMatchesItsGoldenFile) {
  const auto svg = desktop::sync_qr::render_svg("KLQR");
  ASSERT_TRUE(svg);
  EXPECT_EQ(*svg, slurp(fs::path(KELO_TEST_DATA_DIR) / "join_qr_golden.svg"));
  const auto m = measures_of(*svg);
  // 29 is 21 modules plus a border of four on each side. The cleared square of 5 starts at (29 -
  // 5) / 2 = 12, and the mark starts one unit inside it, at 13. Its scale is (5 - 2) / 32 =
  // 0.09375.
  EXPECT_EQ(m.n, 29);
  EXPECT_EQ(m.centre_at, 12);
  EXPECT_EQ(m.centre_size, 5);
  EXPECT_EQ(m.translate, "13 13");
  EXPECT_EQ(m.scale, "0.09375");
}

// The side of the centre must be odd because the code's side is odd. With 33 units, a centre of 7
// starts at (33 - 7) / 2 = 13, on a module edge, while 6 would start at 13.5 and cut modules in
// half.
TEST(JoinQrDrawing, TheCentreScalesWithTheCodeAndHidesOnlyItsOwnModules) {
  struct Row {
    std::string text;
    Measures want;
  } rows[] = {
      {"KLQR", {29, 12, 5, "13 13", "0.09375"}},
      // 25 modules: 5.5 rounds to 6, made odd.
      {"KLQR3|a|https:", {33, 13, 7, "14 14", "0.15625"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto svg = desktop::sync_qr::render_svg(row.text);
    ASSERT_TRUE(svg);
    const auto m = measures_of(*svg);
    EXPECT_EQ(m.n, row.want.n);
    EXPECT_EQ(m.centre_at, row.want.centre_at);
    EXPECT_EQ(m.centre_size, row.want.centre_size);
    EXPECT_EQ(m.translate, row.want.translate);
    EXPECT_EQ(m.scale, row.want.scale);
    const auto cells = modules_of(*svg);
    // Without this, a drawing whose path format had changed would match no cell and pass the loop
    // below unchecked.
    ASSERT_FALSE(cells.empty());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const auto [x, y] = cells[i];
      // Half-open ranges: with a start of 12 and a size of 5, units 12 to 16 are cleared and 17
      // may be drawn again.
      const bool in_centre = x >= m.centre_at && x < m.centre_at + m.centre_size && y >= m.centre_at &&
                             y < m.centre_at + m.centre_size;
      EXPECT_FALSE(in_centre) << x << " " << y;
      // The four units along each edge are the quiet border that scanners need to find the code,
      // so no module may lie there.
      EXPECT_TRUE(x >= 4 && y >= 4 && x < m.n - 4 && y < m.n - 4) << x << " " << y;
      // Rows top to bottom, columns left to right, each once.
      if (i > 0) {
        // Compares as (y, x), so a strict rise proves both the drawing order and that no module is
        // drawn twice.
        EXPECT_LT(std::pair(cells[i - 1].second, cells[i - 1].first), std::pair(y, x));
      }
    }
  }
}

TEST(JoinQrDrawing, EveryCodeReadsBackAsItsPayloadDespiteTheMark) {
  testkit::TempDir dir;
  std::string long_url = "https://sync.example.org/";
  // Pads the address to exactly 120 characters. Together with the 64-character pin below, this
  // gives the densest code of the set, where the cleared centre must still be recoverable.
  long_url.append(120 - long_url.size(), 'p');
  const qr::QrJoinPayload payloads[] = {
      *qr::QrJoinPayload::account("http://127.0.0.1:1", kCanonical, std::nullopt, 0),
      *qr::QrJoinPayload::account(long_url, kCanonical, std::nullopt, 1'700'000'000),
      *qr::QrJoinPayload::account(long_url, kCanonical, std::string(64, 'a'), 1'700'000'000),
      *qr::QrJoinPayload::member_vault("https://sync.example.org", std::string(32, 'b'), 1'700'000'000),
      *qr::QrJoinPayload::person("https://sync.example.org", "0123456789abcdef0123456789abcdef", 1'700'000'000),
  };
  for (const auto& p : payloads) {
    const auto code = desktop::sync_qr::render_payload(p);
    ASSERT_TRUE(code);
    SCOPED_TRACE(code->payload);
    EXPECT_EQ(code->payload, *p.encode());
    EXPECT_EQ(code->ttl_secs, 180u);
    // The payload is compared with the scanner's reading of the picture, not with the encoder's
    // own data, so a mark that hides too much fails here.
    EXPECT_EQ(scan(code->svg, dir.path()), code->payload);
  }
  // Parsing and dumping sorts the keys, which checks the content. The next line checks the raw
  // text, where the order svg, payload, ttl_secs is itself part of the expectation.
  const auto json = nlohmann::json::parse(desktop::sync_qr::to_json_text({"<svg/>", "KLQR", 180}));
  EXPECT_EQ(json.dump(), R"({"payload":"KLQR","svg":"<svg/>","ttl_secs":180})");
  EXPECT_EQ(desktop::sync_qr::to_json_text({"<svg/>", "KLQR", 180}), R"({"svg":"<svg/>","payload":"KLQR","ttl_secs":180})");

  // Too long for the largest code at level H.
  const auto huge = *qr::QrJoinPayload::account("https://sync.example.org/" + std::string(3000, 'p'), kCanonical,
                                                std::nullopt, 0);
  // The address alone is 3025 characters, while the largest code at this level holds 1273 bytes.
  EXPECT_EQ(desktop::sync_qr::render_payload(huge).error(), DeviceJoinQrError::Render);
  // A payload that does not encode.
  const qr::QrJoinPayload bad{{qr::QrJoinKind::Person, "nope"}, "https://sync.example.org", std::nullopt, 0};
  // A payload that fails to encode gives the same error as one that is too long to draw, so
  // callers cannot tell the two apart.
  EXPECT_EQ(desktop::sync_qr::render_payload(bad).error(), DeviceJoinQrError::Render);
}

TEST(JoinQrCommands, EachRefusesInItsOwnOrder) {
  {
    // This device lives in its own block, so the broken configuration written at its end does not
    // reach the checks that follow.
    Device d;
    // No endpoint: refused before the number or the identity is looked at.
    EXPECT_EQ(desktop::sync_qr::device_join_qr(d.host, d.io, "nonsense").error(), DeviceJoinQrError::NotConfigured);
    // A valid number gets the same answer, which shows that the missing endpoint decides and not
    // the number.
    EXPECT_EQ(desktop::sync_qr::device_join_qr(d.host, d.io, kCanonical).error(), DeviceJoinQrError::NotConfigured);
    EXPECT_EQ(desktop::sync_qr::person_join_qr(d.host, d.io).error(), DeviceJoinQrError::NotConfigured);
    // No member vault comes first there.
    EXPECT_EQ(desktop::sync_qr::member_join_qr(d.env()).error(), DeviceJoinQrError::NotAMemberVault);
    std::ofstream(d.tmp / "config" / "sync-config.json") << "{not json";
    // A configuration that exists but does not parse is told apart from a missing one, which gives
    // NotConfigured.
    EXPECT_EQ(desktop::sync_qr::device_join_qr(d.host, d.io, kCanonical).error(), DeviceJoinQrError::EndpointRead);
  }
  Device d;
  d.configure("https://sync.example.org");
  EXPECT_EQ(desktop::sync_qr::device_join_qr(d.host, d.io, "nonsense").error(), DeviceJoinQrError::InvalidAccountNumber);
  // With the endpoint in place the next check is reached, and this device has no identity stored.
  EXPECT_EQ(desktop::sync_qr::person_join_qr(d.host, d.io).error(), DeviceJoinQrError::NoIdentity);
  // The spaces, the newline, the KL prefix and the hyphens are all dropped, so the code carries
  // the bare number.
  const auto code = desktop::sync_qr::device_join_qr(d.host, d.io, " KL-00J6-HB7H-6NWV-VR14-D2PY\n");
  ASSERT_TRUE(code);
  // Issued now, in whole seconds, without a pin.
  EXPECT_EQ(code->payload, "KLQR3|a|https://sync.example.org|" + kCanonical + "|-|1700000000");
}

TEST(JoinQrCommands, AMemberCodeCarriesTheStoredHashInLowerCase) {
  Device d;
  d.configure("https://sync.example.org");
  const auto id = *kelo_core::VaultId::parse("0190f5a0-0000-7000-8000-00000000000b");
  kelo_core::UnlockedVault member;  // held without a root key
  member.items_key = kelo_core::Key32();
  // The ticket is taken from the same state just before the vault is handed over. The vault is
  // moved in, so member must not be used afterwards.
  ASSERT_TRUE(d.state.set_unlocked_locking_others(id, std::move(member), d.state.lock_ticket()));
  const auto root = kelo_core::paths::vault_root_for_id_from_base(d.tmp / "data", id);
  fs::create_directories(root);
  // The vault directory exists but holds no sync record yet, so there is no account hash to put in
  // a code.
  EXPECT_EQ(desktop::sync_qr::member_join_qr(d.env()).error(), DeviceJoinQrError::VaultAccountUnknown);

  kelo_format::sync_state::SyncState s;
  s.account_hash_hex = "0123456789ABCDEF0123456789ABCDEF";
  std::ofstream(root / "sync-state.json") << *kelo_format::sync_state::encode_sync_state(s);
  const auto code = desktop::sync_qr::member_join_qr(d.env());
  ASSERT_TRUE(code);
  EXPECT_EQ(code->payload, "KLQR3|m|https://sync.example.org|0123456789abcdef0123456789abcdef|-|1700000000");

  // Four characters are too few for a hash. The record still encodes, and the command answers as
  // if no hash were stored instead of drawing a code that nobody could join with.
  s.account_hash_hex = "0123";
  std::ofstream(root / "sync-state.json") << *kelo_format::sync_state::encode_sync_state(s);
  EXPECT_EQ(desktop::sync_qr::member_join_qr(d.env()).error(), DeviceJoinQrError::VaultAccountUnknown);
}

namespace {

// The "sync" plugin as the page calls it.
class SyncJoinPlugin : public ::testing::Test {
 protected:
  // Builds the application with the sync plugin alone. The vault state and hooks are not managed
  // at this point, and the test below relies on that before it adds them.
  void SetUp() override {
    auto ctx = desktop::generate_context();
    ASSERT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    desktop::PluginTableOptions options{dirs_, {}, {}};
    for (auto& p : desktop::plugin_table(options))
      if (p.name == "sync") builder.plugin(std::move(p));
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    ASSERT_TRUE(built.has_value());
    app_ = std::move(*built);
  }
  // Runs before the members are destroyed, so the runtime stops while the application still
  // exists.
  void TearDown() override { rt_.shutdown(); }
  // Returns the parsed answer whether the call succeeded or was refused, so errors are compared by
  // their kind in the same way as results.
  nlohmann::json call(std::string command, const nlohmann::json& args) {
    const auto a = desktop::invoke_and_wait(*app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(),
                                                                    "sync", std::move(command), args.dump()});
    return nlohmann::json::parse(a.json);
  }

  testkit::TempDir tmp_;
  desktop::AppDirs dirs_{tmp_ / "share/app", tmp_ / "share/app/logs", tmp_ / "config/app"};
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 2}};
  desktop::HeadlessShell shell_;
  // Declared last and so destroyed first, before the shell and the runtime it was built with.
  std::unique_ptr<desktop::App> app_;
};

}  // namespace

TEST_F(SyncJoinPlugin, TheCommandsReadTheirArgumentsAsThePageSendsThem) {
  const std::string code = "KLQR3|a|https://sync.example.org|" + kCanonical + "|-|5";
  const auto view = call("sync_decode_join_qr", {{"scanned", "  " + code + "\n"}});
  EXPECT_EQ(view.at("account_number"), kCanonical);
  // The issue time in the code is 5, seconds after the epoch, so the code has long expired. It
  // still decodes, and the view only marks it as not fresh.
  EXPECT_FALSE(view.at("fresh").get<bool>());
  // The version after the prefix is reported back as a number in detail, so the page can name it.
  EXPECT_EQ(call("sync_decode_join_qr", {{"scanned", "KLQR9|"}}).dump(), R"({"detail":9,"kind":"UnsupportedVersion"})");
  for (const char* name : {"sync_device_join_qr", "sync_person_join_qr"})
    EXPECT_EQ(call(name, {{"accountNumber", kCanonical}}).dump(), R"({"kind":"NotConfigured"})") << name;

  const nlohmann::json join = {{"serverUrl", "http://127.0.0.1:1"}, {"accountNumber", kCanonical},
                               {"password", "a long enough password"}, {"confirmedFingerprint", "ab"}};
  auto bad_kind = join;
  // An unknown kind is refused while reading the arguments, before the vault state is looked up.
  // The next call leaves the kind out, is accepted as it stands and gets as far as the missing
  // state.
  bad_kind["credentialKind"] = "pin";
  EXPECT_EQ(call("sync_join_account", bad_kind).at("kind"), "InvalidArgs");
  EXPECT_EQ(call("sync_join_account", join).at("kind"), "StateNotManaged");
  // Added only now, since the StateNotManaged answer above needs them absent. From here on the
  // same join reaches the network.
  app_->states().manage(std::make_shared<kelo_core::VaultRuntimeState>());
  app_->states().manage<kelo_core::VaultLifecycleHooks>(std::make_shared<kelo_core::NoopHooks>());
  EXPECT_EQ(call("sync_member_join_qr", nlohmann::json::object()).dump(), R"({"kind":"NotAMemberVault"})");
  for (const char* kind : {"password", "recovery"}) {
    auto named = join;
    named["credentialKind"] = kind;
    // Nobody listens there; the typed address is not stored.
    EXPECT_EQ(call("sync_join_account", named).dump(), R"({"kind":"Transport"})") << kind;
  }
  EXPECT_FALSE(fs::exists(*dirs_.config / "sync-config.json"));
  // A join that fails in transport leaves no vault directory behind either.
  EXPECT_FALSE(fs::exists(*dirs_.data / "vaults"));
}

}  // namespace sync_qr_test
