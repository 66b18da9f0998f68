// The MCP tools' reads over the vault that is unlocked now. It keeps nothing
// between operations: each looks at the vault afresh, so a vault locked in
// the middle of a tool call fails the next operation with
// "vault_unavailable".
//
// Thread safety: borrowed references only; one tool call at a time.
#pragma once

#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/mcp/note_source.hpp"

namespace kelo_core::plugins::mcp::host_adapters {

using tools::SourceResult;

class VaultNoteSource final : public tools::McpNoteSource {
 public:
  // Reads the search index, the indices and the attachment references of
  // `env.states`; a state the host lacks makes its reads unavailable.
  explicit VaultNoteSource(const CommandEnv& env) : env_(env) {}

  SourceResult<tools::RecordMap> records() override;
  SourceResult<kelo::SecretString> read_body(std::string_view note_id) override;
  SourceResult<std::vector<tools::SearchHit>> search_exact(std::string_view query, std::size_t limit) override;
  SourceResult<std::vector<tools::SearchHit>> search_folded(std::string_view query, std::size_t limit) override;
  SourceResult<std::vector<tools::FileRow>> files() override;
  SourceResult<std::optional<kelo::SecretString>> file_text(std::string_view attachment_id) override;
  SourceResult<std::vector<std::string>> file_references(std::string_view attachment_id) override;
  SourceResult<std::vector<tools::CalendarRow>> calendar(std::string_view from, std::string_view to,
                                                         std::optional<std::string_view> zone) override;
  SourceResult<std::vector<tools::ViewRow>> views() override;
  SourceResult<std::optional<tools::NoteFacts>> derived_note(std::string_view note_id) override;

  // One search pass, each note at its best-ranked row, at most `limit` hits.
  SourceResult<std::vector<tools::SearchHit>> ranked_pass(std::string_view query, std::size_t limit, bool folded);

 private:
  // Every read but the note store's own begins here: a vault in recovery or
  // an import source is no vault to read.
  bool unlocked() const;

  const CommandEnv& env_;
};

}  // namespace kelo_core::plugins::mcp::host_adapters
