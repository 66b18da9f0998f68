/*
 * Answers lookups on a tensor format code: its name, its block layout, and whether it belongs to a
 * fixed list of accepted formats. The name and shape tables are both indexed by the numeric code,
 * so their rows must stay in the same order. Retired codes keep a placeholder row, which stops
 * later formats from shifting.
 */
#include "kelo_infer/tensor.hpp"

#include <iterator>

namespace kelo::infer {

std::string_view type_name(TensorType type) noexcept {
  // Index = the format's code; "" where the format has retired a code.
  static constexpr std::string_view kNames[] = {
      "F32",     "F16",    "Q4_0",    "Q4_1",  "",       "",      "Q5_0",  "Q5_1",   "Q8_0",  "Q8_1",
      "Q2_K",    "Q3_K",   "Q4_K",    "Q5_K",  "Q6_K",   "Q8_K",  "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S",
      "IQ4_NL",  "IQ3_S",  "IQ2_S",   "IQ4_XS", "I8",    "I16",   "I32",   "I64",    "F64",   "IQ1_M",
      "BF16",    "",       "",        "",      "TQ1_0",  "TQ2_0", "",      "",       "",      "MXFP4",
      "NVFP4",   "Q1_0",   "Q2_0"};
  const auto i = static_cast<std::uint32_t>(type);
  // Retired codes and codes past the end both give an empty name, so the result alone cannot tell
  // them apart.
  return i < std::size(kNames) ? kNames[i] : std::string_view{};
}

// Narrower than the tables: code 9 (Q8_1) has a name and a shape but returns false here.
bool computed_type(TensorType type) noexcept {
  switch (type) {
    case TensorType::F32:
    case TensorType::F16:
    case TensorType::Q4_0:
    case TensorType::Q4_1:
    case TensorType::Q5_0:
    case TensorType::Q5_1:
    case TensorType::Q8_0:
    case TensorType::Q2_K:
    case TensorType::Q3_K:
    case TensorType::Q4_K:
    case TensorType::Q5_K:
    case TensorType::Q6_K:
    case TensorType::BF16:
      return true;
  }
  return false;
}

std::optional<BlockShape> block_shape(TensorType type) noexcept {
  // Index = the format's code; {0, 0} where the format has retired a code.
  static constexpr BlockShape kShapes[] = {
      {1, 4},    {1, 2},    {32, 18},  {32, 20},  {0, 0},    {0, 0},    {32, 22},  {32, 24},  {32, 34},  {32, 36},
      {256, 84}, {256, 110}, {256, 144}, {256, 176}, {256, 210}, {256, 292}, {256, 66}, {256, 74}, {256, 98}, {256, 50},
      {32, 18},  {256, 110}, {256, 82},  {256, 136}, {1, 1},    {1, 2},    {1, 4},    {1, 8},    {1, 8},    {256, 56},
      {1, 2},    {0, 0},    {0, 0},    {0, 0},    {256, 54}, {256, 66}, {0, 0},    {0, 0},    {0, 0},    {32, 17},
      {64, 36},  {128, 18}, {64, 18}};
  static_assert(std::size(kShapes) == 43);
  const auto i = static_cast<std::uint32_t>(type);
  // Code 4 lies inside the table with values 0 and code 43 lies past its end; both give nullopt,
  // so a caller never receives a block of zero values.
  if (i >= std::size(kShapes) || kShapes[i].values == 0) return std::nullopt;
  return kShapes[i];
}

}  // namespace kelo::infer
