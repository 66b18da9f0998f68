// The proxy gate: the route each pair of flag and state gives, the shared
// record behind every copy, the one installation, the loopback exemption
// and the JSON form of the proxy state.
#include "plugins/sync/net/proxy_gate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace proxy_gate_test {

namespace {

using namespace kelo_core::plugins::sync::proxy_gate;
using S = TorProxyStateKind;
using R = Route::Kind;

// Each row writes through a copy and reads through the original, so it also fails if copies stop
// sharing one record.
TEST(ProxyGate, RouteForEveryFlagAndState) {
  struct Case {
    bool enabled;
    TorProxyState state;
    Route want;
  };
  // With the flag off, the route is Direct with port 0 and Stopped whatever state is stored. With
  // it on, only Ready carries the port; the other states give Refused and do not fall back to
  // Direct.
  const Case cases[] = {
      {false, TorProxyState::ready(9050), {R::Direct, 0, S::Stopped}},
      {false, TorProxyState::of(S::Starting), {R::Direct, 0, S::Stopped}},
      {true, TorProxyState::ready(9050), {R::Socks, 9050, S::Ready}},
      {true, TorProxyState::of(S::Starting), {R::Refused, 0, S::Starting}},
      {true, TorProxyState::of(S::Failed), {R::Refused, 0, S::Failed}},
      {true, TorProxyState::of(S::Stopped), {R::Refused, 0, S::Stopped}},
  };
  for (const auto& c : cases) {
    ProxyGate gate;
    const ProxyGate copy = gate;
    copy.set_enabled(c.enabled);
    copy.set_state(c.state);
    EXPECT_EQ(gate.route(), c.want) << c.enabled << " " << to_string(c.state.kind);
    EXPECT_EQ(gate.state(), c.state);
    EXPECT_EQ(gate.is_enabled(), c.enabled);
  }
  const ProxyGate fresh;
  EXPECT_FALSE(fresh.is_enabled());
  EXPECT_EQ(fresh.state(), TorProxyState::of(S::Stopped));
  // Both gates hold the same default values, so same_gate compares the shared record, not its
  // contents.
  EXPECT_FALSE(fresh.same_gate(ProxyGate()));
}

TEST(ProxyGate, StateJson) {
  EXPECT_EQ(nlohmann::json(TorProxyState::ready(9150)).dump(), R"({"kind":"ready","socksPort":9150})");
  EXPECT_EQ(nlohmann::json(TorProxyState::of(S::Starting)).dump(), R"({"kind":"starting"})");
  EXPECT_EQ(nlohmann::json(TorProxyState::of(S::Failed)).dump(), R"({"kind":"failed"})");
  EXPECT_EQ(nlohmann::json(TorProxyState::of(S::Stopped)).dump(), R"({"kind":"stopped"})");
}

TEST(ProxyGate, InstalledOnceAndLoopbackNamesExempt) {
  // Until an installation, two calls give two different gates. A second run in one process
  // (--gtest_repeat) skips this block and goes on with the gate installed before.
  if (!installed().same_gate(installed())) {
    // Nothing installed yet in this process: each call is a fresh, open gate.
    EXPECT_FALSE(installed().is_enabled());
    EXPECT_EQ(installed().state(), TorProxyState::of(S::Stopped));
    const ProxyGate first;
    EXPECT_TRUE(install(first));
    EXPECT_TRUE(installed().same_gate(first));
  }
  const ProxyGate gate = installed();
  const ProxyGate second;
  // Enabled before the refused install, so that a swap or a merged flag would show in the checks
  // below.
  second.set_enabled(true);
  EXPECT_FALSE(install(second));
  EXPECT_TRUE(installed().same_gate(gate));
  EXPECT_FALSE(installed().is_enabled()) << "the second gate changed nothing";

  // Enabled and Starting gives Refused, so a Direct route below can only come from a separate
  // gate.
  gate.set_enabled(true);
  gate.set_state(TorProxyState::of(S::Starting));
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
    const ProxyGate exempt = installed_for(host);
    EXPECT_FALSE(exempt.same_gate(gate)) << host;
    EXPECT_EQ(exempt.route().kind, R::Direct) << host;
  }
  // The host text is matched exactly: another case, brackets, a trailing dot or another 127.x
  // address keeps the installed gate.
  for (const char* host : {"LOCALHOST", "[::1]", "127.0.0.2", "sync.example.com", "localhost."})
    EXPECT_TRUE(installed_for(host).same_gate(gate)) << host;
  // The installation outlives this test, so the defaults are put back; a repeated run expects the
  // flag to be off.
  gate.set_enabled(false);
  gate.set_state(TorProxyState::of(S::Stopped));
}

TEST(ProxyGate, EndpointExemption) {
  // Here the bracketed [::1] is exempt, unlike in installed_for. Another scheme, a user name or a
  // missing scheme gives false even for localhost.
  const std::pair<const char*, bool> cases[] = {
      {"https://localhost:8443/x", true}, {"http://127.0.0.1:3000", true},   {"https://[::1]", true},
      {"https://LOCALHOST", false},       {"https://127.0.0.2", false},      {"https://sync.example.com", false},
      {"ftp://localhost", false},         {"https://user@localhost", false}, {"localhost", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(endpoint_is_tor_exempt(url), want) << url;
}

}  // namespace

}  // namespace proxy_gate_test
