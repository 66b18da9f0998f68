// A PDF's text layer (poppler) and, when it has none, the images of its
// first pages as OCR needs them (qpdf): JPEG streams decoded here within the
// OCR limits, Flate images inflated once under a size guard, each sent as
// grey or RGB pixels. An image object is sent once however many pages or
// names show it, and the images per page, per document and their pixels
// are bounded.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <poppler-document.h>
#include <poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "desktop/extract_wire.hpp"
#include "helper.hpp"
#include "kelo_core/attachments.hpp"

namespace kelo_extract {

namespace {

namespace wire = desktop::extract_wire;
namespace tc = kelo_core::plugins::attachments::text_cache;

void send_record(const tc::ExtractedText& record, FrameWriter& out) {
  const auto bytes = record.encode();
  out.frame(wire::kRecord, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

tc::ExtractedText failed_pdf() {
  tc::ExtractedText r;
  r.status = tc::ExtractStatus::Failed;
  r.source_format = tc::SourceFormat::Pdf;
  return r;
}

std::optional<tc::ExtractedText> text_layer(std::span<const std::uint8_t> doc) {
  // poppler takes the length as an int, so a larger size would not survive the cast below.
  if (doc.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<poppler::document> pdf(
      poppler::document::load_from_raw_data(reinterpret_cast<const char*>(doc.data()), static_cast<int>(doc.size())));
  // A document that needs a password is treated like one that cannot be parsed; the caller turns
  // both into a failed record.
  if (!pdf || pdf->is_locked()) return std::nullopt;
  std::string text;
  for (int i = 0; i < pdf->pages(); ++i) {
    std::unique_ptr<poppler::page> page(pdf->create_page(i));
    if (!page) continue;
    const auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // The separator waits for a page that has text: pages "A", "" and "B" give "A\nB", with no
    // newline at either end.
    if (!text.empty() && !utf8.empty()) text.push_back('\n');
    text.append(utf8.begin(), utf8.end());
  }
  return tc::ExtractedText::finalize(text, tc::SourceFormat::Pdf);
}

// Whether the zlib stream inflates within `cap` bytes.
bool inflates_within(const Buffer& raw, std::uint64_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(raw.getBuffer()));
  z.avail_in = static_cast<uInt>(raw.getSize());
  // Every round overwrites this one chunk, as the size alone is wanted; memory stays at 64 KiB
  // whatever the stream expands to.
  std::vector<Bytef> chunk(65536);
  std::uint64_t total = 0;
  bool ok = false;
  for (;;) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    total += chunk.size() - z.avail_out;
    // Tested before the end of the stream is accepted, so a stream whose last chunk crosses the
    // cap fails too.
    if (total > cap) break;
    if (rc == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (rc != Z_OK) break;
    // Spare room in the output means zlib has nothing more to give. With a full chunk there may be
    // output pending, so the loop goes round again even without input.
    if (z.avail_in == 0 && z.avail_out != 0) break;  // input ended early
  }
  inflateEnd(&z);
  return ok;
}

// A missing or non-integer entry gives nothing, as does a value that would not fit in 32 bits.
// Zero passes here and is left to the caller's minimum side.
std::optional<std::uint32_t> dimension(QPDFObjectHandle dict, const char* key) {
  auto v = dict.getKey(key);
  if (!v.isInteger()) return std::nullopt;
  const long long n = v.getIntValue();
  if (n < 0 || n > static_cast<long long>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::vector<std::string> filters_of(QPDFObjectHandle dict) {
  std::vector<std::string> out;
  auto f = dict.getKey("/Filter");
  if (f.isName()) {
    out.push_back(f.getName());
  } else if (f.isArray()) {
    for (int i = 0; i < f.getArrayNItems(); ++i) {
      auto item = f.getArrayItem(i);
      // An item that is not a name still takes its place as an empty string, so the list keeps its
      // length and cannot pass for a single filter.
      out.push_back(item.isName() ? item.getName() : std::string());
    }
  }
  return out;
}

// What the document's pages have sent so far.
struct ImageBudget {
  // Ids are entered before an image is tried, so one that was refused is not tried again on a
  // later page.
  std::set<std::pair<int, int>> seen;  // object ids
  std::uint32_t images = 0;
  std::uint64_t pixels = 0;

  bool exhausted() const { return images >= wire::kPdfOcrImages || pixels >= wire::kPdfOcrPixels; }
};

// Whether the image was sent.
bool page_image(QPDFObjectHandle image, ImageBudget& budget, FrameWriter& out) {
  auto dict = image.getDict();
  const auto w = dimension(dict, "/Width");
  const auto h = dimension(dict, "/Height");
  if (!w || !h || *w < wire::kPdfMinImageSide || *h < wire::kPdfMinImageSide) return false;
  // Widened first: the product of two 32-bit sides fits in 64 bits.
  const std::uint64_t pixels = static_cast<std::uint64_t>(*w) * *h;
  // Compared by subtraction, which cannot wrap because budget.pixels grows only by amounts that
  // passed this test.
  if (pixels > wire::kPdfOcrPixels - budget.pixels) return false;
  const auto filters = filters_of(dict);
  if (filters.empty()) return false;
  const bool dct = std::find(filters.begin(), filters.end(), "/DCTDecode") != filters.end();
  if (dct) {
    const auto raw = image.getRawStreamData();
    // Charged at the declared size before decoding, so a JPEG the decoder refuses still uses up
    // pixels. The Flate path below charges only for what it sends.
    budget.pixels += pixels;
    return !send_decoded(std::span(raw->getBuffer(), raw->getSize()), out).has_value();
  }
  if (filters.size() != 1 || filters[0] != "/FlateDecode") return false;
  // Measured before the library inflates it: a crafted stream can expand a
  // thousandfold.
  if (!inflates_within(*image.getRawStreamData(), std::max<std::uint64_t>(4 * pixels, 1048576))) return false;
  auto bpc = dict.getKey("/BitsPerComponent");
  // An absent entry is taken as 8 bits; other depths are refused because the frame carries one
  // byte per sample.
  if (!bpc.isNull() && (!bpc.isInteger() || bpc.getIntValue() != 8)) return false;
  auto cs = dict.getKey("/ColorSpace");
  // Colour spaces given as arrays are refused here, so the channel count follows from the name
  // alone.
  if (!cs.isName()) return false;
  int channels = 0;
  if (cs.getName() == "/DeviceGray") channels = 1;
  else if (cs.getName() == "/DeviceRGB") channels = 3;
  else return false;
  // Beyond the OCR decoding limits it would be refused anyway.
  if (*w > wire::kMaxImageSide || *h > wire::kMaxImageSide || pixels * channels > wire::kMaxImageBytes) return false;
  std::shared_ptr<Buffer> data;
  try {
    data = image.getStreamData(qpdf_dl_generalized);
  } catch (const std::exception&) {
    return false;
  }
  // Fewer bytes than the dimensions promise would make the send below read past the buffer; extra
  // bytes are left out. A 100 x 50 RGB image needs 15000.
  if (!data || data->getSize() < pixels * channels) return false;
  budget.pixels += pixels;
  send_pixels(channels == 1 ? wire::kGreyImage : wire::kRgbImage, *w, *h, data->getBuffer(), pixels * channels,
              out);
  return true;
}

void page_images(std::span<const std::uint8_t> doc, FrameWriter& out) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  // qpdf reads from `doc` in place, so it must outlive `pdf`. An exception here is not caught in
  // this file: it reaches main, which exits with 14 after the record has already gone out.
  pdf.processMemoryFile("attachment", reinterpret_cast<const char*>(doc.data()), doc.size());
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  std::size_t n = 0;
  ImageBudget budget;
  for (auto& page : pages) {
    if (n++ == wire::kPdfOcrPages || budget.exhausted()) break;
    std::map<std::string, QPDFObjectHandle> images;
    try {
      images = page.getImages();
    } catch (const std::exception&) {
      // Still a page of the fifty.
    }
    std::uint32_t on_page = 0;
    for (auto& [name, image] : images) {
      if (on_page == wire::kPdfImagesPerPage || budget.exhausted()) break;
      // Caught per image, so one broken stream costs neither the rest of the page nor its end
      // frame.
      try {
        if (!image.isStream() || !budget.seen.emplace(image.getObjectID(), image.getGeneration()).second) continue;
        if (page_image(image, budget, out)) {
          ++on_page;
          ++budget.images;
        }
      } catch (const std::exception&) {
      }
    }
    // Sent for each page visited, even one without images, so the image frames before it can be
    // assigned to their page.
    out.empty(wire::kPageEnd);
  }
}

}  // namespace

void pdf_text(std::span<const std::uint8_t> doc, bool with_images, FrameWriter& out) {
  std::optional<tc::ExtractedText> layer;
  try {
    layer = text_layer(doc);
  } catch (...) {
  }
  // An exception from poppler and a document it cannot open both arrive here as an empty `layer`.
  if (!layer) return send_record(failed_pdf(), out);
  send_record(*layer, out);
  // The record goes first and images follow it only when the text layer came out Empty; a Failed
  // document gets no image pass.
  if (!with_images || layer->status != tc::ExtractStatus::Empty) return;
  page_images(doc, out);
}

}  // namespace kelo_extract
