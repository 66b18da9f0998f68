// WAV decoding for transcription: the structural cases on byte fixtures built here, the format and rate
// rules, the length limit (checked before any sample is converted), and real files made by sox and
// espeak-ng whose decoding is checked against Python's wave module and numpy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "desktop/plugins/local_inference/audio.hpp"
#include "kelo_core/attachments.hpp"
#include "testkit/address_space_cap.hpp"
#include "testkit/temp_dir.hpp"

namespace wav_decode_test {

namespace fs = std::filesystem;
namespace li = desktop::local_inference;
using Bytes = std::vector<std::uint8_t>;

// Low byte first, as WAV stores its numbers: 1000 is 0x03E8 and is written as E8 03.
void put_u16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& b, std::uint32_t v) {
  put_u16(b, v & 0xffff);
  put_u16(b, v >> 16);
}
// Copies exactly four characters and no NUL, so an id must have four; that is why "fmt " ends in a
// space.
void put_id(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }

// A chunk: its id, the size its header claims (the body's own size unless given) and its body.
Bytes chunk(const char* id, const Bytes& body, std::optional<std::uint32_t> claimed = std::nullopt) {
  Bytes b;
  put_id(b, id);
  // A claimed size changes the header alone; the body stays as long as it is.
  put_u32(b, claimed.value_or(static_cast<std::uint32_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  // RIFF pads an odd body to an even length without counting the pad byte in the size. With a
  // claimed size there is no padding, so the bytes end exactly where the case wants them to.
  if (!claimed && body.size() % 2 == 1) b.push_back(0);
  return b;
}

// The 16-byte body of a plain format chunk. It takes values that make no sense, such as 0
// channels, because the cases need them.
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes b;
  put_u16(b, tag);
  put_u16(b, channels);
  put_u32(b, rate);
  // Bytes per second, then bytes per frame. For 16,000 Hz, mono and 16 bits they are 32,000 and 2.
  put_u32(b, rate * channels * bits / 8);
  put_u16(b, channels * bits / 8);
  put_u16(b, bits);
  return b;
}

Bytes pcm(std::initializer_list<std::int16_t> samples) {
  Bytes b;
  // The cast keeps the bit pattern of a negative sample: -2000 becomes 0xF830 and is stored as 30
  // F8.
  for (const auto s : samples) put_u16(b, static_cast<std::uint16_t>(s));
  return b;
}

// With no chunks this gives the bare 12-byte header, which some cases use as it is.
Bytes riff(std::initializer_list<Bytes> chunks) {
  Bytes b;
  put_id(b, "RIFF");
  put_u32(b, 0);  // read by no one
  put_id(b, "WAVE");
  for (const auto& c : chunks) b.insert(b.end(), c.begin(), c.end());
  return b;
}

Bytes mono16k(std::initializer_list<std::int16_t> samples) {
  return riff({chunk("fmt ", fmt_body(1, 1, 16000, 16)), chunk("data", pcm(samples))});
}

struct Case {
  const char* name;
  Bytes bytes;
  std::optional<li::WavError> error;  // none: decodes to `samples`
  std::vector<float> samples{};
};

// Builds the table in a function because the damaged inputs are put together from good ones first.
// They cover the file magic, the walk over the chunks, the format rules and the change of rate.
std::vector<Case> structural_cases() {
  const Bytes fmt = chunk("fmt ", fmt_body(1, 1, 16000, 16));
  Bytes odd_tail = riff({fmt});
  {
    // A final "data" whose header claims more than the file holds, ending on an odd byte.
    const Bytes head = chunk("data", pcm({1000, -2000}), 100);
    // The header claims 100 bytes, but 4 bytes of samples and one stray byte follow. Two samples
    // are expected and the stray byte is dropped.
    odd_tail.insert(odd_tail.end(), head.begin(), head.end());
    odd_tail.push_back(0x7f);
  }
  Bytes short_fmt_body = fmt_body(1, 1, 16000, 16);
  // Cuts off the last field, the bits per sample. The chunk's header then says 14, so the chunk is
  // complete but too small.
  short_fmt_body.resize(14);
  Bytes twelve = riff({});
  Bytes not_wave = mono16k({1});
  // Offset 8 is where "WAVE" stands, after the magic and the size.
  std::memcpy(not_wave.data() + 8, "AVI ", 4);
  // The output has frames * 16000 / rate samples, rounded: one frame at 4 kHz gives 4, 48 frames
  // at 384 kHz give 2, and one frame at 48 kHz gives none, which is the error Empty. For 0 and
  // 8192 at 8 kHz the output falls on positions 0, 0.5, 1 and 1.5, hence 0, 0.125, 0.25 and, with
  // nothing after the last sample, 0.25 again.
  return {
      {"eleven bytes", Bytes(twelve.begin(), twelve.end() - 1), li::WavError::NotRiffWave},
      {"no RIFF magic", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, li::WavError::NotRiffWave},
      {"no WAVE magic", not_wave, li::WavError::NotRiffWave},
      {"exactly twelve bytes", twelve, li::WavError::MissingFormat},
      {"nineteen bytes", riff({Bytes{'f', 'm', 't', ' ', 16, 0, 0}}), li::WavError::MissingFormat},
      {"only a data chunk", riff({chunk("LIST", Bytes(6, 1)), chunk("data", pcm({1, 2}))}), li::WavError::MissingFormat},
      {"fmt body under 16 bytes", riff({chunk("fmt ", short_fmt_body), chunk("data", pcm({1}))}), li::WavError::MissingFormat},
      {"fmt running past the end", riff({chunk("fmt ", Bytes(8, 0), 16)}), li::WavError::MissingFormat},
      {"data past the end before fmt", riff({chunk("data", pcm({1, 2}), 400)}), li::WavError::MissingFormat},
      {"fmt without data", riff({fmt, chunk("LIST", Bytes(3, 0))}), li::WavError::MissingData},
      {"data before fmt", riff({chunk("data", pcm({16384, -32768})), fmt}), std::nullopt, {0.5f, -1.0f}},
      {"unknown chunks skipped, odd one padded",
       riff({chunk("LIST", Bytes(5, 9)), fmt, chunk("junk", Bytes(1, 0)), chunk("data", pcm({8192}))}), std::nullopt,
       {0.25f}},
      {"the last complete data counts", riff({fmt, chunk("data", pcm({1})), chunk("data", pcm({-16384}))}),
       std::nullopt, {-0.5f}},
      {"the last complete fmt counts",
       riff({chunk("fmt ", fmt_body(3, 1, 16000, 32)), fmt, chunk("data", pcm({16384}))}), std::nullopt, {0.5f}},
      {"truncated final data decoded to the end, odd byte ignored", odd_tail, std::nullopt,
       {1000.0f / 32768, -2000.0f / 32768}},
      {"data size 2^32 - 1 after fmt", riff({fmt, chunk("data", pcm({-8192, 4096}), 0xffffffffu)}), std::nullopt,
       {-0.25f, 0.125f}},
      {"unknown chunk size 2^32 - 1 ends the walk",
       riff({fmt, chunk("data", pcm({4096})), chunk("LIST", Bytes(4, 0), 0xffffffffu)}), std::nullopt, {0.125f}},
      {"float tag", riff({chunk("fmt ", fmt_body(3, 1, 16000, 32)), chunk("data", Bytes(8, 0))}), li::WavError::NotPcm},
      {"extensible tag", riff({chunk("fmt ", fmt_body(65534, 1, 16000, 16)), chunk("data", pcm({1}))}),
       li::WavError::NotPcm},
      {"24-bit", riff({chunk("fmt ", fmt_body(1, 1, 16000, 24)), chunk("data", Bytes(6, 0))}), li::WavError::Not16Bit},
      {"no channel", riff({chunk("fmt ", fmt_body(1, 0, 16000, 16)), chunk("data", pcm({1}))}), li::WavError::BadLayout},
      {"3999 Hz", riff({chunk("fmt ", fmt_body(1, 1, 3999, 16)), chunk("data", pcm({1}))}), li::WavError::BadLayout},
      {"384001 Hz", riff({chunk("fmt ", fmt_body(1, 1, 384001, 16)), chunk("data", pcm({1}))}), li::WavError::BadLayout},
      {"4000 Hz", riff({chunk("fmt ", fmt_body(1, 1, 4000, 16)), chunk("data", pcm({16384}))}), std::nullopt,
       {0.5f, 0.5f, 0.5f, 0.5f}},
      {"384000 Hz", riff({chunk("fmt ", fmt_body(1, 1, 384000, 16)), chunk("data", Bytes(2 * 48, 0))}), std::nullopt,
       {0.0f, 0.0f}},
      {"stereo with an odd sample count", riff({chunk("fmt ", fmt_body(1, 2, 16000, 16)), chunk("data", pcm({1, 2, 3}))}),
       li::WavError::BadLayout},
      {"stereo frames are their channels' mean", riff({chunk("fmt ", fmt_body(1, 2, 16000, 16)), chunk("data", pcm({16384, -16384, 32767, 32767}))}),
       std::nullopt, {0.0f, 32767.0f / 32768}},
      {"16 kHz mono is value / 32768", mono16k({0, 1, -1, 32767, -32768}), std::nullopt,
       {0.0f, 1.0f / 32768, -1.0f / 32768, 32767.0f / 32768, -1.0f}},
      {"48 kHz, 3 samples give 1", riff({chunk("fmt ", fmt_body(1, 1, 48000, 16)), chunk("data", pcm({-4096, 30000, 30000}))}),
       std::nullopt, {-0.125f}},
      {"48 kHz, 1 sample rounds to none", riff({chunk("fmt ", fmt_body(1, 1, 48000, 16)), chunk("data", pcm({5}))}),
       li::WavError::Empty},
      {"8 kHz interpolates halfway", riff({chunk("fmt ", fmt_body(1, 1, 8000, 16)), chunk("data", pcm({0, 8192}))}),
       std::nullopt, {0.0f, 0.125f, 0.25f, 0.25f}},
      {"data of size 0", riff({chunk("fmt ", fmt_body(1, 1, 16000, 16)), chunk("data", {})}), li::WavError::Empty},
  };
}

TEST(WavDecode, StructureFormatAndRates) {
  for (const auto& c : structural_cases()) {
    SCOPED_TRACE(c.name);
    const auto out = li::wav_to_mono_16k(c.bytes);
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      // Compared by name so that a failure prints the two errors in words.
      EXPECT_EQ(li::to_string(out.error()), li::to_string(*c.error));
      continue;
    }
    ASSERT_TRUE(out.has_value()) << li::to_string(out.error());
    // Exact equality is right here: the expected values are whole numbers over a power of two,
    // which a float holds without rounding.
    EXPECT_EQ(std::vector<float>(out->begin(), out->end()), c.samples);
  }
}

