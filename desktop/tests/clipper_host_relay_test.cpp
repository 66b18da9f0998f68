// Both native-messaging hosts against the running application's own
// listener, driven as a browser drives them: what the application answers
// reaches the browser byte for byte, and the host ends cleanly after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "desktop/plugins/clipper_pairing/dispatch.hpp"
#include "desktop/plugins/clipper_pairing/state.hpp"
#include "testkit/eventually.hpp"
#include "unlocked_app.hpp"

namespace clipper_host_relay_test {

namespace {

namespace fs = std::filesystem;
namespace cp = desktop::clipper_pairing;
using nlohmann::json;

std::string request(std::string_view kind, std::string_view ext, std::string_view token = "") {
  return json{{"version", 1}, {"kind", kind}, {"extension_id", ext}, {"token", token}}.dump();
}

// The replies a browser got through `host` from the application whose data
// directory is `data`: the data home the host looks in holds it under the
// application id.
std::vector<std::string> through_host(const std::vector<std::string>& host, const fs::path& data,
                                      const fs::path& dir, const std::vector<std::string>& requests) {
  const fs::path data_home = dir / "xdg";
  if (!fs::exists(data_home / KELO_TEST_APP_ID)) {
    fs::create_directories(data_home);
    fs::create_directory_symlink(data, data_home / KELO_TEST_APP_ID);
  }
  std::string lines;
  for (const auto& r : requests) lines += r + "\n";
  testkit::put_file(dir / "requests.txt", lines);
  std::string command = "python3 '" KELO_HOST_PROGRAM_SCRIPT "' converse '" + data_home.string() + "' '" +
                        (dir / "requests.txt").string() + "' '" + (dir / "replies.txt").string() + "'";
  for (const auto& arg : host) command += " '" + arg + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> got;
  std::istringstream in(testkit::read_text(dir / "replies.txt"));
  for (std::string line; std::getline(in, line);) got.push_back(line);
  return got;
}

TEST(ClipperHostOnTheApplication, BothHostsCarryTheApplicationsAnswersToTheBrowser) {
  unlocked_app::UnlockedApp app{unlocked_app::UnlockedApp::Unbuilt{}};
  // Nobody answers the page's side here: a clip waits a moment only.
  app.build({.wrap = [](desktop::Plugin& p) {
    if (p.name != "clipper-pairing") return;
    p.setup = [inner = p.setup](desktop::App& a) {
      a.states().manage(std::make_shared<cp::ClipDispatchRegistry>(std::chrono::milliseconds(200)));
      return inner(a);
    };
  }});
  const fs::path socket = *app.dirs.data / "clipper.sock";
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(socket); }));
  app.create();
  app.unlock();
  // Paired as the accept command pairs it, after the unlock installed the
  // vault's own (none).
  const auto pairing = app.app->states().get<cp::PairingState>();
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(pairing->begin_pairing_with_request("ext@kelo", std::nullopt));
  const auto issued = pairing->accept_pending();
  ASSERT_TRUE(issued);
  const std::string token(issued->value.view());
  const std::string status = request("is-unlocked-status", "ext@kelo", token);
  const std::string clip = json{{"version", 1},          {"kind", "create-clip"},
                                {"extension_id", "ext@kelo"}, {"token", token},
                                {"markdown_body", "# Clipped"}, {"capture_kind", "selection"}}
                               .dump();

  const std::vector<std::vector<std::string>> hosts = {
      {KELO_CLIPPER_HOST_PROGRAM},
      {KELO_DESKTOP_PROGRAM, "chrome-extension://abc/", "--native-messaging-host"},
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.front());
    // A request the application refuses is answered too, so the one behind
    // it on the same port is served by the same host at once.
    const auto got = through_host(host, *app.dirs.data, app.tmp.path(),
                                  {request("pair-begin", "ext@other"), clip,
                                   request("is-unlocked-status", "ext@kelo", "wrong"), R"({"version":1})", status});
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[0].starts_with(R"({"status":"challenge","code":")")) << got[0];
    EXPECT_EQ(got[1], R"({"status":"error","reason":"clip_dispatch_timeout"})");
    EXPECT_EQ(got[2], R"({"status":"error","reason":"refused"})");
    EXPECT_EQ(got[3], R"({"status":"error","reason":"refused"})");
    EXPECT_TRUE(got[4].starts_with(R"({"status":"accepted","confirm":")")) << got[4];
  }
}

}  // namespace

}  // namespace clipper_host_relay_test
