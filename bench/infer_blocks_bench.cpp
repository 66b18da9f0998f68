// The block types' mat-vec (and 8-token product) beside Q8_0's on one matrix shape (16,384 rows
// of 4,864 values: a 0.5B Qwen2's ffn_down width, 19 K blocks or 152 small
// ones per row, 40-85 MB, past any cache), at 1, 2 and 4 threads, on every
// CPU path this host takes (KELO_CPU_PATH picks one). The weights are
// random bytes: the kernels' time does not depend on the values. The CPU
// and the load average are in the context block Google Benchmark prints.
//
//   infer_blocks_bench [--benchmark_filter=Q4_K] [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/blocks.hpp"
#include "kelo_infer/kernels.hpp"
#include "kelo_infer/pool.hpp"

namespace {

using namespace kelo::infer;
using kelo::cpu::Path;

// The width must stay a whole number of blocks for each type registered below: 19 * 256 = 152 * 32
// = 4864. blocks_bench_matrix dereferences the result of row_bytes on that footing.
constexpr std::size_t kCols = 4864, kRows = 16384;

// A splitmix64 step: the caller's state advances by a fixed odd constant and the output is a
// scramble of it, so the same seed gives the same bytes or inputs on each run.
std::uint64_t blocks_bench_mix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct BlocksBenchMatrix {
  TensorType type;
  std::vector<std::uint8_t> bytes;
  TensorView view;
};

// One matrix at a time: the benchmarks run type by type.
const BlocksBenchMatrix& blocks_bench_matrix(TensorType type) {
  // Kept across calls because the library may enter a benchmark function several times while it
  // settles the iteration count. The returned reference lasts only until a call with another type.
  static std::unique_ptr<BlocksBenchMatrix> m;
  if (m && m->type == type) return *m;
  // Frees the old matrix before the new one is allocated, so two of them are never held at once.
  m.reset();
  m = std::make_unique<BlocksBenchMatrix>();
  m->type = type;
  m->bytes.resize(*row_bytes(type, kCols) * kRows);
  std::uint64_t s = 1;
  // Whole 8-byte steps leave no tail: the size is a multiple of kRows, which is itself a multiple
  // of 8.
  for (std::size_t i = 0; i + 8 <= m->bytes.size(); i += 8) {
    const std::uint64_t v = blocks_bench_mix(s);
    std::memcpy(m->bytes.data() + i, &v, 8);
  }
  m->view.name = "w";
  m->view.type = type;
  m->view.n_dims = 2;
  // The row width comes first, then the number of rows; unused dimensions are 1.
  m->view.ne = {kCols, kRows, 1, 1};
  m->view.data = m->bytes;
  return *m;
}

void BM_BlockMatVec(benchmark::State& state, TensorType type, Path path) {
  // The matrix, the pool and the input are made before the loop, so none of their cost is timed.
  const BlocksBenchMatrix& m = blocks_bench_matrix(type);
  Pool pool(static_cast<unsigned>(state.range(0)));
  std::vector<float> x(kCols), y(kRows);
  std::uint64_t s = 2;
  // The shift leaves 53 bits, which a double holds exactly; scaling by 2^-52 gives [0, 2) and the
  // subtraction centres it on zero. A mixed value of 2^63 becomes 2^52, then 1.0, then 0.
  for (auto& v : x) v = static_cast<float>(static_cast<double>(blocks_bench_mix(s) >> 11) * 0x1.0p-52 - 1.0);
  for (auto _ : state) {
    matvec(m.view, x, y, &pool, path);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.bytes.size()));
  // One iteration covers 4864 * 16384 = 79,691,776 weights, about 0.08 G, so 10 ms per iteration
  // reads as roughly 8 Gweights/s.
  state.counters["Gweights/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCols * kRows * 1e-9,
                                                    benchmark::Counter::kIsRate);
  state.SetLabel(kernel_path_name(path));
}

// The prompt pass's product: 8 tokens through the matrix at once.
void BM_BlockMatMul8(benchmark::State& state, TensorType type, Path path) {
  constexpr std::size_t kTokens = 8;
  const BlocksBenchMatrix& m = blocks_bench_matrix(type);
  Pool pool(static_cast<unsigned>(state.range(0)));
  std::vector<float> x(kCols * kTokens), y(kRows * kTokens);
  std::uint64_t s = 3;
  for (auto& v : x) v = static_cast<float>(static_cast<double>(blocks_bench_mix(s) >> 11) * 0x1.0p-52 - 1.0);
  for (auto _ : state) {
    matmul(m.view, x, kTokens, y, &pool, path);
    benchmark::DoNotOptimize(y.data());
  }
  // Counts each weight once per token, about 0.64 G per iteration, so the rate compares directly
  // with BM_BlockMatVec's.
  state.counters["Gweights/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCols * kRows * kTokens * 1e-9, benchmark::Counter::kIsRate);
  state.SetLabel(kernel_path_name(path));
}

std::string blocks_bench_cpu() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

std::string blocks_bench_load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The initializer runs before main, so the benchmarks are registered by the time the library looks
// for them; the bool exists only to trigger it.
const bool blocks_bench_registered = [] {
  benchmark::AddCustomContext("cpu", blocks_bench_cpu());
  benchmark::AddCustomContext("load_average", blocks_bench_load());
  benchmark::AddCustomContext("cpu_path_host", std::string(kelo::cpu::path_name(kelo::cpu::host_path())));
  std::vector<Path> paths;
  // Only the variable's presence is tested here; which path it means is left to kelo::cpu::path().
  if (std::getenv("KELO_CPU_PATH") != nullptr) {
    paths = {kelo::cpu::path()};
  } else {
    for (Path p : {Path::Scalar, Path::Avx2, Path::Avx512})
      if (p <= kelo::cpu::host_path()) paths.push_back(p);
  }
  for (TensorType t : {TensorType::Q8_0, TensorType::Q4_0, TensorType::Q4_1, TensorType::Q5_0, TensorType::Q5_1,
                       TensorType::Q2_K, TensorType::Q3_K, TensorType::Q4_K, TensorType::Q5_K, TensorType::Q6_K}) {
    // All paths and thread counts of one type are registered together, so in registration order
    // its matrix is built once.
    for (Path p : paths) {
      // Wall time is the measure because the pool's threads share the work, which the calling
      // thread's CPU time would not show.
      benchmark::RegisterBenchmark(("BlockMatVec/" + std::string(type_name(t)) + "/" +
                                    std::string(kelo::cpu::path_name(p)))
                                       .c_str(),
                                   BM_BlockMatVec, t, p)
          ->ArgName("threads")
          ->Arg(1)
          ->Arg(2)
          ->Arg(4)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BlockMatMul8/" + std::string(type_name(t)) + "/" +
                                    std::string(kelo::cpu::path_name(p)))
                                       .c_str(),
                                   BM_BlockMatMul8, t, p)
          ->ArgName("threads")
          ->Arg(1)
          ->Arg(2)
          ->Arg(4)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