// A header for `frames` mono frames at `rate` whose data chunk claims them all; the samples follow.
Bytes long_mono(std::uint32_t rate, std::size_t frames) {
  Bytes b = riff({chunk("fmt ", fmt_body(1, 1, rate, 16))});
  // The data header is written by hand and the zero samples are added in place, so a body of up to
  // about 200 MB is not first built elsewhere and then copied.
  put_id(b, "data");
  put_u32(b, static_cast<std::uint32_t>(frames * 2));
  b.resize(b.size() + frames * 2, 0);
  return b;
}

TEST(WavDecode, TheLengthLimit) {
  // 2^23 frames at 4 kHz are exactly 2^25 output samples.
  const auto at_limit = li::wav_to_mono_16k(long_mono(4000, std::size_t{1} << 23));
  ASSERT_TRUE(at_limit.has_value());
  // The limit itself is still allowed: 8,388,608 frames times 4 are 33,554,432 samples.
  EXPECT_EQ(at_limit->size(), li::kMaxMonoSamples);

  // Comes after the case at the limit, so that one runs in each build and only the capped cases
  // are skipped.
  if (!testkit::kAddressSpaceCapUsable) GTEST_SKIP() << "no address-space cap under the sanitizer";
  struct Row {
    const char* name;
    std::uint32_t rate;
    std::size_t frames;
  };
  // One more output sample than the limit, each refused before a 128 MiB output could be asked for.
  for (const Row& r : {Row{"16 kHz, 2^25 + 1 frames", 16000, li::kMaxMonoSamples + 1},
                       Row{"4 kHz, one frame more", 4000, (std::size_t{1} << 23) + 1},
                       Row{"48 kHz rounding up past the limit", 48000, 3 * li::kMaxMonoSamples + 1}}) {
    SCOPED_TRACE(r.name);
    // Built before the cap is set, because the input alone is larger than the cap's 16 MiB.
    const Bytes bytes = long_mono(r.rate, r.frames);
    // An output of 2^25 floats would take 128 MiB, eight times this figure, so a decoder that
    // allocates first and checks later doesn't get to TooLong. The cap is made anew for each row
    // and ends with it.
    testkit::AddressSpaceCap cap(std::size_t{16} << 20);
    ASSERT_TRUE(cap.set());
    const auto out = li::wav_to_mono_16k(bytes);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), li::WavError::TooLong);
  }
}

