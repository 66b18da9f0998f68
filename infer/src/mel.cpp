/*
 * Turns audio samples into scaled log band energies, and builds the bank of triangular weights
 * that can be used for it. log_mel cuts the signal into overlapping windows; frame_power runs each
 * through fft and yields bin powers, which the bank sums into bands. Threads claim blocks of
 * frames from an atomic counter, so two threads never write the same output element. The final
 * scaling depends on the largest value of the whole output, so it is a second pass that can start
 * only after every frame is done.
 */
#include "kelo_infer/mel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kelo_infer/pool.hpp"

namespace kelo::infer {

namespace mel_detail {

// The real 400-point transform runs as a 200-point complex one over the
// even and odd samples (200 = 4 · 2 · 5 · 5), decimated in time, followed
// by the split that separates the two halves' spectra.
constexpr std::size_t kHalf = kMelFftSize / 2;
// fft takes one radix per level, so the product must equal kHalf: the lengths go 200, 50, 25, 5,
// and the last level ends the recursion. butterfly needs a case for each radix used here.
constexpr std::array<std::size_t, 4> kRadices{4, 2, 5, 5};
constexpr std::size_t kFramesPerBlock = 1500;  // frames are padded to whole blocks of 1500

struct Cf {
  float re, im;
};
inline Cf operator+(Cf a, Cf b) noexcept { return {a.re + b.re, a.im + b.im}; }
inline Cf operator-(Cf a, Cf b) noexcept { return {a.re - b.re, a.im - b.im}; }
inline Cf operator*(Cf a, Cf b) noexcept { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cf scale(Cf a, float s) noexcept { return {a.re * s, a.im * s}; }
inline Cf minus_i(Cf a) noexcept { return {a.im, -a.re}; }  // -i a

struct Tables {
  std::array<Cf, kMelFftSize> w{};       // exp(-2 pi i x / 400)
  std::array<float, kMelFftSize> hann{};  // periodic
  Tables() {
    for (std::size_t x = 0; x < kMelFftSize; ++x) {
      const double a = -2.0 * M_PI * static_cast<double>(x) / static_cast<double>(kMelFftSize);
      w[x] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
      hann[x] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(x) / kMelFftSize));
    }
  }
};
// The tables are built on the first call; C++ makes threads that arrive during that construction
// wait for it.
const Tables& tables() {
  static const Tables t;
  return t;
}

// In-place butterflies of radix r over the r values at a[k + j*m].
void butterfly(Cf* a, std::size_t m, std::size_t r) noexcept {
  switch (r) {
    case 2: {
      const Cf x0 = a[0], x1 = a[m];
      a[0] = x0 + x1;
      a[m] = x0 - x1;
      return;
    }
    case 4: {
      const Cf x0 = a[0], x1 = a[m], x2 = a[2 * m], x3 = a[3 * m];
      // Multiplying by -i is a quarter turn, done by swapping parts, so radix 4 needs no real
      // multiplications here.
      const Cf s02 = x0 + x2, d02 = x0 - x2, s13 = x1 + x3, d13 = minus_i(x1 - x3);
      a[0] = s02 + s13;
      a[m] = d02 + d13;
      a[2 * m] = s02 - s13;
      a[3 * m] = d02 - d13;
      return;
    }
    case 5: {
      // Cosines and sines of 72 and 144 degrees. Outputs 1 and 4 share b1 and differ only in the
      // sign of d1, as do 2 and 3 with b2 and d2, which halves the work.
      constexpr float c1 = 0.30901699437494745f, c2 = -0.8090169943749473f;
      constexpr float s1 = 0.9510565162951535f, s2 = 0.5877852522924732f;
      const Cf x0 = a[0], x1 = a[m], x2 = a[2 * m], x3 = a[3 * m], x4 = a[4 * m];
      const Cf t1 = x1 + x4, t2 = x2 + x3, t3 = x1 - x4, t4 = x2 - x3;
      const Cf b1 = x0 + scale(t1, c1) + scale(t2, c2);
      const Cf b2 = x0 + scale(t1, c2) + scale(t2, c1);
      const Cf d1 = minus_i(scale(t3, s1) + scale(t4, s2));
      const Cf d2 = minus_i(scale(t3, s2) - scale(t4, s1));
      a[0] = x0 + t1 + t2;
      a[m] = b1 + d1;
      a[4 * m] = b1 - d1;
      a[2 * m] = b2 + d2;
      a[3 * m] = b2 - d2;
      return;
    }
  }
}

// out (n values) = DFT of in[0], in[stride], ... at level `level` of the radices.
void fft(const Cf* in, std::size_t stride, Cf* out, std::size_t n, std::size_t level) noexcept {
  const std::size_t r = kRadices[level];
  const std::size_t m = n / r;
  if (m == 1) {
    for (std::size_t j = 0; j < r; ++j) out[j] = in[j * stride];
  } else {
    // Part j takes every r-th input from the j-th on. At the top level, four parts of 50 read
    // in[0], in[1], in[2] and in[3] onwards at stride 4 and fill out from 0, 50, 100 and 150. The
    // input and output must not overlap, since out is written while in is still being read.
    for (std::size_t j = 0; j < r; ++j) fft(in + j * stride, stride * r, out + j * m, m, level + 1);
  }
  const Tables& t = tables();
  // One table serves every level: for n = 50 the step is 8, so W_50^3 is w[24].
  const std::size_t step = kMelFftSize / n;  // W_n^e = W_400^(e * step)
  for (std::size_t k = 0; k < m; ++k) {
    Cf* a = out + k;
    for (std::size_t j = 1; j < r; ++j) a[j * m] = a[j * m] * t.w[(j * k * step) % kMelFftSize];
    butterfly(a, m, r);
  }
}

// Power of the 201 bins of one windowed frame of 400 samples.
void frame_power(const float* x, float* power) noexcept {
  const Tables& t = tables();
  std::array<Cf, kHalf> z, zf;
  for (std::size_t n = 0; n < kHalf; ++n) z[n] = {x[2 * n] * t.hann[2 * n], x[2 * n + 1] * t.hann[2 * n + 1]};
  fft(z.data(), 1, zf.data(), kHalf, 0);
  for (std::size_t k = 0; k <= kHalf; ++k) {
    // The index wraps because the half transform has period 200: bins 0 and 200 both use zf[0]
    // paired with itself, while bin 1 pairs zf[1] with zf[199].
    const Cf a = zf[k % kHalf];
    const Cf b = zf[(kHalf - k) % kHalf];
    const Cf bc{b.re, -b.im};
    const Cf even = scale(a + bc, 0.5f);
    const Cf odd = minus_i(scale(a - bc, 0.5f));  // (a - conj b) / 2i
    const Cf v = even + odd * t.w[k];
    power[k] = v.re * v.re + v.im * v.im;
  }
}

// Sample i of the signal reflected at both ends (no edge sample repeated).
inline float reflected(std::span<const float> s, std::ptrdiff_t i) noexcept {
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  // A single sample would give a period of 0 and a division by zero below. The signal must not be
  // empty.
  if (n == 1) return s[0];
  // With n = 5 the period is 8: index -2 becomes 6 and reads s[2], and index 5 reads s[3].
  const std::ptrdiff_t period = 2 * (n - 1);
  i %= period;
  if (i < 0) i += period;
  return s[static_cast<std::size_t>(i < n ? i : period - i)];
}

}  // namespace mel_detail

