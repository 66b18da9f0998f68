// The transcription pipeline on scripted model steps: windows, the suppression mask, the language chosen
// once, the prompt, greedy decoding and its bounds, the per-window callback; and the special tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/plugins/local_inference/whisper.hpp"
#include "kelo_core/testing/log_capture.hpp"

namespace whisper_pipeline_test {

namespace li = desktop::local_inference;
namespace ki = kelo::infer;
namespace inf = kelo_core::inference;

// Some line holds every one of `parts`.
bool logged(const kelo_core::testing::LogCapture& logs, std::initializer_list<std::string_view> parts) {
  return std::any_of(logs.lines->begin(), logs.lines->end(), [&](const std::string& l) {
    return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != std::string::npos; });
  });
}

// Byte-level letters a..z (ids 0..25) and the space (26), then Whisper's special tokens.
constexpr std::uint32_t kEot = 27, kSot = 28, kEn = 29, kZh = 30, kDe = 31, kTranscribe = 32, kNoTs = 33,
                        kNoSpeech = 34, kTs0 = 35, kTs1 = 36, kVocab = 37;

// Builds a tokenizer whose ids match the constants above. With no merges, each letter stays one
// token, so a scripted id sequence maps one to one to the text a test expects. Passing false for
// `languages` leaves out three tokens, and detection must then be skipped.
std::string tokenizer_json(bool languages) {
  std::string vocab;
  for (int i = 0; i < 26; ++i) vocab += "\"" + std::string(1, static_cast<char>('a' + i)) + "\": " + std::to_string(i) + ", ";
  // The byte-level alphabet writes the space byte as U+0120, so id 26 decodes to a plain space.
  vocab += "\"\\u0120\": 26";
  std::vector<std::pair<std::uint32_t, std::string>> added = {
      {kEot, "<|endoftext|>"}, {kSot, "<|startoftranscript|>"}, {kTranscribe, "<|transcribe|>"},
      {kNoTs, "<|notimestamps|>"}, {kTs0, "<|0.00|>"}, {kTs1, "<|0.02|>"}, {kNoSpeech, "<|nospeech|>"}};
  if (languages) {
    added.push_back({kEn, "<|en|>"});
    added.push_back({kZh, "<|zh|>"});
    added.push_back({kDe, "<|de|>"});
  }
  std::string list;
  for (const auto& [id, text] : added) {
    if (!list.empty()) list += ", ";
    list += "{\"id\": " + std::to_string(id) + ", \"content\": \"" + text + "\", \"special\": true}";
  }
  return "{\"version\": \"1.0\", \"added_tokens\": [" + list +
         "], \"normalizer\": null, \"pre_tokenizer\": {\"type\": \"ByteLevel\", \"add_prefix_space\": false, "
         "\"use_regex\": true}, \"post_processor\": null, \"decoder\": {\"type\": \"ByteLevel\"}, \"model\": "
         "{\"type\": \"BPE\", \"dropout\": null, \"vocab\": {" + vocab + "}, \"merges\": []}}";
}

ki::Tokenizer tokenizer(bool languages = true) {
  auto t = ki::Tokenizer::from_json(tokenizer_json(languages));
  EXPECT_TRUE(t.has_value()) << t.error().detail;
  return std::move(*t);
}

// Takes only a to z and the space; another character would wrap to an id outside the vocabulary.
std::vector<std::uint32_t> ids_of(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (const char c : text) out.push_back(c == ' ' ? 26u : static_cast<std::uint32_t>(c - 'a'));
  return out;
}

// What a step's logits are, from the window and the tokens fed.
using Script = std::function<std::vector<float>(std::size_t window, const std::vector<std::uint32_t>& tokens)>;

// Ids not listed get 0, so a listed positive value wins unless the pipeline masks it. The tests
// rely on this to show which candidate greedy decoding falls back to.
std::vector<float> peak(std::initializer_list<std::pair<std::uint32_t, float>> values) {
  std::vector<float> v(kVocab, 0.0f);
  for (const auto& [id, x] : values) v[id] = x;
  return v;
}

// Each window spells its text after the prompt, then ends; the language logits favour German.
Script spell(std::vector<std::string> texts, std::size_t prompt = 4) {
  return [texts, prompt](std::size_t w, const std::vector<std::uint32_t>& tokens) {
    // A call with one token can only be language detection, because the shortest decoding prompt
    // has three.
    if (tokens.size() == 1) return peak({{kEn, 1}, {kDe, 3}});
    // The tokens beyond the prompt are those already decoded, so their number is the next position
    // in the text. For "hi" and a prompt of 4, a call with 4 tokens yields h, one with 5 yields i,
    // and one with 6 yields the end token. `prompt` must therefore equal the real prompt length,
    // which is 3 without languages.
    const std::size_t at = tokens.size() - prompt;
    const auto ids = ids_of(w < texts.size() ? texts[w] : "");
    return at < ids.size() ? peak({{ids[at], 10}}) : peak({{kEot, 10}});
  };
}

