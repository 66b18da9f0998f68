// The footer stamped on every page of an exported PDF: the note title at the
// bottom left, "n / N" at the bottom right, 9-point Helvetica in grey. The
// input is the program's own print of the note; the output is the whole
// document written anew. A failure is a plain value: the caller publishes
// the unstamped print.
//
// Thread safety: reentrant; CPU-bound, run on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"

namespace desktop::pdf_export {

#define KELO_FOOTER_ERROR_KINDS(X)                                                   \
  X(Parse)        /* the bytes do not load as a PDF */                               \
  X(NoPages)                                                                         \
  X(PageGeometry) /* no usable media box, own or inherited */                        \
  X(Malformed)    /* a page or an ancestor is missing or no dictionary */            \
  X(Save)
enum class FooterError { KELO_FOOTER_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(FooterError e) noexcept;

kelo::Result<std::vector<std::uint8_t>, FooterError> stamp_footer(std::span<const std::uint8_t> pdf,
                                                                  std::string_view title);

// Two decimals, then trailing "0"s and a trailing "." dropped.
std::string fmt_pt(double value);
// A backslash before every "(", ")" and "\".
std::string escape_pdf_string(std::string_view bytes);
// UTF-8 title to WinAnsi bytes: trimmed, blank as "Untitled", Turkish
// letters transliterated, anything else outside the encoding as "?".
std::string title_bytes(std::string_view title);
// Advance width in 1/1000 em of WinAnsi bytes in Helvetica.
std::uint32_t helvetica_units(std::string_view bytes);
// The title cut (last byte an ellipsis) to fit `avail` points at 9 pt;
// empty when not even one byte does.
std::string fit_title(std::string_view bytes, double avail);

}  // namespace desktop::pdf_export
