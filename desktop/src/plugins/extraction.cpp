/*
 * Turns a document's bytes into text, a grid or blocks: plain text is decoded here, while PDF,
 * DOCX, XLSX and image files go to a separate helper process. Each parsing method starts a
 * HelperRun, reads frames under a size cap and checks their tags, lengths and limits again before
 * use. Image pixels come back raw and are recognised in this process. Single-frame answers count
 * once the end frame and a clean exit have followed, while a scanned PDF may keep partial text
 * from a run that broke. An empty result from extract_until means that the stop check fired.
 */
#include "desktop/plugins/extraction.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "desktop/extract_wire.hpp"
#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/attachments.hpp"
#include "plugins/extract_process.hpp"

namespace desktop::extraction {

namespace {

namespace wire = desktop::extract_wire;
namespace ocr = kelo_core::plugins::attachments::ocr;
namespace tc = kelo_core::plugins::attachments::text_cache;

// Compared with the gathered size at page ends, so the text can pass this mark by what the last
// page added.
constexpr std::size_t kOcrTextStop = 1048576;

void wipe_pixels(ocr::Image& image) {
  // The wipe covers the capacity, not the size, because storage past the end can still hold
  // earlier pixels.
  kelo::secure_wipe(image.pixels.data(), image.pixels.capacity());
  image.pixels.clear();
}

// Pixels read from the process and not handed on, wiped however the read ends.
struct PixelBuffer {
  std::vector<std::uint8_t> bytes;
  PixelBuffer() = default;
  // Not copyable, so that the pixels stay in the one buffer that the destructor wipes.
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer() { wipe(); }
  void wipe() {
    kelo::secure_wipe(bytes.data(), bytes.capacity());
    bytes = {};
  }
};

// Changes A to Z and passes other bytes through, so the result does not depend on the locale and
// UTF-8 names stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ExtractedText status_only(tc::ExtractStatus status, SourceFormat format) {
  ExtractedText r;
  r.status = status;
  r.source_format = format;
  return r;
}

// Big-endian fields of a frame's payload, read front to back.
struct PayloadReader {
  // What is left to read; a successful read moves its front, a failed one leaves the failing field
  // in place.
  std::span<const std::uint8_t> rest;
  // Goes false on the first short read and is not set back, so a caller may read several fields
  // and check once. The zeros and empty strings returned after a failure are not data.
  bool ok = true;

