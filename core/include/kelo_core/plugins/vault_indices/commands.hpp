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
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/plugins/vault_indices/error.hpp"
#include "kelo_core/plugins/vault_indices/state.hpp"
#include "kelo_format/vault_io.hpp"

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

// What the plugin's handler needs besides the call's arguments.
struct CommandContext {
  kelo::runtime::Runtime& rt;
  const HostCtx& host;
  const kelo_format::VaultIo& io;
  const VaultRuntimeState& runtime;
  VaultIndicesState& indices;
};

// The result's JSON text, the command's error, or refused arguments.
using CommandOutcome = std::variant<std::string, VaultIndicesError, InvalidArgument>;

// None for a name that is not one of this plugin's commands.
std::optional<CommandOutcome> dispatch_vault_indices_command(std::string_view command, const nlohmann::json& args,
                                                             const CommandContext& ctx);

}  // namespace kelo_core::plugins::vault_indices::commands
