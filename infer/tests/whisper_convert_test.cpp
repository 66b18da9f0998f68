// tools/whisper_to_gguf.py: the stored types and ggml dimension order of each
// kind of tensor, the same file from torch's .bin as from safetensors (with
// or without the "model." prefix, a tied proj_out dropped), and an untied
// output projection refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kelo_infer/gguf.hpp"
#include "kelo_infer/tokenizer.hpp"
#include "testkit/temp_dir.hpp"
#include "whisper_fixture.hpp"

namespace whisper_convert_test {

using namespace kelo::infer;
using namespace whisper_fixture;

// Checks what the converter script writes: it opens the resulting GGUF files, looks tokens up
// through the loaded tokenizer, and compares whole files byte for byte. The first two tests read
// the models that tiny_models() builds once per program. The third writes checkpoints of its own
// into a temporary directory through python(), converts them there and compares the results. A
// file that cannot be opened reads as an empty string here, so a reference has to be checked for
// being non-empty before an equality means anything.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only a zero status counts as yes, so a missing interpreter gives the same answer as a missing
// torch module.
bool has_torch() { return std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0; }

// Runs python with the converter's directory on its path.
int python(const std::string& code) {
  // The process id keeps test programs that run at the same time from overwriting each other's
  // script. Within one process the name is the same on each call, so calls must not overlap.
  const fs::path script = fs::temp_directory_path() / ("kelo-convert-" + std::to_string(::getpid()) + ".py");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before the interpreter reads it. The directory lands in a single-quoted Python literal,
  // so it must hold no quote.
  std::ofstream(script) << "import sys\nsys.path.insert(0, '" << (source_root() / "tools").string() << "')\n"
                        << code;
  // This is the raw status of std::system, not the exit code itself, so callers should only
  // compare it with 0.
  const int rc = std::system(("/usr/bin/python3 '" + script.string() + "'").c_str());
  fs::remove(script);
  return rc;
}

TEST(InferWhisperConvert, StoresEachTensorInItsTypeAndGgmlOrder) {
  const Models& models = tiny_models();
  // Q8_0 is the file to look at because all three stored types appear in it: quantized matrices,
  // F16 convolutions and positions, F32 norms and biases.
  auto f = gguf::open((models.dir("Q8_0") / "model.gguf").string());
  ASSERT_TRUE(f) << f.error().detail;
  struct Case {
    const char* name;
    TensorType type;
    // The fastest-varying dimension comes first, the reverse of torch's order, padded with 1 up to
    // four. A torch convolution weight of shape (64, 80, 3) is therefore {3, 80, 64, 1}.
    std::array<std::uint64_t, 4> ne;
  } cases[] = {
      // Rows of 3 taps are no whole Q8_0 blocks: convolutions stay F16.
      {"model.encoder.conv1.weight", TensorType::F16, {3, 80, 64, 1}},
      {"model.encoder.conv2.weight", TensorType::F16, {3, 64, 64, 1}},
      {"model.encoder.conv1.bias", TensorType::F32, {64, 1, 1, 1}},
      {"model.encoder.embed_positions.weight", TensorType::F16, {64, 1500, 1, 1}},
      {"model.encoder.layers.1.self_attn.q_proj.weight", TensorType::Q8_0, {64, 64, 1, 1}},
      {"model.encoder.layers.0.fc1.weight", TensorType::Q8_0, {64, 256, 1, 1}},
      {"model.encoder.layers.0.fc2.weight", TensorType::Q8_0, {256, 64, 1, 1}},
      {"model.encoder.layer_norm.weight", TensorType::F32, {64, 1, 1, 1}},
      {"model.decoder.embed_tokens.weight", TensorType::Q8_0, {64, 2110, 1, 1}},
      {"model.decoder.embed_positions.weight", TensorType::F16, {64, 448, 1, 1}},
      {"model.decoder.layers.1.encoder_attn.v_proj.bias", TensorType::F32, {64, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const auto* t = f->file.find_tensor(c.name);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->type, c.type) << c.name;
    EXPECT_EQ(t->ne, c.ne) << c.name;
  }
  // Key projections have no bias, and a tied proj_out repeats embed_tokens, so neither may appear
  // in the file.
  for (const char* absent : {"model.encoder.layers.0.self_attn.k_proj.bias", "proj_out.weight"})
    EXPECT_EQ(f->file.find_tensor(absent), nullptr) << absent;
  EXPECT_EQ(*f->file.get_string("general.architecture"), "whisper");
}

// The test models' tokenizer: Whisper's special tokens in their usual order
// after the byte-level vocabulary, skipped when decoding.
TEST(InferWhisperConvert, TestTokenizerHasTheSpecialTokensInTheirUsualOrder) {
  const Loaded m = load(tiny_models().dir("F32"));
  // load() reports failures without stopping the test and can return with an empty tokenizer, so
  // this must hold before the dereference below.
  ASSERT_TRUE(m.tokenizer);
  const Tokenizer& t = *m.tokenizer;
  const std::uint32_t eot = *t.token_to_id("<|endoftext|>");
  struct Case {
    const char* token;
    // Languages fill offsets 2 to 100. Timestamps start at 107 and advance 0.02 s per id, so 30.00
    // lies 1500 steps on, at 107 + 1500 = 1607.
    std::uint32_t offset;  // from <|endoftext|>
  } cases[] = {{"<|startoftranscript|>", 1}, {"<|en|>", 2},        {"<|zh|>", 3},
               {"<|su|>", 100},              {"<|translate|>", 101}, {"<|transcribe|>", 102},
               {"<|nocaptions|>", 105},      {"<|notimestamps|>", 106}, {"<|0.00|>", 107},
               {"<|0.02|>", 108},            {"<|30.00|>", 1607}};
  for (const auto& c : cases) {
    const auto id = t.token_to_id(c.token);
    ASSERT_TRUE(id.has_value()) << c.token;
    EXPECT_EQ(*id, eot + c.offset) << c.token;
    EXPECT_TRUE(t.is_special(*id)) << c.token;
  }
  EXPECT_EQ(t.vocab_size(), m.config.vocab_size);
  // Byte b is token b; the prompt's specials vanish from the text.
  const std::uint32_t ids[] = {eot + 1, eot + 2, eot + 102, eot + 106, 'H', 'i', '!', eot};
  // The character 'H' converts to id 72, which is also its byte. Four specials before the text and
  // one after it must leave no trace.
  EXPECT_EQ(t.decode(ids, true), "Hi!");
}

TEST(InferWhisperConvert, TorchBinGivesTheSameFileAndAnUntiedOutputIsRefused) {
  if (!has_torch()) GTEST_SKIP() << "torch (python3-torch) is not installed";
  const Models& models = tiny_models();
  testkit::TempDir dir;
  // Both paths are pasted into single-quoted Python literals below. The 'bare' copy cuts the first
  // six characters off each key without looking at them, so every key in the safetensors file must
  // begin with "model.". Doubling the weights makes the 'untied' projection differ from the
  // embedding.
  const std::string ck = models.checkpoint().string(), out = dir.path().string();
  // The safetensors checkpoint as torch .bin files: with the prefix and a
  // tied proj_out, without the prefix, and with an untied proj_out.
  ASSERT_EQ(python("import os, shutil, torch\n"
                   "from whisper_to_gguf import read_safetensors, convert\n"
                   "ck, out = '" + ck + "', '" + out + "'\n"
                   "sd = read_safetensors(os.path.join(ck, 'model.safetensors'))\n"
                   "def save(name, tensors):\n"
                   "    d = os.path.join(out, name)\n"
                   "    os.makedirs(d)\n"
                   "    for f in ('config.json', 'tokenizer.json'):\n"
                   "        shutil.copyfile(os.path.join(ck, f), os.path.join(d, f))\n"
                   "    torch.save({k: torch.from_numpy(v.copy()) for k, v in tensors.items()},\n"
                   "               os.path.join(d, 'pytorch_model.bin'))\n"
                   "tied = dict(sd)\n"
                   "tied['proj_out.weight'] = sd['model.decoder.embed_tokens.weight']\n"
                   "save('tied', tied)\n"
                   "save('bare', {k[len('model.'):]: v for k, v in sd.items()})\n"
                   "untied = dict(tied)\n"
                   "untied['proj_out.weight'] = untied['proj_out.weight'] * 2\n"
                   "save('untied', untied)\n"
                   "convert(ck, os.path.join(out, 'from-safetensors'), 'F16')\n"
                   "convert(os.path.join(out, 'tied'), os.path.join(out, 'from-tied'), 'F16')\n"
                   "convert(os.path.join(out, 'bare'), os.path.join(out, 'from-bare'), 'F16')\n"),
            0);
  const std::string ref = file_bytes(dir / "from-safetensors" / "model.gguf");
  ASSERT_FALSE(ref.empty());
  // Whole-file equality covers metadata, tensor order and padding as well as values, so the
  // converter must not let the input's format or location leak into its output.
  EXPECT_EQ(ref, file_bytes(models.dir("F16") / "model.gguf"));
  EXPECT_EQ(file_bytes(dir / "from-tied" / "model.gguf"), ref);
  EXPECT_EQ(file_bytes(dir / "from-bare" / "model.gguf"), ref);
  EXPECT_EQ(file_bytes(dir / "from-tied" / "tokenizer.json"), file_bytes(models.checkpoint() / "tokenizer.json"));
  EXPECT_EQ(file_bytes(dir / "from-tied" / "config.json"), file_bytes(models.checkpoint() / "config.json"));

  // A pipeline's status is that of its last command, so 0 means grep found the message, not that
  // the conversion succeeded. 2>&1 stands before the pipe so that grep sees stderr too.
  const std::string untied = "/usr/bin/python3 '" + (source_root() / "tools" / "whisper_to_gguf.py").string() +
                             "' --checkpoint '" + (dir / "untied").string() + "' --out '" +
                             (dir / "from-untied").string() + "' 2>&1 | grep -q 'untied output is not read'";
  EXPECT_EQ(std::system(untied.c_str()), 0) << "an untied proj_out.weight is refused by name";
  // The refusal must leave no model file behind that a later load could pick up.
  EXPECT_FALSE(fs::exists(dir / "from-untied" / "model.gguf"));
}

}  // namespace whisper_convert_test
