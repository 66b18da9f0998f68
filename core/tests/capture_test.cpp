// The capture engine's pure parts (device checks, conversion, level, clips,
// WAV bytes read back by Python's wave and by sox) and the session loop over
// a scripted source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "kelo_core/attachments.hpp"
#include "testkit/temp_dir.hpp"
#include "plugins/attachments/capture_session.hpp"

namespace capture_test {

namespace {

namespace cap = kelo_core::plugins::attachments::capture;

// The iterator pair makes each listed value one sample, so samples({9}) holds a single 9 and not
// nine zeros.
cap::Samples samples(std::initializer_list<std::int16_t> v) { return cap::Samples(v.begin(), v.end()); }

// Hands out its chunks one per poll, then nothing.
class ScriptedSource final : public cap::AudioSource {
 public:
  ScriptedSource(std::uint32_t rate, std::vector<cap::Samples> chunks) : rate_(rate), chunks_(std::move(chunks)) {}
  std::uint32_t sample_rate() const override { return rate_; }
  cap::Samples poll() override {
    // An exhausted script goes on returning empty polls and has no way to report its end, so a
    // session over it runs until a command arrives or the command channel closes.
    if (next_ >= chunks_.size()) return {};
    // The chunk is moved out and next_ steps past it in the same expression, so a moved-from chunk
    // is not handed out again.
    return std::move(chunks_[next_++]);
  }

