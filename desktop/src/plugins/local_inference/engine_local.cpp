// The on-device engine over our inference library. A loaded model keeps its GGUF file mapped: the weights
// are read in their block format from the mapping, so a model costs its file's pages plus the cache.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "desktop/plugins/local_inference/whisper.hpp"
#include "desktop/plugins/local_inference_engine.hpp"
#include "desktop/plugins/local_inference_models.hpp"
#include "kelo/cpu_path.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_infer/gguf.hpp"
#include "kelo_infer/pool.hpp"
#include "kelo_infer/qwen2.hpp"
#include "kelo_infer/sampler.hpp"
#include "kelo_infer/tokenizer.hpp"
#include "plugins/local_inference/stage_log.hpp"

namespace desktop::local_inference {

namespace {

namespace inf = kelo_core::inference;
namespace ki = kelo::infer;
using inf::ChatMessage;
using inf::ChatRole;
using inf::EngineError;
using inf::EngineResult;
using inf::TokenCallback;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kelo::ai";
// The bound for streamed text and chat, and the upper limit for any bound a caller asks of a
// single turn.
constexpr std::size_t kMaxNewTokens = 512;
constexpr std::size_t kTagMaxNewTokens = 28;
// Counted in Unicode scalars, not bytes, so the cut cannot fall inside a UTF-8 sequence.
constexpr std::size_t kTagNoteChars = 8000;
// Cancellation is tested between prompt slices of this many tokens.
constexpr std::size_t kPromptBlock = 64;
constexpr std::string_view kTagSystem =
    "You suggest short topical tags for a note. Reply with a lowercase, comma-separated list of tags and nothing "
    "else. Write the tags in the same language as the note.";

// The log names for each load step. The generation and tag models share one loader, and these
// names keep their failures apart in the log.
struct StageNames {
  std::string_view open, read, build, tokenizer;
};
constexpr StageNames kGenStages{"load_gen.open_gguf", "load_gen.read_gguf", "load_gen.from_gguf", "load_gen.tokenizer"};
constexpr StageNames kTagStages{"load_tag.open_gguf", "load_tag.read_gguf", "load_tag.from_gguf", "load_tag.tokenizer"};

// A model with everything needed to run it. Members are destroyed in reverse order, so the
// mapping, declared first, outlives the model that reads its weights from it; keep that order.
struct LoadedGen {
  ki::gguf::Loaded gguf;  // the mapping the weights are read from
  ki::Qwen2Model model;
  ki::Tokenizer tokenizer;
  // Empty when the tokenizer knows neither end marker. Runs then end at the bound, a stop or an
  // error.
  std::optional<std::uint32_t> eos_token;
};

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::uint64_t char_count(std::string_view s) { return kelo::utf8::scalar_count(s); }
std::string_view first_chars(std::string_view s, std::size_t chars) { return kelo::utf8::first_scalars(s, chars); }

// Loads in the order file, configuration, weights, tokenizer, and gives each step its own stage
// name in the log. The tokenizer must lie beside the model as tokenizer.json. A file that cannot
// be opened gives NotReady; one that opens but cannot be used gives InferenceFailed.
EngineResult<std::unique_ptr<LoadedGen>> load_qwen2_gguf(const std::filesystem::path& model_path,
                                                         const StageNames& stages) {
  const auto tokenizer_path = model_path.parent_path() / "tokenizer.json";
  // Opened once for the error a person can act on; the reader maps it again.
  const int fd = ::open(model_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const std::error_code ec(errno, std::system_category());
    return kelo::err(io_stage_fail(stages.open, kelo_format::from_io_error_kind(ec), EngineError::NotReady));
  }
  ::close(fd);
  auto loaded = ki::gguf::open(model_path.string());
  if (!loaded) {
    // A read error from the reader is treated like the failed open above; what remains is a file
    // whose content was refused.
    if (loaded.error().kind == ki::gguf::GgufErrorKind::Io)
      return kelo::err(io_stage_fail(stages.open, kelo_format::IoFailureKind::Other, EngineError::NotReady));
    return kelo::err(fmt_stage_fail(
        stages.read, std::string(ki::gguf::to_string(loaded.error().kind)) + ": " + loaded.error().detail,
        EngineError::InferenceFailed));
  }
  const auto config = ki::qwen2_config(loaded->file);
  if (!config) return kelo::err(fmt_stage_fail(stages.build, config.error(), EngineError::InferenceFailed));
  auto model = ki::Qwen2Model::build(*config, loaded->file.lookup());
  if (!model) return kelo::err(fmt_stage_fail(stages.build, model.error().detail, EngineError::InferenceFailed));
  auto tokenizer = ki::Tokenizer::from_file(tokenizer_path.string());
  if (!tokenizer)
    return kelo::err(fmt_stage_fail(stages.tokenizer, tokenizer.error().detail, EngineError::InferenceFailed));
  // The marker that closes a turn in the chat frame is preferred, with the end-of-text marker as a
  // fallback.
  auto eos = tokenizer->token_to_id("<|im_end|>");
  if (!eos) eos = tokenizer->token_to_id("<|endoftext|>");
  // The mapping moves into the same object as the model built from it, since the weights are still
  // read from there.
  return std::make_unique<LoadedGen>(
      LoadedGen{std::move(*loaded), std::move(*model), std::move(*tokenizer), eos});
}

// How one generation runs: the bound, whether pieces are streamed, and what may stop it.
struct GenRun {
  std::size_t bound = kMaxNewTokens;
  bool streamed = false;
  const TokenCallback* on_piece = nullptr;     // streamed runs only; true stops
  const inf::CancelCheck* cancel = nullptr;    // raised: the run ends with Deferred
  std::string_view forward_stage = "infer.forward";
};

class LocalEngine final : public inf::Engine {
 public:
  // Finds the bundled tag and transcription files once, without loading them. Generation has no
  // bundled default, so it depends on a model the person has selected.
  explicit LocalEngine(LocalEngineOptions options) : options_(std::move(options)) {
    if (options_.resource_dir) {
      default_tag_path_ = model_store::bundled_model(*options_.resource_dir, {"models", "tag", "model.gguf"});
      default_transcription_path_ =
          model_store::bundled_model(*options_.resource_dir, {"models", "whisper", "model.gguf"});
    }
  }

