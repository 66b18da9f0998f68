// The transcription pipeline and the loading of a transcription model. The spectrogram of the whole
// recording is computed once, before the windows; the padded samples go as soon as it exists and the
// spectrogram with the call, both wiped.
#include "desktop/plugins/local_inference/whisper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "kelo_infer/mel.hpp"
#include "kelo_infer/pool.hpp"
#include "plugins/local_inference/stage_log.hpp"

namespace desktop::local_inference {

namespace {

namespace inf = kelo_core::inference;
namespace ki = kelo::infer;
using inf::EngineError;
using inf::EngineResult;

// Added to a finite score it gives negative infinity, which cannot win against any token that is
// still allowed.
constexpr float kBanned = -std::numeric_limits<float>::infinity();
// A config.json is a few kilobytes; anything this large is no configuration.
constexpr std::size_t kConfigCap = 4u << 20;

// Logs the stage and returns TranscriptionFailed. Loading uses it too, so there only a failed read
// of config.json ends as ModelLoadFailed.
EngineError failed(std::string_view stage, std::string_view detail) {
  return fmt_stage_fail(stage, detail, EngineError::TranscriptionFailed);
}

// For example, "en" becomes "<|en|>".
std::string language_token(std::string_view code) { return "<|" + std::string(code) + "|>"; }

// Puts a real model session behind the WhisperSteps interface and reduces the library's errors to
// their detail text. The pool is borrowed and must outlive this object.
class SessionSteps final : public WhisperSteps {
 public:
  SessionSteps(ki::WhisperSession session, ki::Pool* pool) : session_(std::move(session)), pool_(pool) {}

  kelo::Result<ki::WipingFloats, std::string> log_mel(std::span<const float> samples, std::span<const float> bank,
                                                      std::size_t bands) override {
    auto mel = ki::log_mel(samples, bank, bands, pool_);
    if (!mel) return kelo::err(mel.error().detail);
    return std::move(*mel);
  }
  kelo::Result<void, std::string> encode(std::span<const float> window) override {
    auto done = session_.encode(window, pool_);
    if (!done) return kelo::err(done.error().detail);
    return {};
  }
  void clear_decoder_cache() override { session_.clear_decoder_cache(); }
  // Hands out a view, not a copy. The callers here finish with it, or copy it into their scores,
  // before they decode again.
  kelo::Result<std::span<const float>, std::string> decode(std::span<const std::uint32_t> tokens) override {
    auto logits = session_.decode(tokens, pool_);
    if (!logits) return kelo::err(logits.error().detail);
    return *logits;
  }

