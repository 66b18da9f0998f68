// Content sniffing of attachments and the file names that follow from the
// content type.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelo_core/attachments.hpp"

namespace attachment_sniff_test {
namespace {

namespace fs = std::filesystem;
namespace att = kelo_core::plugins::attachments;

// Zeros of length `len` with the file magic at the front and a seven-byte doc type element at
// `at`. Keep `at` at 4 or more, or the magic is overwritten, and at + 7 within `len`, or the
// string grows: 4 and 11 just fit.
std::string webm_with_doc_type_at(std::size_t at, std::size_t len) {
  std::string b(len, '\0');
  b.replace(0, 4, "\x1A\x45\xDF\xA3");
  b.replace(at, 7, std::string("\x42\x82\x84webm", 7));
  return b;
}

std::optional<std::string_view> sniff(const std::string& b) {
  return att::sniff_content_type(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

TEST(AttachmentSniff, SignatureTable) {
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::string_view> want;
  };
  const std::string png("\x89PNG\r\n\x1A\n", 8);
  // Literals holding zero bytes are given their length, or the string would end at the first one.
  // The mp4 rows split theirs after \x18 because a hex escape runs on and would take the f of ftyp
  // as a digit. The doc type search covers 1024 bytes: an element at 1017 ends on byte 1023 and
  // counts, one at 1018 ends a byte later and does not. The last svg tag starts at 1101, past the
  // same limit.
  const Row rows[] = {
      {"empty", "", std::nullopt},
      {"<s", "<s", std::nullopt},
      {"png", png + "rest", "image/png"},
      {"png cut", png.substr(0, 7), std::nullopt},
      {"jpeg of three bytes", "\xFF\xD8\xFF", "image/jpeg"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a and a byte", "GIF89ax", "image/gif"},
      {"webp", std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {"wav", std::string("RIFF\0\0\0\0WAVE", 12), "audio/wav"},
      {"avi", std::string("RIFF\0\0\0\0AVI ", 12), std::nullopt},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"mp4 isom", std::string("\0\0\0\x18" "ftypisom", 12), "video/mp4"},
      {"mp4 M4V", std::string("\0\0\0\x18" "ftypM4V ", 12), "video/mp4"},
      {"mp4 dash", std::string("\0\0\0\x18" "ftypdash", 12), "video/mp4"},
      {"quicktime", std::string("\0\0\0\x18" "ftypqt  ", 12), std::nullopt},
      {"webm doc type ending at 1023", webm_with_doc_type_at(1017, 2000), "video/webm"},
      {"webm doc type past the window", webm_with_doc_type_at(1018, 2000), std::nullopt},
      {"webm short", webm_with_doc_type_at(4, 11), "video/webm"},
      {"svg after a bom", "\xEF\xBB\xBF  <?xml version=\"1.0\"?><SVG xmlns=\"x\"/>", "image/svg+xml"},
      {"svg after html", "  <html><svg></svg></html>", "image/svg+xml"},
      {"text before svg", "a<svg></svg>", std::nullopt},
      {"svg beyond 1024", "<" + std::string(1100, ' ') + "<svg>", std::nullopt},
      {"three bytes after <", "<sv", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(sniff(row.bytes), row.want) << row.name;
}

// Types are compared as written, so image/PNG is not eligible although image/png is.
TEST(AttachmentSniff, EligibilityAndNames) {
  EXPECT_TRUE(att::is_eligible("image/png"));
  EXPECT_TRUE(att::is_eligible("image/jpeg"));
  EXPECT_TRUE(att::is_eligible("image/webp"));
  EXPECT_FALSE(att::is_eligible("image/PNG"));
  EXPECT_FALSE(att::is_eligible("image/gif"));

  struct Row {
    std::string_view type, ext;
  };
  // Audio and video types are recognised by the sniffer, yet they share the fallback `bin` with
  // unknown content.
  const Row exts[] = {{"image/png", "png"},       {"image/jpeg", "jpg"},      {"image/gif", "gif"},
                      {"image/webp", "webp"},     {"image/svg+xml", "svg"},   {"application/pdf", "pdf"},
                      {"audio/wav", "bin"},       {"video/mp4", "bin"},       {"video/webm", "bin"},
                      {"application/octet-stream", "bin"}};
  for (const auto& row : exts) EXPECT_EQ(att::extension_for_content_type(row.type), row.ext) << row.type;
  EXPECT_EQ(att::auto_filename("video/mp4"), "attachment.bin");
  EXPECT_EQ(att::auto_filename("image/png"), "attachment.png");

  struct Rename {
    std::string_view name, type, want;
  };
  // Only the part after the last dot is replaced, so archive.tar.gz keeps its .tar. A leading dot
  // does not start an extension, and a name without an extension gets one appended.
  const Rename renames[] = {{"photo.png", "image/webp", "photo.webp"},
                            {"archive.tar.gz", "image/jpeg", "archive.tar.jpg"},
                            {".hidden", "image/png", ".hidden.png"},
                            {"notes", "application/pdf", "notes.pdf"}};
  for (const auto& row : renames) EXPECT_EQ(att::rename_extension_for_content_type(row.name, row.type), row.want);
}

}  // namespace
}  // namespace attachment_sniff_test
