/*
 * Stamps a footer on every page of a PDF held in memory, with the title at the left and "page /
 * total" at the right. stamp_footer parses the bytes with qpdf, and for each page finds its box,
 * adds a Helvetica font to a copy of its resources and puts the old contents between a prelude and
 * a footer stream. The title goes through title_bytes, fit_title and escape_pdf_string in that
 * order, because widths are measured on unescaped bytes. Failures are returned as a FooterError.
 */
#include "desktop/plugins/pdf_export/footer.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <exception>

namespace desktop::pdf_export {

std::string_view to_string(FooterError e) noexcept {
  static constexpr std::string_view names[] = {KELO_FOOTER_ERROR_KINDS(KELO_ENUM_NAME)};
  // The enum value is the index, so the enumerators must count from zero in the order of the
  // macro's list.
  return names[static_cast<std::size_t>(e)];
}

namespace {

constexpr double kFontSize = 9;
constexpr double kMargin = 56.7;
// Left and right margin together, 2 × 56.7; change it along with kMargin.
constexpr double kMargins = 113.4;
constexpr double kBaseline = 28;
constexpr double kGap = 18;
// Bounds the walk up the /Parent links, so a cycle in a damaged file cannot loop forever.
constexpr int kMaxChain = 64;

// Core-14 Helvetica advance widths of bytes 32..126 as WinAnsi reads them
// (39 quotesingle, 96 grave).
constexpr std::array<std::uint16_t, 95> kHelvetica = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,   // 32..47
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,   // 48..63
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // 64..79
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,   // 80..95
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,   // 96..111
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,        // 112..126
};

// Windows-1252 0x80..0x9F; 0 where the code is unassigned.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char win_ansi(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return static_cast<char>(c);
  if (c >= 0xA0 && c <= 0xFF) return static_cast<char>(c);
  // The index gives the byte: 0x2014 sits at 23, so it becomes 0x80 + 23 = 0x97. Skipping zero
  // entries keeps U+0000 from matching an unassigned slot; it ends as '?'.
  for (std::size_t i = 0; i < kCp1252High.size(); ++i)
    if (kCp1252High[i] != 0 && kCp1252High[i] == c) return static_cast<char>(0x80 + i);
  switch (c) {
    case 0x011E: return 'G';
    case 0x011F: return 'g';
    case 0x0130: return 'I';
    case 0x0131: return 'i';
    case 0x015E: return 'S';
    case 0x015F: return 's';
    default: return '?';
  }
}

// One code point per step; a malformed sequence is one "?" per bad byte.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length. A stray continuation byte gives 0, and a sequence
    // cut off by the end of the input is treated the same way.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits. For E2 80 94 it leaves 2, and the loop builds
    // 0x80 and then 0x2014.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a good character after a broken lead survives: C3 41 gives
      // U+FFFD and then 'A'.
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

double width_pt(std::string_view bytes) { return helvetica_units(bytes) * kFontSize / 1000.0; }

struct Failed {
  FooterError kind;
};


// The key's value on the page or its nearest ancestor, at most kMaxChain
// objects looked at.
std::optional<QPDFObjectHandle> find_inherited(QPDF& pdf, QPDFObjGen page, const std::string& key) {
  QPDFObjGen at = page;
  for (int seen = 0; seen < kMaxChain; ++seen) {
    QPDFObjectHandle obj = pdf.getObject(at);
    if (!obj.isDictionary()) throw Failed{FooterError::Malformed};
    if (obj.hasKey(key)) return obj.getKey(key);
    QPDFObjectHandle parent = obj.getKey("/Parent");
    // A missing or direct parent ends the search, since the walk goes from one object id to the
    // next.
    if (!parent.isIndirect()) return std::nullopt;
    at = parent.getObjGen();
  }
  return std::nullopt;
}

// The copy matters because a dictionary may be shared or inherited by several pages; adding a font
// to the original would change them all.
QPDFObjectHandle dict_copy_or_empty(std::optional<QPDFObjectHandle> value) {
  if (value && value->isDictionary()) return value->shallowCopy();
  return QPDFObjectHandle::newDictionary();
}

}  // namespace

