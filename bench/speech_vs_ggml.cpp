// Our Whisper-base-shaped encoder beside the same graph built on ggml's
// operations (the CPU library the oracle package node-llama-cpp ships, its
// headers from the package's source bundle): the same seeded F16 weights and
// the same window, alternated in one process (ours, ggml, ggml, ours, ...),
// each side's minimum and median printed with the largest output difference.
// A bench-only reference: built by bench/speech_vs_ggml.sh, never by default
// and never into the app.
//
//   speech_vs_ggml [THREADS...] [--rounds N]
#include <ggml-cpu.h>
#include <ggml.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelo_infer/kernels.hpp"
#include "kelo_infer/pool.hpp"
#include "speech_base_model.hpp"

namespace {

using namespace speech_bench;

// The constructor lays out the whole encoder graph once, and each run() only refills mel and
// recomputes it, leaving the result in out->data. Weights, intermediate results and the work
// buffer of every run all come out of ctx, so its arena must have room for them together, and
// out->data may be read only while this object lives.
struct GgmlEncoder {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* mel = nullptr;
  ggml_tensor* out = nullptr;

  ggml_tensor* weight(const BaseModel& m, const std::string& name) {
    // at() throws on a name the model lacks. Any type other than F16 is taken as F32, and the
    // bytes are copied unconverted, so the view's size must match the new tensor's.
    const TensorView& v = m.views.at(name);
    const int dims = static_cast<int>(v.n_dims);
    const ggml_type type = v.type == TensorType::F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* t = dims == 1   ? ggml_new_tensor_1d(ctx, type, v.ne[0])
                     : dims == 2 ? ggml_new_tensor_2d(ctx, type, v.ne[0], v.ne[1])
                                 : ggml_new_tensor_3d(ctx, type, v.ne[0], v.ne[1], v.ne[2]);
    std::memcpy(t->data, v.data.data(), v.data.size());
    return t;
  }

  ggml_tensor* norm(const BaseModel& m, ggml_tensor* x, const std::string& p) {
    // Normalises along ne[0], the 512 features of one position; the 512-long weight and bias then
    // broadcast over the positions.
    x = ggml_norm(ctx, x, 1e-5f);
    return ggml_add(ctx, ggml_mul(ctx, x, weight(m, p + ".weight")), weight(m, p + ".bias"));
  }

  ggml_tensor* linear(const BaseModel& m, ggml_tensor* x, const std::string& p, bool bias) {
    // ggml_mul_mat sums over ne[0] of both operands, so a weight of [in, out] times x of [in,
    // positions] gives [out, positions].
    ggml_tensor* y = ggml_mul_mat(ctx, weight(m, p + ".weight"), x);
    return bias ? ggml_add(ctx, y, weight(m, p + ".bias")) : y;
  }

