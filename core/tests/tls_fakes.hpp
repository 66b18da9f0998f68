// The loopback HTTPS fakes of tests/aiserver (the remote providers, the release download server) as child
// processes of a test: each makes its own test CA in a fresh directory and logs every request it answers.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_peers.hpp"
#include "testkit/temp_dir.hpp"

namespace kelo_core::testing {

inline std::string aiserver_script(const char* name) {
  return (std::filesystem::path(KELO_FAKE_MODEL_SERVER).parent_path() / name).string();
}

class FakeHttps {
 public:
  FakeHttps(const char* script, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"python3", aiserver_script(script), (dir_.path() / "pki").string(), log_path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<PeerProcess>(argv);
    if (auto ca = process_->line_after("CA ", std::chrono::seconds(30))) {
      std::ifstream in(*ca, std::ios::binary);
      anchors_.push_back({std::istreambuf_iterator<char>(in), {}});
    }
    if (auto p = process_->line_after("PORT ", std::chrono::seconds(30))) port_ = static_cast<std::uint16_t>(std::stoi(*p));
  }

  std::uint16_t port() const { return port_; }
  const std::vector<std::vector<std::uint8_t>>& anchors() const { return anchors_; }
  std::string log_path() const { return (dir_.path() / "requests.log").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The requests logged so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  // Until at least n requests are logged, or a generous limit.
  bool wait_requests(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  ::testkit::TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  std::vector<std::vector<std::uint8_t>> anchors_;
  std::uint16_t port_ = 0;
};

inline std::string header_of(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (h[0] == name) return h[1];
  return "";
}

}  // namespace kelo_core::testing
