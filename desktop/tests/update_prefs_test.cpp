// The self-update settings file and the thinning of download progress.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/update_prefs.hpp"
#include "testkit/temp_dir.hpp"

namespace update_prefs_test {

namespace {

namespace fs = std::filesystem;
namespace up = desktop::update::prefs;
using desktop::update::ProgressThinner;

// Reads the file as raw bytes, so a comparison with it is exact down to line ends. A file that
// can't be opened gives an empty string.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(UpdatePrefs, FileRoundTrip) {
  testkit::TempDir tmp;
  const auto path = up::path_in(tmp / "config" / "app");
  ASSERT_TRUE(path);
  // Asking for the path is what creates the directory, with both of its missing levels; the file
  // itself comes only with the first write.
  EXPECT_TRUE(fs::is_directory(tmp / "config" / "app"));
  EXPECT_TRUE(up::read(*path));  // no file

  ASSERT_TRUE(up::write(*path, false));
  // The written text is fixed to the byte: two spaces of indent and no newline after the closing
  // brace.
  EXPECT_EQ(contents(*path), "{\n  \"auto_check\": false\n}");
  EXPECT_FALSE(up::read(*path));
  ASSERT_TRUE(up::write(*path, true));
  EXPECT_TRUE(up::read(*path));
}

TEST(UpdatePrefs, ParsingIsStrict) {
  struct Case {
    const char* text;
    std::optional<bool> value;
  };
  // An absent key means the default, true, and unknown keys are ignored. A repeated key, a value
  // of another type, text after the object, another top-level type and empty input give no value.
  const Case cases[] = {
      {R"({"auto_check": false})", false},
      {R"({"auto_check": false, "channel": "beta"})", false},
      {R"({"other": 1})", true},
      {"{}", true},
      {R"({"auto_check": false, "auto_check": false})", std::nullopt},
      {R"({"auto_check": "false"})", std::nullopt},
      {R"({"auto_check": false} x)", std::nullopt},
      {"[false]", std::nullopt},
      {"", std::nullopt},
  };
  testkit::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(up::parse(c.text), c.value);
    std::ofstream(tmp / "p.json", std::ios::binary | std::ios::trunc) << c.text;
    // Where parse gives nothing, read falls back to true, so a damaged file leaves the automatic
    // check on.
    EXPECT_EQ(up::read(tmp / "p.json"), c.value.value_or(true));
  }
}

TEST(UpdateProgress, Steps) {
  // The step is a hundredth of the total, held between 65,536 and 4,194,304: 1,000,000 would give
  // 10,000 and is raised, 1,000,000,000 would give 10,000,000 and is lowered.
  EXPECT_EQ(ProgressThinner::step_for(10'000'000), 100'000u);
  EXPECT_EQ(ProgressThinner::step_for(1'000'000), 65'536u);
  EXPECT_EQ(ProgressThinner::step_for(1'000'000'000), 4'194'304u);
  EXPECT_EQ(ProgressThinner::step_for(std::nullopt), 262'144u);

  // 1,000,000 bytes in chunks of 30,000: every third chunk (90,000 bytes
  // past the last event) and the one that reaches the total.
  ProgressThinner t;
  std::vector<std::uint64_t> reported;
  for (std::uint64_t sent = 0; sent < 1'000'000; sent += 30'000) {
    const auto len = std::min<std::uint64_t>(30'000, 1'000'000 - sent);
    if (t.on_chunk(len, 1'000'000)) reported.push_back(t.received());
  }
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), 90'000u);
  EXPECT_EQ(reported.back(), 1'000'000u);
  // The last gap is left out because it is shorter: the eleventh event comes at 990,000 bytes and
  // the final one 10,000 later.
  for (std::size_t i = 1; i + 1 < reported.size(); ++i) EXPECT_EQ(reported[i] - reported[i - 1], 90'000u);

  // Without a total: none until 262,144 bytes have come.
  ProgressThinner open;
  EXPECT_FALSE(open.on_chunk(262'143, std::nullopt));
  // Reaching the step exactly is enough, and the count then starts again from this event.
  EXPECT_TRUE(open.on_chunk(1, std::nullopt));
  EXPECT_FALSE(open.on_chunk(1, std::nullopt));
}

}  // namespace update_prefs_test
