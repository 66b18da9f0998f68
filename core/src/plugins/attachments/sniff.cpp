/*
 * Works out a content type from a file's bytes and maps content types to file extensions and
 * names. sniff_content_type tries fixed signatures first and leaves the searches for WebM and SVG
 * to the end; sniff_or_octet_stream supplies the fallback when it finds no match. The functions
 * keep no state and read only their arguments.
 */
#include "kelo_core/attachments.hpp"

#include <algorithm>
#include <array>

namespace kelo_core::plugins::attachments {

namespace {

// Bounds the WebM and SVG searches, so a large file costs no more than a small one.
constexpr std::size_t kSniffWindow = 1024;

bool sniff_starts(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view want) noexcept {
  if (bytes.size() < at + want.size()) return false;
  // Compared as unsigned bytes: where char is signed, '\x89' is -119 and would never equal the
  // byte 137.
  return std::equal(want.begin(), want.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char w, std::uint8_t b) { return static_cast<std::uint8_t>(w) == b; });
}

// Other Matroska files share the four opening bytes, so the doc type must turn up as well. In a
// full window the last start tried is 1024 - 7 = 1017.
bool is_webm(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 7 || !sniff_starts(bytes, 0, "\x1A\x45\xDF\xA3")) return false;
  const std::string_view doc_type("\x42\x82\x84webm", 7);
  const auto window = bytes.first(std::min(bytes.size(), kSniffWindow));
  for (std::size_t at = 0; at + doc_type.size() <= window.size(); ++at)
    if (sniff_starts(window, at, doc_type)) return true;
  return false;
}

}  // namespace

bool looks_like_svg(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t at = 0;
  if (sniff_starts(bytes, 0, "\xEF\xBB\xBF")) at = 3;
  while (at < bytes.size() &&
         (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\f' || bytes[at] == '\r'))
    ++at;
  if (at >= bytes.size() || bytes[at] != '<') return false;
  // The window starts at the '<', after any byte order mark and white space, so an XML declaration
  // or comment may precede the svg tag within it.
  const auto rest = bytes.subspan(at, std::min(bytes.size() - at, kSniffWindow));
  if (rest.size() < 4) return false;
  std::string lowered(rest.begin(), rest.end());
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered.find("<svg") != std::string::npos;
}

std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = bytes.size();
  if (n >= 8 && sniff_starts(bytes, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (n >= 3 && sniff_starts(bytes, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (n >= 6 && (sniff_starts(bytes, 0, "GIF87a") || sniff_starts(bytes, 0, "GIF89a"))) return "image/gif";
  // RIFF is a shared container: the form name at offset 8, past a four-byte size, tells WebP from
  // WAVE.
  if (n >= 12 && sniff_starts(bytes, 0, "RIFF") && sniff_starts(bytes, 8, "WEBP")) return "image/webp";
  if (n >= 12 && sniff_starts(bytes, 0, "RIFF") && sniff_starts(bytes, 8, "WAVE")) return "audio/wav";
  if (n >= 5 && sniff_starts(bytes, 0, "%PDF-")) return "application/pdf";
  if (n >= 12 && sniff_starts(bytes, 4, "ftyp")) {
    static constexpr std::array<std::string_view, 7> kBrands{"isom", "mp41", "mp42", "avc1", "iso2", "M4V ", "dash"};
    // Only the brand right after "ftyp" is compared; one not listed falls through to the tests
    // below.
    for (const auto brand : kBrands)
      if (sniff_starts(bytes, 8, brand)) return "video/mp4";
  }
  if (is_webm(bytes)) return "video/webm";
  if (looks_like_svg(bytes)) return "image/svg+xml";
  return std::nullopt;
}

std::string_view sniff_or_octet_stream(std::span<const std::uint8_t> bytes) noexcept {
  return sniff_content_type(bytes).value_or(kOctetStream);
}

// An exact match: a type with parameters or in upper case is not eligible.
bool is_eligible(std::string_view content_type) noexcept {
  return content_type == "image/png" || content_type == "image/webp" || content_type == "image/jpeg";
}

std::string_view extension_for_content_type(std::string_view content_type) noexcept {
  if (content_type == "image/png") return "png";
  if (content_type == "image/jpeg") return "jpg";
  if (content_type == "image/gif") return "gif";
  if (content_type == "image/webp") return "webp";
  if (content_type == "image/svg+xml") return "svg";
  if (content_type == "application/pdf") return "pdf";
  // Also the answer for the video and audio types that sniffing can return.
  return "bin";
}

std::string auto_filename(std::string_view content_type) {
  return "attachment." + std::string(extension_for_content_type(content_type));
}

std::string rename_extension_for_content_type(std::string_view name, std::string_view content_type) {
  const auto dot = name.rfind('.');
  // A leading dot is part of the name, not an extension: for image/png, ".hidden" becomes
  // ".hidden.png", while "a.tar.gz" becomes "a.tar.png".
  const auto stem = (dot != std::string_view::npos && dot != 0) ? name.substr(0, dot) : name;
  return std::string(stem) + "." + std::string(extension_for_content_type(content_type));
}

}  // namespace kelo_core::plugins::attachments
