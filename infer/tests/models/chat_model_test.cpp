// The chat model on real weights (the files tests/models/prepare.py lays out
// from the hub's checkpoint): our tokenizer against the tokenizers library on
// its tokenizer.json; on F32 the logits of each prompt's first positions
// within 1e-3 of transformers and 64 greedy tokens the same; on F16, Q8_0
// and llama.cpp's Q4_K_M the greedy run the same as llama.cpp's on that
// file. Greedy runs are compared until a near-tie: where our top two
// probabilities lie within twice the type's tolerance, either side may take
// either, and the two continuations part there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelo_infer/gguf.hpp"
#include "kelo_infer/pool.hpp"
#include "kelo_infer/qwen2.hpp"
#include "kelo_infer/sampler.hpp"
#include "kelo_infer/tokenizer.hpp"
#include "qwen2_file.hpp"
#include "real_models.hpp"
#include "testkit/oracle.hpp"
#include "testkit/temp_dir.hpp"

namespace chat_model_test {

using namespace kelo::infer;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kSteps = 64;
constexpr std::size_t kPositions = 6;

const char* const kPrompts[] = {
    "<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging Face<|im_end|>\n"
    "<|im_start|>user\nWhat is the capital of France?<|im_end|>\n<|im_start|>assistant\n",
    "<|im_start|>user\nSuggest three tags for this note: Boil the pasta for nine minutes, then toss it with "
    "garlic, olive oil and parmesan.<|im_end|>\n<|im_start|>assistant\n",
    "Once upon a time, in a village by the sea, there lived",
};

using qwen2_file::softmax;

double top_two_gap(const std::vector<double>& p) {
  std::vector<double> s = p;
  std::nth_element(s.begin(), s.begin() + 1, s.end(), std::greater<>());
  return s[0] - s[1];
}

struct Loaded {
  gguf::Loaded file;
  Qwen2Model model;
  Tokenizer tokenizer;
};

std::unique_ptr<Loaded> load(const fs::path& dir) {
  auto f = gguf::open((dir / "model.gguf").string());
  EXPECT_TRUE(f) << dir;
  if (!f) return nullptr;
  auto file = std::make_unique<gguf::Loaded>(std::move(*f));
  auto model = Qwen2Model::build(qwen2_file::config_of(file->file), file->file.lookup());
  EXPECT_TRUE(model) << dir << ": " << (model ? "" : model.error().detail);
  auto tok = Tokenizer::from_file((dir / "tokenizer.json").string());
  EXPECT_TRUE(tok) << dir << ": " << (tok ? "" : tok.error().detail);
  if (!model || !tok) return nullptr;
  return std::unique_ptr<Loaded>(new Loaded{std::move(*file), std::move(*model), std::move(*tok)});
}

struct Step {
  std::uint32_t token;
  std::vector<double> probs;
};

// Our greedy continuation of `ids`, each step with its probabilities; the
// first `positions` positions' logits go to `first` when given.
std::vector<Step> greedy_run(const Qwen2Model& model, const std::vector<std::uint32_t>& ids, std::size_t steps,
                             Pool& pool, std::vector<std::vector<float>>* first = nullptr) {
  auto session = Qwen2Session::create(model, ids.size() + steps);
  EXPECT_TRUE(session);
  auto logits = session->forward(ids, &pool, first != nullptr);
  EXPECT_TRUE(logits);
  if (first)
    for (std::size_t i = 0; i < std::min(kPositions, ids.size()); ++i) {
      const auto row = session->logits(i);
      first->emplace_back(row.begin(), row.end());
    }
  std::vector<Step> out;
  for (std::size_t i = 0; i < steps; ++i) {
    const auto id = *greedy(*logits);
    out.push_back({id, softmax(*logits)});
    if (i + 1 < steps) logits = session->forward(std::span(&id, 1), &pool);
    EXPECT_TRUE(logits);
  }
  return out;
}

// How many of the two runs' tokens agree before they part; a parting that
// is no near-tie of ours fails. An end token ends both.
std::size_t agreed_until_tie(const std::vector<Step>& ours, const std::vector<std::uint32_t>& theirs, double tol,
                             std::uint32_t end, const std::string& what) {
  std::size_t i = 0;
  for (; i < std::min(ours.size(), theirs.size()); ++i) {
    if (ours[i].token != theirs[i]) {
      EXPECT_LE(top_two_gap(ours[i].probs), 2 * tol)
          << what << ": greedy runs part at step " << i << " without a near-tie (" << ours[i].token << " vs "
          << theirs[i] << ", our top two " << top_two_gap(ours[i].probs) << " apart)";
      return i;
    }
    if (ours[i].token == end) return i + 1;
  }
  EXPECT_EQ(i, theirs.size()) << what << ": the reference's run is longer than ours";
  return i;
}

TEST(InferChatModel, TokenizerEncodesAsTheTokenizersLibrary) {
  const auto m = real_models::manifest();
  ASSERT_FALSE(m.is_null());
  auto tok = Tokenizer::from_file((fs::path(m["chat"]["F32"].get<std::string>()) / "tokenizer.json").string());
  ASSERT_TRUE(tok) << tok.error().detail;
  // Digits stand alone in this tokenizer; words, spaces, punctuation and
  // text outside ASCII go through the byte-level split.
  const std::vector<std::string> texts = {
      "What is the capital of France?", "Call 0800 123 4567 before 12:30, or in 2026.",
      "  two spaces,\ttabs\nand lines\n\n", "Café, naïve, Zürich — 日本語のノート 😀", "it's, they're, we'll"};
  const auto ref = real_models::reference(
      json{{"kind", "tokenize"}, {"checkpoint", m["chat_checkpoint"]}, {"texts", texts}});
  ASSERT_FALSE(ref.is_null());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto ours = tok->encode(texts[i], false, true);
    ASSERT_TRUE(ours) << texts[i];
    EXPECT_EQ(*ours, ref["ids"][i].get<std::vector<std::uint32_t>>()) << texts[i];
  }
}

