// What the main process and the document parser process (kelo-extract) say
// to each other. Documents and images other people sent are parsed and
// decoded in that process: it holds no key, runs under CPU-time and
// address-space limits and a system-call filter, and a crash in a PDF, ZIP,
// XML or image library ends it, not the application. What comes back as
// pixels is only ever copied and recognised.
//
// Request, on its standard input: one operation byte, then the document's
// bytes up to end of input. Answer, on its standard output: frames of a tag
// byte, a big-endian 32-bit payload length and the payload, the last one
// `kEnd`. Integers inside payloads are big-endian 32-bit too.
#pragma once

#include <cstdint>

namespace desktop::extract_wire {

// Operations.
inline constexpr char kOpPdfTextLayer = 'p';   // text layer only
inline constexpr char kOpPdfWithImages = 'P';  // text layer; page images when it is empty
inline constexpr char kOpDocxText = 'd';
inline constexpr char kOpXlsxGrid = 'x';
inline constexpr char kOpDocxBlocks = 'b';
inline constexpr char kOpImage = 'i';          // an image attachment's pixels

// Frames.
inline constexpr char kRecord = 'T';      // an extracted-text record's byte form
inline constexpr char kGreyImage = 'L';   // width, height, then width x height bytes
inline constexpr char kRgbImage = 'C';    // width, height, then width x height x 3 bytes
inline constexpr char kPageEnd = 'E';     // empty
inline constexpr char kRefused = 'R';     // one byte: why an image was not decoded (ocr::ImageRefusal)
inline constexpr char kGrid = 'G';        // rows; each: cells; each: length, bytes
inline constexpr char kBlocks = 'B';      // blocks; each: level (0 none), length, bytes
inline constexpr char kEnd = 'Z';         // empty

// Bounds both sides keep.
inline constexpr std::uint64_t kMaxInput = 67108864;        // the attachment store's limit
inline constexpr std::uint32_t kMaxImageSide = 20000;       // the OCR decoding limits
inline constexpr std::uint64_t kMaxImageBytes = 268435456;
inline constexpr std::uint32_t kStructuredLimit = 1000;      // rows of a grid, blocks of a document
inline constexpr std::uint32_t kGridColumns = 256;
inline constexpr std::uint64_t kMaxStructuredBytes = 67108864;  // a grid or block list as sent
inline constexpr std::uint32_t kPdfOcrPages = 50;
inline constexpr std::uint32_t kPdfMinImageSide = 96;
// A page or a document naming one image many times, or many images, is
// read only this far: images per page, images per document, and pixels
// per document (about sixty pages scanned at 300 dpi).
inline constexpr std::uint32_t kPdfImagesPerPage = 16;
inline constexpr std::uint32_t kPdfOcrImages = 100;
inline constexpr std::uint64_t kPdfOcrPixels = 536870912;

}  // namespace desktop::extract_wire
