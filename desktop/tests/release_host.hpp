// A loopback HTTPS release host for the self-update tests: a certificate
// authority only the tests trust, a certificate for 127.0.0.1, two minisign
// key pairs ("k", the trusted one, and "o") and the server process serving
// its directory. Packages are tar archives made by Python's tarfile.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/temp_dir.hpp"

namespace release_host {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The release host: a CA, a certificate for 127.0.0.1, the signing keys and
// the server process, shared by the suite.
struct Host {
  testkit::TempDir tmp;
  fs::path root = tmp / "www";
  pid_t pid = -1;
  int port = 0;
  int stdout_fd = -1;
  std::string pubkey;

  bool start() {
    fs::create_directories(root);
    const fs::path d = tmp.path();
    put(d / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    if (run("openssl req -x509" + ec + "-keyout " + q(d / "ca.key") + " -out " + q(d / "ca.pem") +
            " -days 2 -subj /CN=kelo-update-test-ca") != 0 ||
        run("openssl req" + ec + "-keyout " + q(d / "srv.key") + " -out " + q(d / "srv.csr") + " -subj /CN=127.0.0.1") !=
            0 ||
        run("openssl x509 -req -in " + q(d / "srv.csr") + " -CA " + q(d / "ca.pem") + " -CAkey " + q(d / "ca.key") +
            " -CAcreateserial -days 2 -extfile " + q(d / "san.ext") + " -out " + q(d / "srv.pem")) != 0)
      return false;
    if (run("minisign -G -W -p " + q(d / "k.pub") + " -s " + q(d / "k.sec")) != 0 ||
        run("minisign -G -W -p " + q(d / "o.pub") + " -s " + q(d / "o.sec")) != 0)
      return false;
    pubkey = slurp(d / "k.pub");
    int out[2];
    if (::pipe(out) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string script = std::string(KELO_TEST_DATA_DIR) + "/update_server.py";
      ::execlp("python3", "python3", script.c_str(), root.c_str(), (d / "srv.pem").c_str(), (d / "srv.key").c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The port, up to its newline; the pipe stays open while the server runs.
    std::string line;
    char c = 0;
    while (line.size() < 16 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    stdout_fd = out[0];
    port = std::atoi(line.c_str());
    return port > 0;
  }
  ~Host() {
    if (stdout_fd >= 0) ::close(stdout_fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port) + "/releases/"; }
  std::string url(std::string_view name) const { return "https://127.0.0.1:" + std::to_string(port) + "/pkg/" + std::string(name); }
  fs::path ca() const { return tmp / "ca.pem"; }

  // A package holding the program `program_name` (a shell script with
  // `program_body`, unless empty), a VERSION of "2" and `filler` bytes of
  // data, signed for `signed_version` with key `key` ("k" or "o"); its
  // manifest entry.
  json publish(std::string_view name, std::string_view signed_version, std::size_t filler = 0,
               std::string_view key = "k", bool with_program = true, std::string_view program_name = "kelo-desktop",
               std::string_view program_body = "echo 2") {
    const fs::path py = tmp / "tar.py";
    put(py, "import tarfile, io, sys\n"
            "def add(t, n, data, mode):\n"
            "    i = tarfile.TarInfo(n); i.size = len(data); i.mode = mode; t.addfile(i, io.BytesIO(data))\n"
            "with tarfile.open(sys.argv[1], 'w') as t:\n" +
                (with_program ? "    add(t, " + json(std::string(program_name)).dump() + ", " +
                                    json("#!/bin/sh\n" + std::string(program_body) + "\n").dump() +
                                    ".encode(), 0o755)\n"
                              : std::string()) +
                "    add(t, 'VERSION', b'2', 0o644)\n"
                "    add(t, 'blob', bytes(i % 251 for i in range(int(sys.argv[2]))), 0o644)\n");
    const fs::path pkg = root / std::string(name);
    EXPECT_EQ(run("python3 " + q(py) + " " + q(pkg) + " " + std::to_string(filler)), 0);
    const fs::path sig = tmp / (std::string(name) + ".minisig");
    EXPECT_EQ(run("minisign -S -s " + q(tmp / (std::string(key) + ".sec")) + " -m " + q(pkg) + " -x " + q(sig) +
                  " -t 'version:" + std::string(signed_version) + "'"),
              0);
    return {{"url", url(name)}, {"signature", base64(slurp(sig))}};
  }
  void manifest(const std::string& text) { put(root / "latest-nightly.json", text); }
  void manifest(const json& j) { manifest(j.dump()); }
};

}  // namespace release_host
