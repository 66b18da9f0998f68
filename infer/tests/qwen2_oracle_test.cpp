// Our Qwen2 forward pass against llama.cpp (node-llama-cpp, an F32 key/value cache, flash attention off)
// on the tiny test models of every stored type (the block types' models are random valid blocks, so a
// misread field of any block shows): the same greedy 32-token continuation (64 for the Q4_K_M mix), and
// next-token probabilities within the type's tolerance. A divergence where our top two are within twice the tolerance
// is a tie either side may break, and ends the comparison there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kelo_infer/gguf.hpp"
#include "kelo_infer/pool.hpp"
#include "kelo_infer/qwen2.hpp"
#include "kelo_infer/sampler.hpp"
#include "kelo_infer/tokenizer.hpp"
#include "qwen2_file.hpp"
#include "testkit/oracle.hpp"
#include "testkit/temp_dir.hpp"

namespace qwen2_oracle_test {

using namespace kelo::infer;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kSteps = 32;

fs::path source_root() { return fs::path(testkit::oracles_dir()).parent_path().parent_path(); }

using qwen2_file::config_of;

using qwen2_file::softmax;

struct Step {
  std::uint32_t token;
  std::vector<double> probs;
};

TEST(InferQwen2Oracle, GreedyRunsAndProbabilitiesMatchLlamaCpp) {
  if (!testkit::oracles_available()) return;
  testkit::TempDir dir;
  const std::string cmd = "/usr/bin/python3 '" + (source_root() / "tools" / "make_test_models.py").string() +
                          "' --out '" + dir.path().string() +
                          "' --types F32,F16,BF16,Q8_0,Q4_0,Q4_1,Q5_0,Q5_1,Q2_K,Q3_K,Q4_K,Q5_K,Q6_K,Q4_K_M >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Real mixes besides our writer's: llama.cpp's own quantiser turns the F16
  // model into its Q4_K_M and Q6_K files.
  for (const auto& [name, type] : {std::pair{"llama-q4_k_m", "Q4_K_M"}, std::pair{"llama-q6_k", "Q6_K"}}) {
    const fs::path out = dir.path() / (std::string("tiny-") + name);
    fs::create_directories(out);
    fs::copy_file(dir.path() / "tiny-f16" / "tokenizer.json", out / "tokenizer.json");
    const std::string q = std::string("'") + KELO_LLAMA_QUANTIZE + "' '" + (dir.path() / "tiny-f16" / "model.gguf").string() +
                          "' '" + (out / "model.gguf").string() + "' " + type + " 2 >/dev/null 2>&1";
    ASSERT_EQ(std::system(q.c_str()), 0) << q;
  }
  struct Case {
    const char* type;
    double tol;
    std::size_t steps = kSteps;
  };
  // BF16 activations keep 8 bits: a last-place change upstream (the order
  // of an attention sum) flips a rounding now and then and moves a
  // probability by about 1e-3, on either side.
  const Case cases[] = {{"f32", 1e-4},  {"f16", 1e-3},  {"bf16", 2e-3},  {"q8_0", 2e-2}, {"q4_0", 2e-2},
                        {"q4_1", 2e-2}, {"q5_0", 2e-2}, {"q5_1", 2e-2},  {"q2_k", 2e-2}, {"q3_k", 2e-2},
                        {"q4_k", 2e-2}, {"q5_k", 2e-2}, {"q6_k", 2e-2},  {"q4_k_m", 2e-2, 64},
                        {"llama-q4_k_m", 2e-2, 64}, {"llama-q6_k", 2e-2}};
  const char* prompts[] = {
      "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nHello there, how are you "
      "today?<|im_end|>\n<|im_start|>assistant\n",
      "The quick brown fox jumps over the lazy dog. 12345 日本",
  };
  Pool pool(2);
  for (const auto& c : cases) {
    const fs::path model_dir = dir.path() / (std::string("tiny-") + c.type);
    auto loaded = gguf::open((model_dir / "model.gguf").string());
    ASSERT_TRUE(loaded) << c.type;
    auto model = Qwen2Model::build(config_of(loaded->file), loaded->file.lookup());
    ASSERT_TRUE(model) << model.error().detail;
    auto tok = Tokenizer::from_file((model_dir / "tokenizer.json").string());
    ASSERT_TRUE(tok);
    for (const char* prompt : prompts) {
      const auto ids = *tok->encode(prompt, true, false);
      const auto ref = testkit::run_oracle("llama_forward.mjs", json{{"tokens", ids}, {"steps", c.steps}}.dump(),
                                           "'" + (model_dir / "model.gguf").string() + "'");
      ASSERT_EQ(ref.exit_code, 0) << ref.err;
      const auto theirs = json::parse(ref.out);
      if (theirs.contains("skip")) GTEST_SKIP() << theirs["skip"].get<std::string>();
      // Ours, greedily.
      auto session = Qwen2Session::create(*model, ids.size() + c.steps);
      ASSERT_TRUE(session);
      auto logits = session->forward(ids, &pool);
      ASSERT_TRUE(logits);
      std::vector<Step> ours;
      for (std::size_t i = 0; i < c.steps; ++i) {
        const auto id = *greedy(*logits);
        ours.push_back({id, softmax(*logits)});
        if (i + 1 < c.steps) logits = session->forward(std::span(&id, 1), &pool);
        ASSERT_TRUE(logits);
      }
      const auto& steps = theirs["steps"];

      ASSERT_EQ(steps.size(), c.steps) << c.type;
      std::size_t agreed = 0;
      for (std::size_t i = 0; i < c.steps; ++i) {
        const auto& p = ours[i].probs;
        for (const auto& entry : steps[i]["top"]) {
          const auto id = entry[0].get<std::uint32_t>();
          ASSERT_LT(id, p.size());
          EXPECT_NEAR(p[id], entry[1].get<double>(), c.tol) << c.type << " step " << i << " id " << id;
        }
        const auto their_token = steps[i]["token"].get<std::uint32_t>();
        if (their_token == ours[i].token) {
          ++agreed;
          continue;
        }
        std::vector<double> sorted = p;
        std::nth_element(sorted.begin(), sorted.begin() + 1, sorted.end(), std::greater<>());
        EXPECT_LE(sorted[0] - sorted[1], 2 * c.tol)
            << c.type << ": greedy runs part at step " << i << " without a tie (" << ours[i].token << " vs "
            << their_token << ")";
        break;  // past a tie the two continuations differ
      }
      std::printf("%s: %zu of %zu greedy tokens equal llama.cpp's\n", c.type, agreed, c.steps);
    }
  }
}

}  // namespace qwen2_oracle_test
