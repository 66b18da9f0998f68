// Document extraction through the kelo-extract process: format detection,
// PDF text layers against pdftotext, scanned pages and image attachments
// against Pillow's decode, the inflate guard, the bounds on page images and
// the stop at lock, DOCX text and blocks against python-docx, XLSX grids
// against openpyxl, a parser process that crashes, hangs or lies, and what
// its system-call filter leaves a parser taken over.
// The documents are made by tests/data/extraction_fixtures.py.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/plugins/extraction.hpp"
#include "kelo_core/attachments.hpp"
#include "testkit/peak_memory.hpp"
#include "command_output.hpp"
#include "testkit/temp_dir.hpp"

namespace extraction_test {

namespace {

namespace fs = std::filesystem;
namespace ocr = kelo_core::plugins::attachments::ocr;
namespace tc = kelo_core::plugins::attachments::text_cache;
using desktop::extraction::DocumentExtraction;
using desktop::extraction::HelperOptions;
using tc::ExtractStatus;
using tc::SourceFormat;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string collapse_space(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    if (space) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

using command_output::run_output;

HelperOptions real_helper() {
  HelperOptions o;
  o.program = KELO_EXTRACT_HELPER;
  o.timeout = std::chrono::seconds(60);
  return o;
}

// A model whose answer the test chooses; it keeps what it was given.
struct ScriptedModel final : ocr::OcrModel {
  std::function<std::optional<ocr::Tensor>(const ocr::Tensor&)> answer;
  mutable std::mutex mutex;
  mutable std::vector<ocr::Tensor> inputs;
  std::optional<ocr::Tensor> run(const ocr::Tensor& input) const override {
    std::lock_guard lock(mutex);
    inputs.push_back(input);
    return answer ? answer(input) : std::nullopt;
  }
};

// Models whose detector finds nothing: every image reaches the detector and
// yields no line.
struct SeeingModels {
  ocr::OcrModels models;
  ScriptedModel* detector;
  SeeingModels() {
    auto det = std::make_unique<ScriptedModel>();
    det->answer = [](const ocr::Tensor& in) {
      ocr::Tensor map{{1, 1, in.shape[2], in.shape[3]}, {}};
      map.data.assign(static_cast<std::size_t>(in.shape[2] * in.shape[3]), 0.0f);
      return std::optional(map);
    };
    detector = det.get();
    models.detector = std::move(det);
    models.recogniser = std::make_unique<ScriptedModel>();
    models.classifier = std::make_unique<ScriptedModel>();
    models.dictionary = {"", "a", " "};
  }
};

// What the detector is given for an image.
ocr::Tensor detector_input(const ocr::Image& image) {
  SeeingModels seeing;
  (void)ocr::recognize(seeing.models, image);
  return seeing.detector->inputs.at(0);
}

class Extraction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    const std::string command = "/usr/bin/python3 '" KELO_TEST_DATA_DIR "/extraction_fixtures.py' '" +
                                dir_->path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir_->path() / "expected.json");
    expected_ = new nlohmann::json(nlohmann::json::parse(in));
  }
  static void TearDownTestSuite() {
    delete expected_;
    delete dir_;
  }
  static fs::path fixture(std::string_view name) { return dir_->path() / name; }
  static std::vector<std::uint8_t> bytes(std::string_view name) { return read_file(fixture(name)); }
  static const nlohmann::json& expected() { return *expected_; }

  DocumentExtraction engine_{real_helper(), [] { return static_cast<const ocr::OcrModels*>(nullptr); }};

 private:
  static testkit::TempDir* dir_;
  static nlohmann::json* expected_;
};

testkit::TempDir* Extraction::dir_ = nullptr;
nlohmann::json* Extraction::expected_ = nullptr;

}  // namespace

TEST(DetectFormat, ByContentTypeThenFileNameThenImage) {
  struct Case {
    std::string_view content_type;
    std::string_view filename;
    std::optional<SourceFormat> format;
  };
  const Case cases[] = {
      {"Text/Markdown; charset=utf-8", "x.bin", SourceFormat::Text},
      {"text/x-anything", "", SourceFormat::Text},
      {" application/PDF ", "", SourceFormat::Pdf},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "", SourceFormat::Docx},
      {"application/octet-stream", "Report.PDF", SourceFormat::Pdf},
      {"application/octet-stream", "letter.docx", SourceFormat::Docx},
      {"", "notes.TSV", SourceFormat::Text},
      {"", "README.markdown", SourceFormat::Text},
      {"application/octet-stream", "notes", std::nullopt},
      {"application/octet-stream", "txt", SourceFormat::Text},
      {"", "table.xlsx", std::nullopt},
      {"IMAGE/PNG; charset=x", "scan", SourceFormat::Image},
      {"application/octet-stream", "Scan.JPG", SourceFormat::Image},
      {"image/gif", "dot.gif", std::nullopt},
      {"", "photo.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " | " + std::string(c.filename));
    EXPECT_EQ(desktop::extraction::detect_format(c.content_type, c.filename), c.format);
  }
}

