#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "desktop/ocr_dnn.hpp"

namespace desktop::ocr_dnn {

namespace {

namespace ocr = kelo_core::plugins::attachments::ocr;

// A net keeps per-run state: runs from several pool threads take turns.
class DnnModel final : public ocr::OcrModel {
 public:
  explicit DnnModel(cv::dnn::Net net) : net_(std::move(net)) {}

  std::optional<ocr::Tensor> run(const ocr::Tensor& input) const override {
    try {
      std::vector<int> dims(input.shape.begin(), input.shape.end());
      cv::Mat blob(static_cast<int>(dims.size()), dims.data(), CV_32F, const_cast<float*>(input.data.data()));
      cv::Mat out;
      {
        std::lock_guard lock(mutex_);
        net_.setInput(blob);
        out = net_.forward().clone();
      }
      if (out.type() != CV_32F || !out.isContinuous()) return std::nullopt;
      ocr::Tensor t;
      for (int i = 0; i < out.dims; ++i) t.shape.push_back(out.size[i]);
      const auto* p = out.ptr<float>();
      t.data.assign(p, p + out.total());
      return t;
    } catch (const cv::Exception&) {
      return std::nullopt;
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable cv::dnn::Net net_;
};

class DnnRuntime final : public ocr::OcrRuntime {
 public:
  std::unique_ptr<ocr::OcrModel> load(const std::filesystem::path& file) const override {
    try {
      auto net = cv::dnn::readNetFromONNX(file.string());
      if (net.empty()) return nullptr;
      // OpenCV 4.6 fuses a batch normalisation into the transposed
      // convolution before it at the first run's input size and misreads
      // every later size: the detector's maps went blank after one image.
      net.enableFusion(false);
      net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
      net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
      return std::make_unique<DnnModel>(std::move(net));
    } catch (const cv::Exception&) {
      return nullptr;
    }
  }
};

}  // namespace

std::unique_ptr<ocr::OcrRuntime> opencv_runtime() { return std::make_unique<DnnRuntime>(); }

int runtime_threads() { return cv::getNumThreads(); }

void set_runtime_threads(int threads) { cv::setNumThreads(threads); }

}  // namespace desktop::ocr_dnn
