// The on-device engine's transcription model: how it is found (the marker, the shipped default) and what
// each broken part of a model directory answers, with the stage it is logged at.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/plugins/local_inference/audio.hpp"
#include "desktop/plugins/local_inference_engine.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "testkit/oracle.hpp"
#include "testkit/temp_dir.hpp"

namespace transcription_loading_test {

namespace fs = std::filesystem;
namespace li = desktop::local_inference;
namespace inf = kelo_core::inference;

// Runs the real on-device engine against model directories laid out on disk. The first test breaks
// one part at a time and matches both the error and the log, where a single line must contain all
// the expected parts. The others use small generated models, which Tiny names in a marker file,
// and feed them synthesized speech or a tone to check segments, stopping, reuse and reloading.
// They need python3, espeak-ng and sox. The generated set is shared by the whole program, so a
// test that alters a model works on a copy.
bool logged(const kelo_core::testing::LogCapture& logs, const std::vector<std::string_view>& parts) {
  return std::any_of(logs.lines->begin(), logs.lines->end(), [&](const std::string& l) {
    return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != std::string::npos; });
  });
}

TEST(TranscriptionLoading, WhatEachMissingOrBrokenPartAnswers) {
  struct Row {
    const char* name;
    // Lays out the app data directory and the resource directory.
    std::function<void(const fs::path& data, const fs::path& resources)> arrange;
    inf::EngineError error;
    // Fragments expected together in one log line. The first is also looked for after the second
    // call, so it should be the most telling.
    std::vector<std::string_view> log;
  };
  // The model and tokenizer are mere placeholders. That is enough, because these rows fail at
  // config.json, before the contents of the other two matter.
  const auto model_dir = [](const fs::path& dir, const char* config) {
    testkit::put_file(dir / "model.gguf", "GGUF-not-really");
    testkit::put_file(dir / "tokenizer.json", "{}");
    if (config != nullptr) testkit::put_file(dir / "config.json", config);
  };
  // A directory in the marker's place exists but cannot be read as a file, so it is a load
  // failure, while an absent or blank marker means no model. The shipped model lacks its config on
  // purpose: getting as far as read_config proves that its directory was chosen, as otherwise the
  // answer would be NoModel.
  const std::vector<Row> rows = {
      {"no marker and no shipped model", [](const fs::path&, const fs::path&) {}, inf::EngineError::NoModel,
       {"no transcription model", "load_transcription"}},
      {"a marker of white space only", [](const fs::path& d, const fs::path&) { testkit::put_file(d / "models/transcription.path", " \n"); },
       inf::EngineError::NoModel, {"no transcription model"}},
      {"a marker that cannot be read",
       [](const fs::path& d, const fs::path&) { fs::create_directories(d / "models/transcription.path"); },
       inf::EngineError::ModelLoadFailed, {"could not resolve the transcription model path", "load_transcription.resolve"}},
      {"a directory without config.json",
       [&](const fs::path& d, const fs::path&) {
         model_dir(d / "speech", nullptr);
         // The marker names the model file, and config.json is looked for beside it.
         testkit::put_file(d / "models/transcription.path", (d / "speech/model.gguf").string());
       },
       inf::EngineError::ModelLoadFailed, {"AI engine IO stage failed", "load_transcription.read_config", "NotFound"}},
      {"a broken config.json",
       [&](const fs::path& d, const fs::path&) {
         // Cut off after the comma: the file can be read but not parsed, which is a different
         // stage and a different error from a missing one.
         model_dir(d / "speech", "{\"num_mel_bins\": 80,");
         testkit::put_file(d / "models/transcription.path", (d / "speech/model.gguf").string());
       },
       inf::EngineError::TranscriptionFailed, {"AI engine stage failed", "load_transcription.parse_config"}},
      {"the shipped model, when no marker names one",
       [&](const fs::path&, const fs::path& r) { model_dir(r / "models/whisper", nullptr); },
       inf::EngineError::ModelLoadFailed, {"load_transcription.read_config"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir data, resources;
    row.arrange(data.path(), resources.path());
    const auto engine = li::make_local_engine({.app_data_dir = data.path(), .resource_dir = resources.path()});
    const kelo_core::testing::LogCapture logs;
    const float one = 0.5f;
    const auto out = engine->transcribe(std::span<const float>(&one, 1));
    ASSERT_FALSE(out.has_value());
    // Compared by name, so a mismatch prints readable errors.
    EXPECT_EQ(inf::to_string(out.error()), inf::to_string(row.error));
    EXPECT_TRUE(logged(logs, row.log))
        << (logs.lines->empty() ? "" : logs.lines->back());
    // Nothing is kept of a failed load: the next call tries again.
    const kelo_core::testing::LogCapture again;
    // Even empty audio fails here, although a loaded model answers it with an empty text: the
    // model is resolved before the samples are considered.
    EXPECT_FALSE(engine->transcribe({}).has_value());
    EXPECT_TRUE(logged(again, {row.log.front()}));
  }
}

// ---- on the tiny random-weight models the generator writes ---------------------------------------------

fs::path source_root() { return fs::path(testkit::oracles_dir()).parent_path().parent_path(); }

// One set for the whole program: DIR/whisper-tiny-{f32,f16,q8_0}, and a terse one whose windows end after
// their first token.
const fs::path& tiny_models(bool terse = false) {
  // Static, so the generator runs on the first call and not again. The directories are held by
  // pointers that are never deleted, which keeps the returned paths valid until the program ends.
  static const auto make = [](const char* flags) {
    auto* d = new testkit::TempDir();
    const std::string cmd = "/usr/bin/python3 '" + (source_root() / "tools" / "make_test_whisper.py").string() +
                            "' --out '" + d->path().string() + "' " + flags + " >/dev/null";
    // Records a failure but still returns the directory, so the tests that use it go on to fail
    // when they load the model.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    return d;
  };
  static testkit::TempDir* plain = make("");
  static testkit::TempDir* short_windows = make("--terse");
  return (terse ? short_windows : plain)->path();
}

struct Tiny {
  explicit Tiny(const fs::path& model) {
    // The marker has to exist before the first transcription, when the engine looks for its model.
    // With no resource directory given, a shipped model cannot step in for a wrong marker.
    testkit::put_file(data.path() / "models/transcription.path", model.string());
    engine = li::make_local_engine({.app_data_dir = data.path(), .resource_dir = std::nullopt});
  }
  // Declared before the engine, so the directory is removed after the engine is gone.
  testkit::TempDir data;
  std::shared_ptr<inf::Engine> engine;
};

// Speech as espeak-ng says it, 44.1 kHz stereo as most tools export it, decoded as the job does.
kelo::infer::WipingFloats spoken(const std::string& words) {
  testkit::TempDir dir;
  const auto raw = dir.path() / "raw.wav", wav = dir.path() / "speech.wav";
  // The words are placed between single quotes for the shell, so they must not contain an
  // apostrophe. Stereo at 44.1 kHz makes the decoder both mix down and resample.
  const std::string cmd = "espeak-ng -w '" + raw.string() + "' '" + words + "' && sox '" + raw.string() +
                          "' -r 44100 -c 2 '" + wav.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(wav, std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  auto samples = li::wav_to_mono_16k(bytes);
  EXPECT_TRUE(samples.has_value());
  // A function that returns a value cannot use ASSERT, so a failed decode is recorded above and an
  // empty buffer handed back.
  return samples ? std::move(*samples) : kelo::infer::WipingFloats{};
}

std::size_t count(const kelo_core::testing::LogCapture& logs, std::string_view needle) {
  // Counts lines and not occurrences: a line that contains the text twice counts once.
  return static_cast<std::size_t>(std::count_if(logs.lines->begin(), logs.lines->end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

TEST(TranscriptionOnATinyModel, StreamsEachWindowLoadsOnceAndReloadsAfterInvalidation) {
  for (const char* type : {"f32", "f16", "q8_0"}) {
    SCOPED_TRACE(type);
    Tiny t(tiny_models() / (std::string("whisper-tiny-") + type) / "model.gguf");
    // Started before the first call, so the load and completion counts below cover the engine's
    // whole life.
    const kelo_core::testing::LogCapture logs;
    const auto samples = spoken("The heron waits by the reeds. The boat comes home at dusk.");
    std::vector<std::string> segments;
    const auto out = t.engine->transcribe_streaming(samples, [&](std::string_view s) {
      segments.emplace_back(s);
      return false;
    });
    ASSERT_TRUE(out.has_value()) << inf::kind(out.error());
    EXPECT_FALSE(out->empty());
    // Two short sentences fit into one window of 480000 samples, 30 seconds at 16 kHz, so there is
    // one segment and it equals the full text.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0], *out);
    // The same samples, the same words; the model stays loaded.
    const auto again = t.engine->transcribe(samples);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *out);
    const auto empty = t.engine->transcribe({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
    EXPECT_EQ(count(logs, "transcription model loaded"), 1u);
    // The streamed call, its repeat and the empty one: empty audio counts as a completed
    // transcription too.
    EXPECT_EQ(count(logs, "transcription complete"), 3u);
    t.engine->invalidate_models();
    // Invalidation drops the loaded model, and the next call must load it again, which raises the
    // count from one to two.
    ASSERT_TRUE(t.engine->transcribe(samples).has_value());
    EXPECT_EQ(count(logs, "transcription model loaded"), 2u);
  }
}

TEST(TranscriptionOnATinyModel, EveryWindowIsItsOwnSegmentAndAStopKeepsTheFirst) {
  Tiny t(tiny_models(true) / "whisper-tiny-f32" / "model.gguf");
  // Three windows of a quiet tone; the terse model ends each after one token.
  kelo::infer::WipingFloats samples(2 * 480000 + 1);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>((i % 80) < 40 ? 1 : -1);
  std::vector<std::string> segments;
  const auto out = t.engine->transcribe_streaming(samples, [&](std::string_view s) {
    segments.emplace_back(s);
    return false;
  });
  ASSERT_TRUE(out.has_value());
  std::string joined;
  for (const auto& s : segments) joined += s;
  EXPECT_EQ(joined, *out);
  // An upper bound, one segment per window. What random weights say is not fixed, so the exact
  // number is left open.
  EXPECT_LE(segments.size(), 3u);
  ASSERT_FALSE(segments.empty());

  std::vector<std::string> until_stop;
  const auto stopped = t.engine->transcribe_streaming(samples, [&](std::string_view s) {
    until_stop.emplace_back(s);
    // Asks to stop at the first segment. The result must then be that segment alone, the same one
    // the full run began with.
    return true;
  });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(until_stop, std::vector<std::string>{segments.front()});
  EXPECT_EQ(*stopped, segments.front());
}

TEST(TranscriptionOnATinyModel, ATokenizerWithoutTheStartOfTranscriptIsRefusedByName) {
  testkit::TempDir dir;
  const auto from = tiny_models() / "whisper-tiny-f32";
  // Copied so that the shared set stays intact for the other tests. The tokenizer is rewritten
  // below instead.
  for (const char* f : {"model.gguf", "config.json"}) fs::copy_file(from / f, dir.path() / f);
  std::ifstream in(from / "tokenizer.json");
  // Stays valid JSON with just the one token renamed, so parsing succeeds and the fault surfaces
  // when the special tokens are looked up.
  auto tok = nlohmann::json::parse(in);
  for (auto& a : tok["added_tokens"])
    if (a["content"] == "<|startoftranscript|>") a["content"] = "<|startofsomething|>";
  testkit::put_file(dir.path() / "tokenizer.json", tok.dump());
  Tiny t(dir.path() / "model.gguf");
  const kelo_core::testing::LogCapture logs;
  const float one = 0.0f;
  const auto out = t.engine->transcribe(std::span<const float>(&one, 1));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), inf::EngineError::TranscriptionFailed);
  // The returned error is a general one, so the log has to name the missing token.
  EXPECT_TRUE(logged(logs, {"stage failure detail", "transcribe.tokens", "tokenizer missing <|startoftranscript|>"}));
}

}  // namespace transcription_loading_test
