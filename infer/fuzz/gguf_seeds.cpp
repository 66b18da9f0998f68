// Writes the fuzzer's seed files with our GGUF writer: every value type,
// nested arrays, each tensor type, both alignments.
//   infer_gguf_seeds DIR
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kelo_infer/gguf.hpp"

using namespace kelo::infer;
using namespace kelo::infer::gguf;

namespace {

// When finish refuses the contents, the program exits with status 1 before the path is opened, so
// no file is made for that seed; seeds saved earlier stay on disk.
void save(const std::string& path, const Writer& w) {
  auto made = w.finish();
  if (!made) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), made.error().detail.c_str());
    std::exit(1);
  }
  const auto& bytes = *made;
  // Binary mode keeps newline bytes from being translated, and the temporary stream flushes and
  // closes at the end of this statement.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Two alignments by two versions give four files, such as seed-v2-a64.gguf.
  for (std::uint32_t align : {32u, 64u}) {
    for (std::uint32_t version : {2u, 3u}) {
      Writer w(version);
      w.set_alignment(align);
      w.set("general.architecture", WValue::str("qwen2"));
      w.set("u8", WValue::u8(1));
      w.set("i8", WValue::i8(-1));
      w.set("u16", WValue::u16(2));
      w.set("i16", WValue::i16(-2));
      w.set("u32", WValue::u32(3));
      w.set("i32", WValue::i32(-3));
      w.set("f32", WValue::f32(0.5f));
      w.set("bool", WValue::boolean(true));
      w.set("u64", WValue::u64(4));
      w.set("i64", WValue::i64(-4));
      w.set("f64", WValue::f64(0.25));
      w.set("tokenizer.ggml.tokens", WValue::strings({"a", "b", "ab", "<|im_end|>"}));
      // The second inner array is empty, so a reader also meets a count of 0 inside a nested
      // array.
      w.set("nested", WValue::array(ValueType::Array, {WValue::strings({"x"}), WValue::strings({})}));
      // Data sizes must match type and shape exactly or finish refuses: here 4 * 2 values of 4
      // bytes make 32.
      w.add_tensor("f32", TensorType::F32, {4, 2}, std::vector<std::uint8_t>(32, 1));
      w.add_tensor("f16", TensorType::F16, {8}, std::vector<std::uint8_t>(16, 2));
      w.add_tensor("bf16", TensorType::BF16, {2, 1, 1, 2}, std::vector<std::uint8_t>(8, 3));
      // Each row of 32 values is one 34-byte block, so two rows take 68 bytes.
      w.add_tensor("q8_0", TensorType::Q8_0, {32, 2}, std::vector<std::uint8_t>(68, 4));
      save(dir + "/seed-v" + std::to_string(version) + "-a" + std::to_string(align) + ".gguf", w);
    }
  }
  // A default Writer gives a version 3 file with no keys or tensors set.
  save(dir + "/seed-empty.gguf", Writer{});
  return 0;
}
