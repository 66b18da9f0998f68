// The text commands: one prompt, an ambient prompt that never goes to a remote provider, and a batch a
// stop reaches. Every engine call runs on the blocking pool with its own job's cancel check.
#include <chrono>

#include <nlohmann/json.hpp>

#include "desktop/plugins/local_inference.hpp"
#include "kelo/log/log.hpp"

namespace desktop::local_inference {

namespace {

constexpr std::string_view kTarget = "kelo::ai";

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// A later change of value raises this check: one made at 4 turns true once value is 5, while one
// made after that starts from 5 and stays quiet. The check holds a shared pointer to the
// generation, so it may outlive the caller, but the object must itself be owned by a shared_ptr
// for shared_from_this to work.
kelo_core::inference::CancelCheck LockGeneration::check_from_now() const {
  const std::uint64_t start = value.load();
  return kelo_core::inference::make_cancel_check(
      [self = shared_from_this(), start] { return self->value.load() != start; });
}

// Flattens two layers of failure. The outer one means the job never delivered a result and becomes
// the caller's fallback; the inner one is the engine's own error and passes through unchanged.
// Logs carry the stage and error kind, not the text.
EngineResult<std::string> unwrap_join(kelo::Result<EngineResult<std::string>, kelo::runtime::JoinFailure> outcome,
                                      EngineError fallback, std::string_view stage) {
  if (!outcome) {
    kelo::log::warn(kTarget, "",
                    {{"stage", stage}, {"event", "join_failed"}, {"error_kind", kelo_core::inference::kind(fallback)}});
    return kelo::err(fallback);
  }
  if (!*outcome) {
    kelo::log::warn(kTarget, "", {{"stage", stage}, {"error_kind", kelo_core::inference::kind(outcome->error())}});
    return kelo::err(outcome->error());
  }
  return std::move(*outcome);
}

namespace {

EngineResult<std::string> one_call(kelo::runtime::Runtime& rt, std::shared_ptr<kelo_core::inference::Engine> engine,
                                   kelo::SecretString prompt, std::optional<std::size_t> max_new_tokens,
                                   kelo_core::inference::CancelCheck cancel, std::string_view stage) {
  // Taken before the spawn, so the logged time includes any wait for a free pool thread.
  const auto started = std::chrono::steady_clock::now();
  // The job owns the engine reference and the prompt, so the view handed to the engine stays valid
  // for the whole call.
  auto handle = rt.spawn_blocking([engine = std::move(engine), prompt = std::move(prompt), max_new_tokens,
                                   cancel = std::move(cancel)]() -> EngineResult<std::string> {
    return engine->infer_cancellable(prompt.view(), max_new_tokens, cancel);
  });
  // Blocks the calling thread until the job ends.
  auto result = unwrap_join(handle.join(), EngineError::InferenceFailed, stage);
  kelo::log::debug(kTarget, "", {{"event", "infer_done"}, {"stage", stage}, {"ok", result.has_value()},
                                 {"elapsed_ms", elapsed_ms(started)}});
  return result;
}

}  // namespace

EngineResult<std::string> infer_with_engine(kelo::runtime::Runtime& rt, std::shared_ptr<kelo_core::inference::Engine> engine,
                                            kelo::SecretString prompt, std::optional<std::size_t> max_new_tokens,
                                            kelo_core::inference::CancelCheck cancel) {
  return one_call(rt, std::move(engine), std::move(prompt), max_new_tokens, std::move(cancel), "infer");
}

// Runs the prompts strictly in order, so answers[i] belongs to prompts[i]. A stop is a success
// with fewer answers: five prompts stopped during the third return two. An engine error without a
// stop fails the whole batch and drops the answers already made.
EngineResult<std::vector<std::string>> infer_batch_with_engine(
    kelo::runtime::Runtime& rt, std::shared_ptr<kelo_core::inference::Engine> engine,
    std::vector<kelo::SecretString> prompts, std::optional<std::size_t> max_new_tokens,
    kelo_core::inference::CancelCheck cancel, const std::function<void(std::uint32_t)>& progress) {
  std::vector<std::string> answers;
  answers.reserve(prompts.size());
  // Prompts not yet taken are wiped with the vector on every way out.
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    if (kelo_core::inference::raised(cancel)) return answers;
    auto text = one_call(rt, engine, std::move(prompts[i]), max_new_tokens, cancel, "infer_batch");
    if (!text) {
      // A stop during the call comes back as an error too, so the check is asked again before the
      // error is believed.
      if (kelo_core::inference::raised(cancel)) return answers;
      return kelo::err(text.error());
    }
    answers.push_back(std::move(*text));
    // Counts finished prompts from 1, so the last call reports the batch size.
    if (progress) progress(static_cast<std::uint32_t>(i + 1));
  }
  return answers;
}

}  // namespace desktop::local_inference
