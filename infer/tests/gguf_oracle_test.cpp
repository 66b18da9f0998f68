// The tiny test models (tools/make_test_models.py) as the reference readers
// see them: @huggingface/gguf reads the same keys, shapes, types and offsets
// as our reader, and llama.cpp loads each file, tokenises a text as our
// tokenizer does and evaluates it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kelo_infer/gguf.hpp"
#include "kelo_infer/tokenizer.hpp"
#include "testkit/oracle.hpp"
#include "testkit/temp_dir.hpp"

namespace gguf_oracle_test {

using namespace kelo::infer;
using nlohmann::json;
namespace fs = std::filesystem;

// Each name serves twice: lowercased it is the suffix of the model's directory, and as written it
// is what type_name must return for a 2-D weight. The tests that walk this list pass no --types,
// so the generator's default run has to write all four.
const char* const kTypes[] = {"F32", "F16", "BF16", "Q8_0"};

// parent_path works on the text alone, so a trailing slash on the oracles directory would count as
// one of the two levels.
fs::path source_root() { return fs::path(testkit::oracles_dir()).parent_path().parent_path(); }

// The flags stay outside the quotes so that the shell splits them into separate arguments. A
// failed ASSERT leaves only this helper; the calling test goes on and fails again when it opens
// the file.
void make_models(const testkit::TempDir& dir, const std::string& flags = {}) {
  const std::string cmd = "/usr/bin/python3 '" + (source_root() / "tools" / "make_test_models.py").string() +
                          "' --out '" + dir.path().string() + "' " + flags + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char can be
  // negative, hence the step through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Empty when the oracles are not available or the script exits with an error; only the second
// records a failure here. A script that runs but has no reference to ask exits with 0 and answers
// with a "skip" reason, which comes back as ordinary JSON for the caller to look for.
std::optional<json> run(const std::string& mode, const fs::path& file, const std::string& input = {}) {
  if (!testkit::oracles_available()) return std::nullopt;
  const auto r = testkit::run_oracle("gguf_models.mjs", input, mode + " '" + file.string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.exit_code != 0) return std::nullopt;
  return json::parse(r.out);
}

// Checks that our reading of `file` equals the reference reader's; the
// reason when the reference cannot run here.
std::optional<std::string> reads_alike(const fs::path& file) {
  auto ours = gguf::open(file.string());
  EXPECT_TRUE(ours) << ours.error().detail;
  if (!ours) return std::nullopt;
  auto ref = run("parse", file);
  EXPECT_TRUE(ref);
  if (!ref) return std::nullopt;
  // GTEST_SKIP returns from the function it stands in and cannot return a value, so the reason is
  // handed up and the test itself skips.
  if (ref->contains("skip")) return (*ref)["skip"].get<std::string>();
  const auto& f = ours->file;
  EXPECT_EQ((*ref)["version"], f.version());
  EXPECT_EQ((*ref)["tensor_data_offset"], f.data_offset());
  // The loop below walks our keys only. Equal counts together with every one of our keys being
  // found mean the reference has no key that we lack.
  EXPECT_EQ((*ref)["kv"].size(), f.metadata().size());
  for (const auto& kv : f.metadata()) {
    SCOPED_TRACE(kv.key);
    // On a JSON object that is not const, operator[] adds a null for a missing key instead of
    // failing, so is_object is what detects an absent key.
    const auto& r = (*ref)["kv"][std::string(kv.key)];
    EXPECT_TRUE(r.is_object());
    if (!r.is_object()) continue;
    EXPECT_EQ(r["type"], static_cast<int>(kv.value.type));
    if (const auto* a = kv.value.as_array()) {
      EXPECT_EQ(r["elem"], static_cast<int>(a->elem));
      EXPECT_EQ(r["length"], a->count);
      // Only the first string is compared, and front() needs the count to be above 0.
      if (a->elem == gguf::ValueType::String && a->count > 0) {
        EXPECT_EQ(r["first"], std::string(a->strings().front()));
      }
    } else if (auto s = kv.value.as_string()) {
      EXPECT_EQ(r["value"], std::string(*s));
    } else if (auto d = kv.value.as_float()) {
      EXPECT_DOUBLE_EQ(r["value"].get<double>(), *d);
    } else if (auto b = kv.value.as_bool()) {
      EXPECT_EQ(r["value"], *b);
    } else if (auto i = kv.value.as_int()) {
      EXPECT_EQ(r["value"], *i);
    } else {
      // Dereferenced without a check: as_uint must hold a value for whatever all the accessors
      // above turned down.
      EXPECT_EQ(r["value"], *kv.value.as_uint());
    }
  }
  EXPECT_EQ((*ref)["tensors"].size(), f.tensors().size());
  // The size check above does not stop the function, so the loop is bounded by the shorter list.
  for (std::size_t i = 0; i < f.tensors().size() && i < (*ref)["tensors"].size(); ++i) {
    const auto& t = f.tensors()[i];
    const auto& r = (*ref)["tensors"][i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(r["name"], std::string(t.name));
    EXPECT_EQ(r["dtype"], static_cast<int>(t.type));
    EXPECT_EQ(r["offset"], t.offset);
    // Only the first n_dims entries of ne belong to the file's shape: a tensor written as {5} must
    // compare as [5], with no 1s after it.
    std::vector<std::uint64_t> shape(t.ne.begin(), t.ne.begin() + t.n_dims);
    EXPECT_EQ(r["shape"].get<std::vector<std::uint64_t>>(), shape);
  }
  return std::nullopt;
}

TEST(GgufOracle, TinyModelsReadAlikeInTheReferenceReader) {
  testkit::TempDir dir;
  make_models(dir);
  for (const char* type : kTypes) {
    SCOPED_TRACE(type);
    const fs::path file = dir / ("tiny-" + lower(type) + "/model.gguf");
    if (auto skip = reads_alike(file)) GTEST_SKIP() << *skip;
    auto ours = gguf::open(file.string());
    ASSERT_TRUE(ours);
    const auto& f = ours->file;
    // The weights are 2-D in the file's type, norms and biases F32.
    EXPECT_EQ(type_name(f.tensor("blk.1.ffn_down.weight")->type), type);
    EXPECT_EQ(f.tensor("blk.1.attn_k.bias")->type, TensorType::F32);
    EXPECT_EQ(*f.get_string("general.architecture"), "qwen2");
    EXPECT_EQ(*f.get_uint("qwen2.attention.head_count_kv"), 2u);
  }
}

TEST(GgufOracle, BlockTypeModelsReadAlikeInTheReferenceReader) {
  testkit::TempDir dir;
  make_models(dir, "--types Q4_0,Q4_1,Q5_0,Q5_1,Q2_K,Q3_K,Q4_K,Q5_K,Q6_K,Q4_K_M");
  // Q4_K_M is left out of this loop because it names a mix, not a tensor type; its tensors are
  // checked one by one below.
  for (const char* type : {"Q4_0", "Q4_1", "Q5_0", "Q5_1", "Q2_K", "Q3_K", "Q4_K", "Q5_K", "Q6_K"}) {
    SCOPED_TRACE(type);
    const fs::path file = dir / ("tiny-" + lower(type) + "/model.gguf");
    if (auto skip = reads_alike(file)) GTEST_SKIP() << *skip;
    auto ours = gguf::open(file.string());
    ASSERT_TRUE(ours);
    EXPECT_EQ(type_name(ours->file.tensor("token_embd.weight")->type), type);
    EXPECT_EQ(type_name(ours->file.tensor("blk.1.ffn_down.weight")->type), type);
    // ne[0] is the row length. ffn_down maps the ff width of 512 back to 256, so its rows hold 512
    // values, two whole blocks of a K type.
    EXPECT_EQ(ours->file.tensor("blk.1.ffn_down.weight")->ne[0], 512u);
  }
  // The Q4_K_M mix: the second of two layers is one a Q4_K_M file gives more bits.
  const fs::path mixed = dir / "tiny-q4_k_m/model.gguf";
  if (auto skip = reads_alike(mixed)) GTEST_SKIP() << *skip;
  auto ours = gguf::open(mixed.string());
  ASSERT_TRUE(ours);
  // attn_v and ffn_down are listed for both layers because their type changes between them: Q5_0
  // becomes Q8_0 and Q4_K becomes Q6_K.
  const std::pair<const char*, const char*> layout[] = {
      {"token_embd.weight", "Q8_0"},         {"blk.0.attn_q.weight", "Q5_0"},  {"blk.0.attn_k.weight", "Q5_0"},
      {"blk.0.attn_output.weight", "Q5_0"},  {"blk.0.ffn_gate.weight", "Q5_0"}, {"blk.0.ffn_up.weight", "Q5_0"},
      {"blk.0.attn_v.weight", "Q5_0"},       {"blk.1.attn_v.weight", "Q8_0"},  {"blk.0.ffn_down.weight", "Q4_K"},
      {"blk.1.ffn_down.weight", "Q6_K"},     {"blk.1.attn_norm.weight", "F32"},
  };
  for (const auto& [name, type] : layout) EXPECT_EQ(type_name(ours->file.tensor(name)->type), type) << name;
}

TEST(GgufOracle, OurWritersFilesReadAlikeInTheReferenceReader) {
  testkit::TempDir dir;
  for (std::uint32_t version : {2u, 3u}) {
    for (std::uint32_t align : {32u, 64u}) {
      SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(align));
      gguf::Writer w(version);
      w.set_alignment(align);
      w.set("u8", gguf::WValue::u8(200));
      w.set("i8", gguf::WValue::i8(-100));
      w.set("u16", gguf::WValue::u16(60000));
      w.set("i16", gguf::WValue::i16(-30000));
      w.set("u32", gguf::WValue::u32(4000000000u));
      w.set("i32", gguf::WValue::i32(-2000000000));
      w.set("f32", gguf::WValue::f32(0.1f));
      w.set("bool", gguf::WValue::boolean(false));
      w.set("str", gguf::WValue::str("日本語 ĠĠ"));
      // 2^40 does not fit in 32 bits but is below 2^53, so the JavaScript reader can still give it
      // exactly as a number.
      w.set("u64", gguf::WValue::u64(1ull << 40));
      w.set("i64", gguf::WValue::i64(-(1ll << 40)));
      w.set("f64", gguf::WValue::f64(-2.5e-300));
      w.set("strs", gguf::WValue::strings({"a", "", "<|im_end|>"}));
      w.set("ints", gguf::WValue::array(gguf::ValueType::Int16, {gguf::WValue::i16(-1), gguf::WValue::i16(2)}));
      // The byte counts must match the shapes exactly or finish() refuses: 3 * 2 * 4 = 24 for F32,
      // 5 * 2 = 10 for F16, 6 * 2 = 12 for BF16, and for Q8_0 three rows of two 34-byte blocks.
      w.add_tensor("f32", TensorType::F32, {3, 2}, std::vector<std::uint8_t>(24, 1));
      w.add_tensor("f16", TensorType::F16, {5}, std::vector<std::uint8_t>(10, 2));
      w.add_tensor("bf16", TensorType::BF16, {1, 2, 1, 3}, std::vector<std::uint8_t>(12, 3));
      w.add_tensor("q8_0", TensorType::Q8_0, {64, 3}, std::vector<std::uint8_t>(6 * 34, 4));
      auto bytes = w.finish();
      ASSERT_TRUE(bytes) << bytes.error().detail;
      const fs::path file = dir / ("w" + std::to_string(version) + "-" + std::to_string(align) + ".gguf");
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before either reader opens the file.
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      if (auto skip = reads_alike(file)) GTEST_SKIP() << *skip;
    }
  }
}

TEST(GgufOracle, TinyModelsLoadInLlamaCppAndTokeniseAsOurTokenizer) {
  testkit::TempDir dir;
  make_models(dir);
  const std::string text = "<|im_start|>user\nHello, what's the capital of France?<|im_end|>\n";
  for (const char* type : kTypes) {
    SCOPED_TRACE(type);
    const fs::path model = dir / ("tiny-" + lower(type) + "/model.gguf");
    auto ref = run("llama", model, text);
    ASSERT_TRUE(ref);
    if (ref->contains("skip")) GTEST_SKIP() << (*ref)["skip"].get<std::string>();
    auto tok = Tokenizer::from_file((dir / ("tiny-" + lower(type) + "/tokenizer.json")).string());
    ASSERT_TRUE(tok) << tok.error().detail;
    EXPECT_EQ((*ref)["tokens"].get<std::vector<std::uint32_t>>(), *tok->encode(text, true));
    EXPECT_EQ((*ref)["eos"], *tok->token_to_id("<|im_end|>"));
    // One evaluation ran and gave a distribution over this vocabulary.
    const auto next = (*ref)["next"].get<std::uint32_t>();
    EXPECT_LT(next, tok->vocab_size());
    EXPECT_GT((*ref)["top"][0][1].get<double>(), 0.0);
  }
}

TEST(GgufOracle, GeneratorIsDeterministicAndCanUntieTheOutput) {
  testkit::TempDir a, b;
  make_models(a, "--types Q8_0");
  make_models(b, "--types Q8_0 --untied");
  auto x = gguf::open((a / "tiny-q8_0/model.gguf").string());
  auto y = gguf::open((b / "tiny-q8_0/model.gguf").string());
  ASSERT_TRUE(x && y);
  EXPECT_FALSE(x->file.find_tensor("output.weight"));
  ASSERT_TRUE(y->file.find_tensor("output.weight"));
  // The same tensor has the same bytes whatever else the file holds.
  auto ex = x->file.tensor("blk.0.attn_q.weight"), ey = y->file.tensor("blk.0.attn_q.weight");
  ASSERT_TRUE(ex && ey);
  // The form with four iterators compares the lengths as well, so a tensor that is merely a prefix
  // of the other does not pass.
  EXPECT_TRUE(std::equal(ex->data.begin(), ex->data.end(), ey->data.begin(), ey->data.end()));
}

}  // namespace gguf_oracle_test
