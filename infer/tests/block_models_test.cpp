// The tiny models of every block type (tools/make_test_models.py: 2 layers,
// d 256, ff 512, random valid blocks) through the whole forward pass: a
// prompt in one pass gives the logits of the same tokens fed one at a time,
// on every CPU path (registered per path beside the kernels' tests).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo_infer/gguf.hpp"
#include "kelo_infer/pool.hpp"
#include "kelo_infer/qwen2.hpp"
#include "qwen2_file.hpp"
#include "testkit/temp_dir.hpp"

namespace block_models_test {

using namespace kelo::infer;
namespace fs = std::filesystem;

class InferQwen2Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kelo::cpu::requested_path_unavailable())
      GTEST_SKIP() << "this CPU does not run the path KELO_CPU_PATH asks for";
  }
};

using qwen2_file::config_of;

TEST_F(InferQwen2Blocks, APromptInOnePassGivesTheLogitsOfSingleSteps) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "numpy (python3-numpy) is not installed: the block-type models are not written";
  testkit::TempDir dir;
  const fs::path tool = fs::path(KELO_TEST_DATA_DIR).parent_path().parent_path().parent_path() / "tools" /
                        "make_test_models.py";
  const std::string cmd = "/usr/bin/python3 '" + tool.string() + "' --out '" + dir.path().string() +
                          "' --types Q4_0,Q4_1,Q5_0,Q5_1,Q2_K,Q3_K,Q4_K,Q5_K,Q6_K,Q4_K_M >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Pool pool(3);
  for (const char* type : {"q4_0", "q4_1", "q5_0", "q5_1", "q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_k_m"}) {
    SCOPED_TRACE(type);
    auto loaded = gguf::open((dir.path() / (std::string("tiny-") + type) / "model.gguf").string());
    ASSERT_TRUE(loaded) << loaded.error().detail;
    const auto model = Qwen2Model::build(config_of(loaded->file), loaded->file.lookup());
    ASSERT_TRUE(model) << model.error().detail;
    const std::uint32_t vocab = config_of(loaded->file).vocab;
    // 8 tokens: two groups of four through the prompt pass's four-token products.
    const std::vector<std::uint32_t> tokens = {17, 301, 5, 88, 250, 3, 199, 42};
    for (Pool* p : {static_cast<Pool*>(nullptr), &pool}) {
      auto one = Qwen2Session::create(*model, tokens.size());
      auto steps = Qwen2Session::create(*model, tokens.size());
      ASSERT_TRUE(one && steps);
      ASSERT_TRUE(one->forward(tokens, p, true));
      for (std::size_t t = 0; t < tokens.size(); ++t) {
        const auto l = steps->forward(std::span(&tokens[t], 1), p);
        ASSERT_TRUE(l);
        const auto batch = one->logits(t);
        ASSERT_EQ(batch.size(), vocab);
        double scale = 0.0;
        for (const float v : *l) scale = std::max(scale, std::fabs(static_cast<double>(v)));
        for (std::size_t v = 0; v < vocab; ++v)
          ASSERT_LE(std::fabs(static_cast<double>(batch[v]) - (*l)[v]), 1e-5 * scale)
              << "position " << t << " token " << v;
      }
    }
  }
}

}  // namespace block_models_test
