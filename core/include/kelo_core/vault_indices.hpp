// The front door of the core's "vault_indices" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/search.hpp"
#include "kelo_format/vault_io.hpp"

// The error of every vault-indices command, and its JSON form for the web
// UI: {"kind": <variant name>}, with "detail" {"max_days": 366} only for
// CalendarWindowTooWide. No variant carries a message.

namespace kelo_core::plugins::vault_indices {

// The values are the list order, from 0.
#define KELO_VAULT_INDICES_ERROR_KINDS(X) \
  X(SlotNotUnlocked)                      \
  X(InvalidVaultMeta)                     \
  X(CalendarWindowUnreadable)             \
  X(CalendarWindowTooWide)                \
  X(CalendarZoneUnreadable)               \
  X(PersistIo)
enum class VaultIndicesError : std::uint8_t { KELO_VAULT_INDICES_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

inline constexpr std::int64_t kCalendarMaxDays = 366;

std::string_view to_string(VaultIndicesError e) noexcept;
nlohmann::json error_json(VaultIndicesError e);

template <class T>
using IndicesResult = kelo::Result<T, VaultIndicesError>;

}  // namespace kelo_core::plugins::vault_indices

// The vault indices: the link, tag, task, heading, block-anchor and property
// facts of every note of the unlocked vault, as the web UI extracted and
// pushed them, one record per note. The back end never parses notes for
// these facts; it stores each push whole, answers whole-vault queries over
// the records, and hands deep copies to the calendar and to persistence.
//
// Every text that can carry note content is wiped before it leaves the
// state (replaced, removed, cleared).
//
// A writer that leaves by an exception (an allocation failing half-way)
// marks the state failed for the rest of the process: from then on it
// answers empty results and stores nothing, so nothing half-written is ever
// queried or persisted; clear still wipes.
//
// Locks: one mutex, held by every operation for its whole run and never
// with another lock; it sits after every lock of the process-wide order.
//
// Thread safety: every member may be called from any thread.

namespace kelo_core::plugins::vault_indices {

struct WikilinkEdge {
  std::string target;
  std::string target_kind;
  std::string title_key;
  std::optional<std::string> anchor;
  std::optional<std::string> block_id;
  std::optional<std::string> alias;
  bool embed = false;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
  friend bool operator==(const WikilinkEdge&, const WikilinkEdge&) = default;
};

// `folded` and `display` hold the same "/"-separated levels.
struct TagEntry {
  std::string folded;
  std::string display;
  friend bool operator==(const TagEntry&, const TagEntry&) = default;
};

struct PropertyScalar {
  std::string type;
  std::string value;
  friend bool operator==(const PropertyScalar&, const PropertyScalar&) = default;
};

struct PropertyEntry {
  std::string key;
  std::string type;
  std::optional<std::string> value;
  std::optional<std::vector<PropertyScalar>> elements;
  friend bool operator==(const PropertyEntry&, const PropertyEntry&) = default;
};

struct BlockAnchor {
  std::string block_id;
  std::string preview;
  friend bool operator==(const BlockAnchor&, const BlockAnchor&) = default;
};

struct TaskRecord {
  std::uint32_t line_index = 0;
  std::string raw_line;
  bool completed = false;
  bool oversized = false;
  std::optional<std::string> due;
  std::optional<std::string> repeat;
  std::optional<std::string> done;
  std::optional<std::string> priority;
  std::optional<std::string> remind;
  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

struct HeadingEntry {
  std::string text;
  std::uint8_t level = 0;
  friend bool operator==(const HeadingEntry&, const HeadingEntry&) = default;
};

// The facts of one note, fields in their stored order.
struct NoteRecord {
  std::optional<std::string> title;
  std::optional<std::string> folder;
  std::optional<std::string> title_key;
  std::vector<WikilinkEdge> wikilinks;
  std::vector<TagEntry> tags;
  std::vector<PropertyEntry> properties;
  std::vector<BlockAnchor> block_anchors;
  std::vector<TaskRecord> tasks;
  std::vector<HeadingEntry> headings;
  bool live = false;
  bool grantable = false;
  std::optional<std::string> trashed;
  std::optional<std::string> deleted;
  std::optional<std::string> archived;
  bool template_ = false;
  bool folder_index = false;
  bool conflict = false;
  std::optional<std::string> conflict_of;
  bool has_source = false;
  std::optional<std::string> kind;
  std::optional<std::string> done;
  std::optional<std::int64_t> updated;
  // Read by the back end from a pulled note's text: title, folder, flags,
  // wiki links and tags only. The saved copy never counts such a record as
  // covering its note, so the next unlock has the page read it whole.
  bool partial = false;