TEST(InferChatModel, F32LogitsAndGreedyRunMatchTransformers) {
  const auto m = real_models::manifest();
  ASSERT_FALSE(m.is_null());
  const auto loaded = load(m["chat"]["F32"].get<std::string>());
  ASSERT_TRUE(loaded);
  const auto end = *loaded->tokenizer.token_to_id("<|im_end|>");
  std::vector<std::vector<std::uint32_t>> prompts;
  for (const char* p : kPrompts) prompts.push_back(*loaded->tokenizer.encode(p, false, false));
  testkit::TempDir dir;
  const fs::path logits_file = dir.path() / "logits.f32";
  const auto ref = real_models::reference(json{{"kind", "causal"},
                                               {"checkpoint", m["chat_checkpoint"]},
                                               {"prompts", prompts},
                                               {"positions", kPositions},
                                               {"steps", kSteps},
                                               {"logits_out", logits_file.string()}});
  ASSERT_FALSE(ref.is_null());
  const auto theirs_logits = real_models::read_floats(logits_file);
  const std::size_t vocab = loaded->model.config().vocab;
  Pool pool(2);
  std::size_t at = 0;
  for (std::size_t p = 0; p < prompts.size(); ++p) {
    std::vector<std::vector<float>> first;
    const auto ours = greedy_run(loaded->model, prompts[p], kSteps, pool, &first);
    double worst = 0;
    for (const auto& row : first) {
      ASSERT_LE(at + vocab, theirs_logits.size());
      for (std::size_t v = 0; v < vocab; ++v)
        worst = std::max(worst, std::abs(static_cast<double>(row[v]) - theirs_logits[at + v]));
      at += vocab;
    }
    EXPECT_LE(worst, 1e-3) << "prompt " << p << ": the logits of the first positions";
    const auto theirs = ref["greedy"][p].get<std::vector<std::uint32_t>>();
    // The run's tolerance: what a 1e-3 logit error moves a probability by.
    const std::size_t agreed = agreed_until_tie(ours, theirs, 1e-3, end, "F32, prompt " + std::to_string(p));
    std::printf("F32 prompt %zu: logits within %.2g of transformers; %zu of %zu greedy tokens equal\n", p, worst,
                agreed, theirs.size());
  }
}

