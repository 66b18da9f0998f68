/*
 * Computes blocked matrix products and an in-place softmax, choosing at run time between AVX2 and
 * scalar code. A caller sizes a PackedB with prepare, fills all its panels with pack_panels, and
 * only then calls multiply, which reads it without changing it. multiply packs its own rows of A
 * one block of steps at a time and runs a 6 x 16 tile over each pair of panels, overwriting C on
 * the first block and adding on later ones. The softmax is independent of the packing and shares
 * only the path choice.
 */
#include "whisper_gemm.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kelo_infer/kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The AVX2 functions carry target attributes, so the rest of the file needs no AVX2 flags;
// use_avx2 decides at run time whether they may be called.
#define KELO_GEMM_X86 1
#endif

namespace kelo::infer::whisper_gemm {

namespace {

// tile_avx2 spells out its six rows by hand, so this value cannot change without rewriting it.
constexpr std::size_t kMr = 6;
constexpr std::size_t kKc = 256;  // a 16 x 256 panel of B stays in L1 while A passes over it

// A's rows [m0, m0 + rows) and columns [k0, k0 + kc) in micro-panels of 6
// rows, k-major within a panel, zero-padded.
void pack_a(const View& a, std::size_t m0, std::size_t rows, std::size_t k0, std::size_t kc, float* out) {
  for (std::size_t i0 = 0; i0 < rows; i0 += kMr) {
    const std::size_t mr = std::min(kMr, rows - i0);
    // Only the first mr pointers are set; the padding loop below must not read the others.
    const float* src[kMr];
    for (std::size_t i = 0; i < mr; ++i) src[i] = a.p + (m0 + i0 + i) * a.rs + k0 * a.cs;
    // multiply finds a panel with the same formula, so the two must stay in step. With kc = 88 the
    // second panel starts at float 6 * 88 = 528.
    float* dst = out + (i0 / kMr) * kMr * kc;
    // Full panels over contiguous columns take a fixed-size loop; the values stored are the same
    // as on the general path.
    if (mr == kMr && a.cs == 1) {
      for (std::size_t kk = 0; kk < kc; ++kk, dst += kMr)
        for (std::size_t i = 0; i < kMr; ++i) dst[i] = src[i][kk];
      continue;
    }
    for (std::size_t kk = 0; kk < kc; ++kk, dst += kMr) {
      std::size_t i = 0;
      for (; i < mr; ++i) dst[i] = src[i][kk * a.cs];
      // The buffer is reused between blocks and the tile reads six values a step, so leftovers
      // must be overwritten even though the padded rows are later dropped.
      for (; i < kMr; ++i) dst[i] = 0.0f;
    }
  }
}

// The 6 x 16 tile of kc steps into acc (row-major 6 x 16).
void tile_scalar(std::size_t kc, const float* a, const float* b, float* acc) {
  std::fill_n(acc, kMr * kNr, 0.0f);
  for (std::size_t kk = 0; kk < kc; ++kk)
    for (std::size_t i = 0; i < kMr; ++i)
      for (std::size_t j = 0; j < kNr; ++j) acc[i * kNr + j] += a[kk * kMr + i] * b[kk * kNr + j];
}

#if defined(KELO_GEMM_X86)
// With `c` set, a whole tile is written there (ldc apart) as alpha * sum,
// added to what it holds when `add`; else the sums go to acc.
__attribute__((target("avx2,fma"))) void tile_avx2(std::size_t kc, const float* a, const float* b, float* acc,
                                                    float* c = nullptr, std::size_t ldc = 0, float alpha = 1.0f,
                                                    bool add = false) {
  // Twelve accumulators, two registers of B and one broadcast take 15 of the 16 YMM registers of
  // x86-64, so the sums can stay in registers through the loop.
  __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps(), c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
  __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps(), c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
  __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps(), c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
  for (std::size_t kk = 0; kk < kc; ++kk) {
    const __m256 b0 = _mm256_loadu_ps(b + kk * kNr), b1 = _mm256_loadu_ps(b + kk * kNr + 8);
    const float* ak = a + kk * kMr;
    __m256 x = _mm256_broadcast_ss(ak);
    c00 = _mm256_fmadd_ps(x, b0, c00);
    c01 = _mm256_fmadd_ps(x, b1, c01);
    x = _mm256_broadcast_ss(ak + 1);
    c10 = _mm256_fmadd_ps(x, b0, c10);
    c11 = _mm256_fmadd_ps(x, b1, c11);
    x = _mm256_broadcast_ss(ak + 2);
    c20 = _mm256_fmadd_ps(x, b0, c20);
    c21 = _mm256_fmadd_ps(x, b1, c21);
    x = _mm256_broadcast_ss(ak + 3);
    c30 = _mm256_fmadd_ps(x, b0, c30);
    c31 = _mm256_fmadd_ps(x, b1, c31);
    x = _mm256_broadcast_ss(ak + 4);
    c40 = _mm256_fmadd_ps(x, b0, c40);
    c41 = _mm256_fmadd_ps(x, b1, c41);
    x = _mm256_broadcast_ss(ak + 5);
    c50 = _mm256_fmadd_ps(x, b0, c50);
    c51 = _mm256_fmadd_ps(x, b1, c51);
  }
  // This branch writes all 6 x 16 values, so it is only for tiles that lie wholly inside C; acc is
  // not touched and may be null.
  if (c != nullptr) {
    const __m256 al = _mm256_set1_ps(alpha);
    const __m256 rows[kMr][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
    for (std::size_t i = 0; i < kMr; ++i) {
      float* out = c + i * ldc;
      __m256 lo = _mm256_mul_ps(al, rows[i][0]), hi = _mm256_mul_ps(al, rows[i][1]);
      // Without add, C is never read, so its previous contents do not matter.
      if (add) {
        lo = _mm256_add_ps(_mm256_loadu_ps(out), lo);
        hi = _mm256_add_ps(_mm256_loadu_ps(out + 8), hi);
      }
      _mm256_storeu_ps(out, lo);
      _mm256_storeu_ps(out + 8, hi);
    }
    return;
  }
  _mm256_storeu_ps(acc + 0, c00);
  _mm256_storeu_ps(acc + 8, c01);
  _mm256_storeu_ps(acc + 16, c10);
  _mm256_storeu_ps(acc + 24, c11);
  _mm256_storeu_ps(acc + 32, c20);
  _mm256_storeu_ps(acc + 40, c21);
  _mm256_storeu_ps(acc + 48, c30);
  _mm256_storeu_ps(acc + 56, c31);
  _mm256_storeu_ps(acc + 64, c40);
  _mm256_storeu_ps(acc + 72, c41);
  _mm256_storeu_ps(acc + 80, c50);
  _mm256_storeu_ps(acc + 88, c51);
}
#endif

#if defined(KELO_GEMM_X86)
// e^x for x <= 0 (a softmax after its maximum is taken off): 2^n e^r with
// n = round(x log2 e), r = x - n ln 2 in two parts, e^r by its degree-6
// polynomial; below -87 the result is flushed to 0.
__attribute__((target("avx2,fma"))) inline __m256 exp_avx2(__m256 x) {
  // At -87, n is round(-125.5) = -126, which gives the biased exponent 1, the smallest of a normal
  // float; a lower n would break the bit shift below.
  const __m256 lo = _mm256_set1_ps(-87.0f);
  const __m256 keep = _mm256_cmp_ps(x, lo, _CMP_GE_OQ);
  x = _mm256_max_ps(x, lo);
  // For x = -1, n = round(-1.44) = -1 and r = -1 + 0.693 = -0.307; e^r is about 0.736, and halving
  // it gives 0.368.
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // The first part of ln 2 has few significant bits, so its product with n is exact; the second
  // part restores the remainder.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // Builds 2^n straight from its bits: n = -1 gives 126 in the exponent field, which is 0.5.
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_and_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(e)), keep);
}

// With the maximum taken off, the largest finite entry becomes e^0 = 1, so the exponentials cannot
// overflow and the sum is at least 1.
__attribute__((target("avx2,fma"))) void softmax_avx2(float* row, std::size_t n) {
  float max = -INFINITY;
  for (std::size_t p = 0; p < n; ++p) max = std::max(max, row[p]);
  const __m256 m = _mm256_set1_ps(max);
  __m256 acc = _mm256_setzero_ps();
  std::size_t p = 0;
  for (; p + 8 <= n; p += 8) {
    const __m256 v = exp_avx2(_mm256_sub_ps(_mm256_loadu_ps(row + p), m));
    _mm256_storeu_ps(row + p, v);
    acc = _mm256_add_ps(acc, v);
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, acc);
  float sum = 0.0f;
  for (const float l : lanes) sum += l;
  // The last n % 8 values go through std::exp: for n = 20, 16 are done by vector and 4 here. The
  // split depends on n alone.
  for (; p < n; ++p) {
    row[p] = std::exp(row[p] - max);
    sum += row[p];
  }
  const __m256 inv = _mm256_set1_ps(1.0f / sum);
  p = 0;
  for (; p + 8 <= n; p += 8) _mm256_storeu_ps(row + p, _mm256_mul_ps(_mm256_loadu_ps(row + p), inv));
  for (; p < n; ++p) row[p] *= 1.0f / sum;
}
#endif

bool use_avx2(cpu::Path path) {
#if defined(KELO_GEMM_X86)
  // Both features are checked because the kernels use FMA as well; the answer is computed once and
  // kept.
  static const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return fma && kernel_path(path) >= cpu::Path::Avx2;
#else
  (void)path;
  return false;
#endif
}

}  // namespace