 private:
  std::uint32_t rate_;
  std::vector<cap::Samples> chunks_;
  std::size_t next_ = 0;
};

// The script sits behind a shared_ptr, which lets the non-mutable lambda move the chunks out and
// makes copies of the opener share one script. The first open takes the chunks; a second open
// would build its source from the moved-from vector, so make a new opener for each session.
cap::SourceOpener scripted(std::uint32_t rate, std::vector<cap::Samples> chunks) {
  auto shared = std::make_shared<std::vector<cap::Samples>>(std::move(chunks));
  return [rate, shared]() -> kelo::Result<std::unique_ptr<cap::AudioSource>, cap::StartFailure> {
    return std::unique_ptr<cap::AudioSource>(std::make_unique<ScriptedSource>(rate, std::move(*shared)));
  };
}

// Returns what the command wrote to standard output, or an empty string when popen fails. The exit
// status is dropped, so callers compare the text, and they append 2>&1 so that an error message
// shows up in the failed comparison.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace

// Both ends of the rate range are inclusive: 4000 and 384000 pass, one step outside either is
// UnsupportedSampleRate. A sample format the engine does not take is CaptureFailed instead, even
// at a good rate.
TEST(CaptureDevice, RatesAndFormatsTheEngineTakes) {
  struct Case {
    std::uint32_t rate;
    cap::SampleFormat format;
    std::optional<cap::StartFailure> refused;
  };
  const Case cases[] = {
      {3999, cap::SampleFormat::I16, cap::StartFailure::UnsupportedSampleRate},
      {4000, cap::SampleFormat::I16, std::nullopt},
      {384000, cap::SampleFormat::F32, std::nullopt},
      {384001, cap::SampleFormat::I16, cap::StartFailure::UnsupportedSampleRate},
      {48000, cap::SampleFormat::U16, std::nullopt},
      {48000, cap::SampleFormat::I8, cap::StartFailure::CaptureFailed},
      {48000, cap::SampleFormat::U8, cap::StartFailure::CaptureFailed},
      {48000, cap::SampleFormat::I32, cap::StartFailure::CaptureFailed},
      {48000, cap::SampleFormat::U32, cap::StartFailure::CaptureFailed},
      {48000, cap::SampleFormat::F64, cap::StartFailure::CaptureFailed},
  };
  for (const auto& c : cases) {
    const auto checked = cap::check_device_config({c.rate, 2, c.format});
    if (c.refused) {
      ASSERT_FALSE(checked) << c.rate;
      EXPECT_EQ(checked.error(), *c.refused) << c.rate;
    } else {
      EXPECT_TRUE(checked) << c.rate;
    }
  }
}

TEST(CaptureDevice, SamplesBecomeSixteenBitMono) {
  cap::CaptureBuffer buffer;
  const std::int16_t stereo[] = {1000, 3000, -1, 0};
  // Each frame becomes the mean of its channels: (1000 + 3000) / 2 = 2000. The second frame sums
  // to -1, and halving it truncates towards zero, so it gives 0 where rounding down would give -1.
  cap::push_mono(buffer, std::span<const std::int16_t>(stereo), 2, [](std::int16_t s) { return s; });
  EXPECT_EQ(buffer.samples, samples({2000, 0}));
  // An odd trailing sample is a frame of its own; a count of 0 is one channel.
  const std::int16_t odd[] = {10, 20, 7};
  // The short last frame is divided by the samples it has, not by the channel count: {10, 20}
  // gives 15 and {7} stays 7 rather than becoming 3.
  cap::push_mono(buffer, std::span<const std::int16_t>(odd), 2, [](std::int16_t s) { return s; });
  cap::push_mono(buffer, std::span<const std::int16_t>(odd), 0, [](std::int16_t s) { return s; });
  EXPECT_EQ(buffer.samples, samples({2000, 0, 15, 7, 10, 20, 7}));
  const std::uint16_t unsigned_frames[] = {0, 0, 65535, 65535};
  // push_mono appends to what the buffer holds, so the earlier frames have to go before the next
  // comparison.
  buffer.samples.clear();
  cap::push_mono(buffer, std::span<const std::uint16_t>(unsigned_frames), 2, cap::u16_to_i16);
  EXPECT_EQ(buffer.samples, samples({-32768, 32767}));

  // Floats are clamped to -1..1, scaled by 32767 and truncated: 0.99999 * 32767 is about 32766.67
  // and gives 32766. The scale is symmetric, so -1.0 lands on -32767 and not on -32768. NaN
  // becomes silence.
  const std::pair<float, std::int16_t> floats[] = {{1.5f, 32767},   {-1.0f, -32767}, {0.99999f, 32766},
                                                   {-1.5f, -32767}, {0.0f, 0},       {std::nanf(""), 0}};
  for (const auto& [in, out] : floats) EXPECT_EQ(cap::f32_to_i16(in), out) << in;
  // Unsigned samples are shifted down by 32768, so the midpoint 32768 is silence and both ends
  // keep their full range.
  EXPECT_EQ(cap::u16_to_i16(0), -32768);
  EXPECT_EQ(cap::u16_to_i16(32768), 0);
  EXPECT_EQ(cap::u16_to_i16(65535), 32767);
}

TEST(CaptureDevice, LevelIsThePeakOverFullScale) {
  const std::int16_t loudest[] = {5, -32768, 32767};
  // The magnitude of -32768 does not fit in sixteen bits, so the peak has to be taken in a wider
  // type. Full scale is 32767, which lets the level go slightly above 1; a consumer must not
  // assume 1 is the ceiling.
  EXPECT_FLOAT_EQ(cap::level_of(loudest), 32768.0f / 32767.0f);
  const std::int16_t quiet[] = {-64, 10};
  EXPECT_FLOAT_EQ(cap::level_of(quiet), 64.0f / 32767.0f);
  EXPECT_EQ(cap::level_of({}), 0.0f);
}

TEST(CaptureClips, LengthAndCutting) {
  // At 8000 Hz a clip is 16777216 samples, about 2097 seconds. The same time at 16000 Hz would be
  // 33554432 samples, above the cap of 33554410, so the cap decides from there on. A rate of 0
  // also gets the cap, and a smaller maximum such as 4 is used as it is.
  const std::tuple<std::uint32_t, std::size_t, std::size_t> lengths[] = {
      {8000, cap::kMaxClipSamples, 16777216}, {16000, cap::kMaxClipSamples, 33554410},
      {44100, cap::kMaxClipSamples, 33554410}, {48000, cap::kMaxClipSamples, 33554410},
      {0, cap::kMaxClipSamples, 33554410},     {48000, 4, 4},
  };
  for (const auto& [rate, max, want] : lengths) EXPECT_EQ(cap::clip_length(rate, max), want) << rate;
  // The largest clip is exactly the import limit as a WAV.
  EXPECT_EQ(cap::kWavHeaderSize + 2 * cap::kMaxClipSamples, 67108864u);

  auto buffer = samples({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Full clips leave from the front in order and the remainder stays in the buffer: ten samples at
  // a length of 4 give two clips and leave 8 and 9.
  const auto clips = cap::drain_full_clips(buffer, 4);
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0], samples({0, 1, 2, 3}));
  EXPECT_EQ(clips[1], samples({4, 5, 6, 7}));
  EXPECT_EQ(buffer, samples({8, 9}));
  // A clip length of 0 could be taken from the buffer without end, so it yields no clips and
  // leaves the samples where they are.
  EXPECT_TRUE(cap::drain_full_clips(buffer, 0).empty());
  EXPECT_EQ(buffer.size(), 2u);
}

TEST(CaptureWav, HeaderAndReadBack) {
  const auto empty = cap::encode_wav({}, 16000, 1);
  ASSERT_EQ(empty.size(), 44u);
  // Puts the four bytes together lowest first, the order WAV fields use, so the check does not
  // depend on the byte order of the host.
  const auto u32 = [&](const kelo::SecretBytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
  };
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
  // The RIFF size leaves out its own eight leading bytes: 44 - 8 = 36 for a file without samples.
  EXPECT_EQ(u32(empty, 4), 36u);
  EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(empty, 24), 16000u);
  // Bytes per second: 16000 samples of one channel at two bytes each.
  EXPECT_EQ(u32(empty, 28), 32000u);
  EXPECT_EQ(u32(empty, 40), 0u);

