// What a run may read and propose changes to: the grant the user made, in
// the user's own terms (these notes, this folder, the whole vault, these
// templates, all templates), turned into the concrete set of note ids
// against the note records and the AI-excluded folders, and the run table
// operations that start, preview and widen runs with it.
//
// Folders are compared by their canonical keys only (the trailing "/" keeps
// Work apart from Workshop); a note without a folder sits at the root, which
// only the vault grant, the template grant and the id lists reach and which no
// exclusion covers.
//
// A grant resolves against the records snapshot the caller supplies; a note
// created later is outside the run until the next widening.
//
// Thread safety: the pure functions may run on any thread; the run
// operations block on their sources (run them on the blocking pool) and take
// the run table's own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/plugins/agent/errors.hpp"
#include "kelo_core/plugins/agent/runs.hpp"
#include "kelo_core/vault_indices.hpp"

namespace protocol::json_tree {
struct JsonValue;
}

namespace kelo_core::plugins::agent {

using vault_indices::NoteRecord;
using vault_indices::RecordMap;

namespace scope_grant {
struct Notes {
  std::vector<std::string> ids;
  friend bool operator==(const Notes&, const Notes&) = default;
};
struct Folder {
  std::string path;  // as the user wrote it
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct Vault {
  friend bool operator==(const Vault&, const Vault&) = default;
};
struct Templates {
  std::vector<std::string> ids;
  friend bool operator==(const Templates&, const Templates&) = default;
};
struct AllTemplates {
  friend bool operator==(const AllTemplates&, const AllTemplates&) = default;
};
}  // namespace scope_grant

// The variants in their fixed order; JSON kinds "notes", "folder", "vault",
// "templates", "allTemplates".
using ScopeGrant = std::variant<scope_grant::Notes, scope_grant::Folder, scope_grant::Vault, scope_grant::Templates,
                                scope_grant::AllTemplates>;

// {"kind": k, "value": v} with the keys in either order (other keys ignored,
// a repeated "kind" or "value" refused; "value" absent or null for "vault"
// and "allTemplates", required otherwise), or the two-element array
// [k, v]. The error is the argument's message: "missing field `kind`",
// "duplicate field `value`", "unknown variant `x`, expected one of `notes`,
// `folder`, `vault`, `templates`, `allTemplates`", "invalid type: …,
// expected adjacently tagged enum ScopeGrant", "invalid type: …, expected
// variant identifier", "invalid length …".
kelo::Result<ScopeGrant, std::string> read_scope_grant(const protocol::json_tree::JsonValue& v);

struct ResolvedGrant {
  std::set<std::string> notes;  // ascending note id
  std::uint64_t excluded = 0;   // covered but in an AI-excluded folder
  std::uint64_t unknown = 0;    // listed ids naming no record (id lists only)
  friend bool operator==(const ResolvedGrant&, const ResolvedGrant&) = default;
};

struct GrantPreview {
  std::uint64_t note_count = 0;
  std::uint64_t excluded_count = 0;
  std::uint64_t unknown_count = 0;
  std::uint64_t new_total = 0;  // the run's scope after adding; without a run, note_count
  friend bool operator==(const GrantPreview&, const GrantPreview&) = default;
};
// {"noteCount", "excludedCount", "unknownCount", "newTotal"} in this order.
nlohmann::ordered_json to_json_value(const GrantPreview& p);

// Where a grant's notes come from. Implemented by the host bridge.
class ScopeSource {
 public:
  virtual ~ScopeSource() = default;
  // A copy of the note index taken at the call (note id -> record). Blocks.
  virtual RecordMap records() = 0;
  // The AI-excluded folder entries of the active vault as stored (not
  // canonicalised); ReadFailed when the preferences cannot be read. Blocks.
  virtual AgentResult<std::vector<std::string>> excluded_folders() = 0;
};

// The AI-excluded folders as they are at this moment, read whenever a run
// needs them, so that a folder excluded while a run is alive counts at once.
// Implemented by the host bridge.
class ExclusionSource {
 public:
  virtual ~ExclusionSource() = default;
  // Entries as stored (not canonicalised), or the source's error. Blocks.
  virtual AgentResult<std::vector<std::string>> excluded_now() = 0;
};

// A folder grant naming the root (empty, "/", "//"), or an id list that is
// empty. Never a vault or all-templates grant. Such a grant names nothing
// specific and is refused with RootGrant.
bool is_root_grant(const ScopeGrant& grant);

// The grant's notes: grantable records only, none in an excluded folder
// (counted in `excluded`), listed ids without a record counted in `unknown`.
// `excluded_entries` are the stored entries; an entry naming the root
// excludes nothing.
ResolvedGrant resolve_grant(const ScopeGrant& grant, const RecordMap& records,
                            std::span<const std::string> excluded_entries);

// Adds to `out` every grantable record whose folder key starts with
// `prefix` (every grantable record without one) and that no non-empty key of
// `exclusion_keys` (canonical) covers; counts those an exclusion covers.
void grantable_records_in(const RecordMap& records, std::optional<std::string_view> prefix,
                          std::span<const std::string> exclusion_keys, std::uint64_t& excluded,
                          std::set<std::string>& out);

// The folder keys that exist: the root (""), the key of every record's
// folder, and the key of every extra entry (the apply step passes the
// vault's deliberate folders).
std::set<std::string> known_folders(const RecordMap& records, std::span<const std::string> extra_entries);

// Whether the grant reaches a folder by folder rather than by note: a vault
// grant reaches every folder, a folder grant its own key and those below it;
// id lists and the template grants reach none. A folder an exclusion entry
// covers is never reached. A file no note embeds is readable only under such
// a grant of its library folder.
bool grant_covers_folder(const ScopeGrant& grant, std::string_view folder,
                         std::span<const std::string> excluded_entries);

// The grant over the vault as it is now: a root grant refused (RootGrant),
// the excluded folders read first, then the records (their copy wiped once
// resolved). A source's error ends it.
AgentResult<ResolvedGrant> resolve_now(const ScopeGrant& grant, ScopeSource& source);

// Refuses a root grant (RootGrant); reads the excluded folders, then the
// records; with a run id counts the union with that run's scope (NoSuchRun
// for an unknown run). A source's error ends it.
AgentResult<GrantPreview> preview_grant(const ScopeGrant& grant, ScopeSource& source, const AgentRunState& runs,
                                        std::optional<std::string_view> run_id);

// Refuses a root grant (RootGrant) and a grant resolving to no note
// (EmptyGrant); otherwise registers the run with the resolved scope and
// answers its cancel flag. No run is created on any refusal.
AgentResult<CancelFlag> start_run(const ScopeGrant& grant, ScopeSource& source, AgentRunState& runs,
                                  const std::string& run_id);

// Refuses a root grant (RootGrant); adds the resolved notes to the live run
// (NoSuchRun, Cancelled as the run table answers) and answers the new scope
// size. A grant resolving to nothing still counts as a grant; the scope
// stays. `model_request`: the grant answers a scope request of the model.
AgentResult<std::uint64_t> expand_run(const ScopeGrant& grant, ScopeSource& source, AgentRunState& runs,
                                      const std::string& run_id, bool model_request);

}  // namespace kelo_core::plugins::agent
