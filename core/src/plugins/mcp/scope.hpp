// What an MCP connection may see and write: its scope, resolved from its
// grant together with the quiet folders (the folders hidden from AI and from
// the command line, which every connection treats as excluded whatever its
// grant says).
//
// The quiet folders can change under a grant (a setting, the agent, a sync
// merge adding one), so a writer must test them at the moment it writes, not
// rely on the grant having been checked when it was made.
//
// Thread safety: pure functions over what they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/vault_indices.hpp"
#include "kelo_core/plugins/prefs/mcp_scope.hpp"
#include "plugins/mcp/tools.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::mcp::scope {

using vault_indices::NoteRecord;
using vault_indices::RecordMap;

using protocol::prefs::McpConnectionGrant;
using protocol::prefs::mcp::McpConnections;
using protocol::prefs::mcp::McpScopeModel;

// What the grant allows, with what the tools count and list over it.
struct ConnectionScope : GrantScope {
  // The visible notes whose folder the scope covers.
  std::uint64_t note_count(const RecordMap& records) const;
  // Those notes per exact folder key (no counting into ancestors), keys in
  // byte order.
  std::vector<tools::FolderCount> folder_counts(const RecordMap& records) const;
  // The exclusions that still hit one of the existing folders; the others are
  // stale.
  std::uint64_t live_exclusion_count(const std::set<std::string>& existing) const;
  // The existing folders the scope covers, in the set's order, and their
  // number.
  std::vector<std::string> covered_folders(const std::set<std::string>& existing) const;
  std::uint64_t readable_folder_count(const std::set<std::string>& existing) const;
};

// resolve_grant_scope with the tools' counts and lists.
std::optional<ConnectionScope> resolve_scope_with_quiet(const McpConnections& grants, std::string_view name,
                                                        const std::vector<std::string>& quiet);

// A note the tools may show at all: not trashed, deleted, archived, a
// template or a conflict copy.
bool is_visible(const NoteRecord& record);
// The canonical key of the record's folder; the root key without one.
std::string folder_key_of(const NoteRecord& record);

// The folders that exist: the folder of every visible note and of every
// deliberate folder, each with all its ancestors, less every folder at or
// below a non-root archived folder.
std::set<std::string> existing_folders(const RecordMap& records, const std::vector<std::string>& deliberate,
                                       const std::vector<std::string>& archived);

// Whether an exclusion key names a folder of the set or one inside it; the
// root key hits only when the set holds the root itself.
bool exclusion_hits(const std::set<std::string>& folders, std::string_view exclusion);

// The canonical keys of the trimmed texts that hit a folder of the set, in
// input order.
std::vector<std::string> hit_keys(const std::vector<std::string>& texts, const std::set<std::string>& folders);
// The keys that hit no folder of the set, in input order.
std::vector<std::string> keys_without_hits(const std::vector<std::string>& keys,
                                           const std::set<std::string>& folders);

// The calendar rows of notes among the records whose folder the scope
// covers (whether the note is visible is not asked), order kept.
std::vector<vault_indices::calendar::CalendarRow> filter_calendar_rows(
    const ConnectionScope& scope, const RecordMap& records, std::vector<vault_indices::calendar::CalendarRow> rows);

// The file rows whose folder the scope covers, in exactly `folder_key` when
// given (its subfolders do not match), whose lower-cased file name contains
// `name_filter` when given (the tool lower-cases the filter); order kept.
std::vector<tools::FileRow> filter_file_rows(const ConnectionScope& scope, std::vector<tools::FileRow> rows,
                                             const std::optional<std::string>& folder_key,
                                             const std::optional<std::string>& name_filter);

}  // namespace kelo_core::plugins::mcp::scope
