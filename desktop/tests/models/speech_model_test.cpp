// Speech on real weights: whisper-tiny, converted by our converter to F16
// and Q8_0, transcribes sentences spoken by espeak-ng in two voices (16 kHz
// mono and 44.1 kHz stereo WAV) through the app's own path (the WAV reader
// and resampler, the whole-recording log-mel, language detection, greedy
// decoding) with the same tokens as transformers (F32, greedy) on the same
// samples, until a near-tie of ours (top two probabilities within twice the
// type's tolerance). Each sentence's word error rate is printed for both;
// where the reference's own is low, ours is held to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/plugins/local_inference/audio.hpp"
#include "desktop/plugins/local_inference/whisper.hpp"
#include "kelo_infer/pool.hpp"
#include "real_models.hpp"
#include "testkit/edit_distance.hpp"
#include "testkit/temp_dir.hpp"

namespace speech_model_test {

using namespace desktop::local_inference;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ki = kelo::infer;

// The steps the app runs, recording every decoder call: the ids it was fed
// and the gap between its two most probable next tokens among the text and
// the end token (the special ones after it are never chosen).
class Recorded final : public WhisperSteps {
 public:
  Recorded(std::unique_ptr<WhisperSteps> inner, std::uint32_t eot) : inner_(std::move(inner)), eot_(eot) {}
  kelo::Result<ki::WipingFloats, std::string> log_mel(std::span<const float> s, std::span<const float> bank,
                                                      std::size_t bands) override {
    return inner_->log_mel(s, bank, bands);
  }
  kelo::Result<void, std::string> encode(std::span<const float> window) override { return inner_->encode(window); }
  void clear_decoder_cache() override { inner_->clear_decoder_cache(); }
  kelo::Result<std::span<const float>, std::string> decode(std::span<const std::uint32_t> tokens) override {
    auto logits = inner_->decode(tokens);
    if (logits) {
      fed.emplace_back(tokens.begin(), tokens.end());
      gaps.push_back(top_two_gap(logits->first(std::min<std::size_t>(logits->size(), eot_ + 1))));
    }
    return logits;
  }
  std::vector<std::vector<std::uint32_t>> fed;
  std::vector<double> gaps;

 private:
  static double top_two_gap(std::span<const float> l) {
    const float m = *std::max_element(l.begin(), l.end());
    double sum = 0, a = 0, b = 0;
    for (const float v : l) {
      const double p = std::exp(static_cast<double>(v) - m);
      sum += p;
      if (p > a) {
        b = a;
        a = p;
      } else if (p > b) {
        b = p;
      }
    }
    return (a - b) / sum;
  }
  std::unique_ptr<WhisperSteps> inner_;
  std::uint32_t eot_;
};

std::vector<std::string> words(const std::string& text) {
  std::string t;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') t += static_cast<char>(std::tolower(c));
    else t += ' ';
  }
  std::istringstream in(t);
  return {std::istream_iterator<std::string>(in), {}};
}

// Word-level edit distance over the sentence's words.
double word_error_rate(const std::string& said, const std::string& heard) {
  const auto a = words(said), b = words(heard);
  return a.empty() ? 0.0 : static_cast<double>(testkit::edit_distance(a, b)) / static_cast<double>(a.size());
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SpeechModel, SpokenSentencesGiveTheReferencesTokens) {
  const auto m = real_models::manifest();
  ASSERT_FALSE(m.is_null());
  testkit::TempDir dir;
  // The app's samples of each recording, which the reference reads too.
  std::vector<ki::WipingFloats> pcm;
  std::vector<std::string> raw;
  for (const auto& s : m["sentences"]) {
    const auto bytes = read_file(s["wav"].get<std::string>());
    auto samples = wav_to_mono_16k(bytes);
    ASSERT_TRUE(samples) << s["wav"];
    raw.push_back((dir.path() / ("s" + std::to_string(raw.size()) + ".f32")).string());
    std::ofstream(raw.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(samples->data()), static_cast<std::streamsize>(samples->size() * 4));
    pcm.push_back(std::move(*samples));
  }
  const auto ref = real_models::reference(
      json{{"kind", "whisper"}, {"checkpoint", m["speech_checkpoint"]}, {"audio", raw}});
  ASSERT_FALSE(ref.is_null());

  struct Case {
    const char* type;
    double tol;
  };
  const Case cases[] = {{"F16", 1e-3}, {"Q8_0", 2e-2}};
  ki::Pool pool(2);
  for (const auto& c : cases) {
    auto loaded = load_transcription_files(fs::path(m["speech"][c.type].get<std::string>()) / "model.gguf");
    ASSERT_TRUE(loaded) << c.type;
    const auto& t = **loaded;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      const auto& s = m["sentences"][i];
      auto inner = session_steps(t.model, &pool);
      ASSERT_TRUE(inner);
      Recorded steps(std::move(*inner), t.tokens.eot);
      auto text = transcribe_pcm(steps, t.tokenizer, t.tokens, t.config, t.mel_bank, pcm[i], nullptr);
      ASSERT_TRUE(text) << c.type << " " << s["wav"];
      // The language's call, then one per token after the four-token prompt.
      ASSERT_GE(steps.fed.size(), 2u);
      const auto& last = steps.fed.back();
      ASSERT_GE(last.size(), 4u);
      const std::vector<std::uint32_t> ours(last.begin() + 4, last.end());
      const auto theirs = ref["tokens"][i].get<std::vector<std::uint32_t>>();
      const std::string what = std::string(c.type) + " \"" + s["text"].get<std::string>() + "\" (" +
                               s["voice"].get<std::string>() + ", " + std::to_string(s["rate"].get<int>()) + " Hz)";
      std::size_t k = 0;
      while (k < ours.size() && k < theirs.size() && ours[k] == theirs[k]) ++k;
      if (k < ours.size() || k < theirs.size()) {
        // Step k's choice came from the decoder call after the language's and k tokens.
        ASSERT_LT(k + 1, steps.gaps.size()) << what;
        EXPECT_LE(steps.gaps[k + 1], 2 * c.tol)
            << what << ": the tokens part at " << k << " without a near-tie; ours \"" << *text << "\", theirs \""
            << ref["text"][i].get<std::string>() << "\"";
      }
      const double wer = word_error_rate(s["text"], *text);
      const double ref_wer = word_error_rate(s["text"], ref["text"][i]);
      std::printf("%s: word error rate %.3f (reference %.3f), %zu of %zu tokens equal: \"%s\"\n", what.c_str(), wer,
                  ref_wer, k, theirs.size(), text->c_str());
      if (ref_wer <= 0.1) {
        EXPECT_LE(wer, ref_wer + 0.1) << what << ": \"" << *text << "\"";
      }
    }
  }
}

}  // namespace speech_model_test
