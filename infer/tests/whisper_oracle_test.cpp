// The Whisper encoder-decoder against an independent torch forward (float64)
// on the tiny test models our converter wrote from a checkpoint: the encoder
// output and the first step's logits of three windows within the type's
// tolerance, and each window's greedy tokens the same. A divergence where our
// top two are within twice the tolerance is a tie either side may break, and
// ends that window's comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelo_infer/gguf.hpp"
#include "kelo_infer/pool.hpp"
#include "kelo_infer/tokenizer.hpp"
#include "kelo_infer/whisper.hpp"
#include "testkit/temp_dir.hpp"
#include "whisper_fixture.hpp"

namespace whisper_oracle_test {

using namespace kelo::infer;
using namespace whisper_fixture;
namespace fs = std::filesystem;

std::string torch_python() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    const std::string cmd = std::string(py) + " -c 'import torch' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return {};
}

std::vector<double> read_doubles(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> out(raw.size() / 8);
  std::memcpy(out.data(), raw.data(), out.size() * 8);
  return out;
}

std::uint32_t argmax(const std::vector<float>& v) {
  std::uint32_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] > v[best]) best = static_cast<std::uint32_t>(i);
  return best;
}

TEST(InferWhisperOracle, EncoderLogitsAndGreedyTokensMatchTorch) {
  KELO_SKIP_UNAVAILABLE_PATH();
  const std::string py = torch_python();
  if (py.empty()) GTEST_SKIP() << "torch (python3-torch) is not installed: the torch forward is not compared";
  const Models& models = tiny_models();
  constexpr std::size_t kWindows = 3;
  const auto mel = random_mel(80, kWindows, 21);
  // The encoder widens every weight to F32, so its only error is the order
  // of sums whatever the type; the decoder's products meet activations
  // rounded as the weight type is (F16, 8-bit blocks).
  struct Case {
    const char* type;
    double enc_tol, tol;
  } cases[] = {{"F32", 1e-4, 1e-4}, {"F16", 2e-3, 2e-3}, {"Q8_0", 1e-3, 2e-2}};
  Pool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Loaded m = load(models.dir(c.type));
    const WhisperTokenIds ids = token_ids(*m.tokenizer);
    const auto banned = banned_tokens(ids, m.config);
    testkit::TempDir dir;
    std::ofstream(dir / "mel.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(mel.data()), static_cast<std::streamsize>(mel.size() * 4));
    // A window's full 224 steps cost torch's whole-window decoder minutes;
    // 64 reach well past where rounding would part two decoders.
    const std::size_t steps = 64;
    nlohmann::json job = {{"checkpoint", models.checkpoint().string()},
                          {"type", c.type},
                          {"windows", kWindows},
                          {"prompt", ids.prompt()},
                          {"banned", banned},
                          {"banned_first", {ids.eot}},
                          {"steps", steps},
                          {"eot", ids.eot}};
    std::ofstream(dir / "job.json") << job.dump();
    const std::string script =
        (fs::path(KELO_TEST_DATA_DIR).parent_path() / "oracles" / "whisper_forward.py").string();
    const std::string cmd = py + " " + script + " " + dir.path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto enc_ref = read_doubles(dir / "encoder.bin");
    const auto logits_ref = read_doubles(dir / "logits.bin");
    const auto tokens_ref = nlohmann::json::parse(std::ifstream(dir / "tokens.json"));

    auto session = WhisperSession::create(*m.model);
    ASSERT_TRUE(session) << session.error().detail;
    const std::size_t window = 80 * 3000, d = m.config.d_model, P = m.config.max_source_positions;
    const std::size_t vocab = m.config.vocab_size;
    ASSERT_EQ(enc_ref.size(), kWindows * P * d);
    ASSERT_EQ(logits_ref.size(), kWindows * vocab);
    double worst_enc = 0, worst_logit = 0, logit_scale = 1;
    for (const double v : logits_ref) logit_scale = std::max(logit_scale, std::fabs(v));
    for (std::size_t w = 0; w < kWindows; ++w) {
      ASSERT_TRUE(session->encode(std::span<const float>(mel.data() + w * window, window), &pool));
      const auto enc = session->encoder_output();
      ASSERT_EQ(enc.size(), P * d);
      for (std::size_t i = 0; i < enc.size(); ++i)
        worst_enc = std::max(worst_enc, std::fabs(enc[i] - enc_ref[w * P * d + i]));

      std::vector<std::uint32_t> toks = ids.prompt();
      std::vector<std::uint32_t> ours;
      session->clear_decoder_cache();
      const auto& theirs = tokens_ref[w];
      for (std::size_t step = 0; step < steps; ++step) {
        auto logits = session->decode(toks, &pool);
        ASSERT_TRUE(logits) << logits.error().detail;
        std::vector<float> l(logits->begin(), logits->end());
        if (step == 0)
          for (std::size_t i = 0; i < vocab; ++i)
            worst_logit = std::max(worst_logit, std::fabs(l[i] - logits_ref[w * vocab + i]));
        for (const auto b : banned) l[b] = -INFINITY;
        if (step == 0) l[ids.eot] = -INFINITY;
        const std::uint32_t best = argmax(l);
        const std::uint32_t their_token = step < theirs.size() ? theirs[step].get<std::uint32_t>() : ids.eot;
        if (best != their_token) {
          // Where the two part, ours must be a near tie.
          EXPECT_LE(l[best] - l[their_token], 2 * c.tol * logit_scale)
              << "window " << w << ": greedy runs part at step " << step << " without a tie (" << best << " vs "
              << their_token << ")";
          break;
        }
        if (best == ids.eot) break;
        ours.push_back(best);
        toks.push_back(best);
      }
      std::printf("%s window %zu: %zu greedy tokens (torch %zu)\n", c.type, w, ours.size(), theirs.size());
    }
    // The encoder's output is layer-normed (values near 1); logits are held
    // to the same tolerance relative to their largest magnitude.
    std::printf("%s: largest encoder difference %.3g, first-step logit difference %.3g (logits up to %.3g)\n",
                c.type, worst_enc, worst_logit, logit_scale);
    EXPECT_LE(worst_enc, c.enc_tol) << "encoder output";
    EXPECT_LE(worst_logit / logit_scale, c.tol) << "first-step logits";
  }
}

}  // namespace whisper_oracle_test