TEST_F(Extraction, TextOfFormatsOutsideTheParserProcess) {
  const std::string raw = "caf\xc3\xa9 \xff end";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  const auto text = engine_.extract("text/plain", "n.txt", bytes);
  EXPECT_EQ(text.status, ExtractStatus::Ok);
  EXPECT_EQ(text.text, "caf\xc3\xa9 \xef\xbf\xbd end");

  const auto sheet = engine_.extract("", "table.xlsx", bytes);
  EXPECT_EQ(sheet.status, ExtractStatus::Unsupported);
  EXPECT_EQ(sheet.source_format, SourceFormat::Other);
  // No models: an image is left for later, not failed.
  const auto image = engine_.extract("image/png", "a.png", bytes);
  EXPECT_EQ(image.status, ExtractStatus::Unsupported);
  EXPECT_EQ(image.source_format, SourceFormat::Image);
  EXPECT_EQ(engine_.extract_deferring_ocr("image/png", "a.png", bytes).status, ExtractStatus::Unsupported);
}

// Whatever the library's spacing, the words are pdftotext's, in its order;
// with models loaded the text layer still wins.
TEST_F(Extraction, PdfTextLayerMatchesPdftotext) {
  const auto reference = run_output("pdftotext -q '" + fixture("text.pdf").string() + "' -");
  ASSERT_NE(collapse_space(reference), "");
  SeeingModels seeing;
  const DocumentExtraction with_models(real_helper(), [&] { return &seeing.models; });
  for (const auto* engine : std::initializer_list<const DocumentExtraction*>{&engine_, &with_models}) {
    const auto full = engine->extract("application/pdf", "t.pdf", bytes("text.pdf"));
    EXPECT_EQ(full.status, ExtractStatus::Ok);
    EXPECT_EQ(full.source_format, SourceFormat::Pdf);
    EXPECT_EQ(collapse_space(full.text), collapse_space(reference));
    EXPECT_EQ(engine->extract_deferring_ocr("application/pdf", "t.pdf", bytes("text.pdf")), full);
  }
  EXPECT_TRUE(seeing.detector->inputs.empty());
}

TEST_F(Extraction, ScannedPdfPagesReachRecognitionAsPillowDecodesThem) {
  const auto pdf = bytes("scanned.pdf");
  const auto deferred = engine_.extract_deferring_ocr("application/pdf", "s.pdf", pdf);
  EXPECT_EQ(deferred.status, ExtractStatus::Unsupported);
  EXPECT_EQ(deferred.source_format, SourceFormat::Pdf);
  EXPECT_EQ(engine_.extract("application/pdf", "s.pdf", pdf).status, ExtractStatus::Unsupported);

  SeeingModels seeing;
  const DocumentExtraction with_models(real_helper(), [&] { return &seeing.models; });
  const auto full = with_models.extract("application/pdf", "s.pdf", pdf);
  EXPECT_EQ(full.status, ExtractStatus::Empty);
  EXPECT_EQ(full.source_format, SourceFormat::Pdf);
  // The page of a 95-pixel-wide image adds nothing.
  const auto& pages = expected()["scanned"];
  ASSERT_EQ(seeing.detector->inputs.size(), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i]["name"].get<std::string>());
    ocr::Image pillow{pages[i]["width"], pages[i]["height"], pages[i]["channels"].get<std::uint8_t>(),
                      read_file(fixture("scanned-" + pages[i]["name"].get<std::string>() + ".raw"))};
    const auto want = detector_input(pillow);
    EXPECT_EQ(seeing.detector->inputs[i].shape, want.shape);
    EXPECT_TRUE(seeing.detector->inputs[i].data == want.data);
  }
}

