// One loopback fake sync server per test with a provisioned device, the
// transport to it, and the fault rules and request log the wire tests steer
// and read.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/sync/net/http_transport.hpp"
#include "testkit/fake_sync_server.hpp"

namespace sync_wire_rig {

using nlohmann::json;

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
  return v;
}

inline std::array<std::uint8_t, 32> id32_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> id{};
  id.fill(n);
  return id;
}

struct WireRig {
  explicit WireRig(std::string config = "{}")
      : server(testkit::FakeSyncServer::Options{std::move(config)}),
        token(server.provision(std::string(32, 'a'), std::string(32, 'b'))),
        transport("127.0.0.1", server.port()) {}

  void fault(json match, json action, std::string_view phase = "before") {
    const auto r = server.command("fault_add", json{{"match", match}, {"action", action}, {"phase", phase}}.dump());
    ASSERT_TRUE(r.ok) << r.json;
  }
  void clear_faults() { ASSERT_TRUE(server.command("fault_clear").ok); }
  void mark(std::string_view name) { ASSERT_TRUE(server.command("mark", json{{"name", name}}.dump()).ok); }
  // The requests since the mark, optionally of one method only.
  std::vector<json> log_since(std::string_view name, std::optional<std::string_view> method = std::nullopt) {
    const auto r = server.command("log", json{{"since", name}}.dump());
    EXPECT_TRUE(r.ok) << r.json;
    json reply = json::parse(r.json);
    std::vector<json> out;
    for (auto& e : reply["entries"])
      if (!method || e["method"] == *method) out.push_back(std::move(e));
    return out;
  }
  std::optional<std::string_view> bearer() const { return std::string_view(token); }

  testkit::FakeSyncServer server;
  std::string token;
  kelo_core::plugins::sync::http_transport::HttpTransport transport;
};

}  // namespace sync_wire_rig