  // Overwrites with zeros the whole storage of every content text (the kind
  // words of links and properties excepted), leaves them empty and empties
  // the lists.
  void zeroize_in_place();
  friend bool operator==(const NoteRecord&, const NoteRecord&) = default;
};

// Note id -> record, ascending by id.
using RecordMap = std::map<std::string, NoteRecord>;

// Zeroes every record (as `zeroize_in_place`) and empties the map: a copy
// taken with `snapshot()` holds note text.
void wipe_records(RecordMap& records);

// ---------------------------------------------------------------------------
// Query rows (copies; the caller owns them)

struct NoteSummary {
  std::string note_id;
  std::optional<std::string> title;
  std::optional<std::string> folder;
  bool live = false;
  std::optional<std::string> trashed;
  std::optional<std::string> deleted;
  std::optional<std::string> archived;
  bool template_ = false;
  bool folder_index = false;
  bool conflict = false;
  std::optional<std::string> conflict_of;
  bool has_source = false;
  std::optional<std::string> kind;
  std::optional<std::string> done;
  std::optional<std::int64_t> updated;
  std::vector<TagEntry> tags;
  friend bool operator==(const NoteSummary&, const NoteSummary&) = default;
};

struct TagTreeNode {
  std::string key;
  std::string display;
  std::uint32_t depth = 0;
  std::uint32_t direct_count = 0;
  std::uint32_t subtree_count = 0;
  friend bool operator==(const TagTreeNode&, const TagTreeNode&) = default;
};

struct CandidateEdge {
  std::string source;
  WikilinkEdge edge;
  friend bool operator==(const CandidateEdge&, const CandidateEdge&) = default;
};

struct VaultTask {
  std::string note_id;
  std::optional<std::string> note_title;
  std::optional<std::string> note_folder;
  TaskRecord task;
  friend bool operator==(const VaultTask&, const VaultTask&) = default;
};

struct VaultHeadingRow {
  std::string note_id;
  std::string text;
  std::uint8_t level = 0;
  friend bool operator==(const VaultHeadingRow&, const VaultHeadingRow&) = default;
};

struct VaultBlockAnchor {
  std::string note_id;
  std::optional<std::string> note_title;
  std::optional<std::string> note_folder;
  std::string block_id;
  std::string preview;
  friend bool operator==(const VaultBlockAnchor&, const VaultBlockAnchor&) = default;
};

using PropertyValuePair = std::pair<std::string, PropertyEntry>;
using LinkListPair = std::pair<std::string, std::vector<WikilinkEdge>>;

// ---------------------------------------------------------------------------

// A pull is about to write this note: the facts of it are read here from
// its text once the cycle ends, not by the page. Undone by
// `unexpect_pulled_facts` (the write did not happen), by the note's partial
// record arriving, and at lock (`VaultIndicesState::clear`).
void expect_pulled_facts(std::string_view note_id);
void unexpect_pulled_facts(std::string_view note_id);

class VaultIndicesState {
 public:
  VaultIndicesState() = default;
  VaultIndicesState(const VaultIndicesState&) = delete;
  VaultIndicesState& operator=(const VaultIndicesState&) = delete;
  ~VaultIndicesState();

  // --- Writers ---------------------------------------------------------------
  // Replaces the note's record whole (the old one wiped).
  void apply(std::string_view note_id, NoteRecord record);
  void remove(std::string_view note_id);
  // Wipes every record and installs the given ones.
  void bulk_replace(RecordMap records);
  // As bulk_replace (none given: every record stays), except that a
  // partial record held now, read here from a pulled note's text, stays in
  // place of the given one. Answers the ids of those partial records and of
  // the notes a pull is writing (expect_pulled_facts), ascending.
  std::vector<std::string> restore_keeping_pulled(std::optional<RecordMap> records);
  // Wipes every record; at lock and when the vault's slot is dropped.
  void clear();

  // --- Copies ----------------------------------------------------------------
  RecordMap snapshot() const;
  // Unspecified order.
  std::vector<std::string> note_ids() const;

