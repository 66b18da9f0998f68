// A tensor as the inference library computes with it: a view of rows in
// their stored block format, never a copy. Dimensions are in the file's
// order: ne[0] is the length of one contiguous row, ne[1] the row count.
//
// Thread safety: a view is a value; the bytes it points at are read-only and
// outlive it (the caller keeps the mapping alive).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelo::infer {

// The numbers are the GGUF file's own type codes.
enum class TensorType : std::uint32_t { F32 = 0, F16 = 1, Q8_0 = 8, BF16 = 30 };

// "F32", "F16", "Q8_0", "BF16".
std::string_view type_name(TensorType type) noexcept;

struct TensorView {
  std::string name;
  TensorType type = TensorType::F32;
  std::uint32_t n_dims = 0;                // 1 to 4
  std::array<std::uint64_t, 4> ne{1, 1, 1, 1};  // unused dimensions are 1
  std::span<const std::uint8_t> data;      // exactly the tensor's bytes

  std::uint64_t elements() const noexcept { return ne[0] * ne[1] * ne[2] * ne[3]; }
};

}  // namespace kelo::infer
