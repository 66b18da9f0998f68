// The speech tests' shared fixture: the tiny Whisper models written once per
// test program by tools/make_test_whisper.py, loaded the way the app loads
// them (model.gguf, config.json, tokenizer.json of one directory).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/gguf.hpp"
#include "kelo_infer/tokenizer.hpp"
#include "kelo_infer/whisper.hpp"
#include "testkit/temp_dir.hpp"

// The model tests also run once per CPU path (KELO_CPU_PATH); a path this
// host cannot run skips them with the words CTest looks for.
#define KELO_SKIP_UNAVAILABLE_PATH()                                         \
  do {                                                                       \
    if (kelo::cpu::requested_path_unavailable())                             \
      GTEST_SKIP() << "this CPU does not run the path KELO_CPU_PATH asks for"; \
  } while (0)

namespace whisper_fixture {

namespace fs = std::filesystem;

inline fs::path source_root() { return fs::path(KELO_TEST_DATA_DIR).parent_path().parent_path().parent_path(); }

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Models {
 public:
  Models() {
    const std::string cmd = "/usr/bin/python3 '" + (source_root() / "tools" / "make_test_whisper.py").string() +
                            "' --out '" + dir_.path().string() + "' >/dev/null";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // "F32", "F16" or "Q8_0".
  fs::path dir(const std::string& type) const {
    std::string t = type;
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return dir_ / ("whisper-tiny-" + t);
  }
  fs::path checkpoint() const { return dir_ / "checkpoint"; }

 private:
  testkit::TempDir dir_;
  bool ok_ = false;
};

inline const Models& tiny_models() {
  static const Models models;
  EXPECT_TRUE(models.ok()) << "tools/make_test_whisper.py failed";
  return models;
}

struct Loaded {
  std::optional<kelo::infer::gguf::Loaded> file;
  kelo::infer::WhisperConfig config;
  std::optional<kelo::infer::WhisperModel> model;
  std::optional<kelo::infer::Tokenizer> tokenizer;
};

inline Loaded load(const fs::path& dir) {
  using namespace kelo::infer;
  Loaded l;
  auto cfg = parse_whisper_config(read_text(dir / "config.json"));
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().detail);
  if (!cfg) return l;
  l.config = *cfg;
  auto f = gguf::open((dir / "model.gguf").string());
  EXPECT_TRUE(f) << (f ? "" : f.error().detail);
  if (!f) return l;
  l.file.emplace(std::move(*f));
  auto m = WhisperModel::build(l.config, l.file->file.lookup());
  EXPECT_TRUE(m) << (m ? "" : m.error().detail);
  if (m) l.model.emplace(std::move(*m));
  auto t = Tokenizer::from_file((dir / "tokenizer.json").string());
  EXPECT_TRUE(t) << (t ? "" : t.error().detail);
  if (t) l.tokenizer.emplace(std::move(*t));
  return l;
}

struct WhisperTokenIds {
  std::uint32_t sot = 0, eot = 0, en = 0, transcribe = 0, notimestamps = 0, timestamp_begin = 0;
  std::vector<std::uint32_t> languages;
  std::vector<std::uint32_t> prompt() const { return {sot, en, transcribe, notimestamps}; }
};

inline WhisperTokenIds token_ids(const kelo::infer::Tokenizer& t) {
  WhisperTokenIds ids;
  auto id = [&](const char* s) {
    const auto v = t.token_to_id(s);
    EXPECT_TRUE(v.has_value()) << s;
    return v.value_or(0);
  };
  ids.sot = id("<|startoftranscript|>");
  ids.eot = id("<|endoftext|>");
  ids.en = id("<|en|>");
  ids.transcribe = id("<|transcribe|>");
  ids.notimestamps = id("<|notimestamps|>");
  ids.timestamp_begin = id("<|0.00|>");
  for (std::uint32_t i = ids.sot + 1; i < ids.sot + 100; ++i) ids.languages.push_back(i);
  return ids;
}

// The ids a transcription never chooses: the config's list (within the
// vocabulary), the prompt's tokens, the languages and every timestamp.
inline std::vector<std::uint32_t> banned_tokens(const WhisperTokenIds& ids, const kelo::infer::WhisperConfig& c) {
  std::vector<std::uint32_t> out;
  for (const auto s : c.suppress_tokens)
    if (s < c.vocab_size) out.push_back(s);
  out.push_back(ids.sot);
  out.push_back(ids.transcribe);
  out.push_back(ids.notimestamps);
  out.insert(out.end(), ids.languages.begin(), ids.languages.end());
  for (std::uint32_t i = ids.timestamp_begin; i < c.vocab_size; ++i) out.push_back(i);
  return out;
}

inline std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// `windows` log-mel windows of bands x 3000 values in the range a real one
// has ([-0.5, 1.5]), smooth along time so the convolutions see structure.
inline std::vector<float> random_mel(std::size_t bands, std::size_t windows, std::uint64_t seed) {
  std::vector<float> out(windows * bands * 3000);
  for (std::size_t w = 0; w < windows; ++w)
    for (std::size_t b = 0; b < bands; ++b) {
      float v = 0.5f;
      for (std::size_t t = 0; t < 3000; ++t) {
        const float r = static_cast<float>(static_cast<double>(splitmix(seed) >> 11) * 0x1.0p-53);
        v = std::clamp(0.8f * v + 0.2f * (2.0f * r - 0.5f), -0.5f, 1.5f);
        out[(w * bands + b) * 3000 + t] = v;
      }
    }
  return out;
}

}  // namespace whisper_fixture