// Stands in for the model and records what it is fed. `log_mel` marks the frames with their window
// number, `encode` reads that number back into `current`, and `decode` hands it to the script, so
// a script can answer by window without seeing audio.
class FakeSteps final : public li::WhisperSteps {
 public:
  explicit FakeSteps(Script s) : script(std::move(s)) {}

  // The real transform's frame count: samples/160 padded to 1500s, then 1500 more; frame f holds f/3000,
  // so a window's first value names it.
  kelo::Result<ki::WipingFloats, std::string> log_mel(std::span<const float> samples, std::span<const float>,
                                                      std::size_t bands) override {
    mel_samples = samples.size();
    // For 480000 samples this is 3000 + 1500 = 4500 frames, and for 960000 it is 7500. There are
    // always more frames than the windows need, so a pipeline that counted windows from the frames
    // could run one too many.
    const std::size_t frames = (samples.size() / 160 + 1499) / 1500 * 1500 + 1500;
    ki::WipingFloats out(bands * frames);
    // The layout is band by band. Integer division gives 0 for frames 0 to 2999 and 1 from frame
    // 3000 on.
    for (std::size_t b = 0; b < bands; ++b)
      for (std::size_t f = 0; f < frames; ++f) out[b * frames + f] = static_cast<float>(f / 3000);
    return out;
  }
  kelo::Result<void, std::string> encode(std::span<const float> window) override {
    // Fails before recording anything, so a refused window does not show up in `encoded`.
    if (fail_encode) return kelo::err(std::string("scripted encoder failure"));
    // The first value belongs to band 0 at the window's first frame, which holds the window
    // number.
    current = static_cast<std::size_t>(window[0]);
    encoded.push_back(current);
    return {};
  }
  void clear_decoder_cache() override { ++clears; }
  kelo::Result<std::span<const float>, std::string> decode(std::span<const std::uint32_t> tokens) override {
    calls.emplace_back(tokens.begin(), tokens.end());
    // The result is kept in a member because the returned span only views it; it holds until the
    // next `decode` overwrites it.
    last = script(current, calls.back());
    return std::span<const float>(last);
  }

  Script script;
  bool fail_encode = false;
  std::size_t current = 0;
  std::size_t mel_samples = 0;
  std::vector<std::size_t> encoded;
  std::vector<std::vector<std::uint32_t>> calls;
  std::vector<float> last;
  int clears = 0;
};

// `vocab_size` has to match the length of the vectors from `peak`. Half of 448 positions is 224
// steps, far beyond the scripted texts, so the bound matters only in the row that lowers it.
ki::WhisperConfig config() {
  ki::WhisperConfig c;
  c.num_mel_bins = 2;
  c.vocab_size = kVocab;
  c.max_target_positions = 448;
  return c;
}

// One case of the table test: the input, the scripted model and what must come out. The defaults
// describe a tokenizer with languages, an unedited configuration, no early stop and German as the
// detected language.
struct Row {
  const char* name;
  std::size_t samples;
  Script script;
  std::string transcript;
  std::vector<std::string> segments;
  std::vector<std::size_t> encoded;  // the windows, in order
  bool languages = true;
  std::function<void(ki::WhisperConfig&)> edit{};
  std::function<bool(const std::string&)> stop{};
  // The prompt of the first window's decoding.
  std::vector<std::uint32_t> prompt = {kSot, kDe, kTranscribe, kNoTs};
};

