// A password in a call's arguments leaves no copy in freed memory, whether
// the call is read or refused.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/headless_shell.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"
#include "testkit/freed_memory.hpp"

namespace args_wipe_test {

namespace {

// Long enough to live on the heap, not in a small-string buffer.
constexpr std::string_view kPassword = "correct-horse-battery-staple-0123456789";

// Takes the password out as the shell's argument reader does: into a wiping
// container, the member wiped.
desktop::Plugin vault_plugin() {
  desktop::Plugin p;
  p.name = "vault";
  p.handler = [](desktop::Invocation& inv) {
    auto* member = inv.mutable_args().contains("password") ? &inv.mutable_args()["password"] : nullptr;
    if (!member || !member->is_string()) {
      inv.fail(desktop::ShellError::InvalidArgs, "password");
      return true;
    }
    auto& text = member->get_ref<std::string&>();
    const kelo::SecretString password(text);
    kelo::wipe_string(text);
    inv.resolve(nlohmann::json{{"length", password.size()}});
    return true;
  };
  return p;
}

desktop::AppContext vault_context() {
  desktop::AppContext ctx;
  desktop::WindowConfig main;
  main.label = "main";
  main.visible = false;
  ctx.config.windows = {main};
  constexpr std::string_view commands[] = {"unlock"};
  desktop::ManifestTable manifests;
  manifests.emplace("vault", desktop::manifest_for_commands(commands));
  ctx.authority = std::make_shared<desktop::CommandAuthority>(std::move(manifests), desktop::CommandAuthorityTable{});
  EXPECT_TRUE(ctx.authority->add_capability({"main", {"main"}, {}, {{"vault:default"}}}).has_value());
  return ctx;
}

TEST(ArgsWipe, APasswordArgumentLeavesNoCopyInFreedMemory) {
  const std::string pw(kPassword);
  struct Case {
    const char* name;
    std::string args;
    bool ok;
  };
  const Case cases[] = {
      {"read", R"({"password":")" + pw + R"(","vaultId":"v-1"})", true},
      {"read, with escapes", R"({"vaultId":"v-1","password":")" + pw + R"(\"\u00e9\ud83d\ude00\\"})", true},
      {"refused: not closed", R"({"password":")" + pw + R"(")", false},
      {"refused: a key repeated after it", R"({"password":")" + pw + R"(","password":"x"})", false},
      {"refused: a lone surrogate after it", R"({"password":")" + pw + R"(","t":"\ud83d"})", false},
      {"refused: nested, then not JSON", R"({"a":[{"password":")" + pw + R"("}],"b":tru})", false},
  };
  kelo::runtime::Runtime runtime{{.workers = 1, .blocking = 1}};
  desktop::HeadlessShell shell;
  desktop::AppBuilder builder;
  builder.plugin(vault_plugin());
  auto app = builder.build(vault_context(), shell, runtime);
  ASSERT_TRUE(app.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call's own copy of the text is the one the shell wipes; the
    // table's stays alive past the scan.
    desktop::IpcCall call{"main", "main", desktop::CallOrigin::local_asset(), "vault", "unlock", c.args};
    bool ok = false;
    std::string json;
    const int leaks = testkit::freed_blocks_holding(kPassword, [&] {
      auto answer = desktop::invoke_and_wait(**app, std::move(call));
      ok = answer.ok;
      json = std::move(answer.json);
    });
    EXPECT_EQ(ok, c.ok) << json;
    EXPECT_EQ(leaks, 0);
  }
  runtime.shutdown();
}

}  // namespace

}  // namespace args_wipe_test
