// Tag suggestions for the note being written: the gate (switches, the note's folder), one counted pass on
// an engine that runs on this machine, giving way to foreground work, and the tag model's idle release.
#include <nlohmann/json.hpp>

#include "desktop/plugins/local_inference.hpp"
#include "kelo/log/log.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/tag_suggestions.hpp"
#include "plugins/local_inference/tags.hpp"

namespace desktop::local_inference {

namespace {

namespace inf = kelo_core::inference;
using plugins::Body;
using plugins::CallEnv;

constexpr std::string_view kTarget = "kelo::ai";

}  // namespace

// Runs one tag pass on the blocking pool and waits for it. An excluded folder gives empty text as
// a success, without touching the engine; foreground work, before or during the pass, gives
// Deferred.
EngineResult<std::string> suggest_tags_with_engine(kelo::runtime::Runtime& rt, std::shared_ptr<inf::Engine> engine,
                                                   kelo::SecretString prompt, std::shared_ptr<ComputePriority> priority,
                                                   bool folder_excluded) {
  if (folder_excluded) return std::string();
  if (priority->count.load() != 0) return kelo::err(EngineError::Deferred);
  // Shared with the pool task, so this side can tell a pass that was cut short from one that
  // finished.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto handle = rt.spawn_blocking([engine = std::move(engine), prompt = std::move(prompt), priority,
                                   stopped]() -> EngineResult<std::string> {
    // The engine asks this while it works. Once a claim has been seen the flag stays set, even if
    // the count falls back to 0 before the pass returns.
    const std::function<bool()> stop = [&] {
      if (priority->count.load() == 0) return false;
      stopped->store(true);
      return true;
    };
    return engine->infer_tags(prompt.view(), stop);
  });
  // The join comes before the flag is read, so the flag is final by then. A task that did not
  // finish becomes InferenceFailed.
  auto text = unwrap_join(handle.join(), EngineError::InferenceFailed, "suggest_tags");
  // A stopped engine may still return the text it had so far. That part is wiped and not passed on
  // as suggestions; an error from the engine keeps its own code.
  if (text && stopped->load()) {
    kelo::secure_wipe(text->data(), text->size());
    return kelo::err(EngineError::Deferred);
  }
  return text;
}

// ---- the idle release ---------------------------------------------------------------------------------

TagIdleRelease::TagIdleRelease(std::shared_ptr<kelo::runtime::WaitClock> clock) : clock_(std::move(clock)) {
  // A missing clock is replaced here, so the other methods use clock_ without a check.
  if (!clock_) clock_ = std::make_shared<kelo::runtime::SteadyWaitClock>();
}

std::uint64_t TagIdleRelease::now_ms() const {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
  // A time before the clock's epoch counts as 0. Cast directly, -1 would become
  // 18446744073709551615 and make the model look idle for ages.
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

// Adds one deadline per pass, while a single waiter serves them all; serving_ tells whether one is
// running. The object must be owned by a shared pointer, since the waiter keeps it alive through
// shared_from_this.
void TagIdleRelease::schedule(App& app) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // Every deadline is the present plus the same kIdle, so with a clock that does not run back the
  // front of the queue is the earliest.
  due_.push_back(clock_->now() + kIdle);
  if (serving_) return;
  serving_ = true;
  App* handle = &app;
  // The waiter only sleeps and checks: the blocking pool, whose threads are meant to wait.
  (void)app.runtime().spawn_blocking([self = shared_from_this(), handle] { self->serve(handle); });
}