std::vector<float> mel_filters(std::size_t bands) {
  std::vector<float> out(bands * kMelBins, 0.0f);
  if (bands == 0) return out;
  std::vector<double> h(bands + 2);
  for (std::size_t j = 0; j < bands + 2; ++j) {
    const double m = static_cast<double>(j) * 45.245640471924965 / static_cast<double>(bands + 1);
    // Linear up to 1000, exponential above; the two pieces meet at m = 15, and the last edge comes
    // to 8000, the frequency of the top bin.
    h[j] = m >= 14.999999999999998 ? 1000.0 * std::exp((m - 14.999999999999998) * 0.06875177742094912)
                                   : m * 66.66666666666667;
  }
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t k = 0; k < kMelBins; ++k) {
      const double f = static_cast<double>(k) * 8000.0 / 200.0;
      const double lower = (f - h[b]) / (h[b + 1] - h[b]);
      const double upper = (h[b + 2] - f) / (h[b + 2] - h[b + 1]);
      // The smaller slope forms the triangle, and zero cuts it off outside. Dividing by the width
      // gives each triangle the same area. For 80 bands, band 0 has edges 0, 37.24 and 74.48, so
      // bin 1 at 40 gets 0.926 * 2 / 74.48 = 0.0249.
      const double weight = std::max(0.0, std::min(lower, upper)) * 2.0 / (h[b + 2] - h[b]);
      out[b * kMelBins + k] = static_cast<float>(weight);
    }
  }
  return out;
}

