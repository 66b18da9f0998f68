// How the agent reads the vault: the interfaces the host implements for note
// bodies, attachment files, the calendar and search, and the tools over them
// that the run loop and dispatch share (the scope listing, one note's body,
// the exclusion tests, the line renderers). The agent never reaches the vault
// in any other way; scope comes from the run table, exclusions from the
// user's settings read afresh at every use.
//
// Thread safety: the tools are free functions; an implementation of an
// interface is called from the run loop's one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/agent/errors.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "kelo_core/vault_indices.hpp"

namespace kelo_core::plugins::vault_indices::calendar {
struct CalendarRow;
}

namespace kelo_core::plugins::agent {

class AgentRunState;

struct ScopeEntry {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> folder;
  friend bool operator==(const ScopeEntry&, const ScopeEntry&) = default;
};

struct FileScopeEntry {
  std::string id;  // the attachment id
  std::optional<std::string> folder;
  std::optional<std::string> filename;
  friend bool operator==(const FileScopeEntry&, const FileScopeEntry&) = default;
};

// The agent reads only the note id; the rest is the searcher's own.
struct SearchHit {
  std::string note_id;
  std::vector<std::string> snippets;
  std::int64_t score = 0;
};

struct FolderMatches {
  std::optional<std::string> folder;  // none: notes without a folder
  std::uint64_t count = 0;
  friend bool operator==(const FolderMatches&, const FolderMatches&) = default;
};

struct VaultSearchResult {
  std::vector<SearchHit> hits;  // inside the scope
  std::vector<FolderMatches> elsewhere;
};

class NoteReader {
 public:
  virtual ~NoteReader() = default;
  // The note's whole current text; ReadFailed when the note store fails.
  virtual AgentResult<kelo::SecretString> read_body(std::string_view note_id) = 0;
};

class AttachmentScopeSource {
 public:
  virtual ~AttachmentScopeSource() = default;
  // Every attachment file outside excluded library folders. Dispatch narrows
  // this further to the files the run's grant reaches (`tools::file_in_reach`).
  virtual AgentResult<std::vector<FileScopeEntry>> list() = 0;
  // The text once extracted from the file; none when nothing was ever extracted.
  virtual AgentResult<std::optional<kelo::SecretString>> read_text(std::string_view attachment_id) = 0;
  // At most `most` files matching the query.
  virtual AgentResult<std::vector<FileScopeEntry>> search(std::string_view query, std::uint64_t most) = 0;
  // The ids of the notes that embed the file, in any order, each once.
  virtual AgentResult<std::vector<std::string>> references(std::string_view attachment_id) = 0;
};

enum class CalendarRefusalKind : std::uint8_t { BadWindow = 0, TooWide = 1, Unavailable = 2, BadZone = 3 };
struct CalendarRefusal {
  CalendarRefusalKind kind = CalendarRefusalKind::Unavailable;
  std::int64_t max_days = 0;  // TooWide: the widest window allowed
  static CalendarRefusal of(CalendarRefusalKind k) { return {k, 0}; }
  static CalendarRefusal too_wide(std::int64_t days) { return {CalendarRefusalKind::TooWide, days}; }
};

class CalendarReader {
 public:
  virtual ~CalendarReader() = default;
  // The rows of the window [from, to] in start order.
  virtual kelo::Result<std::vector<vault_indices::calendar::CalendarRow>, CalendarRefusal> range(
      std::string_view from, std::string_view to, std::optional<std::string_view> zone) = 0;
};

class ScopeSearcher {
 public:
  virtual ~ScopeSearcher() = default;
  // At most `most` hits, best first.
  virtual AgentResult<std::vector<SearchHit>> search(std::string_view query, std::uint64_t most) = 0;
};

// Finds nothing; the searcher every desktop step gets.
class NoScopeSearch final : public ScopeSearcher {
 public:
  AgentResult<std::vector<SearchHit>> search(std::string_view, std::uint64_t) override { return std::vector<SearchHit>{}; }
};

}  // namespace kelo_core::plugins::agent

namespace kelo_core::plugins::agent::tools {

using vault_indices::RecordMap;

// The user's excluded folders at this moment, as canonical keys.
AgentResult<std::vector<std::string>> excluded_now(ExclusionSource& exclusions);

// True for a note without a record, and for one whose record's folder lies
// in an excluded folder.
bool record_excluded(const RecordMap& records, std::string_view note_id, const std::vector<std::string>& excluded);
// The same test on a file's own library folder.
bool file_excluded(const FileScopeEntry& file, const std::vector<std::string>& excluded);

// What the run's grants reach beyond its notes.
struct FileReach {
  const AgentRunState& runs;
  std::string_view run_id;
  const RecordMap& records;
  const std::vector<std::string>& excluded;  // canonical
  std::span<const ScopeGrant> grants;        // every grant the run received
};
// A file is readable by the run only when every note embedding it is in the
// scope and outside excluded folders; a file no note embeds only when a
// whole-folder or vault grant covers its library folder. Granting one note
// must not expose every file of the vault. Run-table errors are returned; a
// failing `references` keeps the file out of reach.
AgentResult<bool> file_in_reach(const FileReach& reach, AttachmentScopeSource& files, const FileScopeEntry& file);
// The same without the test of the file's own folder: whether the run may
// know of the file at all (an excluded one it may know is then refused as
// excluded; one it may not know is answered as unknown).
AgentResult<bool> file_granted(const FileReach& reach, AttachmentScopeSource& files, const FileScopeEntry& file);

// The run's scope notes in ascending id order, excluded ones left out.
AgentResult<std::vector<ScopeEntry>> list_scope(const AgentRunState& runs, std::string_view run_id,
                                                const RecordMap& records, ExclusionSource& exclusions);

// One scope note's text: OutOfScope (carrying the id) for a note outside the
// scope, ExcludedNow when the text's own folder lies in an excluded folder.
AgentResult<std::string> read_note(const AgentRunState& runs, std::string_view run_id, std::string_view note_id,
                                   NoteReader& reader, ExclusionSource& exclusions);

// "<id> | <folder or (root)> | <title or (untitled)>"
std::string render_scope_entry(const ScopeEntry& e);
// "<id> | <folder or (root)> | <filename or (unnamed)>"
std::string render_file_scope_entry(const FileScopeEntry& f);

std::string_view calendar_unavailable() noexcept;

}  // namespace kelo_core::plugins::agent::tools
