// The "local-inference" plugin: the text commands over the selection state, the registry of running jobs
// that a stop or a lock cancels, the foreground count that background tag passes give way to, and the
// endpoint commands. The plugin is registered after the table, as the last-but-one plugin.
//
// Thread safety: every member may be called from any thread. The registry's mutex is held alone (never
// while taking another lock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/app_dirs.hpp"
#include "desktop/command_args.hpp"
#include "desktop/plugins/local_inference/transcription.hpp"
#include "desktop/plugins/local_inference_engine.hpp"
#include "desktop/plugins/local_inference_models.hpp"
#include "kelo/runtime/periodic.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/remote_provider.hpp"

namespace desktop::local_inference {

using kelo_core::inference::EngineError;
using kelo_core::inference::EngineResult;
using kelo_core::inference::LocalInferenceState;


enum class CancelReach : std::uint8_t { Stoppable = 0, LockOnly = 1 };

using CancelToken = std::shared_ptr<std::atomic<bool>>;

class CancelRegistry;

// Held by a job while it runs; dropping it removes the job.
class CancelGuard {
 public:
  CancelGuard(std::shared_ptr<CancelRegistry> registry, CancelToken token, std::uint64_t job)
      : registry_(std::move(registry)), token_(std::move(token)), job_(job) {}
  CancelGuard(CancelGuard&& o) noexcept = default;
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  CancelGuard& operator=(CancelGuard&&) = delete;
  ~CancelGuard();

  // This job's check: true once its own token is raised.
  kelo_core::inference::CancelCheck request_cancel() const;
  const CancelToken& token() const { return token_; }
  std::uint64_t job() const { return job_; }

 private:
  std::shared_ptr<CancelRegistry> registry_;
  CancelToken token_;
  std::uint64_t job_ = 0;
};

class CancelRegistry : public std::enable_shared_from_this<CancelRegistry> {
 public:
  CancelGuard begin(CancelReach reach);
  // Raises the newest Stoppable job's flag; false when there is none.
  bool cancel_newest();
  void cancel_all();
  bool any_cancelled() const;
  std::size_t size() const;

 private:
  friend class CancelGuard;
  void end(std::uint64_t job);

  struct Entry {
    CancelReach reach;
    CancelToken token;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> jobs_;
  std::atomic<std::uint64_t> next_{0};
};

// The per-piece callback of a streaming job: stops (true) once the job is cancelled, else sends the piece
// as a JSON string on the channel.
kelo_core::inference::TokenCallback guarded_on_token(CancelToken token, IpcChannel channel);


// The number of foreground inference jobs running now; tag passes wait while it is above zero.
struct ComputePriority {
  std::atomic<std::uint64_t> count{0};
};

// Raises the count for its life.
class ForegroundClaim {
 public:
  explicit ForegroundClaim(std::shared_ptr<ComputePriority> p) : p_(std::move(p)) { p_->count.fetch_add(1); }
  ForegroundClaim(const ForegroundClaim&) = delete;
  ForegroundClaim& operator=(const ForegroundClaim&) = delete;
  ~ForegroundClaim() { p_->count.fetch_sub(1); }