  std::uint32_t u32() {
    if (rest.size() < 4) return ok = false, 0;
    // The bytes 00 00 01 2C give 300. Widening before the shift keeps the top byte out of the sign
    // bit of an int.
    const std::uint32_t v = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                            (std::uint32_t{rest[2]} << 8) | rest[3];
    rest = rest.subspan(4);
    return v;
  }
  std::uint8_t byte() {
    if (rest.empty()) return ok = false, 0;
    const auto v = rest[0];
    rest = rest.subspan(1);
    return v;
  }
  // A 32-bit length, then that many bytes: 00 00 00 02 68 69 gives "hi". The length is held
  // against what is left before anything is copied, so a length that is too large fails instead of
  // reading past the payload.
  std::string text() {
    const auto n = u32();
    if (!ok || rest.size() < n) return ok = false, std::string();
    std::string s(reinterpret_cast<const char*>(rest.data()), n);
    rest = rest.subspan(n);
    return s;
  }
};

bool is_pixel_frame(const Frame& f) { return f.tag == wire::kGreyImage || f.tag == wire::kRgbImage; }

// A pixel frame: its width and height, its pixels read into `pixels`.
constexpr std::uint64_t kImageFrameCap = wire::kMaxImageBytes + 8;
constexpr std::string_view kPixelTags{"LC"};
// Width and height, four bytes each, stay in the frame's payload; the pixels after them go to the
// separate buffer.
constexpr std::size_t kPixelHead = 8;
// Ties the literal to the wire tags: if a tag changed alone, its pixels would stay in the payload
// and frame_image would find the buffer empty.
static_assert(kPixelTags[0] == wire::kGreyImage && kPixelTags[1] == wire::kRgbImage);

// The buffer must be the one later given to frame_image, which takes the size from the payload and
// the pixels from here.
std::optional<Frame> next_frame(HelperRun& run, std::vector<std::uint8_t>& pixels) {
  return run.next(kImageFrameCap, kPixelTags, kPixelHead, pixels);
}

// A pixel frame as OCR takes it, its pixels taken from `pixels`; nothing
// when it breaks the rules.
std::optional<ocr::Image> frame_image(const Frame& f, std::vector<std::uint8_t>& pixels) {
  if (!is_pixel_frame(f)) return std::nullopt;
  PayloadReader r{f.payload};
  const auto w = r.u32();
  const auto h = r.u32();
  // Both sides need the minimum, for a standalone image as well as for one from a PDF.
  if (!r.ok || w < wire::kPdfMinImageSide || h < wire::kPdfMinImageSide) return std::nullopt;
  const std::uint8_t channels = f.tag == wire::kGreyImage ? 1 : 3;
  // The sides are bounded first and the product is taken in 64 bits. The pixel count must match
  // exactly: 100 by 50 in RGB needs 15000 bytes, in grey 5000.
  if (w > wire::kMaxImageSide || h > wire::kMaxImageSide || pixels.size() != std::uint64_t{w} * h * channels)
    return std::nullopt;
  ocr::Image image{w, h, channels, std::move(pixels)};
  pixels = {};
  return image;
}

std::optional<ExtractedText> record_of(const Frame& f, SourceFormat format) {
  if (f.tag != wire::kRecord) return std::nullopt;
  auto record = ExtractedText::from_blob_plaintext(f.payload);
  // A record naming another format than the one asked for is dropped, even when it parses.
  if (!record || record->source_format != format) return std::nullopt;
  return record;
}

// The final frame, then a clean exit.
bool ends_cleanly(HelperRun& run) {
  // With a cap of 0 the end frame has to be empty; a payload there ends the run.
  const auto end = run.next(0);
  return end && end->tag == wire::kEnd && run.finished_cleanly();
}

constexpr std::uint64_t kRecordFrameCap = 2 * tc::kTextCap + 64;

// An empty check counts as never stopping, which the callers that pass {} rely on.
bool stopped(const StopCheck& stop) { return stop && stop(); }

// True for empty text as well. It decodes whole code points, so white space outside ASCII also
// counts as blank.
bool blank_text(std::string_view s) {
  while (!s.empty()) {
    const auto d = kelo::utf8::decode_one(s);
    if (!kelo::utf8::is_white_space(d.cp)) return false;
    s.remove_prefix(d.len);
  }
  return true;
}

void log_refused(std::uint8_t code) {
  // The code comes from the process, so a value above Corrupt is logged as Corrupt instead of
  // being cast to an enumerator that does not exist.
  const auto why = code <= static_cast<std::uint8_t>(ocr::ImageRefusal::Corrupt) ? static_cast<ocr::ImageRefusal>(code)
                                                                                : ocr::ImageRefusal::Corrupt;
  kelo::log::warn("kelo_desktop::plugins::extraction", "an image was not read: it is beyond the decoding limits or damaged",
                  {{"stage", "extract_image"}, {"reason", ocr::to_string(why)}});
}

// How one run of the parser over a scanned PDF ended.
enum class OcrPass { Done, Broken, Lied, Stopped };

// What the runs over one scanned PDF recognised between them.
struct OcrProgress {
  // Lives across restarts, with one line break between the texts of two images; pdf() wipes it
  // before returning.
  std::string gathered;
  std::uint32_t recognised = 0;  // images, in the order the parser sends them
  bool advanced = false;         // the last run recognised one at least
};

// Counts the runs after the first, so one PDF starts at most three processes here.
constexpr int kOcrRestarts = 2;

// Reads frames until the end frame, a limit, a stop or a fault. Broken means that the process died
// or broke the frame rules, which a restart may get past; Lied covers well-framed but wrong
// content and failures in recognition, which are not retried. Done is also the answer when a limit
// is reached, and the text so far is kept.
OcrPass ocr_pages(HelperRun& run, const ocr::OcrModels& models, const StopCheck& stop, OcrProgress& progress) {
  // The parser process keeps the same bounds; these hold whatever it sends.
  // They start again with each run, which sends the same images.
  std::uint32_t on_page = 0;
  // Counts the usable images of this run, including those passed over, so it can be compared with
  // progress.recognised.
  std::uint32_t images = 0;
  std::uint64_t pixels = 0;
  progress.advanced = false;
  PixelBuffer received;
  for (;;) {
    // Clears what a rejected frame left behind before the next frame is read into the same buffer.
    received.wipe();
    auto f = next_frame(run, received.bytes);
    if (!f) return OcrPass::Broken;
    if (f->tag == wire::kEnd) return run.finished_cleanly() ? OcrPass::Done : OcrPass::Broken;
    if (f->tag == wire::kPageEnd) {
      if (!f->payload.empty()) return OcrPass::Lied;
      on_page = 0;
      // The rest of the document is not read.
      if (progress.gathered.size() > kOcrTextStop) return OcrPass::Done;
      continue;
    }
    if (!is_pixel_frame(*f)) return OcrPass::Lied;
    if (stopped(stop)) return OcrPass::Stopped;
    if (on_page == wire::kPdfImagesPerPage || images == wire::kPdfOcrImages) return OcrPass::Done;
    std::string text;
    try {
      auto image = frame_image(*f, received.bytes);
      // An image that breaks the rules is skipped without being counted. The same images are
      // skipped in a later run, so the numbering still agrees.
      if (!image) continue;
      const std::uint64_t area = std::uint64_t{image->width} * image->height;
      // The area is held against what is left of the budget. The subtraction cannot wrap, because
      // pixels grows only after this check has passed.
      if (area > wire::kPdfOcrPixels - pixels) {
        wipe_pixels(*image);
        return OcrPass::Done;
      }
      pixels += area;
      ++on_page;
      // If an earlier run recognised 3 images, numbers 1 to 3 are wiped here and number 4 is the
      // first to be recognised. They still count towards the limits above, so a restart stops at
      // the same image as an unbroken run would.
      if (++images <= progress.recognised) {
        wipe_pixels(*image);  // read by an earlier run
        continue;
      }
      auto output = ocr::recognize(models, *image, stop);
      wipe_pixels(*image);
      text = output.text();
      for (auto& line : output.lines) kelo::wipe_string(line);
    } catch (const std::exception&) {
      return OcrPass::Lied;
    }
    // Asked again because recognition also takes the stop check and may have ended early; its text
    // is then not added.
    if (stopped(stop)) return kelo::wipe_string(text), OcrPass::Stopped;
    if (!blank_text(text)) {
      if (!progress.gathered.empty()) progress.gathered.push_back('\n');
      progress.gathered += text;
    }
    kelo::wipe_string(text);
    // Counted even when the text was blank. Otherwise a restart would pass over one image too few
    // and add a text twice.
    ++progress.recognised;
    progress.advanced = true;
  }
}

}  // namespace