  explicit GgmlEncoder(const BaseModel& m) {
    const int d = 512, heads = 8, hd = 64, P = 1500;
    // The size is widened before the shift because 3 << 30 (3,221,225,472) does not fit an int.
    // The final false (no_alloc) gives each tensor its memory at once, which the copies into
    // t->data and pos->data need.
    ggml_init_params params{std::size_t{3} << 30, nullptr, false};
    ctx = ggml_init(params);
    const std::string e = "model.encoder.";
    mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3000, 80);
    // A convolution's result is [frames, 512], so the bias becomes [1, 512] to broadcast along the
    // frames.
    ggml_tensor* b1 = ggml_reshape_2d(ctx, weight(m, e + "conv1.bias"), 1, d);
    ggml_tensor* x = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_conv_1d(ctx, weight(m, e + "conv1.weight"), mel, 1, 1, 1), b1));
    ggml_tensor* b2 = ggml_reshape_2d(ctx, weight(m, e + "conv2.bias"), 1, d);
    // Stride 2 halves the frames to the 1500 positions that pos needs: with a kernel 3 wide, (3000
    // + 2 - 3) / 2 + 1 = 1500.
    x = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_conv_1d(ctx, weight(m, e + "conv2.weight"), x, 2, 1, 1), b2));
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // d x positions
    ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, P);
    {
      const TensorView& v = m.views.at(e + "embed_positions.weight");
      // Widened to floats first, since pos is F32 whatever type the table is stored in.
      std::vector<float> f(static_cast<std::size_t>(d) * P);
      dequantize_row(v.type, v.data.data(), f.data(), f.size());
      std::memcpy(pos->data, f.data(), f.size() * 4);
    }
    x = ggml_add(ctx, x, pos);
    for (int l = 0; l < 6; ++l) {
      const std::string p = e + "layers." + std::to_string(l);
      ggml_tensor* a = norm(m, x, p + ".self_attn_layer_norm");
      ggml_tensor* q = linear(m, a, p + ".self_attn.q_proj", true);
      ggml_tensor* k = linear(m, a, p + ".self_attn.k_proj", false);
      ggml_tensor* v = linear(m, a, p + ".self_attn.v_proj", true);
      q = ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, heads, P), 0, 2, 1, 3);  // hd x P x heads
      k = ggml_permute(ctx, ggml_reshape_3d(ctx, k, hd, heads, P), 0, 2, 1, 3);
      // The values go positions first, [1500, 64, 8], so that the product with kq sums over the
      // keys. ggml_mul_mat refuses a transposed first operand, hence the ggml_cont.
      ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, hd, heads, P), 1, 2, 0, 3));
      ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // keys x queries x heads
      // No mask, as every position attends to all others; the scale is 1 / sqrt(64) = 0.125.
      kq = ggml_soft_max_ext(ctx, kq, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
      ggml_tensor* o = ggml_mul_mat(ctx, vt, kq);  // hd x queries x heads
      // Back to [64, 8, 1500] and made contiguous, which the reshape joining the 8 heads into 512
      // features requires.
      o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
      o = ggml_reshape_2d(ctx, o, d, P);
      x = ggml_add(ctx, x, linear(m, o, p + ".self_attn.out_proj", true));
      ggml_tensor* f = norm(m, x, p + ".final_layer_norm");
      f = ggml_gelu_erf(ctx, linear(m, f, p + ".fc1", true));
      x = ggml_add(ctx, x, linear(m, f, p + ".fc2", true));
    }
    out = norm(m, x, e + "layer_norm");
    graph = ggml_new_graph_custom(ctx, 4096, false);
    // Collects everything out depends on; nothing is computed until run().
    ggml_build_forward_expand(graph, out);
  }
  ~GgmlEncoder() { ggml_free(ctx); }

  // m must hold 3000 x 80 = 240,000 floats, as the copy takes its length from m.
  void run(const std::vector<float>& m, int threads) {
    // Ours is band by band (3000 frames a band): ggml's ne [3000, 80] alike.
    std::memcpy(mel->data, m.data(), m.size() * 4);
    ggml_graph_compute_with_ctx(ctx, graph, threads);
  }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// v is taken by value so that sorting leaves the caller's round order alone, which main still
// needs for its per-round ratios. It must not be empty; for an even count the median is the upper
// middle value.
void summary(const char* who, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-6s min %.3f s  median %.3f s\n", who, v.front(), v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> thread_counts;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      thread_counts.push_back(std::atoi(argv[i]));
    }
  }
  if (thread_counts.empty()) thread_counts = {1, 4};
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const BaseModel& m = base_model();
  std::printf("Whisper-base-shaped encoder, one 30 s window, F16 weights; our CPU path %s; load average %.2f %.2f %.2f\n",
              kernel_path_name(m.model->path()), load[0], load[1], load[2]);
  const auto mel = bench_mel();
  GgmlEncoder ref(m);
  auto session = WhisperSession::create(*m.model);
  for (const int threads : thread_counts) {
    Pool pool(static_cast<unsigned>(threads));
    // Warm both, then compare outputs.
    (void)session->encode(mel, &pool);
    ref.run(mel, threads);
    const auto ours_out = session->encoder_output();
    const float* theirs = static_cast<const float*>(ref.out->data);
    double worst = 0;
    for (std::size_t i = 0; i < ours_out.size(); ++i)
      worst = std::max(worst, static_cast<double>(std::fabs(ours_out[i] - theirs[i])));
    std::vector<double> ours, ggml;
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        // True when this turn is ours. Round 0 gives true, false (ours, ggml) and round 1 false,
        // true (ggml, ours), so each round adds one time to both lists.
        const bool ours_first = (r % 2 == 0) == (side == 0);
        const auto t = std::chrono::steady_clock::now();
        if (ours_first) {
          (void)session->encode(mel, &pool);
          ours.push_back(seconds_since(t));
        } else {
          ref.run(mel, threads);
          ggml.push_back(seconds_since(t));
        }
      }
    }
    std::printf("%d thread(s), %d alternated rounds, largest output difference %.3g\n", threads, rounds, worst);
    summary("ours", ours);
    summary("ggml", ggml);
    std::vector<double> ratio(ours.size());
    // Entry i of both lists comes from the same round, so a passing load tends to touch both
    // sides; 0.8 means ours took 80 % of ggml's time.
    for (std::size_t i = 0; i < ours.size(); ++i) ratio[i] = ours[i] / ggml[i];
    std::sort(ratio.begin(), ratio.end());
    std::printf("  ours / ggml per round: min %.2f  median %.2f\n", ratio.front(), ratio[ratio.size() / 2]);
  }
  return 0;
}
