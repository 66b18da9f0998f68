#include "kelo_infer/tensor.hpp"

namespace kelo::infer {

std::string_view type_name(TensorType type) noexcept {
  switch (type) {
    case TensorType::F32: return "F32";
    case TensorType::F16: return "F16";
    case TensorType::Q8_0: return "Q8_0";
    case TensorType::BF16: return "BF16";
  }
  return "?";
}

}  // namespace kelo::infer
