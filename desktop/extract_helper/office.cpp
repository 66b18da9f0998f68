// DOCX and XLSX: one ZIP entry read through an 8 MiB cap, walked with
// libxml2's pull reader. The reader loads no DTD, substitutes no entity and
// never touches the network.
#include <zip.h>

#include <libxml/xmlreader.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/extract_wire.hpp"
#include "helper.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/attachments.hpp"

namespace kelo_extract {

namespace {

namespace wire = desktop::extract_wire;
namespace tc = kelo_core::plugins::attachments::text_cache;

constexpr std::uint64_t kEntryCap = 8388608;
constexpr std::uint64_t kSharedStringsCap = 8388608;
constexpr std::uint32_t kLargestColumn = 16384;

struct ZipCloser {
  // zip_discard frees the archive without writing anything back, which fits an archive opened
  // read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

// The archive reads straight from `doc`: the 0 passed as the free flag leaves the buffer with the
// caller, so `doc` must outlive the returned handle. Null means the bytes could not be opened as a
// ZIP.
Archive open_archive(std::span<const std::uint8_t> doc) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(doc.data(), doc.size(), 0, &error);
  if (!src) return nullptr;
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  // A successful open hands the source over to the archive; after a failed one it still belongs to
  // this function and has to be freed here.
  if (!z) zip_source_free(src);
  zip_error_fini(&error);
  return Archive(z);
}

// The entry's first 8 MiB as text, invalid UTF-8 replaced; nothing when it
// is missing or cannot be read.
std::optional<std::string> read_xml_part_capped(zip_t* z, const char* name) {
  zip_file_t* f = zip_fopen(z, name, 0);
  if (!f) return std::nullopt;
  std::string bytes;
  char buf[65536];
  bool ok = true;
  while (bytes.size() < kEntryCap) {
    // Narrowing the last read keeps the text from passing the cap: 128 full reads of 65536 bytes
    // make exactly 8388608. A longer entry is cut there without counting as an error; the XML
    // reader then stops at the cut and callers keep what came before it.
    const auto want = std::min<std::uint64_t>(sizeof buf, kEntryCap - bytes.size());
    const zip_int64_t r = zip_fread(f, buf, want);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    bytes.append(buf, static_cast<std::size_t>(r));
  }
  zip_fclose(f);
  if (!ok) return std::nullopt;
  return kelo::utf8::decode_lossy(bytes);
}

// Drops a prefix without resolving its namespace, so "w:t" and "a:t" both become "t"; a name
// without a colon comes back whole.
std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// libxml2 returns null where a node has no name or value, and a string_view must not be built from
// a null pointer.
std::string_view as_view(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : std::string_view(); }

// Start, end, empty-element, text and end of input; an error ends it too.
class XmlEvents {
 public:
  // Empty is separate from Start because the reader reports no end event for a self-closed
  // element. A caller that set a flag on it would wait for an End that does not come.
  enum class Kind { Start, End, Empty, Text, Other, Done };