  // Every WAV reads back in two independent readers with its rate, length
  // and samples.
  testkit::TempDir tmp;
  struct File {
    std::string name;
    std::uint32_t rate;
    cap::Samples data;
  };
  std::vector<File> files;
  files.push_back({"empty.wav", 16000, {}});
  files.push_back({"three.wav", 8000, samples({-32768, 0, 32767})});
  cap::Samples ramp;
  // The ramp runs from -18000 to 999 * 37 - 18000 = 18963, so the cast loses nothing.
  for (int i = 0; i < 1000; ++i) ramp.push_back(static_cast<std::int16_t>(i * 37 - 18000));
  files.push_back({"ramp.wav", 48000, ramp});
  for (const auto& f : files) {
    const auto bytes = cap::encode_wav(f.data, f.rate, 1);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the readers open the file.
    std::ofstream(tmp / f.name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
    // The sum stands in for the sample values in the reader's output; for three.wav it is -1, so a
    // reader that took the samples as unsigned would not match.
    long long sum = 0;
    for (const auto s : f.data) sum += s;
    const auto path = (tmp / f.name).string();
    const auto py = run_command("/usr/bin/python3 -c 'import wave,struct,sys\nw=wave.open(sys.argv[1])\n"
                                "n=w.getnframes()\nd=struct.unpack(\"<%dh\"%n,w.readframes(n))\n"
                                "print(w.getnchannels(),w.getsampwidth(),w.getframerate(),n,sum(d))' " +
                                path + " 2>&1");
    EXPECT_EQ(py, "1 2 " + std::to_string(f.rate) + " " + std::to_string(f.data.size()) + " " +
                      std::to_string(sum) + "\n")
        << f.name;
    std::string sox;
    // soxi prints one field per call, so the order here (rate, channels, samples, bits) fixes the
    // order of the expected lines.
    for (const char* field : {"-r", "-c", "-s", "-b"}) sox += run_command(std::string("soxi ") + field + " " + path + " 2>&1");
    EXPECT_EQ(sox, std::to_string(f.rate) + "\n1\n" + std::to_string(f.data.size()) + "\n16\n") << f.name;
  }
}

TEST(CaptureSession, ClipsLevelsAndTheTail) {
  auto ends = cap::channel<cap::CaptureCommand>();
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::vector<float> levels;
  std::vector<cap::Samples> clips;
  const auto on_level = [&](float level, std::optional<float> tap) {
    EXPECT_FALSE(tap.has_value());
    levels.push_back(level);
    // Stop once the script is used up: the tick after the third.
    if (levels.size() == 4) tx.send(cap::CaptureCommand::Stop);
  };
  const auto on_clip = [&](cap::Samples s, std::uint32_t rate) {
    EXPECT_EQ(rate, 8000u);
    clips.push_back(std::move(s));
  };
  // With clips of 4, the first tick buffers three samples and cuts nothing. The second brings the
  // buffer to eight and cuts two clips, the first of them spanning both chunks. The third leaves 9
  // in the buffer, which comes back as the tail.
  auto result = cap::run_session(false, rx, on_level, on_clip, 4,
                                 scripted(8000, {samples({1, 2, 3}), samples({-32768, 5, 6, 7, 8}), samples({9})}));
  ASSERT_TRUE(std::holds_alternative<cap::Captured>(result));
  // Every tick reports, the empty ones too.
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_FLOAT_EQ(levels[0], 3.0f / 32767.0f);
  EXPECT_FLOAT_EQ(levels[1], 32768.0f / 32767.0f);
  // The 9 is still buffered at this tick, so a level covers what its own poll brought and not the
  // whole buffer.
  EXPECT_EQ(levels[3], 0.0f);
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0], samples({1, 2, 3, -32768}));
  EXPECT_EQ(clips[1], samples({5, 6, 7, 8}));
  const auto& tail = std::get<cap::Captured>(result).audio;
  EXPECT_EQ(tail.samples, samples({9}));
  EXPECT_EQ(tail.sample_rate, 8000u);
}