void prepare(PackedB& out, std::size_t n, std::size_t k) {
  out.n = n;
  out.k = k;
  // Rounds n up to whole panels: 20 x 3 takes 2 * 16 * 3 = 96 floats. Resizing can move the
  // storage, so it must finish before threads start packing.
  out.data.resize(((n + kNr - 1) / kNr) * kNr * k);
}

// Within a panel the 16 values of each step are together, so any run of
// steps (one block of kKc) is contiguous.
void pack_panels(const View& b, PackedB& out, std::size_t panel0, std::size_t panel1) {
  const std::size_t k = out.k;
  for (std::size_t p = panel0; p < panel1; ++p) {
    float* dst = out.data.data() + p * kNr * k;
    // panel1 must not exceed panels(out), since this unsigned subtraction would wrap. With n = 20,
    // panel 1 has nr = 4 and 12 padded columns.
    const std::size_t j0 = p * kNr, nr = std::min(kNr, out.n - j0);
    for (std::size_t kk = 0; kk < k; ++kk) {
      float* row = dst + kk * kNr;
      std::size_t j = 0;
      for (; j < nr; ++j) row[j] = b.p[(j0 + j) * b.rs + kk * b.cs];
      for (; j < kNr; ++j) row[j] = 0.0f;
    }
  }
}

