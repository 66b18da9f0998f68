// The on-device engine's transcription model: how it is found (the marker, the shipped default) and what
// each broken part of a model directory answers, with the stage it is logged at.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "desktop/plugins/local_inference_engine.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace transcription_loading_test {

namespace fs = std::filesystem;
namespace li = desktop::local_inference;
namespace inf = kelo_core::inference;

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
    std::vector<std::string_view> log;
  };
  const auto model_dir = [](const fs::path& dir, const char* config) {
    testkit::put_file(dir / "model.gguf", "GGUF-not-really");
    testkit::put_file(dir / "tokenizer.json", "{}");
    if (config != nullptr) testkit::put_file(dir / "config.json", config);
  };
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
         testkit::put_file(d / "models/transcription.path", (d / "speech/model.gguf").string());
       },
       inf::EngineError::ModelLoadFailed, {"AI engine IO stage failed", "load_transcription.read_config", "NotFound"}},
      {"a broken config.json",
       [&](const fs::path& d, const fs::path&) {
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
    EXPECT_EQ(inf::to_string(out.error()), inf::to_string(row.error));
    EXPECT_TRUE(logged(logs, row.log))
        << (logs.lines->empty() ? "" : logs.lines->back());
    // Nothing is kept of a failed load: the next call tries again.
    const kelo_core::testing::LogCapture again;
    EXPECT_FALSE(engine->transcribe({}).has_value());
    EXPECT_TRUE(logged(again, {row.log.front()}));
  }
}

}  // namespace transcription_loading_test
