// Side-by-side timing of our code against a reference, shared by the
// benchmarks that compare. The rules that make the comparison fair:
//   - both sides run the same operations on the same inputs;
//   - each side is warmed for seconds before its samples are taken;
//   - the samples alternate (ours, reference, reference, ours, ...) within one
//     run, so a change in machine load hits both sides alike;
//   - each sample is the mean over a batch of calls, and both sides report the
//     minimum and median of their samples, in wall-clock and process CPU time;
//   - the ratio reference / ours is taken per round and reported as its
//     minimum and median;
//   - a cold call (the first in a fresh process) is reported apart;
//   - before each batch, both processes are left to go idle, so work one side
//     defers to its background threads (node's garbage collector and
//     compiler) is not charged to the other.
// The reference here is a node process speaking a line protocol (see
// tests/oracles/side_by_side.mjs), or an in-process callable.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace side_by_side {

struct Sample {
  double wall_us = 0;
  double cpu_us = 0;
};

inline double clock_us(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Per-call time of `calls` calls of f. Process CPU time, so work a call
// hands to other threads is counted as it is for node.
template <class F>
Sample time_calls(F&& f, long calls) {
  const double w0 = clock_us(CLOCK_MONOTONIC), c0 = clock_us(CLOCK_PROCESS_CPUTIME_ID);
  for (long i = 0; i < calls; ++i) f();
  const double c1 = clock_us(CLOCK_PROCESS_CPUTIME_ID), w1 = clock_us(CLOCK_MONOTONIC);
  const double n = static_cast<double>(calls);
  return {(w1 - w0) / n, (c1 - c0) / n};
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline double minimum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c + " on " + std::to_string(std::thread::hardware_concurrency()) +
         " CPUs";
}

inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

// One side's samples of a whole-task comparison, in milliseconds.
struct Side {
  const char* name = "";
  std::vector<double> wall{}, cpu{};
  void add(const Sample& s) {
    wall.push_back(s.wall_us / 1000);
    cpu.push_back(s.cpu_us / 1000);
  }
  void print(int width = 6) const {
    std::printf("  %-*s wall min %8.1f median %8.1f ms | cpu min %8.1f median %8.1f ms\n", width, name, minimum(wall),
                median(wall), minimum(cpu), median(cpu));
  }
};

// Processes whose background work must have stopped before a batch starts.
inline std::vector<pid_t>& watched_pids() {
  static std::vector<pid_t> pids;
  return pids;
}

// CPU time of the watched processes and of this process's other threads.
inline double background_cpu_us() {
  double t = clock_us(CLOCK_PROCESS_CPUTIME_ID) - clock_us(CLOCK_THREAD_CPUTIME_ID);
  for (pid_t p : watched_pids()) {
    clockid_t id{};
    if (clock_getcpuclockid(p, &id) == 0) t += clock_us(id);
  }
  return t;
}

// Waits until that background uses under 5% of a core over 4 ms, or a
// second has passed.
inline void settle() {
  const double give_up = clock_us(CLOCK_MONOTONIC) + 1e6;
  double before = background_cpu_us();
  while (clock_us(CLOCK_MONOTONIC) < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    const double after = background_cpu_us();
    if (after - before < 200) return;
    before = after;
  }
}

// A child process with its stdin and stdout on pipes; stderr is shared.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    signal(SIGPIPE, SIG_IGN);
    return true;
  }

  bool send(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = write(to_, s.data() + off, s.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::string> line() {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid() const noexcept { return pid_; }

  std::optional<std::string> request(std::string_view line_out) {
    if (!send(line_out)) return std::nullopt;
    return line();
  }

  void stop() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// All of a command's stdout, or nothing when it failed.
inline std::optional<std::string> capture(const std::vector<std::string>& argv) {
  Child c;
  if (!c.start(argv)) return std::nullopt;
  std::string all;
  while (auto l = c.line()) all += *l + "\n";
  return all;
}

// "wall cpu" as the reference prints them.
inline std::optional<Sample> parse_sample(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  Sample s;
  if (std::sscanf(line->c_str(), "%lf %lf", &s.wall_us, &s.cpu_us) != 2) return std::nullopt;
  return s;
}

// The node side: tests/oracles/side_by_side.mjs serving one script's
// operations. Requests: "warm OP SECONDS" answers a per-call Sample after
// running OP for that long; "run OP CALLS" answers the per-call Sample of
// CALLS calls.
class NodeReference {
 public:
  NodeReference(std::string script, std::vector<std::string> args)
      : script_(std::move(script)), args_(std::move(args)) {}
  ~NodeReference() { std::erase(watched_pids(), child_.pid()); }
  NodeReference(const NodeReference&) = delete;
  NodeReference& operator=(const NodeReference&) = delete;

  // Starts node and hands it the inputs line; the script's info line, or
  // nothing when node or the script is missing.
  std::optional<std::string> start(const std::string& input = "-") {
    input_ = input;
    std::vector<std::string> argv{"node", script_, "serve"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    if (!child_.start(argv)) return std::nullopt;
    watched_pids().push_back(child_.pid());
    const auto ready = child_.line();
    if (!ready || *ready != "ready") return std::nullopt;
    return child_.request("input " + input_);
  }
  std::optional<Sample> warm(const std::string& op, double seconds) {
    return parse_sample(child_.request("warm " + op + " " + std::to_string(seconds)));
  }
  std::optional<Sample> run(const std::string& op, long calls) {
    return parse_sample(child_.request("run " + op + " " + std::to_string(calls)));
  }
  // The first call of OP in a fresh node process.
  std::optional<Sample> cold(const std::string& op) {
    std::vector<std::string> argv{"node", script_, "cold", op};
    argv.insert(argv.end(), args_.begin(), args_.end());
    Child c;
    if (!c.start(argv)) return std::nullopt;
    c.send("input " + input_);
    return parse_sample(c.line());
  }

 private:
  std::string script_;
  std::vector<std::string> args_;
  std::string input_ = "-";
  Child child_;
};

// Our side of one operation and how the reference names it.
struct Op {
  std::string name;
  std::function<void()> ours;
  // Run before each batch on both sides (resets a cycle through inputs).
  std::function<void()> before_batch = [] {};
  // Calls per batch; 0 picks a count from the warm-up so a batch takes about
  // `batch_ms` on each side.
  long calls = 0;
};

struct Options {
  int rounds = 9;
  double warm_seconds = 2.0;
  double batch_ms = 50.0;
  int cold_runs = 3;
  bool cold = true;
};

// Options from argv: --rounds=N --warm=SECONDS --batch-ms=MS --cold-runs=N
// --no-cold. Unknown arguments are left for the caller.
inline Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view key) -> const char* {
      return a.substr(0, key.size()) == key ? argv[i] + key.size() : nullptr;
    };
    if (auto v = value("--rounds=")) o.rounds = std::max(1, std::atoi(v));
    else if (auto v2 = value("--warm=")) o.warm_seconds = std::atof(v2);
    else if (auto v3 = value("--batch-ms=")) o.batch_ms = std::atof(v3);
    else if (auto v4 = value("--cold-runs=")) o.cold_runs = std::max(1, std::atoi(v4));
    else if (a == "--no-cold") o.cold = false;
  }
  return o;
}

struct Row {
  std::string name;
  std::vector<Sample> ours, ref;
};

// The reference for one row, whichever kind it is.
struct Reference {
  std::function<std::optional<Sample>(double seconds)> warm;
  std::function<std::optional<Sample>(long calls)> run;
};

template <class F>
Sample warm_ours(F&& f, double seconds) {
  const double end = clock_us(CLOCK_MONOTONIC) + seconds * 1e6;
  long calls = 0;
  Sample total{};
  do {
    const Sample s = time_calls(f, 1);
    total.wall_us += s.wall_us;
    total.cpu_us += s.cpu_us;
    ++calls;
  } while (clock_us(CLOCK_MONOTONIC) < end);
  return {total.wall_us / static_cast<double>(calls), total.cpu_us / static_cast<double>(calls)};
}

inline long calls_for(double per_call_us, double batch_ms) {
  if (per_call_us <= 0) return 1;
  return std::max(1L, static_cast<long>(batch_ms * 1000.0 / per_call_us));
}

// Warms both sides, then alternates their batches for opt.rounds rounds.
// Empty `ref` samples mean the reference failed.
inline Row measure(const Op& op, const Reference& ref, const Options& opt) {
  Row row{op.name, {}, {}};
  auto ours_batch = [&](long calls) {
    op.before_batch();
    settle();
    return time_calls(op.ours, calls);
  };
  op.before_batch();
  const Sample ours_warm = warm_ours(op.ours, opt.warm_seconds);
  const auto ref_warm = ref.warm(opt.warm_seconds);
  const long ours_calls = op.calls ? op.calls : calls_for(ours_warm.wall_us, opt.batch_ms);
  const long ref_calls = op.calls ? op.calls : (ref_warm ? calls_for(ref_warm->wall_us, opt.batch_ms) : 1);
  for (int r = 0; r < opt.rounds; ++r) {
    const bool ours_first = r % 2 == 0;
    if (ours_first) row.ours.push_back(ours_batch(ours_calls));
    if (ref_warm) {
      settle();
      if (auto s = ref.run(ref_calls)) row.ref.push_back(*s);
    }
    if (!ours_first) row.ours.push_back(ours_batch(ours_calls));
  }
  return row;
}

// A node-backed Reference for operation `name`.
inline Reference node_reference(NodeReference& node, const std::string& name) {
  return {[&node, name](double s) { return node.warm(name, s); },
          [&node, name](long calls) { return node.run(name, calls); }};
}

// Prints min and median for both sides and of the per-round ratio
// reference / ours, in the given unit ("us" or "ms").
inline void print_table(const char* title, const std::vector<Row>& rows, const char* unit,
                        bool cpu) {
  const double scale = std::string_view(unit) == "ms" ? 1e-3 : 1.0;
  std::printf("\n%s (%s time, %s per call)\n", title, cpu ? "process CPU" : "wall-clock", unit);
  std::printf("%-30s %10s %10s %10s %10s %8s %8s\n", "", "ours min", "ours med", "ref min",
              "ref med", "ratio min", "med");
  for (const auto& row : rows) {
    std::vector<double> o, r, ratio;
    for (const auto& s : row.ours) o.push_back((cpu ? s.cpu_us : s.wall_us) * scale);
    for (const auto& s : row.ref) r.push_back((cpu ? s.cpu_us : s.wall_us) * scale);
    for (std::size_t i = 0; i < std::min(o.size(), r.size()); ++i)
      if (o[i] > 0) ratio.push_back(r[i] / o[i]);
    if (r.empty()) {
      std::printf("%-30s %10.2f %10.2f %10s %10s\n", row.name.c_str(), minimum(o), median(o), "-", "-");
      continue;
    }
    std::printf("%-30s %10.2f %10.2f %10.2f %10.2f %7.2fx %7.2fx\n", row.name.c_str(), minimum(o),
                median(o), minimum(r), median(r), minimum(ratio), median(ratio));
  }
}

inline void print_header(const char* what, const Options& opt) {
  std::printf("%s\nload average %s; %d alternating rounds, each side warmed %.1f s\n", what,
              load_average().c_str(), opt.rounds, opt.warm_seconds);
}

// The first call of an operation in a fresh process of this program: the
// program re-runs itself as `exe --cold=OP`, and its main answers through
// cold_main.
inline std::optional<Sample> cold_ours(const std::string& op) {
  return parse_sample(capture({"/proc/self/exe", "--cold=" + op}));
}

// For main: when argv asks for a cold call, times `ops[name]` once, prints
// "wall cpu" and returns true.
inline bool cold_main(int argc, char** argv, const std::vector<Op>& ops) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.substr(0, 7) != "--cold=") continue;
    for (const auto& op : ops)
      if (op.name == a.substr(7)) {
        op.before_batch();
        const Sample s = time_calls(op.ours, 1);
        std::printf("%f %f\n", s.wall_us, s.cpu_us);
        return true;
      }
    std::fprintf(stderr, "no operation %s\n", argv[i] + 7);
    std::exit(2);
  }
  return false;
}

// Cold figures: `runs` fresh processes on each side, alternating.
inline Row measure_cold(const std::string& name, const std::function<std::optional<Sample>()>& ref,
                        const Options& opt) {
  Row row{name + " (cold)", {}, {}};
  for (int r = 0; r < opt.cold_runs; ++r) {
    if (auto s = cold_ours(name)) row.ours.push_back(*s);
    if (auto s = ref()) row.ref.push_back(*s);
  }
  return row;
}

inline bool wants_google_benchmark(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).substr(0, 12) == "--benchmark_") return true;
  return false;
}

}  // namespace side_by_side
