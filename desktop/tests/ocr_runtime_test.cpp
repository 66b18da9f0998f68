// The OCR engine over the real inference runtime (OpenCV's DNN module),
// with tiny detection, direction and recognition graphs that
// tests/data/ocr_tiny_models.py builds with the onnx package: an image of
// coloured blocks it draws is read as the string its graphs encode, as an
// image attachment and as a scanned PDF page.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/ocr_dnn.hpp"
#include "desktop/plugins/extraction.hpp"
#include "kelo_core/attachments.hpp"
#include "testkit/temp_dir.hpp"

namespace ocr_runtime_test {

namespace {

namespace ocr = kelo_core::plugins::attachments::ocr;
namespace tc = kelo_core::plugins::attachments::text_cache;

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OcrRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string command =
        "/usr/bin/python3 '" KELO_TEST_DATA_DIR "/ocr_tiny_models.py' '" + dir_.path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  testkit::TempDir dir_;
};

}  // namespace

TEST_F(OcrRuntime, TinyGraphsReadTheDrawnLine) {
  const auto runtime = desktop::ocr_dnn::opencv_runtime();
  auto models = ocr::OcrModels::load_from_base(dir_.path(), *runtime);
  ASSERT_TRUE(models);
  const auto image = ocr::extract_image_with(&*models, file_bytes(dir_.path() / "line.png"));
  EXPECT_EQ(image.status, tc::ExtractStatus::Ok);
  EXPECT_EQ(image.source_format, tc::SourceFormat::Image);
  EXPECT_EQ(image.text, "RBR");

  desktop::extraction::HelperOptions helper;
  helper.program = KELO_EXTRACT_HELPER;
  const desktop::extraction::DocumentExtraction engine(helper, [&] { return &*models; });
  const auto page = engine.extract("application/pdf", "scan.pdf", file_bytes(dir_.path() / "line.pdf"));
  EXPECT_EQ(page.status, tc::ExtractStatus::Ok);
  EXPECT_EQ(page.source_format, tc::SourceFormat::Pdf);
  EXPECT_EQ(page.text, "RBR");
}

// A file the runtime refuses is an invalid model, not a crash.
TEST_F(OcrRuntime, AFileThatIsNoGraphIsInvalid) {
  std::ofstream(dir_.path() / "ppocrv5-cls.onnx", std::ios::binary) << "not a graph";
  const auto runtime = desktop::ocr_dnn::opencv_runtime();
  const auto models = ocr::OcrModels::load_from_base(dir_.path(), *runtime);
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error(), ocr::LoadFailure::Invalid);
}

}  // namespace ocr_runtime_test