  EngineResult<std::string> infer(std::string_view prompt) override { return infer_bounded(prompt, kMaxNewTokens); }

  EngineResult<std::string> infer_bounded(std::string_view prompt, std::size_t max_new_tokens) override {
    return single_turn(prompt, max_new_tokens, nullptr);
  }

  // With no bound given, the full 512 is used; single_turn clamps whatever is passed.
  EngineResult<std::string> infer_cancellable(std::string_view prompt, std::optional<std::size_t> max_new_tokens,
                                              const inf::CancelCheck& cancel) override {
    return single_turn(prompt, max_new_tokens.value_or(kMaxNewTokens), &cancel);
  }

  // Sends the reply piece by piece. When on_token returns true the run ends there, and the text so
  // far, that piece included, is returned as a success. There is no cancel check here, so the
  // prompt itself is processed in one pass.
  EngineResult<std::string> infer_streaming(std::string_view prompt, const TokenCallback& on_token) override {
    std::lock_guard compute(compute_lock_);
    std::lock_guard slot(gen_mu_);
    if (auto ready = load_gen(); !ready) return kelo::err(ready.error());
    // Started after the locks and the load, so the logged time covers encoding and generation
    // only.
    const auto start = Clock::now();
    auto ids = single_turn_tokens(*gen_, prompt, "infer_stream.encode");
    if (!ids) return kelo::err(ids.error());
    GenRun run{kMaxNewTokens, true, &on_token, nullptr, "infer_stream.forward"};
    auto text = generate(*gen_, *ids, run);
    if (!text) {
      kelo::log::error(kTarget, "streamed inference failed",
                       {{"op", "infer_stream"}, {"error_kind", inf::kind(text.error())}});
      return text;
    }
    kelo::log::info(kTarget, "streamed inference complete",
                    {{"op", "infer_stream"}, {"elapsed_ms", ms_since(start)}, {"out_chars", char_count(*text)}});
    return text;
  }

  EngineResult<std::string> chat_streaming(std::string_view system, std::span<const ChatMessage> messages,
                                           const TokenCallback& on_token) override {
    return chat(system, messages, on_token, nullptr);
  }

  // The check is passed on by address and used only until this call returns, so the caller's
  // object need not live longer.
  EngineResult<std::string> chat_streaming_cancellable(std::string_view system, std::span<const ChatMessage> messages,
                                                       const TokenCallback& on_token,
                                                       const inf::CancelCheck& cancel) override {
    return chat(system, messages, on_token, &cancel);
  }