// The content type wins over the file name: "text/html" with the name "scan.pdf" is Text. The name
// is used when the type is none of those listed, and the image test comes last.
std::optional<SourceFormat> detect_format(std::string_view content_type, std::string_view filename) {
  // Parameters are cut off and the rest is trimmed, so " Text/Plain; charset=utf-8" is compared as
  // "text/plain".
  std::string_view ct = content_type.substr(0, content_type.find(';'));
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = ct.find_first_not_of(kSpace);
  ct = b == std::string_view::npos ? std::string_view() : ct.substr(b, ct.find_last_not_of(kSpace) - b + 1);
  const auto type = ascii_lower(ct);
  if (type == "application/pdf") return SourceFormat::Pdf;
  if (type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") return SourceFormat::Docx;
  if (type.starts_with("text/")) return SourceFormat::Text;
  const auto dot = filename.rfind('.');
  // "Report.PDF" gives "pdf". A name without a dot is taken whole, so a file called just "pdf" is
  // Pdf too.
  const auto ext = ascii_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
  if (ext == "pdf") return SourceFormat::Pdf;
  if (ext == "docx") return SourceFormat::Docx;
  for (std::string_view t : {"md", "txt", "csv", "tsv", "log", "text", "markdown"})
    if (ext == t) return SourceFormat::Text;
  if (ocr::is_ocr_image(content_type, filename)) return SourceFormat::Image;
  return std::nullopt;
}

// The directory of the running program, from the link Linux keeps for each process; nothing when
// the link cannot be read.
std::optional<std::filesystem::path> resource_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.parent_path().empty()) return std::nullopt;
  return self.parent_path();
}

