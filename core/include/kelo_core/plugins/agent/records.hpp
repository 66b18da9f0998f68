// What an agent step proposes and how it ended, in the shapes the window
// reads: camelCase keys in a fixed order, null for what is absent.
//
// Thread safety: values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"

namespace protocol::json_tree {
struct JsonValue;
}

namespace kelo_core::plugins::agent {

enum class EditKind : std::uint8_t { Replace = 0, Append = 1, Move = 2 };
std::string_view to_string(EditKind k) noexcept;  // "replace", "append", "move"

struct ProposedEdit {
  std::string note_id;
  EditKind kind = EditKind::Replace;
  std::string anchor;
  std::string replacement;
  friend bool operator==(const ProposedEdit&, const ProposedEdit&) = default;
};

struct ProposedNote {
  std::string title;
  std::string body;
  std::optional<std::string> folder;  // none: the default place for new notes
  friend bool operator==(const ProposedNote&, const ProposedNote&) = default;
};

struct ProposedSetting {
  std::string intent_id;
  std::optional<std::string> value;  // none: a removal
  std::optional<std::string> folder;
  friend bool operator==(const ProposedSetting&, const ProposedSetting&) = default;
};

struct Proposal {
  std::vector<ProposedEdit> edits;
  std::vector<ProposedNote> new_notes;
  std::vector<ProposedSetting> settings;
  std::string summary;
};

namespace scope_request {
struct Folder { std::string folder; };
struct Template { std::string id; std::optional<std::string> title; };
struct AllTemplates {};
}  // namespace scope_request
using ScopeRequest = std::variant<scope_request::Folder, scope_request::Template, scope_request::AllTemplates>;

namespace loop_end {
struct Finished {};
struct AwaitingScope { ScopeRequest request; std::string reason; };
struct Cancelled {};
struct ExhaustedIterations {};
struct Stalled { std::uint32_t barren_iterations = 3; };
}  // namespace loop_end
using LoopEnd = std::variant<loop_end::Finished, loop_end::AwaitingScope, loop_end::Cancelled,
                             loop_end::ExhaustedIterations, loop_end::Stalled>;

nlohmann::ordered_json to_json_value(const ProposedEdit& e);
nlohmann::ordered_json to_json_value(const ProposedNote& n);
nlohmann::ordered_json to_json_value(const ProposedSetting& s);
nlohmann::ordered_json to_json_value(const Proposal& p);
nlohmann::ordered_json to_json_value(const ScopeRequest& r);
nlohmann::ordered_json to_json_value(const LoopEnd& e);

// Why a record from the window does not read; the caller's argument error names the key.
enum class RecordReadError : std::uint8_t {
  WrongShape = 0,
  MissingField = 1,
  RepeatedField = 2,
  WrongType = 3,
  UnknownVariant = 4,  // a name the enum does not have
};

// {"intentId", "value"?, "folder"?} or [intentId, value, folder]; other keys ignored, a repeated key refused.
kelo::Result<ProposedSetting, RecordReadError> read_proposed_setting(const protocol::json_tree::JsonValue& v);

// A unit variant's name, written as a string or as an object with the name
// as its single key whose value is null ({"bulk": null}).
kelo::Result<std::string_view, RecordReadError> read_unit_variant(const protocol::json_tree::JsonValue& v);

// "replace", "append", "move" as a string or as an object with the name as
// its single key whose value is null ({"append": null}).
kelo::Result<EditKind, RecordReadError> read_edit_kind(const protocol::json_tree::JsonValue& v);
// {"noteId", "kind", "anchor", "replacement"}, all four required, a repeated
// key refused, other keys ignored; or [noteId, kind, anchor, replacement].
kelo::Result<ProposedEdit, RecordReadError> read_proposed_edit(const protocol::json_tree::JsonValue& v);

}  // namespace kelo_core::plugins::agent
