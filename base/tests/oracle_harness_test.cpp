#include <gtest/gtest.h>

#include "testkit/oracle.hpp"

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
                           "ed25519 function", "xchacha function"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}
