// A 300 MB model download over loopback HTTPS from the release server fake beside curl fetching the same
// file from the same server, alternated in one run (ours, curl, curl, ours, ...); then verification of the
// downloaded file (the plugin's SHA-256 of a file) beside sha256sum on it. Reports min and median wall
// time and the ratios per round. Goals: curl / ours >= 0.8 for the download, ours / sha256sum <= 1.2 for
// the verification.
//
//   model_download_bench [MB] [ROUNDS]       (default 300 MB, 5 rounds)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "desktop/file_digest.hpp"
#include "kelo_core/model_download.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = kelo_core::inference::model_download;

// Reads the monotonic clock, so a change of the system's time during a round cannot distort a
// difference between two readings.
double now_ms() { return side_by_side::clock_us(CLOCK_MONOTONIC) / 1000; }

}  // namespace

int main(int argc, char** argv) {
  // Megabytes are decimal here: 300 gives a file of 300,000,000 bytes, and the MB/s printed at the
  // end uses the same unit.
  const std::size_t mb = argc > 1 ? std::stoul(argv[1]) : 300;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  std::printf("model download: %zu MB, %d rounds; load %s\n", mb, rounds, side_by_side::load_average().c_str());

  // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
  // place with the name it chose.
  char tmpl[] = "/tmp/kelo-download-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "served");
  {
    // The fixed seed gives the same file contents in every run of the same size.
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    // The stream lives only in this block, so the file is flushed and closed before the server
    // starts.
    std::ofstream out(dir / "served" / "model.bin", std::ios::binary);
    for (std::size_t done = 0; done < mb * 1000000;) {
      for (auto& w : block) w = rng();
      // A block is 131,072 words of 8 bytes, or 1,048,576 bytes. For 300 MB, 286 full blocks leave
      // 107,264 bytes, and this shortens the last write to that, so the file has exactly the size
      // asked for.
      const std::size_t n = std::min(block.size() * 8, mb * 1000000 - done);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      done += n;
    }
  }

  // The server, its CA and its port.
  const std::string script = std::string(KELO_SOURCE_DIR) + "/tests/aiserver/fake_release_server.py";
  int out[2];
  if (::pipe(out) != 0) return 1;
  // The child turns its standard output into the pipe and becomes the Python server. If exec fails
  // it leaves through _exit, without running the parent's exit handlers or flushing copied
  // buffers.
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", script.c_str(), (dir / "pki").c_str(), (dir / "log").c_str(),
             (dir / "served").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* from_server = ::fdopen(out[0], "r");
  std::string ca, port;
  char line[4096];
  // Waits until the server has told both its CA file and its port, in either order. The parent
  // closed its own write end before this, so a server that exits early ends the loop with end of
  // file instead of blocking it.
  while ((ca.empty() || port.empty()) && std::fgets(line, sizeof line, from_server)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.rfind("CA ", 0) == 0) ca = l.substr(3);
    if (l.rfind("PORT ", 0) == 0) port = l.substr(5);
  }
  std::ifstream der_in(ca, std::ios::binary);
  const std::vector<std::uint8_t> der{std::istreambuf_iterator<char>(der_in), {}};
  const std::string pem = (dir / "pki" / "ca.pem").string();
  const md::DownloadTrust trust{std::vector<std::vector<std::uint8_t>>{der}, kelo_core::plugins::sync::proxy_gate::ProxyGate()};

  const fs::path ours_file = dir / "ours.bin", curl_file = dir / "curl.bin";
  const auto ours = [&] {
    // The 1 MiB buffer has to be set before the first write to the stream. The callback below
    // returns false on a short write, which tells the downloader that the data was not stored.
    FILE* f = std::fopen(ours_file.c_str(), "wb");
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
    const auto r = md::download_https_with(
        "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), "/files/model.bin",
        [f](std::span<const std::uint8_t> b) { return std::fwrite(b.data(), 1, b.size(), f) == b.size(); }, md::kDownloadCap,
        kelo_core::inference::never_cancelled(), trust);
    std::fclose(f);
    if (!r) std::printf("  download failed: %s\n", std::string(md::to_string(r.error().kind)).c_str());
  };
  const std::string curl_cmd = "curl -s --cacert '" + pem + "' -o '" + curl_file.string() + "' https://127.0.0.1:" +
                               port + "/files/model.bin";
  // std::system returns only when the command has ended, so curl's time includes starting the
  // shell and the process; the same holds for sha256sum below.
  const auto curl = [&] {
    if (std::system(curl_cmd.c_str()) != 0) std::printf("  curl failed\n");
  };
  // Hashes the file the latest call of ours() wrote, as sha_cmd does, so a download must come
  // before any verification. Only the time matters, and the digest is dropped.
  const auto sha_ours = [&] { (void)desktop::file_digest::sha256_of_file(ours_file); };
  const std::string sha_cmd = "sha256sum '" + ours_file.string() + "' >/dev/null";
  const auto sha_tool = [&] {
    if (std::system(sha_cmd.c_str()) != 0) std::printf("  sha256sum failed\n");
  };

  ours();  // warm: the page cache holds the served file from here on
  curl();
  std::vector<double> d_ours, d_curl, d_ratio, v_ours, v_tool, v_ratio;
  for (int i = 0; i < rounds; ++i) {
    double a = 0, b = 0;
    const bool ours_first = i % 2 == 0;
    // In even rounds k = 0 runs ours and k = 1 curl; in odd rounds the order is reversed. The same
    // test picks the variable, so a is always our time and b the other's, whichever ran first.
    for (int k = 0; k < 2; ++k) {
      const double t0 = now_ms();
      ((k == 0) == ours_first) ? ours() : curl();
      (((k == 0) == ours_first) ? a : b) = now_ms() - t0;
    }
    d_ours.push_back(a);
    d_curl.push_back(b);
    // Higher is better here: ours at 1000 ms and curl at 900 ms give 0.9, which meets the goal.
    // The verification ratio further down is the other way up, so there 110 ms against 100 ms
    // gives 1.1 and lower is better.
    d_ratio.push_back(b / a);
    for (int k = 0; k < 2; ++k) {
      const double t0 = now_ms();
      ((k == 0) == ours_first) ? sha_ours() : sha_tool();
      (((k == 0) == ours_first) ? a : b) = now_ms() - t0;
    }
    v_ours.push_back(a);
    v_tool.push_back(b);
    v_ratio.push_back(a / b);
  }
  using side_by_side::median;
  using side_by_side::minimum;
  std::printf("  download ours  min %8.1f median %8.1f ms (%.0f MB/s at the median)\n", minimum(d_ours), median(d_ours),
              static_cast<double>(mb) / median(d_ours) * 1000);
  std::printf("  download curl  min %8.1f median %8.1f ms\n", minimum(d_curl), median(d_curl));
  std::printf("  curl / ours (per round) min %.2f median %.2f; goal >= 0.8\n", minimum(d_ratio), median(d_ratio));
  std::printf("  verify ours    min %8.1f median %8.1f ms\n", minimum(v_ours), median(v_ours));
  std::printf("  sha256sum      min %8.1f median %8.1f ms\n", minimum(v_tool), median(v_tool));
  std::printf("  ours / sha256sum (per round) min %.2f median %.2f; goal <= 1.2\n", minimum(v_ratio), median(v_ratio));
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::fclose(from_server);
  fs::remove_all(dir);
  return 0;
}
