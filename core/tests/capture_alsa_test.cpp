// The microphone over ALSA without sound hardware: a configuration given
// through ALSA_CONFIG_PATH makes "default" a file PCM over a null slave
// whose input is a raw file the test writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kelo_core/attachments.hpp"
#include "testkit/temp_dir.hpp"
#include "plugins/attachments/capture_session.hpp"

namespace capture_alsa_test {

namespace {

namespace cap = kelo_core::plugins::attachments::capture;

// A square wave of `amplitude`, 16-bit mono.
void write_input(const std::filesystem::path& path, std::int16_t amplitude) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < 9600; ++i) {
    const std::int16_t s = (i / 24) % 2 == 0 ? amplitude : static_cast<std::int16_t>(-amplitude);
    out.put(static_cast<char>(s & 0xff)).put(static_cast<char>((s >> 8) & 0xff));
  }
}

struct Run {
  std::vector<float> levels;
  std::vector<cap::Samples> clips;
  std::uint32_t clip_rate = 0;
  cap::SessionResult result;
};

Run record(std::size_t max_clip) {
  Run run;
  auto ends = cap::channel<cap::CaptureCommand>();
  run.result = cap::run_session(
      false, ends.second,
      [&](float level, std::optional<float>) {
        run.levels.push_back(level);
        if (run.levels.size() == 6) ends.first.send(cap::CaptureCommand::Stop);
      },
      [&](cap::Samples s, std::uint32_t rate) {
        run.clip_rate = rate;
        run.clips.push_back(std::move(s));
      },
      max_clip, cap::start_microphone);
  return run;
}

}  // namespace

TEST(CaptureMicrophone, TheLevelFollowsTheInputAndClipsAreCut) {
  testkit::TempDir tmp;
  const auto input = tmp / "input.raw";
  const auto config = tmp / "asound.conf";
  std::ofstream(config) << "pcm.silence { type null }\n"
                           "pcm.!default {\n  type file\n  slave.pcm \"silence\"\n  file \"/dev/null\"\n"
                           "  infile \""
                        << input.string() << "\"\n  format \"raw\"\n}\n";
  // Before the process's first call into ALSA, which reads it once.
  ASSERT_EQ(setenv("ALSA_CONFIG_PATH", config.c_str(), 1), 0);

  for (const std::int16_t amplitude : {std::int16_t(8000), std::int16_t(20000)}) {
    SCOPED_TRACE(amplitude);
    write_input(input, amplitude);
    const auto run = record(480);
    ASSERT_TRUE(std::holds_alternative<cap::Captured>(run.result));
    const auto& tail = std::get<cap::Captured>(run.result).audio;
    EXPECT_EQ(tail.sample_rate, 48000u);  // the rate nearest 48 kHz
    EXPECT_LT(tail.samples.size(), 480u);
    std::size_t heard = 0;
    for (const float level : run.levels) {
      if (level == 0.0f) continue;
      ++heard;
      EXPECT_FLOAT_EQ(level, amplitude / 32767.0f);
    }
    EXPECT_GT(heard, 0u);
    ASSERT_FALSE(run.clips.empty());
    EXPECT_EQ(run.clip_rate, 48000u);
    for (const auto& clip : run.clips) {
      ASSERT_EQ(clip.size(), 480u);
      EXPECT_FLOAT_EQ(cap::level_of(clip), amplitude / 32767.0f);
    }
  }
}

}  // namespace capture_alsa_test
