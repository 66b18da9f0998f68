// The editor settings family of the preference record: the fourteen
// "editor_" members (content width, view mode, focus modes, font, side-panel
// layout, line numbers and spacing, slash menu and toolbar customisation,
// text size, vim bindings) and the side-panel layout record `EditorLayout`.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "protocol/prefs/decode_error.hpp"
#include "protocol/prefs/record_error.hpp"
#include "protocol/prefs/text_buffer.hpp"

namespace protocol::prefs {
struct PrefsView;
}

namespace protocol::prefs::editor {

// Widths and collapsed states of the editor's two side panels.
struct EditorLayout {
  std::uint32_t left_width = 0;
  std::uint32_t right_width = 0;
  bool left_collapsed = false;
  bool right_collapsed = false;
  friend bool operator==(const EditorLayout&, const EditorLayout&) = default;
};

// The block's values as read from a stored text.
struct EditorFamily {
  std::optional<std::string> editor_content_width;
  std::optional<std::string> editor_default_view_mode;
  std::optional<bool> editor_focus_dim_inactive;
  std::optional<bool> editor_focus_typewriter;
  std::optional<std::string> editor_font_family;
  std::optional<EditorLayout> editor_layout;
  std::optional<bool> editor_line_numbers;
  std::optional<std::string> editor_line_spacing;
  std::vector<std::string> editor_slash_hidden;
  std::vector<std::string> editor_slash_order;
  std::optional<std::string> editor_text_size;
  std::vector<std::string> editor_toolbar_hidden;
  std::vector<std::string> editor_toolbar_order;
  std::optional<bool> editor_vim_mode;
};

// Appends the block's members, each followed by a comma. Cannot fail.
void push_editor_family(TextBuffer& out, const PrefsView& view);

// Reads the block from the record content at the shared cursor; the cursor
// ends after the last member found (unchanged when none is found).
kelo::Result<EditorFamily, DecodeError> parse_editor_family(std::string_view text,
                                                            std::size_t& cursor);

// Record form (IPC and the JSON form of the record): members left_width,
// right_width, left_collapsed, right_collapsed in this order.
void to_json(nlohmann::ordered_json& j, const EditorLayout& layout);

// Reads the record form as it arrives from the web UI: all four members are
// required, other members are ignored, widths must fit 32 bits. The error
// text names the expected type "struct EditorLayout".
kelo::Result<EditorLayout, prefs::RecordError> editor_layout_from_json(const nlohmann::json& j);

}  // namespace protocol::prefs::editor
