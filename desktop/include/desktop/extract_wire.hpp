// What the main process and the document parser process (kelo-extract) say
// to each other. Documents other people sent are parsed in that process:
// it holds no key, runs under CPU-time and address-space limits, and a crash
// in a PDF, ZIP or XML library ends it, not the application.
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

// Frames.
inline constexpr char kRecord = 'T';      // an extracted-text record's byte form
inline constexpr char kJpegImage = 'J';   // width, height, then the DCT stream as stored
inline constexpr char kGreyImage = 'L';   // width, height, then width x height bytes
inline constexpr char kRgbImage = 'C';    // width, height, then width x height x 3 bytes
inline constexpr char kPageEnd = 'E';     // empty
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

}  // namespace desktop::extract_wire