  // Suggests tags with the separate tag model. Cancelling is not an error here: before the run it
  // gives an empty string, and during it the text produced so far.
  EngineResult<std::string> infer_tags(std::string_view note_text, const std::function<bool()>& cancel) override {
    const auto cancelled = [&] { return cancel && cancel(); };
    if (cancelled()) return std::string();
    std::lock_guard compute(compute_lock_);
    // Asked again because the wait for the compute lock can be long, and a cancelled request
    // should not go on to load a model.
    if (cancelled()) return std::string();
    std::lock_guard slot(tag_mu_);
    if (auto ready = load_tag(); !ready) return kelo::err(ready.error());
    const auto start = Clock::now();
    const ChatMessage note{std::string(first_chars(note_text, kTagNoteChars)), ChatRole::User};
    auto ids = build_chatml_tokens(tag_->tokenizer, kTagSystem, std::span<const ChatMessage>(&note, 1));
    if (!ids) return kelo::err(ids.error());
    // Ignores the piece and uses the callback only to poll for cancellation. It is therefore asked
    // after a step that produced new text, not while the prompt is being processed.
    const TokenCallback stop_when_cancelled = [&](std::string_view) { return cancelled(); };
    GenRun run{kTagMaxNewTokens, true, &stop_when_cancelled, nullptr, "infer_stream.forward"};
    auto text = generate(*tag_, *ids, run);
    if (!text) {
      kelo::log::error(kTarget, "tag suggestion failed", {{"op", "infer_tags"}, {"error_kind", inf::kind(text.error())}});
      return text;
    }
    kelo::log::info(kTarget, "tag suggestion complete",
                    {{"op", "infer_tags"}, {"elapsed_ms", ms_since(start)}, {"prompt_tokens", ids->size()},
                     {"max_new_tokens", kTagMaxNewTokens}, {"out_chars", char_count(*text)}});
    return text;
  }

  // Answers from the recorded choice and the bundled default without loading anything, so true
  // does not promise that the file will load. It takes none of the engine's locks and does not
  // wait for a running pass.
  bool tag_model_available() override {
    if (!options_.app_data_dir) return default_tag_path_.has_value();
    const auto recorded = model_store::selected_model(*options_.app_data_dir, ModelRole::Tag);
    // A choice that cannot be read counts as unavailable even if a bundled model exists, matching
    // load_tag, which refuses in the same case.
    if (!recorded) return false;
    return recorded->has_value() || default_tag_path_.has_value();
  }

  // Drops the three loaded models. The compute lock makes this wait for a running pass, so no
  // model is freed while in use. The load functions return early when a slot is filled, so a newly
  // selected model takes effect only after its slot is emptied.
  void invalidate_models() override {
    std::lock_guard compute(compute_lock_);
    {
      std::lock_guard slot(gen_mu_);
      gen_.reset();
    }
    {
      std::lock_guard slot(transcription_mu_);
      transcription_.reset();
    }
    {
      std::lock_guard slot(tag_mu_);
      tag_.reset();
    }
  }

  void invalidate_tag_model() override {
    std::lock_guard compute(compute_lock_);
    std::lock_guard slot(tag_mu_);
    tag_.reset();
  }

  // Uses the streaming path with a callback that never asks to stop.
  EngineResult<std::string> transcribe(std::span<const float> pcm) override {
    return transcribe_streaming(pcm, [](std::string_view) { return false; });
  }

  // Holds the compute lock throughout: generation and tag passes wait for a long recording.
  EngineResult<std::string> transcribe_streaming(std::span<const float> pcm, const TokenCallback& on_segment) override {
    std::lock_guard compute(compute_lock_);
    std::lock_guard slot(transcription_mu_);
    if (auto ready = load_transcription(); !ready) return kelo::err(ready.error());
    const auto start = Clock::now();
    // Wrapped in a lambda so that a failed session and a failed transcription both reach the
    // single log call below.
    const auto result = [&]() -> EngineResult<std::string> {
      auto steps = session_steps(transcription_->model, &pool());
      if (!steps) return kelo::err(fmt_stage_fail("transcribe.session", steps.error(), EngineError::TranscriptionFailed));
      const LoadedTranscription& t = *transcription_;
      return transcribe_pcm(**steps, t.tokenizer, t.tokens, t.config, t.mel_bank, pcm, on_segment);
    }();
    if (!result) {
      kelo::log::error(kTarget, "transcription failed", {{"op", "transcribe"}, {"error_kind", inf::kind(result.error())}});
      return result;
    }
    kelo::log::info(kTarget, "transcription complete",
                    {{"op", "transcribe"}, {"elapsed_ms", ms_since(start)}, {"out_chars", char_count(*result)}});
    return result;
  }

