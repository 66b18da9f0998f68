// Speech transcription on the device: the Whisper model's special tokens, the pipeline that turns 16 kHz
// mono samples into text window by window (log-mel of the whole recording, one encoder pass per 30 s
// window, the language detected once, greedy decoding without timestamps), and the loading of a model
// directory (the GGUF, its config.json and tokenizer.json). The engine's transcribe operations run these
// under its compute lock.
//
// Thread safety: transcribe_pcm uses its steps alone; a LoadedTranscription is read-only but for the
// steps made over it, which belong to one caller at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_infer/gguf.hpp"
#include "kelo_infer/tokenizer.hpp"
#include "kelo_infer/whisper.hpp"

namespace kelo::infer {
class Pool;
}

namespace desktop::local_inference {

inline constexpr std::size_t kWindowSamples = 480000;  // 30 s at 16 kHz
inline constexpr std::size_t kWindowFrames = 3000;

// The Whisper tokenizer's language codes in its published order; a code's token is "<|" code "|>".
inline constexpr std::array<std::string_view, 99> kWhisperLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

struct WhisperTokens {
  // (position in kWhisperLanguages, token id) of every language the tokenizer has, in table order.
  std::vector<std::pair<std::size_t, std::uint32_t>> languages;
  std::optional<std::uint32_t> transcribe_token;
  std::optional<std::uint32_t> no_timestamps_token;
  std::optional<std::uint32_t> timestamp_begin;  // "<|0.00|>"
  std::uint32_t sot = 0;
  std::uint32_t eot = 0;

  // "<|startoftranscript|>" and "<|endoftext|>" are required (TranscriptionFailed, logged at the stage
  // "transcribe.tokens" with the missing token named); the others are looked up when present.
  static kelo_core::inference::EngineResult<WhisperTokens> resolve(const kelo::infer::Tokenizer& tokenizer);
};

// What the pipeline asks of a model. Errors carry the model's text, which is logged at the stage that
// failed and never shown.
class WhisperSteps {
 public:
  virtual ~WhisperSteps() = default;
  // bands rows of frames values, band by band, for samples already padded to whole windows.
  virtual kelo::Result<kelo::infer::WipingFloats, std::string> log_mel(std::span<const float> samples,
                                                                      std::span<const float> bank,
                                                                      std::size_t bands) = 0;
  // One window: bands rows of kWindowFrames values.
  virtual kelo::Result<void, std::string> encode(std::span<const float> window) = 0;
  virtual void clear_decoder_cache() = 0;
  // The logits of the last of `tokens` (every token of the window so far); valid until the next call.
  virtual kelo::Result<std::span<const float>, std::string> decode(std::span<const std::uint32_t> tokens) = 0;
};

// The steps over a session of `model` and the engine's compute pool.
kelo::Result<std::unique_ptr<WhisperSteps>, std::string> session_steps(const kelo::infer::WhisperModel& model,
                                                                       kelo::infer::Pool* pool);

// The transcript of `samples`: each window's text, appended without a separator and handed to
// `on_segment` as soon as it is decoded (a window without text calls nothing); true from the callback
// ends the transcription with the text so far. Every failure is TranscriptionFailed, logged at its stage.
kelo_core::inference::EngineResult<std::string> transcribe_pcm(WhisperSteps& steps,
                                                               const kelo::infer::Tokenizer& tokenizer,
                                                               const WhisperTokens& tokens,
                                                               const kelo::infer::WhisperConfig& config,
                                                               std::span<const float> bank,
                                                               std::span<const float> samples,
                                                               const kelo_core::inference::TokenCallback& on_segment);

// A transcription model in memory; the weights are read from the file's mapping.
struct LoadedTranscription {
  kelo::infer::gguf::Loaded gguf;
  kelo::infer::WhisperModel model;
  kelo::infer::Tokenizer tokenizer;
  kelo::infer::WhisperConfig config;
  std::vector<float> mel_bank;
  WhisperTokens tokens;
};

// The model file and the config.json and tokenizer.json beside it: an unreadable config.json is
// ModelLoadFailed; an invalid one, a file that is no usable GGUF, a model that does not build, an
// unreadable tokenizer or one without the two required tokens are TranscriptionFailed. Each failure is
// logged at its "load_transcription.*" stage. Blocking.
kelo_core::inference::EngineResult<std::unique_ptr<LoadedTranscription>> load_transcription_files(
    const std::filesystem::path& model_path);

}  // namespace desktop::local_inference
