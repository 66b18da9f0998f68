// A password in a call's arguments leaves no copy in freed memory, whether
// the call is read or refused: this program replaces the global allocator
// with one that, while armed, looks for the password in every block handed
// back.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/headless_shell.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo/zeroizing.hpp"

namespace args_wipe_test {

namespace {

// Long enough to live on the heap, not in a small-string buffer.
constexpr std::string_view kPassword = "correct-horse-battery-staple-0123456789";

std::atomic<bool> g_armed{false};
std::atomic<int> g_leaks{0};

void inspect(void* p) noexcept {
  if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  const std::size_t n = malloc_usable_size(p);
  if (memmem(p, n, kPassword.data(), kPassword.size()) != nullptr) g_leaks.fetch_add(1);
}

}  // namespace

}  // namespace args_wipe_test

// The replacement allocator must live in the global namespace.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  args_wipe_test::inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  args_wipe_test::inspect(p);
  std::free(p);
}

namespace args_wipe_test {

namespace {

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
    g_leaks = 0;
    g_armed = true;
    const auto answer = desktop::invoke_and_wait(**app, std::move(call));
    g_armed = false;
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    EXPECT_EQ(g_leaks.load(), 0);
  }
  runtime.shutdown();
}

}  // namespace

}  // namespace args_wipe_test
