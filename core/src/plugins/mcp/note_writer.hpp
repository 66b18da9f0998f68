// Everything the MCP write tools change in the vault goes through
// McpNoteWriter, so the note store's failures reach an assistant only as
// tool refusals and a test can stand in for the vault. The writer checks no
// scope and no write folder: the tools decide that before they call it.
//
// Thread safety: an implementation is used by one tool call on one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/mcp.hpp"

namespace kelo_core::plugins::mcp::tools {

// The snapshot kept of a note before a write; none when the note had no
// file to keep.
struct RestorePoint {
  std::optional<std::string> snapshot_id;
};

template <class T>
using WriterResult = kelo::Result<T, McpToolError>;

class McpNoteWriter {
 public:
  virtual ~McpNoteWriter() = default;

  // Always a fresh snapshot, however young the note's newest one is.
  virtual WriterResult<RestorePoint> capture_restore_point(std::string_view note_id) = 0;
  // The new note's id. The folder and title are the texts to write, not yet
  // YAML scalars.
  virtual WriterResult<std::string> create_note(std::string_view folder, std::string_view title,
                                                std::string_view body) = 0;
  // Refused unless the stored text still hashes to `expected_base_hex`.
  virtual WriterResult<void> overwrite_note(std::string_view note_id, std::string_view plaintext,
                                            std::string_view expected_base_hex) = 0;
  // Whether the view lets the field be written, without writing.
  virtual WriterResult<void> check_set_field(std::string_view note_id, std::string_view view_id,
                                             std::string_view field) = 0;
  // Without an expected value the field must not exist yet.
  virtual WriterResult<void> set_field(std::string_view note_id, std::string_view view_id, std::string_view field,
                                       std::optional<std::string_view> expected_value, std::string_view value) = 0;
};

}  // namespace kelo_core::plugins::mcp::tools
