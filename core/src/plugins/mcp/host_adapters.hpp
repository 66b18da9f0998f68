// The MCP tools' writes over the vault that is unlocked now, beside the
// reads the agent shares.
#pragma once

#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/mcp/host_adapters.hpp"
#include "plugins/mcp/note_writer.hpp"

namespace kelo_core::plugins::mcp::host_adapters {

// The MCP tools' writes through the note store of the vault unlocked now.
// Each note-store failure becomes the refusal an assistant may learn of, the
// rest "vault_unavailable", logged once without text or paths.
class VaultNoteWriter final : public tools::McpNoteWriter {
 public:
  explicit VaultNoteWriter(const CommandEnv& env) : env_(env) {}

  tools::WriterResult<tools::RestorePoint> capture_restore_point(std::string_view note_id) override;
  tools::WriterResult<std::string> create_note(std::string_view folder, std::string_view title,
                                               std::string_view body) override;
  tools::WriterResult<void> overwrite_note(std::string_view note_id, std::string_view plaintext,
                                           std::string_view expected_base_hex) override;
  tools::WriterResult<void> check_set_field(std::string_view note_id, std::string_view view_id,
                                            std::string_view field) override;
  tools::WriterResult<void> set_field(std::string_view note_id, std::string_view view_id, std::string_view field,
                                      std::optional<std::string_view> expected_value, std::string_view value) override;

 private:
  const CommandEnv& env_;
};

}  // namespace kelo_core::plugins::mcp::host_adapters