TEST(CaptureSession, EndingsWithoutSound) {
  const auto never = [](float, std::optional<float>) { ADD_FAILURE() << "level after a start failure"; };
  const auto no_clip = [](cap::Samples, std::uint32_t) { ADD_FAILURE() << "clip"; };
  {  // Stop before the device delivered anything.
    auto [tx, rx] = cap::channel<cap::CaptureCommand>();
    // The command is queued before the session starts and must be seen before the first level
    // report, since never fails the test when called. The outcome is still Captured, with empty
    // audio.
    tx.send(cap::CaptureCommand::Stop);
    auto result = cap::run_session(true, rx, never, no_clip, 4, scripted(16000, {}));
    ASSERT_TRUE(std::holds_alternative<cap::Captured>(result));
    EXPECT_TRUE(std::get<cap::Captured>(result).audio.samples.empty());
  }
  {  // The owner's sender dropped without a word.
    auto [tx, rx] = cap::channel<cap::CaptureCommand>();
    { auto gone = std::move(tx); }
    // A closed channel counts as a cancel, unlike Stop: the five samples would fill a clip of 4,
    // yet no clip may come out.
    EXPECT_TRUE(std::holds_alternative<cap::Cancelled>(
        cap::run_session(false, rx, never, no_clip, 4, scripted(16000, {samples({1, 2, 3, 4, 5})}))));
  }
  {  // A start failure calls nothing back.
    auto [tx, rx] = cap::channel<cap::CaptureCommand>();
    const cap::SourceOpener fails = []() -> kelo::Result<std::unique_ptr<cap::AudioSource>, cap::StartFailure> {
      return kelo::err(cap::StartFailure::NoInputDevice);
    };
    auto result = cap::run_session(false, rx, never, no_clip, 4, fails);
    ASSERT_TRUE(std::holds_alternative<cap::Failed>(result));
    EXPECT_EQ(std::get<cap::Failed>(result).kind, cap::StartFailure::NoInputDevice);
  }
}

// The thread drops its clip callback before it sends the result, so a clip
// consumer has seen the end of the stream by the time the owner has the
// result; a result nobody takes is dropped.
TEST(CaptureSession, TheThreadClosesClipsBeforeTheResult) {
  auto [clip_tx, clip_rx] = cap::channel<cap::Samples>();
  // The callback owns the sole clip sender, so destroying the callback is what closes the clip
  // channel.
  auto thread = cap::spawn_capture_thread({.meeting = false, .on_level = [](float, std::optional<float>) {}, .on_clip = [tx = std::move(clip_tx)](cap::Samples s, std::uint32_t) mutable { tx.send(std::move(s)); }, .max_clip_samples = 2, .open = scripted(8000, {samples({1, 2, 3})})});
  ASSERT_TRUE(thread);
  // Stop may reach the session before its first poll. The expectations below hold in either order
  // only if samples the source has ready are still taken in on Stop.
  ASSERT_TRUE(thread->commands.send(cap::CaptureCommand::Stop));
  // Joining before recv needs the thread to leave its result in the channel without waiting for
  // the owner to take it.
  thread->thread.join();
  const auto result = thread->result.recv();
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<cap::Captured>(*result));
  EXPECT_EQ(std::get<cap::Captured>(*result).audio.samples, samples({3}));
  EXPECT_EQ(clip_rx.recv(), samples({1, 2}));
  // An empty recv means the sender is gone; a callback that outlived the thread would keep this
  // call waiting.
  EXPECT_FALSE(clip_rx.recv().has_value());

  // Here the result's receiver is dropped before the join, so the thread must finish although its
  // send has nowhere to go.
  auto orphan = cap::spawn_capture_thread({.meeting = false, .on_level = [](float, std::optional<float>) {}, .on_clip = [](cap::Samples, std::uint32_t) {}, .max_clip_samples = 2, .open = scripted(8000, {})});
  ASSERT_TRUE(orphan);
  orphan->commands.send(cap::CaptureCommand::Stop);
  { auto gone = std::move(orphan->result); }
  orphan->thread.join();
}

}  // namespace capture_test
