#include "kelo_infer/pool.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kelo::infer {

namespace {

// Long enough to catch the next product of a layer step (the norms and the
// attention of one token lie between), short enough that a pool idle
// between tokens or between requests sleeps. A time, not a count of
// pauses: a pause lasts from 10 to 150 cycles across x86 parts.
constexpr std::chrono::microseconds kPoolSpin{50};

void pool_pause() noexcept {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// Spins until ready() or the spin time is up; says which.
template <class Ready>
bool spin_until(Ready ready) noexcept {
  const auto until = std::chrono::steady_clock::now() + kPoolSpin;
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
    pool_pause();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

// Sleeps while word == expected (returns at once when it is not, or on any
// wake); a wake reaches one sleeper.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
#if defined(__linux__)
  static_assert(sizeof(std::atomic<std::uint32_t>) == 4);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
  word.wait(expected, std::memory_order_seq_cst);
#endif
}

void futex_wake(std::atomic<std::uint32_t>& word) noexcept {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  word.notify_all();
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

Pool::Pool(unsigned threads) : threads_(threads == 0 ? 1 : threads), slots_(new Slot[threads_]) {
  workers_.reserve(threads_ - 1);
  for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { worker(i); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(run_mutex_);
    stop_.store(true, std::memory_order_release);
    for (unsigned i = 1; i < threads_; ++i) {
      slots_[i].ticket.fetch_add(1, std::memory_order_seq_cst);
      if (slots_[i].parked.load(std::memory_order_seq_cst) != 0) futex_wake(slots_[i].ticket);
    }
  }
  for (auto& t : workers_) t.join();
}

void Pool::run_raw(void* ctx, Call call, unsigned active, bool shared) {
  std::lock_guard lock(run_mutex_);
  if (active > threads_) active = threads_;
  if (active <= 1) {
    call(ctx, 0);
    return;
  }
  ctx_ = ctx;
  call_ = call;
  pending_.store(active - 1, std::memory_order_relaxed);
  // Dekker with the worker's park: either it sees the new ticket before it
  // sleeps, or this sees its parked flag and wakes it.
  for (unsigned i = 1; i < active; ++i) {
    slots_[i].state.store(kOffered, std::memory_order_release);
    slots_[i].ticket.fetch_add(1, std::memory_order_seq_cst);
    if (slots_[i].parked.load(std::memory_order_seq_cst) != 0) futex_wake(slots_[i].ticket);
  }
  // The workers read ctx until they are done: wait for them even when the
  // caller's share throws.
  std::exception_ptr failure;
  try {
    call(ctx, 0);
  } catch (...) {
    failure = std::current_exception();
  }
  if (shared) {
    for (unsigned i = 1; i < active; ++i) {
      std::uint32_t offered = kOffered;
      if (slots_[i].state.compare_exchange_strong(offered, kIdle, std::memory_order_acq_rel))
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  if (!spin_until([&] { return pending_.load(std::memory_order_acquire) == 0; })) {
    caller_parked_.store(1, std::memory_order_seq_cst);
    for (std::uint32_t left; (left = pending_.load(std::memory_order_seq_cst)) != 0;) futex_wait(pending_, left);
    caller_parked_.store(0, std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (failure) std::rethrow_exception(failure);
}

void Pool::worker(unsigned index) {
  Slot& slot = slots_[index];
  std::uint32_t seen = 0;
  for (;;) {
    if (!spin_until([&] { return slot.ticket.load(std::memory_order_acquire) != seen; })) {
      slot.parked.store(1, std::memory_order_seq_cst);
      while (slot.ticket.load(std::memory_order_seq_cst) == seen) futex_wait(slot.ticket, seen);
      slot.parked.store(0, std::memory_order_relaxed);
    }
    seen = slot.ticket.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    // Let off while it was on its way: the job (perhaps a later one) went
    // on without it. A later job's offer claimed here runs that job.
    std::uint32_t offered = kOffered;
    if (!slot.state.compare_exchange_strong(offered, kRunning, std::memory_order_acq_rel)) continue;
    call_(ctx_, index);
    slot.state.store(kIdle, std::memory_order_relaxed);
    if (pending_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        caller_parked_.load(std::memory_order_seq_cst) != 0)
      futex_wake(pending_);
  }
}

}  // namespace kelo::infer