 private:
  // The shared path of the unstreamed calls: take the locks, load on first use, encode, generate.
  // The reply is decoded once at the end, and a raised check gives Deferred without partial text.
  EngineResult<std::string> single_turn(std::string_view prompt, std::size_t max_new_tokens,
                                        const inf::CancelCheck* cancel) {
    // The compute lock is taken first and the slot's mutex second, here as in each other
    // operation. Reversing the order in one place could deadlock two calls.
    std::lock_guard compute(compute_lock_);
    std::lock_guard slot(gen_mu_);
    if (auto ready = load_gen(); !ready) return kelo::err(ready.error());
    const auto start = Clock::now();
    // A request for 0 becomes 1 and one for 2000 becomes 512.
    const std::size_t bound = std::clamp<std::size_t>(max_new_tokens, 1, kMaxNewTokens);
    auto ids = single_turn_tokens(*gen_, prompt, "infer.encode");
    if (!ids) return kelo::err(ids.error());
    GenRun run{bound, false, nullptr, cancel, "infer.forward"};
    auto text = generate(*gen_, *ids, run);
    if (!text) {
      // Deferred means the caller's own check stopped the run, so it is logged as information
      // rather than as an error.
      if (text.error() == EngineError::Deferred)
        kelo::log::info(kTarget, "inference cancelled", {{"op", "infer"}});
      else
        kelo::log::error(kTarget, "inference failed", {{"op", "infer"}, {"error_kind", inf::kind(text.error())}});
      return text;
    }
    kelo::log::info(kTarget, "inference complete",
                    {{"op", "infer"}, {"elapsed_ms", ms_since(start)}, {"max_new_tokens", bound},
                     {"out_chars", char_count(*text)}});
    return text;
  }

  // Both chat entry points end here and differ only in the cancel pointer. Two kinds of stop
  // exist: on_token returning true keeps the text so far as a success, while a raised check ends
  // the run with Deferred and no text.
  EngineResult<std::string> chat(std::string_view system, std::span<const ChatMessage> messages,
                                 const TokenCallback& on_token, const inf::CancelCheck* cancel) {
    std::lock_guard compute(compute_lock_);
    std::lock_guard slot(gen_mu_);
    if (auto ready = load_gen(); !ready) return kelo::err(ready.error());
    const auto start = Clock::now();
    auto ids = build_chatml_tokens(gen_->tokenizer, system, messages);
    if (!ids) return kelo::err(ids.error());
    GenRun run{kMaxNewTokens, true, &on_token, cancel, "infer_stream.forward"};
    auto text = generate(*gen_, *ids, run);
    if (!text) {
      if (text.error() == EngineError::Deferred)
        kelo::log::info(kTarget, "streamed chat cancelled", {{"op", "chat_stream"}});
      else
        kelo::log::error(kTarget, "streamed chat failed", {{"op", "chat_stream"}, {"error_kind", inf::kind(text.error())}});
      return text;
    }
    kelo::log::info(kTarget, "streamed chat complete",
                    {{"op", "chat_stream"}, {"elapsed_ms", ms_since(start)}, {"out_chars", char_count(*text)}});
    return text;
  }

  // The fixed single-turn frame, markers matched; the caller's text sanitised first.
  static EngineResult<std::vector<std::uint32_t>> single_turn_tokens(const LoadedGen& g, std::string_view prompt,
                                                                      std::string_view stage) {
    // The whole frame is encoded as one string with splitting off, so its markers can match
    // special tokens. It ends with an open assistant turn for the model to fill.
    std::string text = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
    text += kelo_core::chatml::sanitize_chatml(prompt);
    text += "<|im_end|>\n<|im_start|>assistant\n";
    auto ids = g.tokenizer.encode(text, true, false);
    if (!ids) return kelo::err(fmt_stage_fail(stage, ids.error().detail, EngineError::InferenceFailed));
    return std::move(*ids);
  }

