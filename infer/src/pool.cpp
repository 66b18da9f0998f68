#include "kelo_infer/pool.hpp"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelo::infer {

namespace {

// Long enough to catch the next product of a layer step, short enough that
// an idle engine sleeps.
constexpr int kPoolSpins = 4000;

void pool_pause() noexcept {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

}  // namespace

unsigned physical_cores() noexcept {
  try {
    std::set<std::pair<std::string, std::string>> cores;
    const unsigned logical = std::thread::hardware_concurrency();
    for (unsigned cpu = 0; cpu < logical; ++cpu) {
      const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
      const std::string core = read_first_line(base + "core_id");
      if (core.empty()) continue;
      cores.emplace(read_first_line(base + "physical_package_id"), core);
    }
    if (!cores.empty()) return static_cast<unsigned>(cores.size());
    return logical > 0 ? logical : 1;
  } catch (...) {
    return 1;
  }
}

unsigned engine_threads() noexcept {
  if (const char* env = std::getenv("KELO_INFER_THREADS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != nullptr && *end == '\0' && v >= 1 && v <= 256) return static_cast<unsigned>(v);
  }
  const unsigned cores = physical_cores();
  const unsigned n = cores > 1 ? cores - 1 : 1;
  return n > 8 ? 8 : n;
}

Pool::Pool(unsigned threads) : threads_(threads == 0 ? 1 : threads) {
  workers_.reserve(threads_ - 1);
  for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { worker(i); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(run_mutex_);
    stop_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }
  for (auto& t : workers_) t.join();
}

void Pool::run_raw(void* ctx, Call call) {
  std::lock_guard lock(run_mutex_);
  if (threads_ == 1) {
    call(ctx, 0);
    return;
  }
  ctx_ = ctx;
  call_ = call;
  pending_.store(threads_ - 1, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  // The workers read ctx until they are done: wait for them even when the
  // caller's share throws.
  std::exception_ptr failure;
  try {
    call(ctx, 0);
  } catch (...) {
    failure = std::current_exception();
  }
  for (int spin = 0;; ++spin) {
    const std::uint32_t left = pending_.load(std::memory_order_acquire);
    if (left == 0) break;
    if (spin < kPoolSpins) {
      pool_pause();
    } else {
      pending_.wait(left, std::memory_order_acquire);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void Pool::worker(unsigned index) {
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t g = 0;
    for (int spin = 0;; ++spin) {
      g = generation_.load(std::memory_order_acquire);
      if (g != seen) break;
      if (spin < kPoolSpins) {
        pool_pause();
      } else {
        generation_.wait(seen, std::memory_order_acquire);
      }
    }
    seen = g;
    if (stop_) return;
    call_(ctx_, index);
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
  }
}

}  // namespace kelo::infer