// Quantised files: the greedy runs the same as llama.cpp's until a near-tie,
// and our next-token probabilities as near the exact ones (the F32 model's,
// fed the same tokens) as llama.cpp's are: a misread block or a wrong scale
// would take ours much further from them than the file's own rounding does.
TEST(InferChatModel, GreedyRunsMatchLlamaCppOnTheSameFile) {
  if (!testkit::oracles_available()) return;
  const auto m = real_models::manifest();
  ASSERT_FALSE(m.is_null());
  const auto exact = load(m["chat"]["F32"].get<std::string>());
  ASSERT_TRUE(exact);
  struct Case {
    const char* type;
    double tol;
  };
  const Case cases[] = {{"F16", 5e-3}, {"Q8_0", 5e-2}, {"Q4_K_M", 1e-1}};
  Pool pool(2);
  for (const auto& c : cases) {
    const fs::path dir = m["chat"][c.type].get<std::string>();
    const auto loaded = load(dir);
    ASSERT_TRUE(loaded) << c.type;
    const auto end = *loaded->tokenizer.token_to_id("<|im_end|>");
    double ours_off = 0, theirs_off = 0;
    for (std::size_t p = 0; p < std::size(kPrompts); ++p) {
      const auto ids = *loaded->tokenizer.encode(kPrompts[p], false, false);
      const auto ref = testkit::run_oracle("llama_forward.mjs", json{{"tokens", ids}, {"steps", kSteps}}.dump(),
                                           "'" + (dir / "model.gguf").string() + "'");
      ASSERT_EQ(ref.exit_code, 0) << ref.err;
      const auto out = json::parse(ref.out);
      ASSERT_FALSE(out.contains("skip")) << out["skip"].get<std::string>();
      const auto ours = greedy_run(loaded->model, ids, kSteps, pool);
      std::vector<std::uint32_t> theirs;
      for (const auto& s : out["steps"]) {
        theirs.push_back(s["token"].get<std::uint32_t>());
        if (theirs.back() == end) break;
      }
      const std::size_t agreed = agreed_until_tie(ours, theirs, c.tol, end,
                                                  std::string(c.type) + ", prompt " + std::to_string(p));
      // The exact probabilities along the shared run, one step at a time.
      auto session = Qwen2Session::create(exact->model, ids.size() + kSteps);
      ASSERT_TRUE(session);
      auto logits = session->forward(ids, &pool);
      double worst = 0;
      for (std::size_t i = 0; i < agreed && i < ours.size(); ++i) {
        ASSERT_TRUE(logits);
        const auto truth = softmax(*logits);
        for (const auto& e : out["steps"][i]["top"]) {
          const auto id = e[0].get<std::uint32_t>();
          worst = std::max(worst, std::abs(ours[i].probs[id] - e[1].get<double>()));
          ours_off = std::max(ours_off, std::abs(ours[i].probs[id] - truth[id]));
          theirs_off = std::max(theirs_off, std::abs(e[1].get<double>() - truth[id]));
        }
        if (i + 1 < agreed) logits = session->forward(std::span(&theirs[i], 1), &pool);
      }
      std::printf("%s prompt %zu: %zu of %zu greedy tokens equal llama.cpp's (probabilities within %.2g)\n", c.type,
                  p, agreed, theirs.size(), worst);
    }
    std::printf("%s: probabilities at most %.3g from the exact ones, llama.cpp's %.3g\n", c.type, ours_off,
                theirs_off);
    EXPECT_LE(ours_off, 1.25 * theirs_off + 1e-3) << c.type << ": ours are further from the exact probabilities";
  }
}

}  // namespace chat_model_test