  // One segment appended; `split` keeps marker-like text of a person's from ever matching a special token.
  static EngineResult<void> encode_into(const ki::Tokenizer& t, std::string_view text, bool split,
                                        std::vector<std::uint32_t>& out) {
    auto ids = t.encode(text, false, split);
    if (!ids) return kelo::err(fmt_stage_fail("chat.encode", ids.error().detail, EngineError::InferenceFailed));
    out.insert(out.end(), ids->begin(), ids->end());
    return {};
  }

  // Encodes the conversation in segments, so that markers and people's text get different
  // treatment: markers are matched as special tokens, text is split. One user message makes seven
  // segments: system opening, system text, end, user opening, message, end, assistant opening. The
  // last is left open, so the model continues with its reply. A failed segment abandons the whole
  // list.
  static EngineResult<std::vector<std::uint32_t>> build_chatml_tokens(const ki::Tokenizer& t, std::string_view system,
                                                                       std::span<const ChatMessage> messages) {
    std::vector<std::uint32_t> out;
    const auto seg = [&](std::string_view text, bool split) { return encode_into(t, text, split, out); };
    if (auto r = seg("<|im_start|>system\n", false); !r) return kelo::err(r.error());
    if (auto r = seg(kelo_core::chatml::sanitize_chatml(system), true); !r) return kelo::err(r.error());
    if (auto r = seg("<|im_end|>\n", false); !r) return kelo::err(r.error());
    for (const auto& m : messages) {
      // Any role other than User is written as an assistant turn.
      if (auto r = seg(m.role == ChatRole::User ? "<|im_start|>user\n" : "<|im_start|>assistant\n", false); !r)
        return kelo::err(r.error());
      if (auto r = seg(kelo_core::chatml::sanitize_chatml(m.content), true); !r) return kelo::err(r.error());
      if (auto r = seg("<|im_end|>\n", false); !r) return kelo::err(r.error());
    }
    if (auto r = seg("<|im_start|>assistant\n", false); !r) return kelo::err(r.error());
    return out;
  }

