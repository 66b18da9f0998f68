#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/oracle.hpp"

namespace oracle_harness_test {

// The oracle packages must install and load on a fresh machine: every byte
// format test that compares with them depends on it.
TEST(OracleHarness, EveryOraclePackageLoads) {
  ASSERT_TRUE(testkit::oracles_available());
  auto r = testkit::run_oracle("smoke.mjs");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            std::string::npos)
      << r.out;
  for (const char* line : {"automerge function", "ml-kem function", "ml-dsa function",
                           "ed25519 function", "xchacha function", "webcrypto function"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// Node 18 (Debian's nodejs) has no Web Crypto global in ES modules; the
// shared prelude installs it, and only works when it runs before any
// reference library loads, so it must be every script's first import.
TEST(OracleHarness, EveryScriptImportsThePreludeFirst) {
  namespace fs = std::filesystem;
  int scripts = 0;
  for (const auto& e : fs::directory_iterator(testkit::oracles_dir())) {
    if (e.path().extension() != ".mjs" || e.path().filename() == "prelude.mjs") continue;
    ++scripts;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line) && line.rfind("import ", 0) != 0) {
    }
    EXPECT_TRUE(line == "import './prelude.mjs';" || line == "import \"./prelude.mjs\";")
        << e.path().filename() << " first imports: " << line;
  }
  EXPECT_GT(scripts, 0);
}

}  // namespace oracle_harness_test