  // The reader is built on the bytes of `text`, so the string must stay alive and unchanged as
  // long as this object.
  explicit XmlEvents(const std::string& text)
      : reader_(xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
  ~XmlEvents() {
    if (reader_) xmlFreeTextReader(reader_);
  }
  XmlEvents(const XmlEvents&) = delete;
  XmlEvents& operator=(const XmlEvents&) = delete;

  Kind next() {
    // The read gives 1 for a node, 0 at the end and -1 on malformed XML. The last two both become
    // Done, so a damaged document yields the events before the damage.
    if (!reader_ || xmlTextReaderRead(reader_) != 1) return Kind::Done;
    switch (xmlTextReaderNodeType(reader_)) {
      case XML_READER_TYPE_ELEMENT: return xmlTextReaderIsEmptyElement(reader_) == 1 ? Kind::Empty : Kind::Start;
      case XML_READER_TYPE_END_ELEMENT: return Kind::End;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: return Kind::Text;
      default: return Kind::Other;
    }
  }
  // This view and the one from text() belong to the reader; use or copy them before the next call
  // to next().
  std::string_view name() const { return local_name(as_view(xmlTextReaderConstName(reader_))); }
  std::string_view text() const { return as_view(xmlTextReaderConstValue(reader_)); }
  // The value of the attribute with that local name.
  std::optional<std::string> attribute(std::string_view local) {
    std::optional<std::string> found;
    if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return found;
    do {
      if (local_name(as_view(xmlTextReaderConstName(reader_))) == local) {
        // Copied because the reader owns the value and is about to move off this attribute.
        found = std::string(as_view(xmlTextReaderConstValue(reader_)));
        break;
      }
    } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
    // Back to the element itself; otherwise name() would go on answering with an attribute's name.
    xmlTextReaderMoveToElement(reader_);
    return found;
  }

 private:
  xmlTextReaderPtr reader_;
};

using Kind = XmlEvents::Kind;

// The result is a string of its own, so the archive can close on return. A document that is no ZIP
// and one without this entry look the same to callers.
std::optional<std::string> document_xml(std::span<const std::uint8_t> doc) {
  auto z = open_archive(doc);
  if (!z) return std::nullopt;
  return read_xml_part_capped(z.get(), "word/document.xml");
}

// Tests whole code points rather than bytes; an empty string counts as blank.
bool blank(std::string_view s) {
  while (!s.empty()) {
    const auto d = kelo::utf8::decode_one(s);
    if (!kelo::utf8::is_white_space(d.cp)) return false;
    s.remove_prefix(d.len);
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kAscii = " \t\n\v\f\r";
  // Style ids and numbers are ASCII; wider white space would not make them
  // valid either.
  const auto b = s.find_first_not_of(kAscii);
  // Without this return, substr would be called with npos and throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAscii) - b + 1);
}

// Accepts one leading '+' and then digits up to the very end: "+7" gives 7, while "", "+", "-1"
// and "12a" give nothing. A value too large for T gives nothing either, such as 256 for
// std::uint8_t.
template <typename T>
std::optional<T> unsigned_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "Title" and a bare "heading" give 1, "Heading 2" gives 2, and "heading0" and "heading9" are
// clamped to 1 and 6. "HeadingChar" is no number and "heading300" overflows the 8-bit parse, so
// both give nothing.
std::optional<std::uint8_t> heading_level(std::string_view style_id) {
  std::string v(trim(style_id));
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "title") return 1;
  if (!v.starts_with("heading")) return std::nullopt;
  const auto rest = trim(std::string_view(v).substr(7));
  if (rest.empty()) return 1;
  const auto n = unsigned_number<std::uint8_t>(rest);
  if (!n) return std::nullopt;
  return static_cast<std::uint8_t>(std::clamp<int>(*n, 1, 6));
}

// The column of a reference's leading letters, from 0; nothing above 16384.
std::optional<std::uint32_t> column_of(std::string_view ref) {
  std::uint32_t n = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    // Base 26 with digits 1 to 26: "AA10" gives 1, then 1 * 26 + 1 = 27, and so index 26. "XFD"
    // reaches 16384 and is the last column accepted. Checking after each letter also keeps a long
    // run of letters from overflowing `n`.
    n = n * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    if (n > kLargestColumn) return std::nullopt;
  }
  // A reference with no leading letters falls to column 0.
  return n == 0 ? 0 : n - 1;
}

// Cells refer to these strings by position, so the order of the table matters. If the part cannot
// be read the table is empty, and shared cells then come out empty.
std::vector<std::string> shared_strings(zip_t* z) {
  std::vector<std::string> table;
  const auto xml = read_xml_part_capped(z, "xl/sharedStrings.xml");
  if (!xml) return table;
  XmlEvents ev(*xml);
  std::string current;
  bool collecting = false;
  std::uint64_t total = 0;
  for (auto k = ev.next(); k != Kind::Done; k = ev.next()) {
    if (k == Kind::Start && ev.name() == "si") {
      current.clear();
    } else if (k == Kind::Start && ev.name() == "t") {
      collecting = true;
    } else if (k == Kind::End && ev.name() == "t") {
      collecting = false;
    } else if (k == Kind::Text && collecting) {
      // Appends rather than assigns, because formatted text splits one string over several "t"
      // elements.
      current.append(ev.text());
    } else if (k == Kind::End && ev.name() == "si") {
      total += current.size();
      table.push_back(std::move(current));
      current.clear();
      // Tested after the push, so the string that crosses the cap is kept. Indexes beyond the
      // table's end later give empty cells.
      if (total > kSharedStringsCap) break;
    }
  }
  return table;
}

using Grid = std::vector<std::vector<std::string>>;

// Builds rows from the cell events of one worksheet. A cell with r="C5", t="s" and the value 12
// puts strings[12] at index 2 of the current row, and skipped columns are filled with empty
// strings.
Grid grid_of(std::span<const std::uint8_t> doc) {
  Grid grid;
  auto z = open_archive(doc);
  if (!z) return grid;
  const auto strings = shared_strings(z.get());
  const auto xml = read_xml_part_capped(z.get(), "xl/worksheets/sheet1.xml");
  if (!xml) return grid;
  XmlEvents ev(*xml);
  std::vector<std::string> row;
  std::string value;
  std::uint32_t column = 0;
  bool valid = true;
  bool shared = false;
  bool collecting = false;
  std::uint64_t bytes = 0;
  for (auto k = ev.next(); k != Kind::Done; k = ev.next()) {
    const auto name = k == Kind::Text || k == Kind::Other ? std::string_view() : ev.name();
    if ((k == Kind::Start || k == Kind::Empty) && name == "c") {
      // State left from the previous cell must go here, since a self-closed cell has no End at
      // which to reset it.
      value.clear();
      column = 0;
      valid = true;
      if (const auto r = ev.attribute("r")) {
        const auto c = column_of(*r);
        valid = c.has_value();
        column = c.value_or(0);
      }
      const auto t = ev.attribute("t");
      shared = t && *t == "s";
    } else if (k == Kind::Start && name == "v") {
      collecting = true;
    } else if (k == Kind::End && name == "v") {
      collecting = false;
    } else if (k == Kind::Text && collecting) {
      value.append(ev.text());
    } else if (k == Kind::End && name == "c") {
      // `continue` still advances the reader through the loop header; the cell alone is dropped
      // and the row goes on.
      if (!valid || column >= wire::kGridColumns) continue;
      std::string cell;
      if (shared) {
        const auto index = unsigned_number<std::uint64_t>(trim(value));
        // The index comes from the document, so it is checked against the table; a bad one leaves
        // the cell empty.
        if (index && *index < strings.size()) cell = strings[*index];
      } else {
        cell = value;
      }
      // A shared string repeated in every cell must not fill memory.
      bytes += cell.size();
      if (bytes > wire::kMaxStructuredBytes) std::_Exit(15);
      if (row.size() <= column) row.resize(column + 1);
      row[column] = std::move(cell);
    } else if (k == Kind::End && name == "row") {
      grid.push_back(std::move(row));
      row.clear();
      // Stops parsing at the row limit; the rows so far are the result.
      if (grid.size() >= wire::kStructuredLimit) return grid;
    }
  }
  // Reached with cells in hand when the XML ended inside a row, for instance at the entry cap;
  // those cells are kept.
  if (!row.empty()) grid.push_back(std::move(row));
  return grid;
}

struct Block {
  std::optional<std::uint8_t> level;
  std::string text;
};

std::vector<Block> blocks_of(std::span<const std::uint8_t> doc) {
  std::vector<Block> blocks;
  const auto xml = document_xml(doc);
  if (!xml) return blocks;
  XmlEvents ev(*xml);
  std::string text;
  std::optional<std::uint8_t> level;
  bool collecting = false;
  for (auto k = ev.next(); k != Kind::Done; k = ev.next()) {
    const auto name = k == Kind::Text || k == Kind::Other ? std::string_view() : ev.name();
    if ((k == Kind::Start || k == Kind::Empty) && name == "pStyle") {
      // An unrecognised style clears the level, leaving an ordinary paragraph.
      if (const auto val = ev.attribute("val")) level = heading_level(*val);
    } else if (k == Kind::Start && name == "t") {
      collecting = true;
    } else if (k == Kind::End && name == "t") {
      collecting = false;
    } else if (k == Kind::Text && collecting) {
      text.append(ev.text());
    } else if (k == Kind::End && name == "p") {
      // Blank paragraphs produce no block, but the text and level below are reset for them too, so
      // a heading style cannot pass to the next paragraph.
      if (!blank(text)) {
        blocks.push_back({level, std::move(text)});
        if (blocks.size() >= wire::kStructuredLimit) return blocks;
      }
      text.clear();
      level.reset();
    }
  }
  return blocks;
}

}  // namespace

void docx_text(std::span<const std::uint8_t> doc, FrameWriter& out) {
  tc::ExtractedText record;
  // Stays Failed unless the document part can be read; a record frame goes out in both cases.
  record.status = tc::ExtractStatus::Failed;
  record.source_format = tc::SourceFormat::Docx;
  if (const auto xml = document_xml(doc)) {
    XmlEvents ev(*xml);
    std::string text;
    bool in_run = false;
    for (auto k = ev.next(); k != Kind::Done; k = ev.next()) {
      if (k == Kind::Start && ev.name() == "t") in_run = true;
      else if (k == Kind::End && ev.name() == "t") in_run = false;
      else if (k == Kind::Text && in_run) text.append(ev.text());
      else if (k == Kind::End && ev.name() == "p") text.push_back('\n');
    }
    record = tc::ExtractedText::finalize(text, tc::SourceFormat::Docx);
  }
  const auto bytes = record.encode();
  out.frame(wire::kRecord, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// Payload: the row count, then for each row its cell count and each cell as length and bytes. One
// row holding "A" and "" takes 4 + 4 + 5 + 4 = 17 bytes. Rows may differ in length, and an
// unreadable workbook sends a count of 0.
void xlsx_grid(std::span<const std::uint8_t> doc, FrameWriter& out) {
  const auto grid = grid_of(doc);
  std::vector<std::uint8_t> payload;
  put_u32(payload, static_cast<std::uint32_t>(grid.size()));
  for (const auto& row : grid) {
    put_u32(payload, static_cast<std::uint32_t>(row.size()));
    for (const auto& cell : row) {
      put_text(payload, cell);
    }
  }
  out.frame(wire::kGrid, payload);
}

void docx_blocks(std::span<const std::uint8_t> doc, FrameWriter& out) {
  const auto blocks = blocks_of(doc);
  std::vector<std::uint8_t> payload;
  put_u32(payload, static_cast<std::uint32_t>(blocks.size()));
  for (const auto& b : blocks) {
    // 0 marks a paragraph without a heading level, which is free for that because heading_level
    // returns 1 to 6.
    payload.push_back(b.level.value_or(0));
    put_text(payload, b.text);
    // Checked per block, so the payload passes the limit by one block at most before the process
    // ends without sending it.
    if (payload.size() > wire::kMaxStructuredBytes) std::_Exit(15);
  }
  out.frame(wire::kBlocks, payload);
}

}  // namespace kelo_extract