  // The generation loop of every operation. Unstreamed, the end token joins the output and the whole is
  // decoded once; streamed, all ids are decoded after each step and only a suffix that extends the text
  // shown so far becomes a piece.
  EngineResult<std::string> generate(LoadedGen& g, std::span<const std::uint32_t> prompt, const GenRun& run) {
    // Without prompt tokens there would be no logits to sample the first token from.
    if (prompt.empty()) return std::string();
    const auto cancelled = [&] { return run.cancel != nullptr && inf::raised(*run.cancel); };
    // Keeps its own copy of the prompt ids, with the end token and the bound. Each sampled id is
    // added later, the end token included.
    GenerationTrace trace{{prompt.begin(), prompt.end()}, {}, g.eos_token, run.bound};
    // Hands the trace to the option's callback, if one is set, just before the result is returned.
    const auto finish = [&](auto result) {
      if (options_.trace) options_.trace(trace);
      return result;
    };
    // Refused before the cache is sized: a prompt that leaves no room for the bound in the context.
    auto session = ki::Qwen2Session::for_generation(g.model, prompt.size(), run.bound);
    if (!session) {
      const bool context = session.error().kind == ki::ModelError::Kind::Context;
      return kelo::err(fmt_stage_fail(context ? "infer.context" : run.forward_stage, session.error().detail,
                                      EngineError::InferenceFailed));
    }
    if (cancelled()) return kelo::err(EngineError::Deferred);
    std::span<const float> logits;
    // A cancellable prompt is fed in slices: 150 tokens go in as 64, 64 and 22. Without a check
    // there is nothing to test in between, so the prompt goes in whole.
    const std::size_t block = run.cancel != nullptr ? kPromptBlock : prompt.size();
    for (std::size_t at = 0; at < prompt.size(); at += block) {
      // The first slice skips the test, which was made just before the loop.
      if (at > 0 && cancelled()) return finish(EngineResult<std::string>(kelo::err(EngineError::Deferred)));
      auto l = session->forward(prompt.subspan(at, std::min(block, prompt.size() - at)), &pool());
      if (!l) return kelo::err(fmt_stage_fail(run.forward_stage, l.error().detail, EngineError::InferenceFailed));
      // Overwritten by each slice. What remains after the loop belongs to the end of the prompt
      // and gives the first new token.
      logits = *l;
    }
    ki::Sampler sampler;
    std::vector<std::uint32_t> out;
    std::string shown;
    for (;;) {
      const auto id = sampler.sample(logits);
      if (!id) return finish(EngineResult<std::string>(kelo::err(EngineError::InferenceFailed)));
      trace.sampled.push_back(*id);
      if (options_.sampled) options_.sampled(*id);
      const bool is_eos = g.eos_token && *id == *g.eos_token;
      if (run.streamed) {
        // A streamed run stops before storing the end token, so it never reaches the text passed
        // to the callback.
        if (is_eos) break;
        out.push_back(*id);
        // All ids are decoded again because one character can be spread over several tokens and
        // may not be readable from a single id.
        std::string text = g.tokenizer.decode(out, true);
        // If the text shown was "Hel" and is now "Hello", the piece is "lo". If earlier text
        // changed, the piece is empty and the callback is not called for this step.
        const bool extends = text.size() >= shown.size() && text.compare(0, shown.size(), shown) == 0;
        const std::string piece = extends ? text.substr(shown.size()) : std::string();
        // Replaced even when no piece is sent, so the returned text is the latest full decoding.
        shown = std::move(text);
        if (!piece.empty() && run.on_piece != nullptr && *run.on_piece && (*run.on_piece)(piece)) break;
      } else {
        out.push_back(*id);
        if (is_eos) break;
      }
      // Tested before the next forward pass, since the logits after the last allowed token would
      // go unused. A bound of 28 therefore needs at most 27 passes after the prompt.
      if (out.size() >= run.bound) break;
      if (cancelled()) return finish(EngineResult<std::string>(kelo::err(EngineError::Deferred)));
      // Only the new token is fed, because the session already holds the state of the ones before
      // it.
      auto l = session->forward(std::span<const std::uint32_t>(&*id, 1), &pool());
      if (!l) {
        return finish(EngineResult<std::string>(
            kelo::err(fmt_stage_fail(run.forward_stage, l.error().detail, EngineError::InferenceFailed))));
      }
      logits = *l;
    }
    return finish(EngineResult<std::string>(run.streamed ? std::move(shown) : g.tokenizer.decode(out, true)));
  }

  // Creates the thread pool on first use and keeps it for the life of the engine; invalidating the
  // models leaves it running. It has no lock of its own, so callers must hold compute_lock_.
  ki::Pool& pool() {
    if (!pool_) pool_ = std::make_unique<ki::Pool>(ki::engine_threads());
    return *pool_;
  }

  // Runs under compute_lock_ and gen_mu_.
  EngineResult<void> load_gen() {
    if (gen_) return {};
    const auto start = Clock::now();
    if (!options_.app_data_dir) {
      kelo::log::warn(kTarget, "no generation (text) model selected — pick a .gguf in Settings → AI",
                      {{"stage", "load_gen"}});
      return kelo::err(EngineError::NotReady);
    }
    const auto path = model_store::selected_model_verified(*options_.app_data_dir, ModelRole::Generation);
    if (!path) {
      // A recorded model whose file is gone has its own error, so a caller can tell it from never
      // having selected one, which gives NotReady.
      if (path.error().kind == ModelStoreError::Kind::RecordedModelMissing) {
        kelo::log::warn(kTarget,
                        "the recorded generation model is no longer on this device — pick one again in Settings → AI",
                        {{"stage", "load_gen.marker_stale"}});
        return kelo::err(EngineError::LocalModelMissing);
      }
      kelo::log::error(kTarget, "could not resolve the generation model path",
                       {{"stage", "load_gen.resolve"}, {"error_kind", log_label(path.error())}});
      return kelo::err(EngineError::NotReady);
    }
    if (!path->has_value()) {
      kelo::log::warn(kTarget, "no generation (text) model selected — pick a .gguf in Settings → AI",
                      {{"stage", "load_gen"}});
      return kelo::err(EngineError::NotReady);
    }
    kelo::log::info(kTarget, "loading generation model (first use)…", {{"stage", "load_gen"}});
    auto loaded = load_qwen2_gguf(**path, kGenStages);
    if (!loaded) return kelo::err(loaded.error());
    // Assigned only after each load step has succeeded, so the slot never holds half a model.
    gen_ = std::move(*loaded);
    kelo::log::info(kTarget, "generation model loaded",
                    {{"stage", "load_gen"}, {"elapsed_ms", ms_since(start)}, {"threads", pool().threads()},
                     {"cpu_path", kelo::cpu::path_name(gen_->model.path())}});
    return {};
  }