// A stream that would inflate past the larger of 4 x width x height and
// 1 MiB is skipped before the library inflates it; so are images of 1 bit,
// without or with another colour space, too short, or with a second filter.
// The honest image beside them is read.
TEST_F(Extraction, PageImagesThatBreakARuleAreSkipped) {
  SeeingModels seeing;
  const DocumentExtraction with_models(real_helper(), [&] { return &seeing.models; });
  const auto full = with_models.extract("application/pdf", "g.pdf", bytes("page-images.pdf"));
  EXPECT_EQ(full.status, ExtractStatus::Empty);
  ASSERT_EQ(seeing.detector->inputs.size(), 1u);
  const ocr::Image honest{100, 100, 1, read_file(fixture("page-images-honest.raw"))};
  EXPECT_TRUE(seeing.detector->inputs[0].data == detector_input(honest).data);
}

TEST_F(Extraction, DocxParagraphsEachEndWithALineFeed) {
  const auto text = engine_.extract("", "three.docx", bytes("three.docx"));
  EXPECT_EQ(text.status, ExtractStatus::Ok);
  EXPECT_EQ(text.source_format, SourceFormat::Docx);
  EXPECT_EQ(text.text, expected()["three_docx_text"].get<std::string>());
  // A ZIP without word/document.xml, and no ZIP at all.
  for (const auto& doc : {bytes("cells.xlsx"), bytes("text.pdf")}) {
    const auto failed = engine_.extract("", "x.docx", doc);
    EXPECT_EQ(failed.status, ExtractStatus::Failed);
    EXPECT_EQ(failed.source_format, SourceFormat::Docx);
  }
}

// Declared entities are not substituted: neither a local file nor a
// thousandfold expansion reaches the text; a field code is not text.
TEST_F(Extraction, DocxEntitiesAreNeverSubstituted) {
  const auto named = engine_.extract("", "e.docx", bytes("entities.docx"));
  EXPECT_EQ(named.status, ExtractStatus::Ok);
  EXPECT_EQ(named.text, "before  after\nfield\n");
  const auto bomb = engine_.extract("", "b.docx", bytes("bomb.docx"));
  EXPECT_NE(bomb.status, ExtractStatus::Failed);
  EXPECT_EQ(bomb.text.find("aaaaaaaaaa"), std::string::npos);
  EXPECT_LT(bomb.char_count, 100u);
}

TEST_F(Extraction, XlsxGridAgainstOpenpyxl) {
  const auto& want = expected()["cells_grid"];
  EXPECT_EQ(nlohmann::json(engine_.xlsx_grid(bytes("cells.xlsx"))), want);
  // Indices 2, 3, -1 and a letter against three strings; an empty c places
  // nothing; a row with start and end tags is an empty row, a self-closing
  // one nothing.
  const desktop::extraction::Grid shared{{expected()["shared_third"].get<std::string>(), "", "", ""}, {}};
  EXPECT_EQ(engine_.xlsx_grid(bytes("shared.xlsx")), shared);
  const auto rows = engine_.xlsx_grid(bytes("rows.xlsx"));
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows.front(), std::vector<std::string>{"0"});
  EXPECT_EQ(rows.back(), std::vector<std::string>{"999"});
  EXPECT_TRUE(engine_.xlsx_grid(bytes("text.pdf")).empty());
}

TEST_F(Extraction, DocxBlocksTakeHeadingLevelsFromStyleIds) {
  const auto blocks = engine_.docx_blocks(bytes("blocks.docx"));
  // Heading2, heading 9, Heading0, Title, HeadingChar, a blank Heading3,
  // then body text that does not inherit it.
  const std::optional<std::uint8_t> levels[] = {2, 6, 1, 1, std::nullopt, std::nullopt};
  std::vector<desktop::extraction::Block> want;
  std::size_t i = 0;
  for (const auto& p : expected()["blocks"]) {
    const auto text = p["text"].get<std::string>();
    if (collapse_space(text).empty()) continue;
    want.push_back({levels[i++], text});
  }
  EXPECT_EQ(blocks, want);
  EXPECT_EQ(engine_.docx_blocks(bytes("many.docx")).size(), 1000u);
  EXPECT_TRUE(engine_.docx_blocks(bytes("text.pdf")).empty());
}

