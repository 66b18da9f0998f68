// libFuzzer target for the GGUF reader: any input is read, and whatever is
// accepted is walked the way a loader walks it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kelo_infer/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelo::infer::gguf;
  auto f = File::read(std::span<const std::uint8_t>(data, size));
  if (!f) return 0;
  std::size_t sink = 0;
  for (const auto& kv : f->metadata()) {
    if (const ArrayRef* a = kv.value.as_array()) {
      sink += a->strings().size() + a->numbers().size() + a->values().size();
    }
  }
  for (const auto& t : f->tensors()) {
    const auto v = f->view(t);
    if (!v.data.empty()) sink += v.data.front() + v.data.back();
  }
  return static_cast<int>(sink & 0);
}