void multiply(const View& a, std::size_t m0, std::size_t m1, const PackedB& b, float alpha, float* c, std::size_t ldc,
              cpu::Path path) {
  // Threads may share b if their row ranges are disjoint, as only rows m0 to m1 of C are written.
  // A must have b.k columns.
  if (m1 <= m0 || b.n == 0) return;
  const std::size_t rows = m1 - m0, k = b.k;
  const bool avx2 = use_avx2(path);
  thread_local std::vector<float> ap;
  // Sized for the largest block, with rows rounded up to whole panels: 8 rows and k = 600 take 12
  // * 256 floats.
  ap.resize(((rows + kMr - 1) / kMr) * kMr * std::min(kKc, std::max<std::size_t>(k, 1)));
  std::array<float, kMr * kNr> acc;
  // An empty sum is zero, so C is still written rather than left as it was.
  if (k == 0) {
    for (std::size_t i = m0; i < m1; ++i) std::fill_n(c + i * ldc, b.n, 0.0f);
    return;
  }
  // k = 600 runs as blocks of 256, 256 and 88 steps.
  for (std::size_t k0 = 0; k0 < k; k0 += kKc) {
    const std::size_t kc = std::min(kKc, k - k0);
    pack_a(a, m0, rows, k0, kc, ap.data());
    for (std::size_t p = 0; p < panels(b); ++p) {
      // Skips whole panels, then the k0 steps already done: p = 1, k = 600, k0 = 256 gives 9600 +
      // 4096.
      const float* bp = b.data.data() + p * kNr * k + k0 * kNr;
      const std::size_t j0 = p * kNr, nr = std::min(kNr, b.n - j0);
      for (std::size_t i0 = 0; i0 < rows; i0 += kMr) {
        const std::size_t mr = std::min(kMr, rows - i0);
        const float* a_panel = ap.data() + (i0 / kMr) * kMr * kc;
#if defined(KELO_GEMM_X86)
        if (avx2) {
          if (mr == kMr && nr == kNr) {
            tile_avx2(kc, a_panel, bp, nullptr, c + (m0 + i0) * ldc + j0, ldc, alpha, k0 != 0);
            continue;
          }
          // Edge tiles go through acc, so padded columns and rows never reach memory past the end
          // of a row of C or rows owned by another thread.
          tile_avx2(kc, a_panel, bp, acc.data());
        } else {
          tile_scalar(kc, a_panel, bp, acc.data());
        }
#else
        (void)avx2;
        tile_scalar(kc, a_panel, bp, acc.data());
#endif
        for (std::size_t i = 0; i < mr; ++i) {
          // c points at row 0 of the whole matrix, not at row m0.
          float* out = c + (m0 + i0 + i) * ldc + j0;
          const float* src = acc.data() + i * kNr;
          if (k0 == 0) {
            for (std::size_t j = 0; j < nr; ++j) out[j] = alpha * src[j];
          } else {
            for (std::size_t j = 0; j < nr; ++j) out[j] += alpha * src[j];
          }
        }
      }
    }
  }
}

void softmax_row(float* row, std::size_t n, cpu::Path path) {
  if (n == 0) return;
#if defined(KELO_GEMM_X86)
  if (use_avx2(path)) {
    softmax_avx2(row, n);
    return;
  }
#endif
  (void)path;
  // Same shift by the maximum as the vector version, with std::exp for every value.
  float max = -INFINITY;
  for (std::size_t p = 0; p < n; ++p) max = std::max(max, row[p]);
  float sum = 0.0f;
  for (std::size_t p = 0; p < n; ++p) {
    row[p] = std::exp(row[p] - max);
    sum += row[p];
  }
  const float inv = 1.0f / sum;
  for (std::size_t p = 0; p < n; ++p) row[p] *= inv;
}

}  // namespace kelo::infer::whisper_gemm