// The parser process ending badly, lying or hanging is Failed (an empty
// structure), and the next document is read as usual.
TEST_F(Extraction, AParserProcessThatCrashesHangsOrLiesGivesFailed) {
  testkit::TempDir tmp;
  struct Case {
    std::string_view name;
    std::string_view script;
  };
  const Case cases[] = {
      {"crash", "#!/bin/sh\ncat > /dev/null\nkill -SEGV $$\n"},
      {"exit", "#!/bin/sh\ncat > /dev/null\nexit 3\n"},
      {"short", "#!/bin/sh\ncat > /dev/null\nprintf 'T\\000\\000\\000\\011abc'\n"},
      {"no_end", "#!/bin/sh\ncat > /dev/null\nprintf 'G\\000\\000\\000\\004\\000\\000\\000\\000'\n"},
      {"oversize", "#!/bin/sh\ncat > /dev/null\nprintf 'T\\377\\377\\377\\377'\n"},
      {"too_many_rows",
       "#!/bin/sh\ncat > /dev/null\nprintf 'G\\000\\000\\000\\004\\000\\000\\023\\210"
       "Z\\000\\000\\000\\000'\n"},
      {"hang", "#!/bin/sh\nexec sleep 30\n"},
      {"missing", ""},
  };
  const auto docx = bytes("three.docx");
  const auto pdf = bytes("text.pdf");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    HelperOptions o;
    o.program = tmp.path() / c.name;
    o.timeout = std::chrono::milliseconds(800);
    if (!c.script.empty()) {
      std::ofstream(o.program) << c.script;
      fs::permissions(o.program, fs::perms::owner_all);
    }
    const DocumentExtraction broken(o, [] { return static_cast<const ocr::OcrModels*>(nullptr); });
    EXPECT_EQ(broken.extract("", "d.docx", docx).status, ExtractStatus::Failed);
    EXPECT_EQ(broken.extract("application/pdf", "", pdf).status, ExtractStatus::Failed);
    EXPECT_TRUE(broken.xlsx_grid(bytes("cells.xlsx")).empty());
  }
  // The real parser under an address space too small to parse in.
  auto starved = real_helper();
  starved.address_space = 16 << 20;
  const DocumentExtraction small(starved, [] { return static_cast<const ocr::OcrModels*>(nullptr); });
  EXPECT_EQ(small.extract("application/pdf", "", pdf).status, ExtractStatus::Failed);
  EXPECT_EQ(engine_.extract("", "d.docx", docx).status, ExtractStatus::Ok);
}

// A short answer claiming a long frame costs what arrived, not the claim:
// 15 bytes of a grid frame claiming 128 MiB, and of an image frame claiming
// 224 MiB of pixels.
TEST_F(Extraction, AFrameClaimingALengthCostsOnlyWhatArrives) {
  testkit::TempDir tmp;
  const auto helper = [&](std::string_view name, std::string_view head) {
    HelperOptions o;
    o.program = tmp.path() / name;
    o.timeout = std::chrono::milliseconds(2000);
    std::ofstream(o.program) << "#!/bin/sh\ncat > /dev/null\nprintf '" << head << "0123456789abcde'\n";
    fs::permissions(o.program, fs::perms::owner_all);
    return o;
  };
  const auto grid = helper("grid", "G\\007\\377\\377\\377");
  const auto image = helper("image", "L\\016\\000\\000\\000\\000\\000\\020\\000\\000\\000\\020\\000");
  const auto xlsx = bytes("cells.xlsx");
  const auto photo = bytes("photo.jpg");
  SeeingModels seeing;
  const double grew = testkit::peak_growth_mb_in_child([&] {
    const DocumentExtraction claims_grid(grid, [] { return static_cast<const ocr::OcrModels*>(nullptr); });
    const DocumentExtraction claims_pixels(image, [&] { return &seeing.models; });
    // Both cut short: a child that saw anything else does not answer.
    if (!claims_grid.xlsx_grid(xlsx).empty() ||
        claims_pixels.extract("image/jpeg", "p.jpg", photo).status != ExtractStatus::Failed)
      std::_Exit(1);
  });
  ASSERT_GE(grew, 0.0) << "the measuring child did not answer, or an answer was not Failed";
  EXPECT_LT(grew, 16.0);
}

