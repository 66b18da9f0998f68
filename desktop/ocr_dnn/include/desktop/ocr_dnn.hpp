// The OCR models' inference runtime: ONNX files run by OpenCV's DNN module.
// Kept in a library of its own so that only what runs OCR links OpenCV.
#pragma once

#include <memory>

#include "kelo_core/attachments.hpp"

namespace desktop::ocr_dnn {

std::unique_ptr<kelo_core::plugins::attachments::ocr::OcrRuntime> opencv_runtime();

}  // namespace desktop::ocr_dnn

namespace desktop::ocr_dnn {

// The runtime's threads per model run, process-wide; the count in force.
int runtime_threads();
void set_runtime_threads(int threads);

}  // namespace desktop::ocr_dnn
