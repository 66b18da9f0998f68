// The model builders' shared checks of a tensor's presence, type and shape
// (defined beside the Qwen2 model, which came first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelo/result.hpp"
#include "kelo_infer/qwen2.hpp"

namespace kelo::infer::qwen2_detail {

// "tensor NAME has type Q4_K, which this build does not compute" (a code the
// format does not name is given as its number).
std::string not_computed(const std::string& name, TensorType type);
// A matrix of `rows` rows of `cols` values in a type the kernels compute.
Result<TensorView, ModelError> checked(const TensorLookup& lookup, const std::string& name, std::uint64_t cols,
                                       std::uint64_t rows);
// A vector of n values, copied out as floats; refused when one is not finite.
Result<std::vector<float>, ModelError> copied_vector(const TensorLookup& lookup, const std::string& name,
                                                     std::uint64_t n);
// Refused when a value of the checked matrix `t` is not finite.
Result<void, ModelError> finite_rows(const TensorView& t, std::uint64_t cols, std::uint64_t rows);

}  // namespace kelo::infer::qwen2_detail