 private:
  ki::WhisperSession session_;
  ki::Pool* pool_;
};

// The ids no step may produce: the configuration's list, the prompt's own tokens, every language and
// every timestamp. Ids past the mask are ignored.
std::vector<float> suppression_mask(const WhisperTokens& tokens, const ki::WhisperConfig& config) {
  // Zero leaves a score unchanged, so the mask is applied by plain addition in decode_window.
  std::vector<float> mask(config.vocab_size, 0.0f);
  const auto ban = [&](std::uint32_t id) {
    if (id < mask.size()) mask[id] = kBanned;
  };
  for (const auto id : config.suppress_tokens) ban(id);
  ban(tokens.sot);
  if (tokens.transcribe_token) ban(*tokens.transcribe_token);
  if (tokens.no_timestamps_token) ban(*tokens.no_timestamps_token);
  for (const auto& [index, id] : tokens.languages) ban(id);
  // Everything from the first timestamp to the end of the vocabulary is banned: with 10 ids and a
  // begin of 7, these are 7, 8 and 9.
  if (tokens.timestamp_begin)
    for (std::size_t id = *tokens.timestamp_begin; id < mask.size(); ++id) mask[id] = kBanned;
  return mask;
}

// The language token of the recording: the language whose token scores highest after `sot` alone, a tie
// going to the later language of the table; `sot` itself when no language token lies in the logits.
EngineResult<std::uint32_t> detect_language(WhisperSteps& steps, const WhisperTokens& tokens) {
  // The start token has to be scored without leftovers. decode_window clears the cache again, so
  // this probe leaves no trace in the transcription.
  steps.clear_decoder_cache();
  const std::uint32_t input[] = {tokens.sot};
  auto logits = steps.decode(input);
  if (!logits) return kelo::err(failed("transcribe.detect.decode", logits.error()));
  std::optional<std::uint32_t> best;
  float best_value = 0.0f;
  for (const auto& [index, id] : tokens.languages) {
    if (id >= logits->size()) continue;
    const float v = (*logits)[id];
    // The first usable language is taken whatever its score, so the initial 0 is no threshold.
    // Scores of -3, -1 and -1 select the third.
    if (!best || v >= best_value) {
      best = id;
      best_value = v;
    }
  }
  return best.value_or(tokens.sot);
}

// Greedy decoding of one encoded window after `prompt`; the ids that follow the prompt.
EngineResult<std::vector<std::uint32_t>> decode_window(WhisperSteps& steps, const WhisperTokens& tokens,
                                                       const ki::WhisperConfig& config, std::span<const float> mask,
                                                       std::vector<std::uint32_t> ids) {
  // Remembered so that the prompt can be cut off again at the end; the caller gets only new ids.
  const std::size_t prompt = ids.size();
  // Limits the new tokens, not the whole sequence: 448 positions allow at most 224 steps. Reaching
  // the limit is no error, and the ids found so far are returned.
  const std::size_t limit = config.max_target_positions / 2;
  std::vector<float> scores(mask.size());
  for (std::size_t step = 0; step < limit; ++step) {
    // The cache is cleared once per window, while each step passes the whole sequence again,
    // prompt included.
    if (step == 0) steps.clear_decoder_cache();
    auto logits = steps.decode(ids);
    if (!logits) return kelo::err(failed("transcribe.decode.forward", logits.error()));
    // The loop below indexes the logits by the size of the mask, so a shorter vector would be read
    // past its end.
    if (logits->size() != mask.size())
      return kelo::err(failed("transcribe.decode.dim", "logits of " + std::to_string(logits->size()) +
                                                           " values for a vocabulary of " + std::to_string(mask.size())));
    for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = (*logits)[i] + mask[i];
    // The first step never ends the window: every window yields at least one token.
    if (step == 0 && tokens.eot < scores.size()) scores[tokens.eot] = kBanned;
    // max_element returns the first of equal values, so a tie goes to the lower id, the other way
    // round than in detect_language.
    const auto best = static_cast<std::uint32_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
    if (best == tokens.eot) break;
    ids.push_back(best);
  }
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(prompt));
  return ids;
}

// With io false the file was too large and kind has no meaning.
struct ReadFailure {
  bool io = true;
  kelo_format::IoFailureKind kind = kelo_format::IoFailureKind::Other;
};

kelo::Result<std::string, ReadFailure> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto io_failure = [] {
    return ReadFailure{true, kelo_format::from_io_error_kind(std::error_code(errno, std::system_category()))};
  };
  if (fd < 0) return kelo::err(io_failure());
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before the close, which may overwrite errno.
      const auto f = io_failure();
      ::close(fd);
      return kelo::err(f);
    }
    if (n == 0) break;
    // Tested before appending, so the text never grows past the cap; a file of exactly 4194304
    // bytes is still accepted.
    if (text.size() + static_cast<std::size_t>(n) > kConfigCap) {
      ::close(fd);
      return kelo::err(ReadFailure{false});
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// Only the start and end tokens are required. A vocabulary without languages, task or timestamp
// tokens still resolves, and the later steps leave out what is missing.
EngineResult<WhisperTokens> WhisperTokens::resolve(const ki::Tokenizer& tokenizer) {
  WhisperTokens t;
  const auto sot = tokenizer.token_to_id("<|startoftranscript|>");
  if (!sot) return kelo::err(failed("transcribe.tokens", "tokenizer missing <|startoftranscript|>"));
  const auto eot = tokenizer.token_to_id("<|endoftext|>");
  if (!eot) return kelo::err(failed("transcribe.tokens", "tokenizer missing <|endoftext|>"));
  t.sot = *sot;
  t.eot = *eot;
  // Languages the tokenizer does not know are skipped, while the others keep their index and the
  // order of the table, which decides ties in detect_language.
  for (std::size_t i = 0; i < kWhisperLanguages.size(); ++i)
    if (const auto id = tokenizer.token_to_id(language_token(kWhisperLanguages[i]))) t.languages.emplace_back(i, *id);
  t.transcribe_token = tokenizer.token_to_id("<|transcribe|>");
  t.no_timestamps_token = tokenizer.token_to_id("<|notimestamps|>");
  t.timestamp_begin = tokenizer.token_to_id("<|0.00|>");
  return t;
}

kelo::Result<std::unique_ptr<WhisperSteps>, std::string> session_steps(const ki::WhisperModel& model, ki::Pool* pool) {
  auto session = ki::WhisperSession::create(model);
  if (!session) return kelo::err(session.error().detail);
  return std::unique_ptr<WhisperSteps>(std::make_unique<SessionSteps>(std::move(*session), pool));
}

// Cuts the recording into fixed windows, encodes and decodes each in turn and joins their texts.
// An error in any window discards the text gathered so far; a stop from on_segment returns it.
EngineResult<std::string> transcribe_pcm(WhisperSteps& steps, const ki::Tokenizer& tokenizer,
                                         const WhisperTokens& tokens, const ki::WhisperConfig& config,
                                         std::span<const float> bank, std::span<const float> samples,
                                         const inf::TokenCallback& on_segment) {
  if (samples.empty()) return std::string();
  const auto mask = suppression_mask(tokens, config);
  // Rounds up: one sample more than a full window makes two windows, the second filled with zeros.
  const std::size_t windows = std::max<std::size_t>(1, (samples.size() + kWindowSamples - 1) / kWindowSamples);
  const std::size_t bands = config.num_mel_bins;

  ki::WipingFloats mel;
  {
    ki::WipingFloats padded(windows * kWindowSamples, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    auto made = steps.log_mel(padded, bank, bands);
    if (!made) return kelo::err(failed("transcribe.mel", made.error()));
    mel = std::move(*made);
  }
  // Guards the division; the zero band count itself is refused on the next line.
  const std::size_t frames = bands == 0 ? 0 : mel.size() / bands;
  if (bands == 0 || mel.size() % bands != 0)
    return kelo::err(failed("transcribe.mel", "the spectrogram is no whole number of bands"));

  ki::WipingFloats window(bands * kWindowFrames);
  std::optional<std::uint32_t> language;
  std::string transcript;
  for (std::size_t w = 0; w < windows; ++w) {
    const std::size_t first = w * kWindowFrames;
    // Each window must be there in full, or the copy below would read into the next band's row, or
    // past the end for the last band.
    if (first + kWindowFrames > frames)
      return kelo::err(failed("transcribe.segment", "the spectrogram has " + std::to_string(frames) + " frames"));
    for (std::size_t b = 0; b < bands; ++b) {
      // The spectrogram holds one row per band, each with all frames of the recording. With 6000
      // frames and windows of 3000, band 2 of the second window starts at 2 * 6000 + 3000 = 15000.
      const float* row = mel.data() + b * frames + first;
      std::copy(row, row + kWindowFrames, window.begin() + static_cast<std::ptrdiff_t>(b * kWindowFrames));
    }
    // What the decoder cached belongs to the previous window's audio and must not meet the new
    // encoding.
    steps.clear_decoder_cache();
    if (auto encoded = steps.encode(window); !encoded) return kelo::err(failed("transcribe.encode", encoded.error()));
    // The language is detected on the first window only and kept for the rest, so a recording that
    // changes its language later is still decoded with the first one.
    if (w == 0 && !tokens.languages.empty()) {
      auto detected = detect_language(steps, tokens);
      if (!detected) return kelo::err(detected.error());
      language = *detected;
    }
    // The order is fixed: start, language, task, no timestamps. Tokens the vocabulary lacks are
    // left out, not replaced.
    std::vector<std::uint32_t> prompt{tokens.sot};
    if (language) prompt.push_back(*language);
    if (tokens.transcribe_token) prompt.push_back(*tokens.transcribe_token);
    if (tokens.no_timestamps_token) prompt.push_back(*tokens.no_timestamps_token);
    auto ids = decode_window(steps, tokens, config, mask, std::move(prompt));
    if (!ids) return kelo::err(ids.error());
    const std::string text = tokenizer.decode(*ids, true);
    if (text.empty()) continue;
    transcript += text;
    // A true from the callback ends the run as a success, with this segment already in the
    // transcript. A window without text skips the callback and so cannot stop the run.
    if (on_segment && on_segment(text)) return transcript;
  }
  return transcript;
}

// Expects config.json and tokenizer.json beside the model file. Each stage logs its own failure,
// so the caller only passes the code on.
EngineResult<std::unique_ptr<LoadedTranscription>> load_transcription_files(const std::filesystem::path& model_path) {
  const auto dir = model_path.parent_path();
  auto config_text = read_small_file(dir / "config.json");
  if (!config_text) {
    // Only a real read failure carries an I/O kind; an oversized file is reported as a parse
    // failure.
    if (config_text.error().io)
      return kelo::err(io_stage_fail("load_transcription.read_config", config_text.error().kind,
                                     EngineError::ModelLoadFailed));
    return kelo::err(failed("load_transcription.parse_config", "config.json is larger than any configuration"));
  }
  auto config = ki::parse_whisper_config(*config_text);
  if (!config) return kelo::err(failed("load_transcription.parse_config", config.error().detail));
  auto gguf = ki::gguf::open(model_path.string());
  if (!gguf)
    return kelo::err(failed("load_transcription.from_gguf",
                            std::string(ki::gguf::to_string(gguf.error().kind)) + ": " + gguf.error().detail));
  auto model = ki::WhisperModel::build(*config, gguf->file.lookup());
  if (!model) return kelo::err(failed("load_transcription.build_model", model.error().detail));
  auto tokenizer = ki::Tokenizer::from_file((dir / "tokenizer.json").string());
  if (!tokenizer) return kelo::err(failed("load_transcription.tokenizer", tokenizer.error().detail));
  auto tokens = WhisperTokens::resolve(*tokenizer);
  if (!tokens) return kelo::err(tokens.error());
  // Computed before config is moved into the result, since it needs the number of bands.
  auto bank = ki::mel_filters(config->num_mel_bins);
  return std::make_unique<LoadedTranscription>(LoadedTranscription{std::move(*gguf), std::move(*model),
                                                                   std::move(*tokenizer), std::move(*config),
                                                                   std::move(bank), std::move(*tokens)});
}

}  // namespace desktop::local_inference