std::filesystem::path helper_beside_program() {
  const auto dir = resource_dir();
  return dir ? *dir / "kelo-extract" : std::filesystem::path("kelo-extract");
}

DocumentExtraction::DocumentExtraction(HelperOptions options, ModelsSource models)
    : options_(std::move(options)), models_(std::move(models)) {
  // Fills in a default for an empty source, so models_ can be called elsewhere without a check.
  // The source may still return null, which means that there are no models.
  if (!models_) models_ = [] { return ocr::await_models(); };
}

const ocr::OcrModels* DocumentExtraction::models() const { return models_(); }

ExtractedText DocumentExtraction::docx(std::span<const std::uint8_t> bytes) const {
  HelperRun run(options_, wire::kOpDocxText, bytes);
  auto frame = run.next(kRecordFrameCap);
  std::optional<ExtractedText> record;
  if (frame) record = record_of(*frame, SourceFormat::Docx);
  // A record is not trusted on its own: without the end frame and a clean exit its text is wiped
  // and the answer is Failed.
  if (!record || !ends_cleanly(run)) {
    if (record) kelo::wipe_string(record->text);
    return status_only(tc::ExtractStatus::Failed, SourceFormat::Docx);
  }
  return std::move(*record);
}

// GCC 12 reports the frames' optional payload as maybe-uninitialized when
// this function is inlined beside other sources of its unity batch; it is
// always initialised before it is destroyed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<ExtractedText> DocumentExtraction::pdf(std::span<const std::uint8_t> bytes, bool with_ocr,
                                                     const StopCheck& stop) const {
  // Null when OCR is not wanted or has no models. Both cases ask the process for the text layer
  // alone, and a PDF without text then ends as Unsupported rather than Failed.
  const auto* models = with_ocr ? models_() : nullptr;
  HelperRun run(options_, models ? wire::kOpPdfWithImages : wire::kOpPdfTextLayer, bytes);
  const auto failed = status_only(tc::ExtractStatus::Failed, SourceFormat::Pdf);
  // The frame is dropped as soon as it is read (in a scope of its own, which
  // also keeps g++ 12 from a false uninitialised warning on its destructor).
  auto layer = [&]() -> std::optional<ExtractedText> {
    auto frame = run.next(kRecordFrameCap);
    return frame ? record_of(*frame, SourceFormat::Pdf) : std::nullopt;
  }();
  if (!layer) return failed;
  // A layer with text needs no OCR, and without models none is possible, so the run has to end
  // here.
  if (layer->status != tc::ExtractStatus::Empty || !models) {
    const bool clean = ends_cleanly(run);
    if (!clean) return kelo::wipe_string(layer->text), failed;
    if (layer->status == tc::ExtractStatus::Empty)
      return status_only(tc::ExtractStatus::Unsupported, SourceFormat::Pdf);
    return std::move(*layer);
  }
  // A parser that dies mid-document (a page it cannot take) keeps what was
  // recognised: it is started again and the images already read are passed
  // over, as long as each run gets further than the last.
  OcrProgress progress;
  OcrPass pass = ocr_pages(run, *models, stop, progress);
  // Say a run breaks after 3 images. The next passes over those 3; if it breaks again before
  // recognising a fourth, advanced is false and the loop ends with the text of the 3.
  for (int restarts = 0; pass == OcrPass::Broken && restarts < kOcrRestarts && progress.advanced; ++restarts) {
    HelperRun again(options_, wire::kOpPdfWithImages, bytes);
    auto first = again.next(kRecordFrameCap);
    auto relayer = first ? record_of(*first, SourceFormat::Pdf) : std::nullopt;
    first.reset();
    // The new run has to report the same empty text layer before its images. If it does not, pass
    // stays Broken and the text from earlier runs is still used below.
    if (!relayer || relayer->status != tc::ExtractStatus::Empty) {
      if (relayer) kelo::wipe_string(relayer->text);
      break;
    }
    pass = ocr_pages(again, *models, stop, progress);
  }
  if (pass == OcrPass::Stopped) return kelo::wipe_string(progress.gathered), std::nullopt;
  // Wrong content discards everything, while a broken run fails only if no image was recognised.
  // Otherwise the partial text is finalised like a complete one.
  if (pass == OcrPass::Lied || (pass == OcrPass::Broken && progress.recognised == 0))
    return kelo::wipe_string(progress.gathered), failed;
  auto out = ExtractedText::finalize(progress.gathered, SourceFormat::Pdf);
  kelo::wipe_string(progress.gathered);
  return out;
}
#pragma GCC diagnostic pop