 private:
  std::shared_ptr<ComputePriority> p_;
};

// Advanced by every lock: a call's default check answers true once a lock happened after the call began,
// so it never answers for another job's stop.
struct LockGeneration : std::enable_shared_from_this<LockGeneration> {
  std::atomic<std::uint64_t> value{0};
  // Keeps the generation alive for as long as the check lives.
  kelo_core::inference::CancelCheck check_from_now() const;
};

// The outcome of a blocking engine call: the value, the engine's error (logged WARN with "stage" and
// "error_kind"), or, for a task that threw or was dropped, `fallback` with "event" = "join_failed".
EngineResult<std::string> unwrap_join(kelo::Result<EngineResult<std::string>, kelo::runtime::JoinFailure> outcome,
                                      EngineError fallback, std::string_view stage);

// One infer_cancellable call on the blocking pool; the prompt is wiped when the work is dropped.
EngineResult<std::string> infer_with_engine(kelo::runtime::Runtime& rt, std::shared_ptr<kelo_core::inference::Engine> engine,
                                            kelo::SecretString prompt, std::optional<std::size_t> max_new_tokens,
                                            kelo_core::inference::CancelCheck cancel);

// The prompts one after another; stops between prompts (and after a failed one) when the check is raised,
// answering what it has. `progress` gets the count answered so far after each answer.
EngineResult<std::vector<std::string>> infer_batch_with_engine(
    kelo::runtime::Runtime& rt, std::shared_ptr<kelo_core::inference::Engine> engine,
    std::vector<kelo::SecretString> prompts, std::optional<std::size_t> max_new_tokens,
    kelo_core::inference::CancelCheck cancel, const std::function<void(std::uint32_t)>& progress);

// ---- tag suggestions ------------------------------------------------------------------------------------

// A tag pass's outcome once it may begin: "" for a note in a folder excluded from AI; "Deferred" while a
// foreground job runs, or when one started while the engine generated (its text dropped); otherwise the
// engine's infer_tags reply as it is, or its error. The engine runs on the blocking pool; its stop callback
// answers true once the foreground count is above zero.
EngineResult<std::string> suggest_tags_with_engine(kelo::runtime::Runtime& rt,
                                                   std::shared_ptr<kelo_core::inference::Engine> engine,
                                                   kelo::SecretString prompt, std::shared_ptr<ComputePriority> priority,
                                                   bool folder_excluded);

// The tag model's idle release. Every tag pass schedules one check, due kIdle after the pass; the check
// unloads the tag model of every backend when no pass runs and none began or ended within kIdle, and logs
// INFO "tag model idle release" either way. One waiter on the blocking pool serves the checks in turn, so
// a burst of passes never holds a pool thread per pass for ten minutes. Time comes from the WaitClock:
// the passes' stamps and the checks read the same clock, and tests drive it by hand.
class TagIdleRelease : public std::enable_shared_from_this<TagIdleRelease> {
 public:
  static constexpr std::chrono::seconds kIdle{600};

  explicit TagIdleRelease(std::shared_ptr<kelo::runtime::WaitClock> clock);
  TagIdleRelease(const TagIdleRelease&) = delete;
  TagIdleRelease& operator=(const TagIdleRelease&) = delete;

  // The monotonic time in milliseconds that passes are stamped with.
  std::uint64_t now_ms() const;
  // A check due kIdle from now; starts the waiter when none runs. Nothing after stop().
  void schedule(App& app);
  // The program's exit: the waiter ends at once, checks not yet due are dropped.
  void stop();

  // One check now: none when the selection state is not managed, else whether the tag model went.
  static std::optional<bool> check(App& app, std::uint64_t now_ms);

  // Tests: the outcomes of the checks run so far (false also for a check that found no state), in order;
  // waits (generously) until `n` have run.
  std::vector<bool> outcomes() const;
  bool wait_for_checks(std::size_t n) const;
  std::size_t pending() const;

 private:
  void serve(App* app);

  std::shared_ptr<kelo::runtime::WaitClock> clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<kelo::runtime::WaitClock::time_point> due_;  // non-decreasing: the clock is monotonic
  std::vector<bool> outcomes_;
  bool serving_ = false;
  bool stopped_ = false;
  std::stop_source stop_;
};

// Stops the idle-release waiter of `app`, when the plugin set one up (at exit, before the pools stop).
void stop_tag_idle_release(App& app);

// The set-up options of the plugin. `extra_engine_wrap` lets a test put its own engines in front.
struct PluginOptions {
  AppDirs dirs;
  kelo_core::inference::OllamaOptions ollama{};
  std::function<std::vector<kelo_core::inference::Backend>(std::vector<kelo_core::inference::Backend>)> backends_wrap{};
  // Tests: where the remote backend and the provider model list send their requests; empty, the
  // providers' compiled hosts.
  kelo_core::inference::provider_transport::ProviderRoutes provider_routes{};
  // The model files' bundle table, transfer, clock and resource directory; the shipped ones by default.
  ModelFilesOptions models{};
  // The clock of the tag model's idle release; empty, the steady clock.
  std::shared_ptr<kelo::runtime::WaitClock> tag_clock{};
  // Tests: what the transcription job held, seen once wiped.
  TranscriptionProbes transcription_probes{};
};

// The backend list of start-up: the in-process engine (its models found from `local`), then the loopback server only when the endpoint
// file names a usable endpoint with a model now; its default id.
std::pair<std::vector<kelo_core::inference::Backend>, std::string_view> resolve_backends(
    const std::optional<std::filesystem::path>& endpoint_file, kelo_core::inference::DefaultCancel cancel,
    const kelo_core::inference::OllamaOptions& ollama, LocalEngineOptions local = {});

Plugin init(PluginOptions options);

// At lock and vault switch: every job's flag raised, the preference snapshot emptied, the models dropped
// on the blocking pool without waiting.
void teardown_on_lock(App& app);

}  // namespace desktop::local_inference