  // Runs under compute_lock_ and tag_mu_.
  EngineResult<void> load_tag() {
    if (tag_) return {};
    const auto start = Clock::now();
    std::optional<std::filesystem::path> recorded;
    if (options_.app_data_dir) {
      auto r = model_store::selected_model(*options_.app_data_dir, ModelRole::Tag);
      // A record that cannot be read stops the load. Falling back here would quietly run a model
      // other than the one selected.
      if (!r) {
        kelo::log::error(kTarget, "could not resolve the auto-tag model path",
                         {{"stage", "load_tag.resolve"}, {"error_kind", log_label(r.error())}});
        return kelo::err(EngineError::NotReady);
      }
      recorded = std::move(*r);
    }
    if (!recorded) recorded = default_tag_path_;
    if (!recorded) {
      kelo::log::warn(kTarget, "no auto-tag model: none bundled and none downloaded or side-loaded",
                      {{"stage", "load_tag"}});
      return kelo::err(EngineError::NotReady);
    }
    kelo::log::info(kTarget, "loading auto-tag model (first use)…", {{"stage", "load_tag"}});
    auto loaded = load_qwen2_gguf(*recorded, kTagStages);
    if (!loaded) return kelo::err(loaded.error());
    tag_ = std::move(*loaded);
    kelo::log::info(kTarget, "auto-tag model loaded", {{"stage", "load_tag"}, {"elapsed_ms", ms_since(start)}});
    return {};
  }

  // Runs under compute_lock_ and transcription_mu_. The marker is read without testing its file: a file
  // gone since fails at loading, as any unreadable model does.
  EngineResult<void> load_transcription() {
    if (transcription_) return {};
    const auto start = Clock::now();
    std::optional<std::filesystem::path> recorded;
    if (options_.app_data_dir) {
      auto r = model_store::selected_model(*options_.app_data_dir, ModelRole::Transcription);
      if (!r) {
        kelo::log::error(kTarget, "could not resolve the transcription model path",
                         {{"stage", "load_transcription.resolve"}, {"error_kind", log_label(r.error())}});
        return kelo::err(EngineError::ModelLoadFailed);
      }
      recorded = std::move(*r);
    }
    if (!recorded) recorded = default_transcription_path_;
    if (!recorded) {
      kelo::log::warn(kTarget, "no transcription model — no override picked and no bundled default present",
                      {{"stage", "load_transcription"}});
      return kelo::err(EngineError::NoModel);
    }
    kelo::log::info(kTarget, "loading transcription model (first use)…", {{"stage", "load_transcription"}});
    auto loaded = load_transcription_files(*recorded);
    if (!loaded) return kelo::err(loaded.error());
    transcription_ = std::move(*loaded);
    kelo::log::info(kTarget, "transcription model loaded",
                    {{"stage", "load_transcription"}, {"elapsed_ms", ms_since(start)}});
    return {};
  }

  LocalEngineOptions options_;
  std::optional<std::filesystem::path> default_tag_path_;
  std::optional<std::filesystem::path> default_transcription_path_;
  // Lets one model pass run at a time across generation, tags and transcription, and also guards
  // the shared pool. It is held during loading too, so a first use makes the others wait.
  std::mutex compute_lock_;
  // Guards the slot declared after it, as do the two mutexes below. Each is taken while
  // compute_lock_ is already held.
  std::mutex gen_mu_;
  std::unique_ptr<LoadedGen> gen_;
  std::mutex transcription_mu_;
  std::unique_ptr<LoadedTranscription> transcription_;
  std::mutex tag_mu_;
  std::unique_ptr<LoadedGen> tag_;
  std::unique_ptr<ki::Pool> pool_;  // started at the first load, under compute_lock_
};

}  // namespace

// Building the engine loads no model; that happens at the first request that needs one.
std::shared_ptr<inf::Engine> make_local_engine(LocalEngineOptions options) {
  return std::make_shared<LocalEngine>(std::move(options));
}

}  // namespace desktop::local_inference
