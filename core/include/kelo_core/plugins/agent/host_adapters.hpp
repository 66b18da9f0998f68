// The agent's readers and writers on the vault that is open now: scope and
// exclusions, note bodies and note writes, memory and personality, attachment
// files and the calendar. Each wraps the readers and writers the MCP tools and
// the window already use, so the two assistants never disagree about what a
// note is, what is hidden or what a folder holds.
//
// None keeps state between calls: each call looks at the active vault afresh,
// so a lock or a vault switch between two calls is seen by the next one. All
// borrow the command's environment, which must outlive them.
//
// Thread safety: one call at a time per adapter; every operation blocks (run
// them on the blocking pool, as the run loop does).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/agent/errors.hpp"
#include "kelo_core/plugins/agent/memory_block.hpp"
#include "kelo_core/plugins/agent/note_io.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "kelo_core/plugins/agent/tools.hpp"

namespace kelo_core::plugins::agent::host_commands {

// The vault's "ai_excluded_folders" exactly as stored (order, duplicates and
// spelling kept); ReadFailed when the preferences cannot be read. A vault
// without a preference file has none.
AgentResult<std::vector<std::string>> read_excluded(const CommandEnv& env);

class HostScopeSource final : public ScopeSource {
 public:
  explicit HostScopeSource(const CommandEnv& env) : env_(env) {}
  // A fresh copy of the note index; empty while the vault is locked.
  RecordMap records() override;
  AgentResult<std::vector<std::string>> excluded_folders() override { return read_excluded(env_); }

 private:
  const CommandEnv& env_;
};

class HostExclusions final : public ExclusionSource {
 public:
  explicit HostExclusions(const CommandEnv& env) : env_(env) {}
  AgentResult<std::vector<std::string>> excluded_now() override { return read_excluded(env_); }

 private:
  const CommandEnv& env_;
};

}  // namespace kelo_core::plugins::agent::host_commands

namespace kelo_core::plugins::agent::host_adapters {

// A note's stored text (for a note open in a live session, its last flush).
// Any failure is ReadFailed.
class NoteReadAdapter final : public NoteReader, public apply::ApplyReader {
 public:
  explicit NoteReadAdapter(const CommandEnv& env) : env_(env) {}
  AgentResult<kelo::SecretString> read_body(std::string_view note_id) override { return read(note_id); }
  AgentResult<kelo::SecretString> current_body(std::string_view note_id) override { return read(note_id); }

 private:
  AgentResult<kelo::SecretString> read(std::string_view note_id);
  const CommandEnv& env_;
};

// An approved batch: every new text passes the event check before anything
// is written; notes not open in a live session are written as one
// transaction of the note store, each guarded by the hash of the text its
// edit was computed from (a note saved since fails the batch and nothing of
// the transaction is written); then each live note is patched into its
// session (merged three-way against that text) and flushed, in order, the
// first failure ending the batch. Needs `env.states->live_sessions`.
class WriteAdapter final : public apply::BatchWriter {
 public:
  explicit WriteAdapter(const CommandEnv& env) : env_(env) {}
  AgentResult<void> write_batch(std::vector<apply::BatchWrite> batch) override;
  // Title and folder become single-line YAML scalars (an absent or empty
  // folder: no folder line); one that cannot be written as such is
  // WriteFailed before the note store is asked.
  AgentResult<std::string> create_note(const ProposedNote& note) override;

 private:
  const CommandEnv& env_;
};

// At most this many catalog rows are looked at for one run's instructions.
inline constexpr std::size_t kInjectionRows = 100;

class MemoryAdapter final : public MemoryStore {
 public:
  explicit MemoryAdapter(const CommandEnv& env) : env_(env) {}
  // The newest 100 rows minus the quarantined ones, in catalog order; an
  // entry that does not read is left out with a warning.
  AgentResult<std::vector<MemoryInjectionEntry>> memory_for_injection() override;
  AgentResult<std::vector<PersonalityDirective>> personality_for_injection() override;
  // Written as the agent's, with the run as its source conversation.
  AgentResult<RememberOutcome> remember(const RememberAction& action) override;

 private:
  const CommandEnv& env_;
};

// The store's refusal of a memory write as the agent reports it.
AgentErrorKind remember_error(memory::MemoryMutateErrorKind kind) noexcept;

// The attachment catalog as the agent sees it. Search finds nothing: there
// is no attachment search behind it.
class HostAttachments final : public AttachmentScopeSource {
 public:
  explicit HostAttachments(const CommandEnv& env) : env_(env) {}
  AgentResult<std::vector<FileScopeEntry>> list() override;
  // None for an id that is not one, or a file whose text was never extracted.
  AgentResult<std::optional<kelo::SecretString>> read_text(std::string_view attachment_id) override;
  AgentResult<std::vector<FileScopeEntry>> search(std::string_view, std::uint64_t) override {
    return std::vector<FileScopeEntry>{};
  }
  // Needs `env.states->attachment_refs`; ReadFailed without it, so a file is
  // never judged by its folder alone.
  AgentResult<std::vector<std::string>> references(std::string_view attachment_id) override;

 private:
  const CommandEnv& env_;
};

// The calendar's occurrences in a window of at most 366 days, at most 500
// rows; the rows only. Needs `env.states->vault_indices` (unavailable
// without it).
class HostCalendar final : public CalendarReader {
 public:
  explicit HostCalendar(const CommandEnv& env) : env_(env) {}
  kelo::Result<std::vector<vault_indices::calendar::CalendarRow>, CalendarRefusal> range(
      std::string_view from, std::string_view to, std::optional<std::string_view> zone) override;

 private:
  const CommandEnv& env_;
};

}  // namespace kelo_core::plugins::agent::host_adapters
