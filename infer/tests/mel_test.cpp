// The log-mel front end: the filter bank against a numpy transcription of
// its formula, the spectrogram against torch.stft (centred frames with
// reflection at both ends, so the first and last frames pin the centring),
// the frame count's padding, silence, threads and refusals.
#include "kelo_infer/mel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelo_infer/pool.hpp"
#include "testkit/temp_dir.hpp"

namespace mel_test {

using namespace kelo::infer;
namespace fs = std::filesystem;

// Asks the shell to import torch under each interpreter and takes the first whose exit status is
// 0. The empty result means neither can, and the torch comparison then skips instead of failing.
std::string torch_python() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    const std::string cmd = std::string(py) + " -c 'import torch' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return {};
}

// Takes the whole file as packed values of T in the host's byte order. Bytes short of a whole
// value at the end are dropped: 10 bytes read as float give 2 values. A file that cannot be opened
// gives an empty vector, so callers compare sizes before they index.
template <class T>
std::vector<T> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> out(raw.size() / sizeof(T));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
  return out;
}

// Raw values with no header or count. The stream is a temporary that closes at the end of the
// statement, so the bytes are on disk before the reference script is started.
template <class T>
void write_file(const fs::path& p, const std::vector<T>& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                           static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Distance in float steps.
std::int64_t ulps(float a, float b) {
  std::int32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  // Float bits are sign and magnitude, so negative values would count backwards. Mirroring them
  // gives one ordered line through zero: -0.0 (0x80000000) becomes 0, the same as +0.0, and the
  // next float below (0x80000001) becomes -1. The subtraction is unsigned because it may wrap.
  if (x < 0) x = static_cast<std::int32_t>(0x80000000u - static_cast<std::uint32_t>(x));
  if (y < 0) y = static_cast<std::int32_t>(0x80000000u - static_cast<std::uint32_t>(y));
  // Widened first: the distance between two large values of opposite sign does not fit 32 bits.
  return std::llabs(static_cast<std::int64_t>(x) - y);
}

// Tones, a chirp and noise, loud at the very start and end so a frame that
// is centred differently (or padded with zeros) differs at once.
std::vector<float> test_signal(std::size_t n) {
  std::vector<float> x(n);
  std::uint64_t s = 17;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // A linear congruential step modulo 2^64 from a fixed start, so equal lengths give equal
    // signals on each run.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits scaled to [0, 1), then centred to [-0.5, 0.5).
    const double noise = static_cast<double>(s >> 11) * 0x1.0p-53 - 0.5;
    // Written as i + 400 >= n because n - 400 would wrap for a signal shorter than 400 samples.
    const double edge = i < 400 || i + 400 >= n ? 0.5 : 0.0;
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * (200 + 1500 * t) * t) +
                              0.05 * noise + edge * std::sin(2 * M_PI * 3000 * t + 1.0));
  }
  return x;
}

// What the script computed: the bank in float, to be compared in float steps, and the spectrogram
// in double, laid out band by band as log_mel's result is.
struct Reference {
  std::vector<float> bank;
  std::vector<double> mel;
};

// Inputs and results pass through files in one temporary directory. A script that fails is only
// recorded here; its missing outputs read as empty vectors, and the caller's size assertions stop
// the test before anything is indexed.
Reference run_reference(const std::string& py, std::size_t bands, const std::vector<float>& samples,
                        const std::vector<float>& our_bank) {
  testkit::TempDir dir;
  std::ofstream(dir / "job.json") << nlohmann::json{{"bands", bands}}.dump();
  write_file(dir / "samples.bin", samples);
  write_file(dir / "our_bank.bin", our_bank);
  const std::string script = (fs::path(KELO_TEST_DATA_DIR).parent_path() / "oracles" / "mel_reference.py").string();
  const std::string cmd = py + " " + script + " " + dir.path().string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return {read_file<float>(dir / "bank.bin"), read_file<double>(dir / "mel.bin")};
}