// An image attachment is decoded by the parser process: its pixels reach
// recognition as Pillow decodes them, nothing is decoded without that
// process, and an image the decoder refuses is Failed, a result the backlog
// keeps, before recognition.
TEST_F(Extraction, ImageAttachmentsAreDecodedInTheParserProcess) {
  SeeingModels seeing;
  const DocumentExtraction with_models(real_helper(), [&] { return &seeing.models; });
  const auto photo = with_models.extract("image/jpeg", "p.jpg", bytes("photo.jpg"));
  EXPECT_EQ(photo.status, ExtractStatus::Empty);
  EXPECT_EQ(photo.source_format, SourceFormat::Image);
  ASSERT_EQ(seeing.detector->inputs.size(), 1u);
  const ocr::Image pillow{expected()["photo"]["width"], expected()["photo"]["height"], 3, read_file(fixture("photo.raw"))};
  EXPECT_TRUE(seeing.detector->inputs[0].data == detector_input(pillow).data);

  const auto scans = with_models.extract("image/jpeg", "s.jpg", bytes("many-scans.jpg"));
  EXPECT_EQ(scans.status, ExtractStatus::Failed);
  EXPECT_EQ(scans.source_format, SourceFormat::Image);

  HelperOptions missing;
  missing.program = fixture("no-such-helper");
  const DocumentExtraction without_helper(missing, [&] { return &seeing.models; });
  EXPECT_EQ(without_helper.extract("image/jpeg", "p.jpg", bytes("photo.jpg")).status, ExtractStatus::Failed);
  EXPECT_EQ(seeing.detector->inputs.size(), 1u);
}

// Fifty pages naming one image forty times each: the image is read once.
// Eight pages of twenty different images: sixteen a page, a hundred in all.
TEST_F(Extraction, PageImagesAreBoundedPerPageAndDocument) {
  struct Case {
    std::string_view file;
    std::size_t recognised;
  };
  for (const auto& c : {Case{"repeated.pdf", 1}, Case{"many-images.pdf", 100}}) {
    SCOPED_TRACE(std::string(c.file));
    SeeingModels seeing;
    const DocumentExtraction with_models(real_helper(), [&] { return &seeing.models; });
    const auto start = std::chrono::steady_clock::now();
    const auto full = with_models.extract("application/pdf", "r.pdf", bytes(c.file));
    EXPECT_EQ(full.status, ExtractStatus::Empty);
    EXPECT_EQ(seeing.detector->inputs.size(), c.recognised);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// A parser process that sends twenty images on its first page (taken over,
// or mistaken) has sixteen recognised, and the rest is not read.
TEST_F(Extraction, APageImageBoundHoldsWhateverTheParserSends) {
  testkit::TempDir tmp;
  HelperOptions o;
  o.program = tmp.path() / "twenty";
  std::ofstream(o.program) << "#!/usr/bin/python3\n"
                              "import struct, sys\n"
                              "sys.stdin.buffer.read()\n"
                              "out = sys.stdout.buffer\n"
                              "frame = lambda tag, body: out.write(tag + struct.pack('>I', len(body)) + body)\n"
                              "frame(b'T', bytes([1, 0, 0, 0, 0, 0]))\n"
                              "for i in range(20):\n"
                              "    frame(b'L', struct.pack('>II', 96, 96) + bytes([i]) * (96 * 96))\n"
                              "frame(b'E', b'')\n"
                              "frame(b'Z', b'')\n";
  fs::permissions(o.program, fs::perms::owner_all);
  SeeingModels seeing;
  const DocumentExtraction lying(o, [&] { return &seeing.models; });
  EXPECT_EQ(lying.extract("application/pdf", "l.pdf", bytes("scanned.pdf")).status, ExtractStatus::Empty);
  EXPECT_EQ(seeing.detector->inputs.size(), 16u);
}

// A parser that dies in the middle of a scanned PDF keeps the pages already
// recognised: it is started again and passes over them, or, dying at the
// same page again, the document ends there with what was read.
TEST_F(Extraction, AParserThatDiesMidDocumentKeepsThePagesRead) {
  struct Case {
    std::string_view name;
    bool dies_every_time;
    std::size_t recognised;  // images the detector was given
  };
  const Case cases[] = {
      {"dies once", false, 5},
      {"dies at the same page each time", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    testkit::TempDir tmp;
    HelperOptions o;
    o.program = tmp.path() / "flaky";
    const auto marker = tmp.path() / "ran";
    std::ofstream(o.program) << "#!/usr/bin/python3\n"
                                "import os, signal, struct, sys\n"
                                "sys.stdin.buffer.read()\n"
                                "first = not os.path.exists('" << marker.string() << "')\n"
                                "open('" << marker.string() << "', 'w').close()\n"
                                "out = sys.stdout.buffer\n"
                                "frame = lambda tag, body: out.write(tag + struct.pack('>I', len(body)) + body)\n"
                                "frame(b'T', bytes([1, 0, 0, 0, 0, 0]))\n"
                                "for i in range(5):\n"
                                "    if i == 3 and (first or " << (c.dies_every_time ? "True" : "False") << "):\n"
                                "        out.flush()\n"
                                "        os.kill(os.getpid(), signal.SIGSEGV)\n"
                                "    frame(b'L', struct.pack('>II', 96, 96) + bytes([i]) * (96 * 96))\n"
                                "    frame(b'E', b'')\n"
                                "frame(b'Z', b'')\n";
    fs::permissions(o.program, fs::perms::owner_all);
    SeeingModels seeing;
    const DocumentExtraction flaky(o, [&] { return &seeing.models; });
    EXPECT_EQ(flaky.extract("application/pdf", "s.pdf", bytes("scanned.pdf")).status, ExtractStatus::Empty);
    ASSERT_EQ(seeing.detector->inputs.size(), c.recognised);
    // Each image once, in order: the detector's input differs image by image.
    for (std::size_t i = 1; i < seeing.detector->inputs.size(); ++i)
      EXPECT_FALSE(seeing.detector->inputs[i].data == seeing.detector->inputs[i - 1].data) << i;
  }
}

// A stop (the vault locked) ends a scanned PDF at its next image and an
// image at its next text line, with nothing to cache.
TEST_F(Extraction, AStopEndsTheWorkWithNothing) {
  SeeingModels seeing;
  std::atomic<bool> stop{false};
  auto* detector = seeing.detector;
  auto answer = detector->answer;
  detector->answer = [&, answer](const ocr::Tensor& in) {
    stop = true;
    return answer(in);
  };
  const DocumentExtraction with_models(real_helper(), [&] { return &seeing.models; });
  const auto asked = [&] { return stop.load(); };
  EXPECT_FALSE(with_models.extract_until("application/pdf", "m.pdf", bytes("many-images.pdf"), asked));
  EXPECT_EQ(detector->inputs.size(), 1u);
  stop = false;
  EXPECT_FALSE(with_models.extract_until("image/jpeg", "p.jpg", bytes("photo.jpg"), asked));
  stop = false;
  const auto text = with_models.extract_until("application/pdf", "t.pdf", bytes("text.pdf"), asked);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, ExtractStatus::Ok);
}

namespace {

// A listening Unix socket standing in for the session bus.
struct Listener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit Listener(const fs::path& at) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto p = at.string();
    std::copy(p.begin(), p.end(), addr.sun_path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~Listener() { ::close(fd); }
};

// The session bus of this run as the probe names it ("@name" abstract).
std::optional<std::string> session_bus() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!env) return std::nullopt;
  const std::string_view a = env;
  for (const auto& [key, prefix] : {std::pair{std::string_view("unix:path="), ""}, {"unix:abstract=", "@"}}) {
    if (!a.starts_with(key)) continue;
    const auto rest = a.substr(key.size());
    return std::string(prefix) + std::string(rest.substr(0, rest.find(',')));
  }
  return std::nullopt;
}

}  // namespace

