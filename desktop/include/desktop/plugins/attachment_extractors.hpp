// The text extractors an import chooses between: the full one (with OCR)
// and the one that leaves OCR to the backlog. The engines are built apart
// from the command plugin; until one is managed, imports extract nothing and
// the backlog fills the text cache later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "kelo_core/attachments.hpp"

namespace desktop {

class AttachmentExtractors {
 public:
  enum class Format : std::uint8_t { Pdf, Image, Other };

  virtual ~AttachmentExtractors() = default;
  virtual kelo_core::plugins::attachments::Extractor full() const = 0;
  // The full one, ending early with nothing once `stop` answers true (the
  // vault locked: the work holds its decrypted bytes). One that never asks
  // is correct, only slower to let go.
  virtual kelo_core::plugins::attachments::Extractor full_until(std::function<bool()> stop) const {
    (void)stop;
    return full();
  }
  virtual kelo_core::plugins::attachments::Extractor deferring_ocr() const = 0;
  // Whether any OCR model is loaded: without one an image never yields text.
  virtual bool ocr_models_loaded() const = 0;
  // What the backlog may extract: a PDF, an image OCR reads, or neither.
  virtual Format format_of(std::string_view content_type, std::string_view filename) const = 0;
};

// No engine in this build: every extraction yields nothing, so no cache
// entry is written and nothing is marked as tried.
class ExtractorsNotAvailable final : public AttachmentExtractors {
 public:
  kelo_core::plugins::attachments::Extractor full() const override {
    return kelo_core::plugins::attachments::no_op_extract;
  }
  kelo_core::plugins::attachments::Extractor deferring_ocr() const override {
    return kelo_core::plugins::attachments::no_op_extract;
  }
  bool ocr_models_loaded() const override { return false; }
  Format format_of(std::string_view, std::string_view) const override { return Format::Other; }
};

}  // namespace desktop