TEST(WavDecode, TheRecordersClipsDecodeSampleForSample) {
  std::vector<std::int16_t> clip(4000);
  // Steps of 37 run through the range from -32768 upwards and wrap round twice in 4,000 samples:
  // index 1771 gives 32759 and index 1772 starts again at -32740. Both signs and values near both
  // ends are covered.
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
  // Uses the application's own encoder, so the test fails if the encoder and the decoder stop
  // agreeing on the header.
  const auto wav = kelo_core::plugins::attachments::capture::encode_wav(clip, 16000, 1);
  const auto out = li::wav_to_mono_16k(wav);
  ASSERT_TRUE(out.has_value()) << li::to_string(out.error());
  ASSERT_EQ(out->size(), clip.size());
  // At 16 kHz mono nothing is resampled or mixed, so sample i of the output must be sample i of
  // the clip divided by 32768, to the last bit.
  for (std::size_t i = 0; i < clip.size(); ++i) ASSERT_EQ((*out)[i], static_cast<float>(clip[i]) / 32768.0f) << i;
}

// ---- real files ---------------------------------------------------------------------------------------

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A failed assertion leaves only this function, since it sits in a helper; the failure is recorded
// and the caller goes on.
void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Has the Python script decode the same file and reads back its raw 32-bit floats, so the expected
// values don't come from the code under test.
std::vector<float> reference(const fs::path& wav, const fs::path& dir) {
  // Named after the input's stem, so each made file has a result of its own: made0.wav gives
  // made0.f32.
  const fs::path out = dir / (wav.stem().string() + ".f32");
  run("/usr/bin/python3 '" KELO_TEST_DATA_DIR "/wav_reference.py' '" + wav.string() + "' '" + out.string() +
      "' >/dev/null");
  const Bytes raw = read_file(out);
  std::vector<float> v(raw.size() / 4);
  // Copied as bytes, which needs the script to write floats in this machine's byte order.
  std::memcpy(v.data(), raw.data(), v.size() * 4);
  return v;
}