TEST(InferMel, FilterBankMatchesItsFormulaAndSpectrogramMatchesTorchStft) {
  const std::string py = torch_python();
  if (py.empty()) GTEST_SKIP() << "torch (python3-torch) is not installed";
  // 80 and 128 are the bands of the published models; 1 the smallest bank.
  struct Case {
    // 48077 samples end in the middle of a hop, while the other two lengths are whole hops.
    std::size_t bands;
    std::size_t samples;
  } cases[] = {{80, 3 * 16000 + 77}, {128, 16000 * 2}, {1, 4000}};
  Pool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bands);
    const auto bank = mel_filters(c.bands);
    ASSERT_EQ(bank.size(), c.bands * kMelBins);
    const auto x = test_signal(c.samples);
    const Reference ref = run_reference(py, c.bands, x, bank);
    ASSERT_EQ(ref.bank.size(), bank.size());
    std::int64_t worst_ulps = 0;
    for (std::size_t i = 0; i < bank.size(); ++i) worst_ulps = std::max(worst_ulps, ulps(bank[i], ref.bank[i]));
    EXPECT_LE(worst_ulps, 1) << "filter bank against its formula";

    const auto ours = log_mel(x, bank, c.bands, &pool);
    ASSERT_TRUE(ours) << ours.error().detail;
    ASSERT_EQ(ours->size(), ref.mel.size());
    // Counts the padding frames too, whereas `audio` below counts whole hops of real samples. The
    // last frame worth pinning is therefore audio - 1, not frames - 1, and a case needs at least
    // one hop of samples for it to exist.
    const std::size_t frames = ours->size() / c.bands;
    const std::size_t audio = c.samples / kMelHop;
    double worst = 0, worst_first = 0, worst_last = 0;
    for (std::size_t b = 0; b < c.bands; ++b)
      for (std::size_t t = 0; t < frames; ++t) {
        const double diff = std::fabs((*ours)[b * frames + t] - ref.mel[b * frames + t]);
        worst = std::max(worst, diff);
        if (t == 0) worst_first = std::max(worst_first, diff);
        if (t == audio - 1) worst_last = std::max(worst_last, diff);
      }
    std::printf("bands %zu: bank within %lld ulp; log-mel within %.3g (first frame %.3g, last %.3g)\n", c.bands,
                static_cast<long long>(worst_ulps), worst, worst_first, worst_last);
    // `worst` already covers both edge frames; checking them apart tells a centring or reflection
    // error from a general loss of precision.
    EXPECT_LE(worst_first, 2e-4) << "first frame (centred on sample 0, reflected)";
    EXPECT_LE(worst_last, 2e-4) << "last frame (reflected past the end)";
    EXPECT_LE(worst, 2e-4);
  }
}

TEST(InferMel, FramesArePaddedToWholeBlocksPlusOneBlockOfSilence) {
  const auto bank = mel_filters(80);
  struct Case {
    // At 160 samples a hop, whole hops are rounded up to blocks of 1500 frames and one more block
    // is added. 240000 samples are 1500 hops, so 1500 + 1500 = 3000; 240160 are 1501 hops, so 3000
    // + 1500 = 4500. The one sample left over in 480001 adds no frame.
    std::size_t samples, frames;
  } cases[] = {{0, 1500}, {1, 1500}, {159, 1500}, {160, 3000}, {240000, 3000}, {240160, 4500},
               {480000, 4500}, {480001, 4500}, {960000, 7500}};
  for (const auto& c : cases) {
    std::vector<float> x(c.samples, 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    const auto m = log_mel(x, bank, 80, nullptr);
    ASSERT_TRUE(m) << c.samples;
    EXPECT_EQ(m->size(), 80 * c.frames) << c.samples;
    // The frames past the audio are silence: the floor, max - 8, mapped.
    if (c.samples >= 160) {
      const float top = *std::max_element(m->begin(), m->end());
      // The mapping is x / 4 + 1, so (top - 1) * 4 recovers the largest log value. With top at 1.5
      // that is 2, the floor is -6, and it maps to -0.5. The index is the last frame of band 0.
      EXPECT_FLOAT_EQ((*m)[c.frames - 1], ((top - 1.0f) * 4.0f - 8.0f) / 4.0f + 1.0f) << c.samples;
    }
  }
  // All silence: every value is log10(1e-10), mapped.
  const auto quiet = log_mel(std::vector<float>(16000, 0.0f), bank, 80, nullptr);
  ASSERT_TRUE(quiet);
  // The largest value is itself -10, so the floor of max - 8 lies at -18 and changes nothing: each
  // value is exactly -1.5.
  for (const float v : *quiet) ASSERT_EQ(v, -10.0f / 4.0f + 1.0f);
}

TEST(InferMel, ThreadsGiveTheSameValuesAndABadBankIsRefused) {
  const auto bank = mel_filters(80);
  const auto x = test_signal(16000 * 5 + 3);
  const auto one = log_mel(x, bank, 80, nullptr);
  ASSERT_TRUE(one);
  for (const unsigned threads : {2u, 5u}) {
    Pool pool(threads);
    const auto many = log_mel(x, bank, 80, &pool);
    ASSERT_TRUE(many);
    // Exact equality, not a tolerance: how the work is shared out must not reach the values.
    EXPECT_TRUE(*many == *one) << threads << " threads";
  }
  struct Case {
    std::size_t bank_size, bands;
  } cases[] = {{80 * 201, 0}, {80 * 201, 79}, {80 * 201 - 1, 80}, {0, 80}, {81 * 201, 80}};
  for (const auto& c : cases) {
    const std::vector<float> b(c.bank_size, 0.01f);
    const auto r = log_mel(x, b, c.bands, nullptr);
    ASSERT_FALSE(r) << c.bank_size << " " << c.bands;
    EXPECT_EQ(r.error().kind, ModelError::Kind::Input);
  }
  EXPECT_TRUE(mel_filters(0).empty());
}

}  // namespace mel_test
