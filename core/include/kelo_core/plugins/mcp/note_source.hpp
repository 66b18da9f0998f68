// Everything the MCP tools read of the vault goes through McpNoteSource, so
// the scope, the hiding markers and the budget are applied in one place (the
// tools) over rows the source hands them, and a test can stand in for the
// vault.
//
// Thread safety: an implementation is used by one tool call on one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/mcp.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/plugins/vault_indices/calendar.hpp"

namespace kelo_core::plugins::mcp::tools {

using vault_indices::RecordMap;
using CalendarRow = vault_indices::calendar::CalendarRow;

struct FileRow {
  std::string attachment_id;
  std::optional<std::string> filename;
  std::optional<std::string> folder;
};

struct ViewRow {
  std::string view_id;
  std::string name;
  std::string view_type;
  bool approved = false;
  std::vector<std::string> write_fields;
};

struct SearchHit {
  std::string note_id;
  std::vector<std::string> terms;
  float score = 0;
};

// What decides whether a connection may see a note.
struct NoteFacts {
  std::optional<std::string> title;
  std::optional<std::string> folder;
  bool visible = false;

  // The canonical key of the folder; the root key without one.
  std::string folder_key() const;
};

template <class T>
using SourceResult = kelo::Result<T, McpToolError>;

class McpNoteSource {
 public:
  virtual ~McpNoteSource() = default;

  virtual SourceResult<RecordMap> records() = 0;
  // The whole text, frontmatter included.
  virtual SourceResult<kelo::SecretString> read_body(std::string_view note_id) = 0;
  // Best first; a note appears once, at its best-ranked row.
  virtual SourceResult<std::vector<SearchHit>> search_exact(std::string_view query, std::size_t limit) = 0;
  virtual SourceResult<std::vector<SearchHit>> search_folded(std::string_view query, std::size_t limit) = 0;
  // Ascending attachment id.
  virtual SourceResult<std::vector<FileRow>> files() = 0;
  virtual SourceResult<std::optional<kelo::SecretString>> file_text(std::string_view attachment_id) = 0;
  // The notes that embed the attachment. A file is filed in a display folder
  // of its own, so a scan embedded only in a hidden note would otherwise be
  // readable through its folder alone.
  virtual SourceResult<std::vector<std::string>> file_references(std::string_view attachment_id) = 0;
  virtual SourceResult<std::vector<CalendarRow>> calendar(std::string_view from, std::string_view to,
                                                          std::optional<std::string_view> zone) = 0;
  virtual SourceResult<std::vector<ViewRow>> views() = 0;
  // None for a note that does not exist or whose folder cannot be read
  // unambiguously.
  virtual SourceResult<std::optional<NoteFacts>> derived_note(std::string_view note_id) = 0;
};

// The facts of a note's text. None when the two frontmatter readers of the
// folder disagree (one finds a value and the other none, two different
// values, or a folder key neither can read): such a note is unknown, never a
// root note.
std::optional<NoteFacts> note_facts_from_body(std::string_view text);

}  // namespace kelo_core::plugins::mcp::tools