void TagIdleRelease::serve(App* app) {
  for (;;) {
    kelo::runtime::WaitClock::time_point next;
    {
      std::lock_guard lock(mu_);
      // The queue is tested and serving_ cleared under one lock. A deadline added by schedule is
      // therefore either seen here or finds serving_ false and starts a new waiter; none is left
      // without one.
      if (stopped_ || due_.empty()) {
        serving_ = false;
        return;
      }
      next = due_.front();
    }
    // Sleeps without the mutex, so that schedule and stop can get in. False means the stop token
    // ended the sleep, and no check is made.
    if (!clock_->sleep_until(next, stop_.get_token())) {
      std::lock_guard lock(mu_);
      serving_ = false;
      return;
    }
    const auto released = check(*app, now_ms());
    std::lock_guard lock(mu_);
    // stop may have emptied the queue during the check. Otherwise the front is still the deadline
    // just served, because schedule only adds at the back.
    if (!due_.empty()) due_.pop_front();
    // A check that found no managed state is recorded as false, the same as a model that was kept.
    outcomes_.push_back(released.value_or(false));
    cv_.notify_all();
  }
}

std::optional<bool> TagIdleRelease::check(App& app, std::uint64_t now_ms) {
  const auto state = app.states().get<LocalInferenceState>();
  if (!state) return std::nullopt;
  const auto idle_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(kIdle).count());
  const bool released = state->drop_tag_model_if_idle(now_ms, idle_ms);
  kelo::log::info(kTarget, "tag model idle release",
                  {{"stage", "tag_model_idle_release"}, {"released", released},
                   {"idle_seconds", static_cast<std::uint64_t>(kIdle.count())}});
  return released;
}

// Final: stopped_ is never reset, so later calls of schedule do nothing. The stop request wakes a
// sleeping waiter.
void TagIdleRelease::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  due_.clear();
  stop_.request_stop();
}

std::vector<bool> TagIdleRelease::outcomes() const {
  std::lock_guard lock(mu_);
  return outcomes_;
}

// Counts all checks since the object was created, not since this call, and gives up with false
// after 60 seconds of real time.
bool TagIdleRelease::wait_for_checks(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return outcomes_.size() >= n; });
}

// Includes the deadline being waited for or checked right now, as it leaves the queue only after
// its check.
std::size_t TagIdleRelease::pending() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

void stop_tag_idle_release(App& app) {
  if (const auto release = app.states().get<TagIdleRelease>()) release->stop();
}

// ---- the command ----------------------------------------------------------------------------------------

Body read_suggest_tags(Invocation&, ArgReader& args) {
  auto note_id = args.text("noteId");
  auto prompt = args.secret("prompt");
  return [note_id = std::move(note_id), prompt = std::make_shared<kelo::SecretString>(std::move(prompt))](
             const CallEnv& e, Responder& r) {
    const auto inference = e.app->states().get<LocalInferenceState>();
    if (!inference) return r.fail(ShellError::StateNotManaged, "LocalInferenceState");
    const auto priority = e.app->states().get<ComputePriority>();
    if (!priority) return r.fail(ShellError::StateNotManaged, "ComputePriority");
    const auto release = e.app->states().get<TagIdleRelease>();
    if (!release) return r.fail(ShellError::StateNotManaged, "TagIdleRelease");
    auto outcome = [&]() -> EngineResult<std::string> {
      const auto excluded = kelo_core::plugins::local_inference::tags::note_folder_excluded(e.env(), note_id);
      if (!excluded) return kelo::err(excluded.error());
      // Tags never leave the machine and come from the on-device tag model, whatever serves chat.
      auto engine = inference->local_engine();
      if (!engine) return kelo::err(engine.error());
      // The pass is bracketed by two times, so the idle time can count from its end and not from
      // its start.
      auto pass = inference->tag_pass_started(release->now_ms());
      auto text = suggest_tags_with_engine(e.runtime(), std::move(*engine), std::move(*prompt), priority, *excluded);
      std::move(pass).finish(release->now_ms());
      // Scheduled after finish, so the deadline lies at least kIdle after the end of the pass.
      // Deferred and failed passes get one too.
      release->schedule(*e.app);
      return text;
    }();
    if (!outcome) return r.reject(nlohmann::json(outcome.error()));
    r.resolve_secret_text(*outcome);
    // The responder has taken the text by now, so this copy can go.
    kelo::secure_wipe(outcome->data(), outcome->size());
  };
}

}  // namespace desktop::local_inference
