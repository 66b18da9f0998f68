// Recognition with the OCR models scripts/setup installs, on images this
// test renders: English lines in several fonts and sizes, a line turned
// upside down, a noisy photo-like page, two columns and a scanned PDF. Each
// is read with a character error rate within its bound (printed), and a
// vault search for one of its words finds the attachment and its note.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/ocr_dnn.hpp"
#include "desktop/plugins/extraction.hpp"
#include "kelo/base64.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/attachments.hpp"
#include "testkit/edit_distance.hpp"
#include "testkit/temp_dir.hpp"
#include "unlocked_app.hpp"

namespace ocr_models_test {

namespace {

namespace ocr = kelo_core::plugins::attachments::ocr;
namespace tc = kelo_core::plugins::attachments::text_cache;
using nlohmann::json;

const std::filesystem::path kModels = KELO_OCR_MODELS_DIR;

bool models_installed() {
  const ocr::ModelFiles files;
  for (const auto& name : {files.detector, files.recogniser, files.classifier, files.dictionary})
    if (!std::filesystem::is_regular_file(kModels / name)) return false;
  return true;
}

// The process's models, loaded from the installed files before anything
// else asks for them.
const ocr::OcrModels* installed_models() {
  static const bool loaded = [] {
    const auto runtime = desktop::ocr_dnn::opencv_runtime();
    return ocr::init_from_base(kModels, *runtime);
  }();
  return loaded ? ocr::models() : nullptr;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Code points with every run of white space made one space, trimmed.
std::u32string normalised(std::string_view s) {
  std::u32string out;
  bool space = false;
  while (!s.empty()) {
    const auto d = kelo::utf8::decode_one(s);
    s.remove_prefix(d.len);
    if (kelo::utf8::is_white_space(d.cp)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(U' ');
    space = false;
    out.push_back(d.cp);
  }
  return out;
}

// Edit distance over code points divided by the expected length.
double char_error_rate(std::string_view expected, std::string_view got) {
  const auto a = normalised(expected);
  const auto b = normalised(got);
  return a.empty() ? 0.0 : static_cast<double>(testkit::edit_distance(a, b)) / static_cast<double>(a.size());
}

struct Page {
  const char* name;
  std::vector<std::vector<std::string>> columns;
  const char* font;
  int size;
  int angle;
  bool noise;
  const char* file;  // its extension picks PNG, JPEG or a scanned PDF
  double max_cer;
  const char* word;  // searched for: in no other page
};

const std::vector<Page>& pages() {
  static const std::vector<Page> table{
      {"sans 28 px",
       {{"The harbour survey starts on Monday", "Bring twelve copies of the report"}},
       "DejaVuSans.ttf", 28, 0, false, "sans.png", 0.05, "harbour"},
      {"serif 22 px",
       {{"Quarterly figures for the northern office", "Revenue rose by 14 percent in March"}},
       "DejaVuSerif.ttf", 22, 0, false, "serif.png", 0.05, "quarterly"},
      {"mono 36 px",
       {{"lighthouse keeper rota 2026", "call Anna before 9 am"}},
       "DejaVuSansMono.ttf", 36, 0, false, "mono.png", 0.05, "lighthouse"},
      {"bold 48 px",
       {{"Whiteboard: migration plan"}}, "DejaVuSans-Bold.ttf", 48, 0, false, "bold.png", 0.05, "whiteboard"},
      // One line: the lines of a page turned over come bottom first.
      {"upside down",
       {{"The orchard needs pruning in winter"}}, "DejaVuSans.ttf", 30, 180, false, "turned.png", 0.05, "orchard"},
      {"noisy photo",
       {{"Meeting notes from the glacier trip", "Pack warm gloves and spare batteries"}},
       "DejaVuSans.ttf", 30, 0, true, "photo.jpg", 0.15, "glacier"},
      {"two columns",
       {{"Left column about the kestrel", "second line on the left"},
        {"Right column with more words", "and a last line at the end"}},
       "DejaVuSans.ttf", 26, 0, false, "columns.png", 0.05, "kestrel"},
      {"scanned PDF",
       {{"Invoice for the walnut table", "Delivery expected next Thursday"}},
       "DejaVuSerif.ttf", 28, 0, false, "scan.pdf", 0.05, "walnut"},
  };
  return table;
}

// What the page shows, line by line in reading order (rows, then columns).
std::string shown_text(const Page& page) {
  std::string out;
  std::size_t rows = 0;
  for (const auto& col : page.columns) rows = std::max(rows, col.size());
  for (std::size_t r = 0; r < rows; ++r)
    for (const auto& col : page.columns)
      if (r < col.size()) out += col[r] + "\n";
  return out;
}

std::filesystem::path render(const Page& page, const std::filesystem::path& dir) {
  const auto out = dir / page.file;
  const json spec{{"out", out.string()}, {"columns", page.columns}, {"font", page.font},
                  {"size", page.size},   {"angle", page.angle},     {"noise", page.noise}};
  const std::string command =
      "/usr/bin/python3 '" KELO_TEST_DATA_DIR "/ocr_render.py' '" + spec.dump() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << page.name;
  return out;
}

class OcrModels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!models_installed())
      GTEST_SKIP() << "the OCR models are not installed in " << kModels << ": run scripts/setup";
    models_ = installed_models();
    ASSERT_NE(models_, nullptr) << "the installed OCR models did not load";
  }
  const ocr::OcrModels* models_ = nullptr;
  testkit::TempDir dir_;
};

}  // namespace

TEST_F(OcrModels, RenderedPagesAreReadWithinTheirErrorRate) {
  desktop::extraction::HelperOptions helper;
  helper.program = KELO_EXTRACT_HELPER;
  const desktop::extraction::DocumentExtraction engine(helper, [&] { return models_; });
  for (const auto& page : pages()) {
    const auto file = render(page, dir_.path());
    const bool pdf = file.extension() == ".pdf";
    const auto got = pdf ? engine.extract("application/pdf", page.file, file_bytes(file))
                         : engine.extract(file.extension() == ".jpg" ? "image/jpeg" : "image/png", page.file,
                                          file_bytes(file));
    EXPECT_EQ(got.status, tc::ExtractStatus::Ok) << page.name;
    EXPECT_EQ(got.source_format, pdf ? tc::SourceFormat::Pdf : tc::SourceFormat::Image) << page.name;
    const double cer = char_error_rate(shown_text(page), got.text);
    std::cout << "character error rate, " << page.name << ": " << cer << "\n";
    EXPECT_LE(cer, page.max_cer) << page.name << "\nread: " << got.text;
  }
}

TEST_F(OcrModels, ASearchForAWordOfThePageFindsTheAttachmentAndItsNote) {
  unlocked_app::UnlockedApp a;
  a.create_and_unlock();
  for (const auto& page : pages()) {
    const auto bytes = file_bytes(render(page, dir_.path()));
    const auto id = a.ok("attachments", "attachment_import",
                         {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", kelo::base64::encode(bytes)},
                                      {"filename", page.file}}}})
                        .at("id")
                        .get<std::string>();
    const auto note = a.create_note(std::string("# ") + page.name + "\n![[att:" + id + "]]\n");
    json rows;
    for (int i = 0; i < 200 && rows.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rows = a.search_rows(page.word);
    }
    ASSERT_EQ(rows.size(), 1u) << page.name << " " << rows.dump();
    EXPECT_EQ(rows[0].at("note_id"), note) << page.name;
    EXPECT_EQ(rows[0].at("attachment_id"), id) << page.name;
  }
}

}  // namespace ocr_models_test
