// Dot products and matrix-vector products over weight rows kept in their
// stored format (F32, F16, BF16, Q8_0 and the block types of blocks.hpp).
// The activation vector is converted once per product into what the weight
// type multiplies with: F32 stays, F16 and BF16 weights meet activations
// rounded to F16 / BF16, Q8_0 and the 32-value block types meet activations
// quantised to 8 bits per block of 32 with a float scale, the 256-value (K)
// types 8 bits per 256 with a float scale and the sums of each 16, so each
// block's products sum exactly in integers.
//
// Each kernel exists once per kelo::cpu::Path (scalar; AVX2 with FMA and
// F16C; AVX-512, with VNNI where the CPU has it). The path argument defaults
// to the process's path; one above the host's is held to the host's. Paths
// differ only in the order of float sums.
//
// Thread safety: the functions are pure; a PreparedInput is read-only while
// products use it, so many threads may share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/tensor.hpp"

namespace kelo::infer {

class Pool;

// An activation vector in the form one weight type multiplies with.
struct PreparedInput {
  TensorType type = TensorType::F32;
  std::size_t n = 0;
  std::vector<float> values;   // F32 / F16 / BF16: the values, rounded through the weight's type
  std::vector<std::int8_t> q;  // Q8_0 and the block types: n quantised values
  std::vector<float> scales;   // one scale per block of 32 (per 256 for the K types)
  std::vector<std::int16_t> sums;  // block types: the codes' sum per block of 32 (per 16 for the K types)
  // Q4_0, Q5_0: minus the weight codes' offset (8, 16) times the sum of each
  // 4 codes, so a product can take the weights' stored codes unsigned.
  std::vector<std::int32_t> offset_sums;

  // n must be whole blocks of the weight type (see row_bytes).
  void prepare(TensorType weight_type, std::span<const float> x);
};

// The path a kernel runs on: `asked` held to what this CPU runs.
cpu::Path kernel_path(cpu::Path asked = cpu::path()) noexcept;
// "scalar", "avx2", "avx512" or "avx512-vnni": what the kernels of that path use.
const char* kernel_path_name(cpu::Path asked = cpu::path()) noexcept;

// Row `row` of w (a matrix of ne[1] rows of ne[0] values) times x, where x
// was prepared for w.type with n == w.ne[0].
float dot_row(const TensorView& w, std::size_t row, const PreparedInput& x, cpu::Path path = cpu::path());

// y[r] = row r of w . x for r in [r0, r1).
void matvec_rows(const TensorView& w, const PreparedInput& x, float* y, std::size_t r0, std::size_t r1,
                 cpu::Path path = cpu::path());

// a . b over n floats, on the path's F32 kernel (the attention's scores).
float dot_f32(const float* a, const float* b, std::size_t n, cpu::Path path = cpu::path()) noexcept;

// y += a x over n floats (the attention's weighted sum of values).
void axpy_f32(float a, const float* x, float* y, std::size_t n, cpu::Path path = cpu::path()) noexcept;

// The attention's pieces over a block of cached rows (row i at
// rows + i * stride, n floats each), with the query's or the weights'
// block in registers:
// out[i] = q . row i for i < count.
void dot_rows_f32(const float* q, const float* rows, std::size_t stride, std::size_t count, std::size_t n, float* out,
                  cpu::Path path = cpu::path()) noexcept;
// y += sum over i < count of p[i] row i.
void weighted_rows_f32(const float* p, const float* rows, std::size_t stride, std::size_t count, std::size_t n,
                       float* y, cpu::Path path = cpu::path()) noexcept;
// x[i] = exp(x[i] - max) for i < n; returns their sum. Within a few units
// in the last place of std::exp on the vector paths.
float exp_shifted_sum(float* x, std::size_t n, float max, cpu::Path path = cpu::path()) noexcept;

// y = w x: x has w.ne[0] values, y w.ne[1]. Rows are shared out over the
// pool's threads when one is given.
void matvec(const TensorView& w, std::span<const float> x, std::span<float> y, Pool* pool = nullptr,
            cpu::Path path = cpu::path());

// The same for `tokens` inputs at once (x: tokens x ne[0], y: tokens x ne[1],
// token-major). Rows are taken in blocks so each block of weights is read
// once for all inputs; every y value equals matvec's for the same input.
void matmul(const TensorView& w, std::span<const float> x, std::size_t tokens, std::span<float> y, Pool* pool = nullptr,
            cpu::Path path = cpu::path());

// Several products over the same `tokens` inputs in one pass of the pool
// (one barrier for all), as a layer's Q, K and V or its gate and up
// matrices are: each y equals what matmul would give it. Products whose x is
// the same span and whose weights share a type share one conversion of x.
struct MatMulJob {
  const TensorView* w = nullptr;
  std::span<const float> x;  // tokens x w->ne[0]
  std::span<float> y;        // tokens x w->ne[1]
};
void matmul_many(std::span<const MatMulJob> jobs, std::size_t tokens, Pool* pool = nullptr,
                 cpu::Path path = cpu::path());

}  // namespace kelo::infer