std::optional<ExtractedText> DocumentExtraction::image(std::span<const std::uint8_t> bytes,
                                                       const StopCheck& stop) const {
  const auto* models = models_();
  // Some inputs are answered before a process is started. models is dereferenced below without
  // another check, so null has to be answered here.
  if (auto early = ocr::outcome_before_decoding(models, bytes)) return early;
  const auto failed = status_only(tc::ExtractStatus::Failed, SourceFormat::Image);
  HelperRun run(options_, wire::kOpImage, bytes);
  PixelBuffer received;
  auto f = next_frame(run, received.bytes);
  if (!f) return failed;
  if (f->tag == wire::kRefused) {
    // A refusal carries one reason byte. With any other length the result is still Failed, but
    // nothing is logged.
    if (f->payload.size() == 1) log_refused(f->payload[0]);
    return failed;
  }
  auto image = frame_image(*f, received.bytes);
  f.reset();
  // The process is done before the long part.
  if (!image || !ends_cleanly(run)) {
    if (image) wipe_pixels(*image);
    return failed;
  }
  try {
    auto output = ocr::recognize(*models, *image, stop);
    wipe_pixels(*image);
    // A stop during recognition can leave some lines, so they are wiped and nothing is returned
    // instead of a partial text.
    if (stopped(stop)) {
      for (auto& line : output.lines) kelo::wipe_string(line);
      return std::nullopt;
    }
    auto out = ocr::image_text(output);
    for (auto& line : output.lines) kelo::wipe_string(line);
    return out;
  } catch (const std::exception&) {
    // The image is declared outside the try block so that it can still be wiped here.
    wipe_pixels(*image);
    return failed;
  }
}

// Only PDFs and images look at the stop check; the other formats run to their end through
// extract().
std::optional<ExtractedText> DocumentExtraction::extract_until(std::string_view content_type,
                                                               std::string_view filename,
                                                               std::span<const std::uint8_t> bytes,
                                                               const StopCheck& stop) const {
  const auto format = detect_format(content_type, filename);
  if (format == SourceFormat::Pdf) return pdf(bytes, true, stop);
  if (format == SourceFormat::Image) return image(bytes, stop);
  return extract(content_type, filename, bytes);
}

