// The text extraction engines: which format a file is, the two extractors
// the attachment store runs (the full one and the one that leaves OCR to the
// backlog), and the structured reads of spreadsheets and documents.
//
// PDF, DOCX and XLSX are parsed, and images decoded, by the kelo-extract
// process (extract_wire); a crash, a limit it hits or an answer that breaks
// the frame rules makes the extraction Failed (an empty structure for a
// structured read). OCR of the pixels it sends runs here, within the page
// and image bounds of extract_wire.
//
// Thread safety: stateless but for the options; blocking (it waits for the
// process): call on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/plugins/attachment_extractors.hpp"
#include "kelo_core/attachments.hpp"

namespace kelo_core::plugins::attachments::ocr {
struct OcrModels;
}

namespace desktop::extraction {

using kelo_core::plugins::attachments::text_cache::ExtractedText;
using kelo_core::plugins::attachments::text_cache::SourceFormat;

std::optional<SourceFormat> detect_format(std::string_view content_type, std::string_view filename);

struct HelperOptions {
  std::filesystem::path program;
  // The longest wait for the process to take input or answer.
  std::chrono::milliseconds timeout{120000};
  std::uint64_t cpu_seconds = 60;
  std::uint64_t address_space = 2147483648ULL;
};
// kelo-extract in the running program's directory.
std::filesystem::path helper_beside_program();
// The application's resource directory: the running program's.
std::optional<std::filesystem::path> resource_dir();

using Grid = std::vector<std::vector<std::string>>;
struct Block {
  std::optional<std::uint8_t> heading_level;
  std::string text;
  friend bool operator==(const Block&, const Block&) = default;
};

using StopCheck = std::function<bool()>;

class DocumentExtraction {
 public:
  using ModelsSource = std::function<const kelo_core::plugins::attachments::ocr::OcrModels*()>;
  // Without a source, the process's models, waited for while they load.
  explicit DocumentExtraction(HelperOptions options, ModelsSource models = {});

  ExtractedText extract(std::string_view content_type, std::string_view filename,
                        std::span<const std::uint8_t> bytes) const;
  // extract, asking `stop` between images and text lines; nothing when it
  // answered true (the work is abandoned, the parser process ended).
  std::optional<ExtractedText> extract_until(std::string_view content_type, std::string_view filename,
                                             std::span<const std::uint8_t> bytes, const StopCheck& stop) const;
  ExtractedText extract_deferring_ocr(std::string_view content_type, std::string_view filename,
                                      std::span<const std::uint8_t> bytes) const;
  // The first worksheet's rows (at most 1,000); empty when unreadable.
  Grid xlsx_grid(std::span<const std::uint8_t> bytes) const;
  // The document's non-blank paragraphs (at most 1,000); empty when
  // unreadable.
  std::vector<Block> docx_blocks(std::span<const std::uint8_t> bytes) const;

  const kelo_core::plugins::attachments::ocr::OcrModels* models() const;

 private:
  std::optional<ExtractedText> pdf(std::span<const std::uint8_t> bytes, bool ocr, const StopCheck& stop) const;
  std::optional<ExtractedText> image(std::span<const std::uint8_t> bytes, const StopCheck& stop) const;
  ExtractedText docx(std::span<const std::uint8_t> bytes) const;

  HelperOptions options_;
  ModelsSource models_;
};

// The engines as the attachments plugin manages them.
class EngineExtractors final : public AttachmentExtractors {
 public:
  explicit EngineExtractors(std::shared_ptr<const DocumentExtraction> engine) : engine_(std::move(engine)) {}
  kelo_core::plugins::attachments::Extractor full() const override;
  kelo_core::plugins::attachments::Extractor full_until(std::function<bool()> stop) const override;
  kelo_core::plugins::attachments::Extractor deferring_ocr() const override;
  bool ocr_models_loaded() const override;
  Format format_of(std::string_view content_type, std::string_view filename) const override;
  const DocumentExtraction& engine() const { return *engine_; }

 private:
  std::shared_ptr<const DocumentExtraction> engine_;
};

}  // namespace desktop::extraction