std::string fmt_pt(double value) {
  // Never the C library's printf: under a German locale it writes a
  // decimal comma, which no content stream reads.
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2).ptr;
  std::string s(buf, end);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  // Trimming turns 9.00 into "9" and 56.70 into "56.7". A tiny negative value is printed as -0.00,
  // trimmed to "-0" and written as "0".
  if (s.empty() || s == "-") return "0";
  if (s == "-0") return "0";
  return s;
}

std::string escape_pdf_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // A bare parenthesis or backslash could end or alter the literal string in the content stream.
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string title_bytes(std::string_view title) {
  auto cps = decode_utf8(title);
  auto first = std::find_if_not(cps.begin(), cps.end(), is_space);
  // The backward search stops at `first`, so a title of nothing but spaces leaves an empty range
  // and becomes "Untitled".
  auto last = std::find_if_not(cps.rbegin(), std::make_reverse_iterator(first), is_space).base();
  if (first >= last) return "Untitled";
  std::string out;
  // Each code point yields exactly one byte, so fit_title can cut anywhere without splitting a
  // character.
  for (auto it = first; it != last; ++it) out.push_back(win_ansi(*it));
  return out;
}

std::uint32_t helvetica_units(std::string_view bytes) {
  std::uint32_t units = 0;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes outside the table get flat widths: 1000 for the ellipsis 0x85 and the em dash 0x97,
    // 556 for the others, so accented letters are measured approximately.
    if (b >= 32 && b <= 126) units += kHelvetica[b - 32];
    else if (b == 0x85 || b == 0x97) units += 1000;
    else units += 556;
  }
  return units;
}

std::string fit_title(std::string_view bytes, double avail) {
  if (width_pt(bytes) <= avail) return std::string(bytes);
  // The last kept byte is replaced by an ellipsis, so a cut of k bytes shows k - 1 characters of
  // the title. "Notes" is 23.508 pt wide; with 22 available, "Note…" (28.008) and "Not…" (23.004)
  // are too wide and "No…" (20.502) is returned.
  for (std::size_t k = bytes.size(); k >= 1; --k) {
    std::string cut(bytes.substr(0, k));
    cut.back() = static_cast<char>(0x85);
    if (width_pt(cut) <= avail) return cut;
  }
  // Not even the ellipsis, 9 pt wide, fits; the caller then leaves the title out.
  return {};
}