// Runs each row through `transcribe_pcm` and checks the text, the callback's segments, the windows
// encoded and the tokens fed to the decoder.
TEST(WhisperPipeline, WindowsPromptAndGreedyDecoding) {
  const std::vector<Row> rows = {
      {"no samples", 0, spell({"x"}), "", {}, {}},
      {"one sample is one window", 1, spell({"hi"}), "hi", {"hi"}, {0}},
      {"480000 samples are one window", 480000, spell({"one"}), "one", {"one"}, {0}},
      {"480001 samples are two", 480001, spell({"one ", "two"}), "one two", {"one ", "two"}, {0, 1}},
      {"no language tokens: no detection, no language in the prompt", 10, spell({"ok"}, 3), "ok", {"ok"}, {0}, false,
       {}, {}, {kSot, kTranscribe, kNoTs}},
      {"a tie goes to the later language",
       10,
       [](std::size_t, const std::vector<std::uint32_t>& t) {
         // English and German both score 2; the default `prompt` of the row expects German, which
         // has the later id.
         if (t.size() == 1) return peak({{kEn, 2}, {kZh, 1}, {kDe, 2}});
         return t.size() == 4 ? peak({{0, 9}}) : peak({{kEot, 9}});
       },
       "a", {"a"}, {0}},
      {"no language token in the logits: sot takes its place",
       10,
       [](std::size_t, const std::vector<std::uint32_t>& t) {
         // The vector has 29 entries, ids 0 to 28, so the first language id, 29, is already out of
         // range and must not be read.
         if (t.size() == 1) return std::vector<float>(kEn, 0.0f);  // shorter than every language id
         return t.size() == 4 ? peak({{1, 9}}) : peak({{kEot, 9}});
       },
       "b", {"b"}, {0}, true, {}, {}, {kSot, kSot, kTranscribe, kNoTs}},
      {"suppressed ids, one past the vocabulary ignored",
       10,
       [](std::size_t, const std::vector<std::uint32_t>& t) {
         // The suppression list of this row also holds 37, the first id past the vocabulary, and
         // 5000; neither may lead to a write outside the mask.
         if (t.size() == 1) return peak({{kDe, 1}});
         // c is suppressed by the configuration, sot, the task, a language and a timestamp by the mask.
         if (t.size() == 4)
           return peak({{2, 20}, {kSot, 19}, {kTranscribe, 18}, {kEn, 17}, {kTs1, 16}, {kNoTs, 15}, {3, 1}});
         // Reached only after d was picked with a score of 1, below six masked candidates scoring
         // 15 to 20.
         return peak({{kEot, 9}});
       },
       "d", {"d"}, {0}, true, [](ki::WhisperConfig& c) { c.suppress_tokens = {2, kVocab, 5000}; }},
      {"the first step never ends the window",
       10,
       [](std::size_t, const std::vector<std::uint32_t>& t) {
         if (t.size() == 1) return peak({{kDe, 1}});
         // At the first step the end token scores 30 against 2 for e, yet e must be chosen; at the
         // second step the same score ends the window.
         return t.size() == 4 ? peak({{kEot, 30}, {4, 2}}) : peak({{kEot, 30}});
       },
       "e", {"e"}, {0}},
      {"a window without text calls nothing", 480001,
       [](std::size_t w, const std::vector<std::uint32_t>& t) {
         if (t.size() == 1) return peak({{kDe, 1}});
         if (t.size() > 4) return peak({{kEot, 9}});
         // Window 0 picks a special token that adds no text, so it is encoded but yields no
         // segment. Window 1 then yields f.
         return w == 0 ? peak({{kNoSpeech, 9}}) : peak({{5, 9}});
       },
       "f", {"f"}, {0, 1}},
      {"decoding stops after half the target positions", 10,
       [](std::size_t, const std::vector<std::uint32_t>& t) {
         // The end token is never offered, so only the bound stops the loop: 11 / 2 = 5 steps,
         // hence five letters.
         return t.size() == 1 ? peak({{kDe, 1}}) : peak({{6, 9}});
       },
       "ggggg", {"ggggg"}, {0}, true, [](ki::WhisperConfig& c) { c.max_target_positions = 11; }},
      {"a callback that stops after window 1 gets that window's text", 3 * 480000, spell({"first", "second", "third"}),
       "first", {"first"}, {0}, true, {}, [](const std::string&) { return true; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeSteps steps(r.script);
    const auto tok = tokenizer(r.languages);
    const auto tokens = li::WhisperTokens::resolve(tok);
    ASSERT_TRUE(tokens.has_value());
    auto c = config();
    if (r.edit) r.edit(c);
    const std::vector<float> samples(r.samples, 0.25f);
    std::vector<std::string> segments;
    const auto out = li::transcribe_pcm(steps, tok, *tokens, c, {}, samples, [&](std::string_view s) {
      segments.emplace_back(s);
      // An empty `stop` gives false, which lets the pipeline go on; true ends it after the current
      // window.
      return r.stop && r.stop(segments.back());
    });
    ASSERT_TRUE(out.has_value()) << inf::kind(out.error());
    EXPECT_EQ(*out, r.transcript);
    EXPECT_EQ(segments, r.segments);
    EXPECT_EQ(steps.encoded, r.encoded);
    // Empty input must return before the transform and the decoder are touched, so the checks on
    // the prompt below do not apply.
    if (r.samples == 0) {
      EXPECT_TRUE(steps.calls.empty());
      EXPECT_EQ(steps.mel_samples, 0u);
      continue;
    }
    // Rounds up to whole windows: 480000 samples give 1 and 480001 give 2. The transform must
    // receive the audio padded to that length, even where the callback stops after the first
    // window.
    const std::size_t windows = (r.samples + 479999) / 480000;
    EXPECT_EQ(steps.mel_samples, windows * 480000);
    // Detection, when there is a language, runs once: on `sot` alone, before the first window's steps.
    std::size_t detections = 0;
    for (const auto& call : steps.calls) detections += call.size() == 1 ? 1 : 0;
    EXPECT_EQ(detections, r.languages ? 1u : 0u);
    const auto first = std::find_if(steps.calls.begin(), steps.calls.end(), [](const auto& c) { return c.size() > 1; });
    // Stops the test here when no decoding took place, because the next line dereferences the
    // iterator.
    ASSERT_NE(first, steps.calls.end());
    EXPECT_EQ(*first, r.prompt);
    // Every window's decoding is fed whole, from its prompt.
    for (const auto& call : steps.calls) {
      if (call.size() > 1) {
        EXPECT_EQ(std::vector<std::uint32_t>(call.begin(), call.begin() + r.prompt.size()), r.prompt);
      }
    }
  }
}

TEST(WhisperPipeline, TheLanguageOfTheFirstWindowServesEvery) {
  // The second window's detection logits would favour English; nobody asks them.
  FakeSteps steps([](std::size_t w, const std::vector<std::uint32_t>& t) {
    if (t.size() == 1) return w == 0 ? peak({{kZh, 5}}) : peak({{kEn, 5}});
    // The window number serves as the letter id, so window 0 spells a and window 1 spells b.
    return t.size() == 4 ? peak({{static_cast<std::uint32_t>(w), 9}}) : peak({{kEot, 9}});
  });
  const auto tok = tokenizer();
  // One sample past 480000 forces a second window. The empty callback must be accepted and must
  // not stop the run.
  const auto out = li::transcribe_pcm(steps, tok, *li::WhisperTokens::resolve(tok), config(), {},
                                      std::vector<float>(480001, 0.1f), {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ab");
  for (const auto& call : steps.calls) {
    if (call.size() > 1) {
      // Position 1 of the prompt holds the language, right after `sot`.
      EXPECT_EQ(call[1], kZh);
    }
  }
}

TEST(WhisperPipeline, AStepThatFailsIsTranscriptionFailedAtItsStage) {
  // The capture has to exist before the call, or the failure line would be missed.
  const kelo_core::testing::LogCapture logs;
  FakeSteps steps(spell({"x"}));
  steps.fail_encode = true;
  const auto tok = tokenizer();
  const auto out =
      li::transcribe_pcm(steps, tok, *li::WhisperTokens::resolve(tok), config(), {}, std::vector<float>(5, 0.0f), {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), inf::EngineError::TranscriptionFailed);
  EXPECT_TRUE(logged(logs, {"AI engine stage failed", "transcribe.encode"}));
}

TEST(WhisperTokens, TheRequiredTokensAndTheLanguageTable) {
  const auto tok = tokenizer();
  const auto t = li::WhisperTokens::resolve(tok);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->sot, kSot);
  EXPECT_EQ(t->eot, kEot);
  // Each pair is a position in `kWhisperLanguages` and the token id in this tokenizer. Only the
  // languages the tokenizer has are listed.
  const std::vector<std::pair<std::size_t, std::uint32_t>> languages = {{0, kEn}, {1, kZh}, {2, kDe}};
  EXPECT_EQ(t->languages, languages);
  EXPECT_EQ(t->transcribe_token, kTranscribe);
  EXPECT_EQ(t->no_timestamps_token, kNoTs);
  EXPECT_EQ(t->timestamp_begin, kTs0);
  EXPECT_EQ(li::kWhisperLanguages[98], "su");
  EXPECT_EQ(li::kWhisperLanguages[93], "haw");

  for (const auto* missing : {"<|startoftranscript|>", "<|endoftext|>"}) {
    SCOPED_TRACE(missing);
    std::string json = tokenizer_json(true);
    // Changes only the token's text and keeps its id, so the JSON still loads and the failure
    // comes from the lookup by name.
    json.replace(json.find(missing), std::string_view(missing).size(), "<|gone|>");
    auto without = ki::Tokenizer::from_json(json);
    ASSERT_TRUE(without.has_value());
    // A new capture for each round, so the line about one missing token cannot satisfy the check
    // for the other.
    const kelo_core::testing::LogCapture logs;
    const auto r = li::WhisperTokens::resolve(*without);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), inf::EngineError::TranscriptionFailed);
    EXPECT_TRUE(logged(logs, {"stage failure detail", "transcribe.tokens", "tokenizer missing", missing}));
  }
}

}  // namespace whisper_pipeline_test