TEST(WavDecode, FilesFromSoxAndEspeakMatchTheReference) {
  testkit::TempDir dir;
  struct Made {
    const char* name;
    std::string cmd;  // writes OUT
  };
  // A sweep from 300 to 3000 Hz over 0.4 seconds, so resampling meets many different slopes; the
  // lower gain keeps it away from clipping.
  const std::string tone = " synth 0.4 sine 300:3000 gain -3";
  // The rates need both raising and lowering to reach 16 kHz, some of them by uneven ratios. In
  // the 22.05 kHz case the second channel is the first one inverted at half volume, so the mean
  // differs from either channel and taking just one of them would show.
  const std::vector<Made> made = {
      {"mono 8k", "sox -n -r 8000 -c 1 -b 16 OUT" + tone},
      {"stereo 22.05k", "sox -n -r 22050 -c 2 -b 16 OUT" + tone + " remix 1 1v-0.5"},
      {"stereo 44.1k", "sox -n -r 44100 -c 2 -b 16 OUT" + tone},
      {"mono 48k", "sox -n -r 48000 -c 1 -b 16 OUT" + tone},
      {"mono 16k", "sox -n -r 16000 -c 1 -b 16 OUT" + tone},
      {"espeak-ng speech", "espeak-ng -w OUT 'The quick brown fox jumps over the lazy dog.'"},
      {"espeak-ng to 44.1k stereo", "espeak-ng -w OUT.src.wav 'Two sentences. Spoken here.' && sox OUT.src.wav -r 44100 -c 2 OUT"},
  };
  int i = 0;
  for (const auto& m : made) {
    SCOPED_TRACE(m.name);
    const fs::path wav = dir.path() / ("made" + std::to_string(i++) + ".wav");
    std::string cmd = m.cmd;
    // Replaces each OUT in the command, not just the first. In the last case OUT.src.wav turns
    // into made6.wav.src.wav, a source file beside the result.
    for (std::size_t at; (at = cmd.find("OUT")) != std::string::npos;) cmd.replace(at, 3, wav.string());
    run(cmd + " 2>/dev/null");
    const auto want = reference(wav, dir.path());
    const auto got = li::wav_to_mono_16k(read_file(wav));
    ASSERT_TRUE(got.has_value()) << li::to_string(got.error());
    // An empty reference means that the script produced nothing, which is worth telling apart from
    // a wrong decoding.
    ASSERT_FALSE(want.empty());
    // No tolerance is given, so the script and the decoder have to do the same arithmetic in
    // single precision.
    EXPECT_EQ(std::vector<float>(got->begin(), got->end()), want);
  }
  struct Refused {
    const char* name;
    std::string args;
    li::WavError error;
  };
  // sox writes the extensible header for more than 16 bits or 2 channels; "wavpcm" keeps tag 1.
  for (const Refused& r : {Refused{"24-bit, plain header", "-r 16000 -c 1 -b 24 -t wavpcm", li::WavError::Not16Bit},
                           Refused{"24-bit, extensible header", "-r 16000 -c 1 -b 24 -t wav", li::WavError::NotPcm},
                           Refused{"float", "-r 16000 -c 1 -e floating-point -b 32 -t wav", li::WavError::NotPcm},
                           Refused{"16-bit, three channels, extensible", "-r 16000 -c 3 -b 16 -t wav", li::WavError::NotPcm}}) {
    SCOPED_TRACE(r.name);
    const fs::path wav = dir.path() / "refused.wav";
    // sox reads the format options before the output name and the effects after it, which is why
    // the tone comes last. The same file is overwritten for each row.
    run("sox -n " + r.args + " '" + wav.string() + "'" + tone + " 2>/dev/null");
    const auto got = li::wav_to_mono_16k(read_file(wav));
    ASSERT_FALSE(got.has_value());
    // The tag is checked before the sample size: the 24-bit file with the extensible header is
    // NotPcm, and only the one with the plain tag gets as far as Not16Bit.
    EXPECT_EQ(got.error(), r.error);
  }
}

}  // namespace wav_decode_test