  // --- Queries (empty while failed) --------------------------------------------
  // Ascending by key. Without a folder every note takes part.
  std::vector<TagTreeNode> tag_tree(std::optional<std::string_view> folder) const;
  // Notes with a tag equal to `folded_tag` or under it; ascending.
  std::vector<std::string> by_tag(std::string_view folded_tag) const;
  std::vector<CandidateEdge> backlink_candidates(std::string_view title_key) const;
  std::vector<WikilinkEdge> forward(std::string_view note_id) const;
  std::vector<std::string> orphans() const;
  // At most `limit` links in total.
  std::vector<LinkListPair> all_edges(std::uint64_t limit) const;
  std::vector<VaultTask> all_tasks(std::uint64_t limit) const;
  std::vector<VaultHeadingRow> all_headings(std::uint64_t limit) const;
  std::vector<VaultBlockAnchor> all_block_anchors(std::uint64_t limit) const;
  // Distinct, ascending.
  std::vector<std::string> property_keys() const;
  std::vector<PropertyValuePair> property_values(std::string_view key) const;
  // Ascending by note id.
  std::vector<NoteSummary> note_summaries() const;

  bool failed() const;

  // Test seam: called inside every writer at the point where the map is
  // half-updated; a throwing hook stands in for an allocation failure there.
  void set_fault_hook_for_testing(std::function<void()> hook) { fault_hook_ = std::move(hook); }

 private:
  using Map = kelo_core::search::TextMap<NoteRecord>;
  // Runs a writer under the lock; an exception leaving it marks the state
  // failed.
  template <class Fn>
  void write(Fn&& fn);
  void wipe_all_locked();
  void fault_point() const {
    if (fault_hook_) fault_hook_();
  }

  mutable std::mutex mutex_;
  Map records_;  // guarded by mutex_
  bool failed_ = false;
  std::function<void()> fault_hook_;
};

// The record of a note a sync pull wrote, from its markdown.
NoteRecord pulled_note_record(std::string_view markdown);

}  // namespace kelo_core::plugins::vault_indices

// The commands of the "vault-indices" plugin: the web UI pushes and removes
// note facts, asks the queries, asks for calendar rows, and saves and
// restores the indices. Each command checks that the active vault is
// Unlocked (save and restore check it themselves while taking the slot
// guard) and answers JSON text with camelCase keys in a fixed order.
//
// `dispatch_vault_indices_command` is the plugin's handler body: it matches
// the command name exactly, reads and checks the arguments (a missing or
// mistyped one, or a malformed pushed record, is refused before the state
// is touched) and runs the command.
//
// Thread safety: free functions; the shared states guard themselves.

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::vault_indices::commands {

inline constexpr std::uint64_t kEdgesLimit = 2000000;
inline constexpr std::uint64_t kTasksLimit = 100000;
inline constexpr std::uint64_t kHeadingsLimit = 1000000;
inline constexpr std::uint64_t kBlockAnchorsLimit = 100000;

// The eighteen command names, as the plugin registers them.
std::span<const std::string_view> command_names();

// A required argument missing or of another JSON type, or a pushed record
// that does not read; `name` is the argument's key.
struct InvalidArgument {
  std::string name;
  friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
};

// "noteId" and the record of a "vault_indices_apply" call.
kelo::Result<std::pair<std::string, NoteRecord>, InvalidArgument> read_apply_args(const nlohmann::json& args);

// The JSON texts of the query results.
std::string tag_tree_json(const std::vector<TagTreeNode>& rows);
std::string note_ids_json(const std::vector<std::string>& ids);
std::string wikilinks_json(const std::vector<WikilinkEdge>& rows);
std::string candidates_json(const std::vector<CandidateEdge>& rows);
std::string link_lists_json(const std::vector<LinkListPair>& rows);
std::string tasks_json(const std::vector<VaultTask>& rows);
std::string headings_json(const std::vector<VaultHeadingRow>& rows);
std::string block_anchors_json(const std::vector<VaultBlockAnchor>& rows);
std::string property_values_json(const std::vector<PropertyValuePair>& rows);
std::string note_summaries_json(const std::vector<NoteSummary>& rows);

// The result's JSON text, the command's error, or refused arguments.
using CommandOutcome = std::variant<std::string, VaultIndicesError, InvalidArgument>;

// None for a name that is not one of this plugin's commands.
// Over `env.states->vault_indices`, which the caller checks is there.
std::optional<CommandOutcome> dispatch_vault_indices_command(const CommandEnv& env, std::string_view command,
                                                             const nlohmann::json& args);

}  // namespace kelo_core::plugins::vault_indices::commands