ExtractedText DocumentExtraction::extract(std::string_view content_type, std::string_view filename,
                                          std::span<const std::uint8_t> bytes) const {
  const auto format = detect_format(content_type, filename);
  if (!format) return status_only(tc::ExtractStatus::Unsupported, SourceFormat::Other);
  switch (*format) {
    // Dereferenced unchecked because pdf() and image() return nothing only when stopped, and an
    // empty check never stops.
    case SourceFormat::Pdf: return *pdf(bytes, true, {});
    case SourceFormat::Docx: return docx(bytes);
    case SourceFormat::Text: {
      // Bytes that are not valid UTF-8 are decoded lossily, so plain text is not refused for its
      // encoding.
      std::string text = kelo::utf8::decode_lossy(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      auto out = ExtractedText::finalize(text, SourceFormat::Text);
      kelo::wipe_string(text);
      return out;
    }
    case SourceFormat::Image: return *image(bytes, {});
    default: break;
  }
  return status_only(tc::ExtractStatus::Unsupported, SourceFormat::Other);
}

ExtractedText DocumentExtraction::extract_deferring_ocr(std::string_view content_type, std::string_view filename,
                                                        std::span<const std::uint8_t> bytes) const {
  const auto format = detect_format(content_type, filename);
  // Answered without starting a process. A PDF without a text layer also ends as Unsupported,
  // which tells the caller that OCR is still to be done.
  if (format == SourceFormat::Image) return status_only(tc::ExtractStatus::Unsupported, SourceFormat::Image);
  if (format == SourceFormat::Pdf) return *pdf(bytes, false, {});
  return extract(content_type, filename, bytes);
}

// The payload is a row count, then for each row a cell count and its texts. The answer is all or
// nothing: any breach gives an empty grid, which looks the same as an empty sheet.
Grid DocumentExtraction::xlsx_grid(std::span<const std::uint8_t> bytes) const {
  HelperRun run(options_, wire::kOpXlsxGrid, bytes);
  auto frame = run.next(2 * wire::kMaxStructuredBytes);
  if (!frame || frame->tag != wire::kGrid || !ends_cleanly(run)) return {};
  PayloadReader r{frame->payload};
  Grid grid;
  const auto rows = r.u32();
  if (!r.ok || rows > wire::kStructuredLimit) return {};
  for (std::uint32_t i = 0; i < rows && r.ok; ++i) {
    const auto cells = r.u32();
    // Checked before the row is added, so a false count cannot make the grid grow past its limits.
    if (!r.ok || cells > wire::kGridColumns) return {};
    auto& row = grid.emplace_back();
    for (std::uint32_t j = 0; j < cells && r.ok; ++j) row.push_back(kelo::utf8::decode_lossy(r.text()));
  }
  // Bytes left over mean that the counts and the content disagree, so the whole grid is dropped. A
  // text cut short also ends here.
  if (!r.ok || !r.rest.empty()) return {};
  return grid;
}

// Reads a count, then a level byte and a text for each block, with the same all-or-nothing rule as
// xlsx_grid.
std::vector<Block> DocumentExtraction::docx_blocks(std::span<const std::uint8_t> bytes) const {
  HelperRun run(options_, wire::kOpDocxBlocks, bytes);
  auto frame = run.next(2 * wire::kMaxStructuredBytes);
  if (!frame || frame->tag != wire::kBlocks || !ends_cleanly(run)) return {};
  PayloadReader r{frame->payload};
  std::vector<Block> blocks;
  const auto count = r.u32();
  if (!r.ok || count > wire::kStructuredLimit) return {};
  for (std::uint32_t i = 0; i < count && r.ok; ++i) {
    const auto level = r.byte();
    if (level > 6) return {};
    auto text = kelo::utf8::decode_lossy(r.text());
    // Level 0 becomes no level, and 1 to 6 are kept as they are.
    blocks.push_back({level == 0 ? std::nullopt : std::optional<std::uint8_t>(level), std::move(text)});
  }
  if (!r.ok || !r.rest.empty()) return {};
  return blocks;
}

kelo_core::plugins::attachments::Extractor EngineExtractors::full() const {
  // The callback captures a copy of engine_ and not this object, so it may outlive the
  // EngineExtractors it came from.
  return [engine = engine_](std::string_view ct, std::string_view name, std::span<const std::uint8_t> bytes)
             -> std::optional<ExtractedText> { return engine->extract(ct, name, bytes); };
}

kelo_core::plugins::attachments::Extractor EngineExtractors::full_until(std::function<bool()> stop) const {
  return [engine = engine_, stop = std::move(stop)](std::string_view ct, std::string_view name,
                                                    std::span<const std::uint8_t> bytes) {
    return engine->extract_until(ct, name, bytes, stop);
  };
}

kelo_core::plugins::attachments::Extractor EngineExtractors::deferring_ocr() const {
  return [engine = engine_](std::string_view ct, std::string_view name, std::span<const std::uint8_t> bytes)
             -> std::optional<ExtractedText> { return engine->extract_deferring_ocr(ct, name, bytes); };
}

bool EngineExtractors::ocr_models_loaded() const { return engine_->models() != nullptr; }

// DOCX, plain text and unknown types all come back as Other; the split is between what may need
// OCR and the rest.
AttachmentExtractors::Format EngineExtractors::format_of(std::string_view content_type,
                                                         std::string_view filename) const {
  const auto format = detect_format(content_type, filename);
  if (format == SourceFormat::Pdf) return Format::Pdf;
  if (format == SourceFormat::Image) return Format::Image;
  return Format::Other;
}

}  // namespace desktop::extraction
