// The package signature check against minisign itself: on valid, tampered,
// legacy and other-key files it accepts exactly what "minisign -V -H" (the
// prehashed form required) accepts, and then also requires the version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "desktop/minisign.hpp"
#include "testkit/temp_dir.hpp"

namespace minisign_test {

namespace {

namespace fs = std::filesystem;
namespace ms = desktop::minisign;

// Signs one package with the minisign tool, then feeds the same signature and package pairs to the
// tool and to the code under test and requires the same verdict from both. Small helpers write the
// files, quote their paths for the shell and swap single lines of a signature. The keys are made
// afresh in a temporary folder on each run, so the tool must be installed.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so the file is flushed and closed before the next command reads it.
// Truncating matters because the case files are rewritten in each round.
void put(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }
// Gives the raw status of the shell, so callers compare it with 0 and nothing else.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
// Single quotes keep spaces in a path together; the path itself must hold no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Replaces line `n` (0-based) of a signature file.
std::string with_line(const std::string& text, int n, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // When the last line has no newline, substr takes the rest of the text and the loop ends. The
    // output gets a newline after that line all the same.
    const auto nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  lines.at(n) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

TEST(Minisign, AgreesWithMinisign) {
  ASSERT_EQ(run("command -v minisign"), 0) << "minisign is not installed (scripts/setup)";
  testkit::TempDir tmp;
  const auto dir = tmp.path();
  // With -W the secret key has no password, so neither this step nor the signing below stops at a
  // prompt.
  ASSERT_EQ(run("minisign -G -W -p " + q(dir / "k.pub") + " -s " + q(dir / "k.sec")), 0);
  ASSERT_EQ(run("minisign -G -W -p " + q(dir / "o.pub") + " -s " + q(dir / "o.sec")), 0);
  const std::string package = "kelo 1.2.3 package\n" + std::string(100'000, 'x');
  put(dir / "pkg", package);
  ASSERT_EQ(run("minisign -S -s " + q(dir / "k.sec") + " -m " + q(dir / "pkg") + " -t 'version:1.2.3'"), 0);
  ASSERT_EQ(run("minisign -S -l -s " + q(dir / "k.sec") + " -m " + q(dir / "pkg") + " -x " + q(dir / "legacy") +
                " -t 'version:1.2.3'"),
            0);
  ASSERT_EQ(run("minisign -S -s " + q(dir / "o.sec") + " -m " + q(dir / "pkg") + " -x " + q(dir / "other") +
                " -t 'version:1.2.3'"),
            0);
  const std::string good = slurp(dir / "pkg.minisig");
  const auto key = ms::parse_public_key(slurp(dir / "k.pub"));
  ASSERT_TRUE(key);

  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    std::optional<ms::VerifyError> expected;
  };
  std::string tampered = package;
  // Byte 5 is the first digit of "1.2.3"; flipping its lowest bit turns '1' into '0' and keeps the
  // length.
  tampered[5] ^= 1;
  const Case cases[] = {
      {"valid", good, package, std::nullopt},
      {"tampered package", good, tampered, ms::VerifyError::BadSignature},
      {"tampered trusted comment", with_line(good, 2, "trusted comment: version:9.9.9"), package,
       ms::VerifyError::BadGlobalSignature},
      {"another key", slurp(dir / "other"), package, ms::VerifyError::KeyMismatch},
      {"legacy form", slurp(dir / "legacy"), package, ms::VerifyError::Malformed},
      {"cut short", good.substr(0, good.size() / 2), package, ms::VerifyError::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir / "case.sig", c.signature);
    put(dir / "case.pkg", c.package);
    const bool minisign_accepts =
        run("minisign -V -H -p " + q(dir / "k.pub") + " -m " + q(dir / "case.pkg") + " -x " + q(dir / "case.sig")) == 0;
    const std::vector<std::uint8_t> bytes(c.package.begin(), c.package.end());
    const auto got = ms::verify(*key, bytes, c.signature);
    EXPECT_EQ(got, c.expected);
    // The result holds an error, so an empty one means accepted.
    EXPECT_EQ(!got.has_value(), minisign_accepts);
  }

  // The version rule on top: exactly the offered version.
  const std::vector<std::uint8_t> bytes(package.begin(), package.end());
  EXPECT_EQ(ms::verify(*key, bytes, good, "1.2.3"), std::nullopt);
  EXPECT_EQ(ms::verify(*key, bytes, good, "1.2.4"), ms::VerifyError::VersionMismatch);
  // "1.2" is a prefix of the signed version and still has to be refused.
  EXPECT_EQ(ms::verify(*key, bytes, good, "1.2"), ms::VerifyError::VersionMismatch);
}

TEST(Minisign, PublicKeyForms) {
  const std::string line = "RWRS4Lua/CMHfw94X61GkzNd0dozbqI+xHwUXfyrNF+5CKGRuC5p1qBr";
  const auto bare = ms::parse_public_key(line);
  ASSERT_TRUE(bare);
  EXPECT_EQ(ms::parse_public_key("untrusted comment: minisign public key 7F0723FC9ABBE052\n" + line + "\n")->key,
            bare->key);
  EXPECT_FALSE(ms::parse_public_key(""));
  EXPECT_FALSE(ms::parse_public_key(line.substr(0, 40)));
  // This key differs from the good one in its second character alone.
  EXPECT_FALSE(ms::parse_public_key("untrusted comment: x\nRURS4Lua/CMHfw94X61GkzNd0dozbqI+xHwUXfyrNF+5CKGRuC5p1qBr"));
}

}  // namespace minisign_test