Result<WipingFloats, ModelError> log_mel(std::span<const float> samples, std::span<const float> bank,
                                         std::size_t bands, Pool* pool) {
  using namespace mel_detail;
  // Dividing the size, rather than multiplying bands, cannot overflow for a huge band count.
  if (bands == 0 || bank.size() / kMelBins != bands || bank.size() % kMelBins != 0)
    return err(ModelError{ModelError::Kind::Input, "the filter bank is not bands x 201 weights"});
  const std::size_t audio_frames = samples.size() / kMelHop;
  // Rounds up to whole blocks, then adds one more of silence: 0 audio frames give 1500, 1 or 1500
  // give 3000, 1501 give 4500.
  const std::size_t frames = (audio_frames + kFramesPerBlock - 1) / kFramesPerBlock * kFramesPerBlock + kFramesPerBlock;
  WipingFloats out(bands * frames, -10.0f);  // log10 of the floor 1e-10: silence

  // Each band's weights are non-zero over one run of bins.
  std::vector<std::pair<std::size_t, std::size_t>> runs(bands, {0, 0});
  for (std::size_t b = 0; b < bands; ++b) {
    const float* w = bank.data() + b * kMelBins;
    std::size_t lo = 0, hi = kMelBins;
    while (lo < hi && w[lo] == 0.0f) ++lo;
    while (hi > lo && w[hi - 1] == 0.0f) --hi;
    // A band with no weights gets an empty run, so its sum stays 0 and it comes out at the floor.
    runs[b] = {lo, hi};
  }

  const std::size_t threads = pool != nullptr ? pool->threads() : 1;
  // One entry per thread, written once at its end, so no lock is needed; a thread that gets no
  // frames leaves minus infinity, which cannot win.
  std::vector<float> maxima(threads, -std::numeric_limits<float>::infinity());
  std::atomic<std::size_t> next{0};
  constexpr std::size_t kGrain = 256;
  auto work = [&](unsigned thread) {
    std::array<float, kMelFftSize> frame;
    std::array<float, kMelBins> power;
    float local_max = -std::numeric_limits<float>::infinity();
    for (;;) {
      const std::size_t b0 = next.fetch_add(kGrain, std::memory_order_relaxed);
      if (b0 >= audio_frames) break;
      const std::size_t b1 = std::min(audio_frames, b0 + kGrain);
      for (std::size_t t = b0; t < b1; ++t) {
        // Centred on its hop: samples t*160 - 200 .. t*160 + 199.
        const auto start = static_cast<std::ptrdiff_t>(t * kMelHop) - static_cast<std::ptrdiff_t>(kMelFftSize / 2);
        // Frames 0 and 1 start at -200 and -40 and need reflection; frame 2, at 120, is the first
        // that can be copied whole.
        if (start >= 0 && static_cast<std::size_t>(start) + kMelFftSize <= samples.size()) {
          std::copy_n(samples.data() + start, kMelFftSize, frame.data());
        } else {
          for (std::size_t n = 0; n < kMelFftSize; ++n)
            frame[n] = reflected(samples, start + static_cast<std::ptrdiff_t>(n));
        }
        frame_power(frame.data(), power.data());
        for (std::size_t b = 0; b < bands; ++b) {
          const float* w = bank.data() + b * kMelBins;
          float v = 0.0f;
          for (std::size_t k = runs[b].first; k < runs[b].second; ++k) v += w[k] * power[k];
          const float l = std::log10(std::max(v, 1e-10f));
          out[b * frames + t] = l;
          local_max = std::max(local_max, l);
        }
      }
    }
    maxima[thread] = local_max;
    secure_wipe(frame.data(), sizeof frame);
    secure_wipe(power.data(), sizeof power);
  };
  // Up to 256 frames fit in one block, which a single thread would take anyway.
  if (pool != nullptr && threads > 1 && audio_frames > kGrain) {
    pool->run(work);
  } else {
    work(0);
  }

  // Silence frames are -10: they count towards the largest value too.
  float top = frames > audio_frames ? -10.0f : -std::numeric_limits<float>::infinity();
  for (const float m : maxima) top = std::max(top, m);
  // Limits the range to 8 below the peak, so the scaled values span at most 2: a top of 0 gives -1
  // to 1. Pure silence has a top of -10 and becomes -1.5 throughout.
  const float floor = top - 8.0f;
  auto finish = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = std::max(out[i], floor) / 4.0f + 1.0f;
  };
  if (pool != nullptr && threads > 1) {
    pool->parallel_for(out.size(), 1 << 16, finish);
  } else {
    finish(0, out.size());
  }
  return out;
}

}  // namespace kelo::infer
