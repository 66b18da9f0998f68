/*
 * Drives outside programs through the shell and turns their results into values for the tests.
 * Node scripts get files in a temporary directory as their three standard streams, while the
 * backup script is run by python3 and answers by its exit status or its printed lines. Paths pass
 * through quote; the args and flags strings do not, so the shell splits them into words.
 */
#include "testkit/oracle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/temp_dir.hpp"

namespace testkit {
namespace {

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::string oracles_dir() { return KELO_ORACLES_DIR; }

bool oracles_available() {
  namespace fs = std::filesystem;
  const bool ok = std::system((quote(KELO_NODE) + " --version >/dev/null 2>&1").c_str()) == 0 &&
                  fs::exists(fs::path(oracles_dir()) / "node_modules");
  if (!ok) ADD_FAILURE() << "node or the oracle packages are missing: run scripts/setup";
  return ok;
}

OracleRun run_oracle(std::string_view script, std::string_view input, std::string_view args) {
  namespace fs = std::filesystem;
  const TempDir dir;
  const fs::path in = dir / "in", out = dir / "out", err = dir / "err";
  {
    // The block closes the stream, so the input is in the file before the shell opens it.
    std::ofstream f(in, std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const std::string cmd = quote(KELO_NODE) + " " + quote((fs::path(oracles_dir()) / script).string()) + " " +
                          std::string(args) + " <" + quote(in.string()) + " >" +
                          quote(out.string()) + " 2>" + quote(err.string());
  OracleRun r;
  const int status = std::system(cmd.c_str());
  // A status that is no ordinary exit, such as the -1 of a std::system that failed, leaves -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

bool write_backup_with_oracle(std::string_view container, std::string_view src_dir, std::string_view flags) {
  namespace fs = std::filesystem;
  const std::string cmd = "python3 " + quote((fs::path(oracles_dir()) / "backup_container.py").string()) +
                          " write " + quote(container) + " " + quote(src_dir) + " " + std::string(flags);
  return std::system(cmd.c_str()) == 0;
}

std::vector<std::string> read_backup_with_oracle(std::string_view container, std::string_view unpack_to) {
  namespace fs = std::filesystem;
  std::string cmd = "python3 " + quote((fs::path(oracles_dir()) / "backup_container.py").string()) + " " +
                    quote(container);
  if (!unpack_to.empty()) cmd += " " + quote(unpack_to);
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string line;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    lines.push_back(std::move(line));
    // A moved-from string has no promised content, so it is cleared before the next line.
    line.clear();
  }
  ::pclose(p);
  return lines;
}

}  // namespace testkit