// What a parser taken over could do, before and after the filter the
// parser process installs: read or create a file, open a TCP socket,
// reach a Unix socket or the session bus, run a program, make executable
// memory. And the real parser process is under that filter before it
// reads the document.
TEST(ExtractConfinement, AParserTakenOverReachesNoFileSocketOrBus) {
  testkit::TempDir dir;
  const Listener bus_stand_in(dir.path() / "bus");
  std::vector<std::string> sockets = {(dir.path() / "bus").string()};
  if (const auto bus = session_bus()) sockets.push_back(*bus);
  for (const auto& socket : sockets) {
    SCOPED_TRACE(socket);
    for (const bool confined : {false, true}) {
      SCOPED_TRACE(confined ? "confined" : "unconfined");
      fs::remove(dir.path() / "new");
      const auto out = run_output(std::string(KELO_CONFINE_PROBE) + (confined ? " confined" : " unconfined") +
                                  " /etc/hostname '" + (dir.path() / "new").string() + "' '" + socket + "'");
      for (const char* what :
           {"read_file", "create_file", "tcp_socket", "unix_connect", "run_program", "exec_memory"}) {
        SCOPED_TRACE(what);
        const bool ok = out.find(std::string(what) + "=ok\n") != std::string::npos;
        EXPECT_EQ(ok, !confined) << out;
      }
      EXPECT_EQ(fs::exists(dir.path() / "new"), !confined);
    }
  }

  // The real process, waiting for its request.
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  char* argv[] = {const_cast<char*>(KELO_EXTRACT_HELPER), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, KELO_EXTRACT_HELPER, &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  std::string mode;
  for (int i = 0; i < 500 && mode != "2"; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Seccomp:", 0) == 0) mode = collapse_space(line.substr(8));
    if (mode != "2") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(mode, "2");  // a filter
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace extraction_test