kelo::Result<std::vector<std::uint8_t>, FooterError> stamp_footer(std::span<const std::uint8_t> pdf_bytes,
                                                                  std::string_view title) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    // qpdf reads from the caller's memory without copying it, so pdf_bytes must stay valid until
    // the writer has finished.
    pdf.processMemoryFile("capture", reinterpret_cast<const char*>(pdf_bytes.data()), pdf_bytes.size());
  } catch (const std::exception&) {
    return kelo::err(FooterError::Parse);
  }
  try {
    std::vector<QPDFObjGen> pages;
    try {
      for (auto& page : pdf.getAllPages()) pages.push_back(page.getObjGen());
    } catch (const std::exception&) {
      // The inner handler makes a broken page tree a Parse error; the outer one would call it
      // Malformed.
      return kelo::err(FooterError::Parse);
    }
    if (pages.empty()) return kelo::err(FooterError::NoPages);

    QPDFObjectHandle font = QPDFObjectHandle::newDictionary();
    font.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
    font.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));
    font.replaceKey("/BaseFont", QPDFObjectHandle::newName("/Helvetica"));
    font.replaceKey("/Encoding", QPDFObjectHandle::newName("/WinAnsiEncoding"));
    font = pdf.makeIndirectObject(font);
    // One stream shared by all pages. Its "q" saves the graphics state before the old contents
    // run, and the footer's first "Q" restores it.
    QPDFObjectHandle prelude = QPDFObjectHandle::newStream(&pdf, "q\n");

    const std::string text = title_bytes(title);
    const std::size_t n_pages = pages.size();
    for (std::size_t index = 0; index < n_pages; ++index) {
      const QPDFObjGen id = pages[index];
      // Geometry.
      auto box = find_inherited(pdf, id, "/MediaBox");
      if (!box || !box->isArray() || box->getArrayNItems() != 4) throw Failed{FooterError::PageGeometry};
      std::array<double, 4> a{};
      for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = box->getArrayItem(i);
        if (!item.isNumber()) throw Failed{FooterError::PageGeometry};
        a[static_cast<std::size_t>(i)] = item.getNumericValue();
      }
      // A box may name any two opposite corners, so they are sorted first; a box without area is
      // refused below.
      const double llx = std::min(a[0], a[2]), lly = std::min(a[1], a[3]);
      const double urx = std::max(a[0], a[2]), ury = std::max(a[1], a[3]);
      const double width = urx - llx, height = ury - lly;
      if (!(width > 0) || !(height > 0)) throw Failed{FooterError::PageGeometry};

      // Resources, with a free font name.
      QPDFObjectHandle resources = dict_copy_or_empty(find_inherited(pdf, id, "/Resources"));
      QPDFObjectHandle fonts =
          dict_copy_or_empty(resources.hasKey("/Font") ? std::optional(resources.getKey("/Font")) : std::nullopt);
      std::string name;
      for (unsigned n = 0;; ++n) {
        name = "/Ftr" + std::to_string(n);
        // Takes the first unused name: a page that already has /Ftr0 gets /Ftr1, and its own font
        // stays reachable.
        if (!fonts.hasKey(name)) break;
      }
      fonts.replaceKey(name, font);
      resources.replaceKey("/Font", fonts);

      // Old contents.
      QPDFObjectHandle page = pdf.getObject(id);
      if (!page.isDictionary()) throw Failed{FooterError::Malformed};
      std::vector<QPDFObjectHandle> old;
      if (page.hasKey("/Contents")) {
        QPDFObjectHandle c = page.getKey("/Contents");
        const bool ref = c.isIndirect();
        // The array test comes before the reference test because an array can itself be indirect.
        // Its items must be taken out, as a contents array may hold streams but not another array.
        if (c.isArray()) {
          old = c.getArrayAsVector();
        } else if (ref) {
          old.push_back(c);
        } else if (c.isStream()) {
          old.push_back(pdf.makeIndirectObject(c));
        }
      }

      const std::string label = std::to_string(index + 1) + " / " + std::to_string(n_pages);
      const double label_w = width_pt(label);
      // What is left after both margins, the label and the gap. On a page 595 wide, "1 / 3"
      // measures 17.514, leaving 446.086 for the title. On a narrow page this can be negative, and
      // the title is dropped.
      const std::string fitted = fit_title(text, width - kMargins - label_w - kGap);

      // After the restoring "Q", the old contents' transforms and colours no longer apply; the new
      // "q" is closed by the last "Q".
      std::string s = "Q\nq\n0.42 0.42 0.39 rg\n";
      const std::string tf = "/" + name.substr(1) + " " + fmt_pt(kFontSize) + " Tf\n";
      if (!fitted.empty()) {
        s += "BT\n" + tf + fmt_pt(llx + kMargin) + " " + fmt_pt(lly + kBaseline) + " Td\n(" +
             escape_pdf_string(fitted) + ") Tj\nET\n";
      }
      // Starting label_w left of the margin aligns the label to the right: 595 - 56.7 - 17.514 is
      // written as 520.79.
      s += "BT\n" + tf + fmt_pt(urx - kMargin - label_w) + " " + fmt_pt(lly + kBaseline) + " Td\n(" +
           escape_pdf_string(label) + ") Tj\nET\n";
      s += "Q\n";
      QPDFObjectHandle footer = QPDFObjectHandle::newStream(&pdf, s);

      // Write back.
      QPDFObjectHandle target = pdf.getObject(id);
      if (!target.isDictionary()) throw Failed{FooterError::Malformed};
      // Set on the page itself, this takes precedence over inherited resources and leaves the
      // ancestors unchanged.
      target.replaceKey("/Resources", resources);
      QPDFObjectHandle contents = QPDFObjectHandle::newArray();
      contents.appendItem(prelude);
      for (auto& item : old) contents.appendItem(item);
      contents.appendItem(footer);
      target.replaceKey("/Contents", contents);
    }
  } catch (const Failed& f) {
    return kelo::err(f.kind);
  } catch (const std::exception&) {
    return kelo::err(FooterError::Malformed);
  }

  try {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // Existing streams keep their filters and are copied as they are, and the new ones are written
    // uncompressed.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    const auto* data = buffer->getBuffer();
    return std::vector<std::uint8_t>(data, data + buffer->getSize());
  } catch (const std::exception&) {
    return kelo::err(FooterError::Save);
  }
}

}  // namespace desktop::pdf_export
