// The document parser process's pieces: the frame writer, and the PDF and
// office-document readers that write to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/attachments.hpp"

namespace kelo_extract {

// Frames to standard output; a failed write ends the process (the reader
// has gone).
class FrameWriter {
 public:
  void frame(char tag, std::span<const std::uint8_t> payload);
  void frame(char tag, const std::vector<std::uint8_t>& payload) { frame(tag, std::span(payload)); }
  void empty(char tag) { frame(tag, std::span<const std::uint8_t>()); }
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_text(std::vector<std::uint8_t>& out, std::string_view text);
// A pixel frame: width, height, then the bytes.
void send_pixels(char tag, std::uint32_t w, std::uint32_t h, const std::uint8_t* bytes, std::size_t n,
                 FrameWriter& out);
// Decodes a JPEG, PNG or WebP within the OCR limits and sends it as a grey
// or RGB frame; the refusal, sending nothing, otherwise.
std::optional<kelo_core::plugins::attachments::ocr::ImageRefusal> send_decoded(
    std::span<const std::uint8_t> encoded, FrameWriter& out);

// Loads what the parsers set up once, then installs the system-call filter
// (confine.cpp); false when the filter could not be installed.
bool confine();

// The operations; each writes its frames, not the final one.
void pdf_text(std::span<const std::uint8_t> doc, bool with_images, FrameWriter& out);
void docx_text(std::span<const std::uint8_t> doc, FrameWriter& out);
void xlsx_grid(std::span<const std::uint8_t> doc, FrameWriter& out);
void docx_blocks(std::span<const std::uint8_t> doc, FrameWriter& out);
void image_pixels(std::span<const std::uint8_t> doc, FrameWriter& out);

}  // namespace kelo_extract
