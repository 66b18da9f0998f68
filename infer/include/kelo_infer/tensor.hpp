// A tensor as the inference library computes with it: a view of rows in
// their stored block format, never a copy. Dimensions are in the file's
// order: ne[0] is the length of one contiguous row, ne[1] the row count.
//
// Thread safety: a view is a value; the bytes it points at are read-only and
// outlive it (the caller keeps the mapping alive).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelo::infer {

// The numbers are the GGUF file's own type codes. The enumerators are the
// types this library computes; a view may carry any other code the format
// names (the reader keeps it, so a model can refuse it by name).
enum class TensorType : std::uint32_t {
  F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8,
  Q2_K = 10, Q3_K = 11, Q4_K = 12, Q5_K = 13, Q6_K = 14, BF16 = 30,
};

// The format's name of a type code ("F32", "Q4_K", "IQ2_XS", "MXFP4", ...);
// empty for a code the format has no type for.
std::string_view type_name(TensorType type) noexcept;
// Whether the kernels compute with the type (it is one of the enumerators).
bool computed_type(TensorType type) noexcept;

// How a named type packs values: `values` per block of `bytes` (1 and the
// element size for the plain types). None for a code the format has no
// type for.
struct BlockShape {
  std::uint32_t values;
  std::uint32_t bytes;
};
std::optional<BlockShape> block_shape(TensorType type) noexcept;

struct TensorView {
  std::string name;
  TensorType type = TensorType::F32;
  std::uint32_t n_dims = 0;                // 1 to 4
  std::array<std::uint64_t, 4> ne{1, 1, 1, 1};  // unused dimensions are 1
  std::span<const std::uint8_t> data;      // exactly the tensor's bytes

  std::uint64_t elements() const noexcept { return ne[0] * ne[1] * ne[2] * ne[3]; }
};

}  // namespace kelo::infer
