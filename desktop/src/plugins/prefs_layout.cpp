// The adapters of the "prefs" commands for layout, navigation and saved
// views, and of the two view-manifest commands: each reads its arguments,
// refusing a missing or mistyped one, and runs the core's command.
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelo_core/prefs.hpp"
#include "plugins/adapter.hpp"
#include "protocol/prefs/color_group.hpp"
#include "protocol/prefs/home_layout.hpp"
#include "protocol/prefs/saved_view.hpp"

namespace desktop::plugins {

namespace {

namespace layout = kelo_core::plugins::prefs::commands;
namespace manifest = kelo_core::plugins::prefs::view_manifest_files;
using kelo_core::CommandEnv;
using layout::LayoutResult;

// Runs `body(env)` as the call's task, answering null or the error.
template <class Body>
void spawn_layout_write(const Options& o, Invocation& inv, Body body) {
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return;
  inv.spawn([e = *e, body = std::move(body)](Responder& r) mutable { answer_null(r, body(e.env())); });
}

// A saved view in its record form; refused under `key` when it does not
// read.
std::optional<protocol::saved_view::SavedView> layout_view_arg(ArgReader& args, const nlohmann::json& v,
                                                               std::string_view key) {
  if (!args.ok()) return std::nullopt;
  auto view = protocol::saved_view::saved_view_from_record(v);
  if (!view) return args.refuse(key), std::nullopt;
  return std::move(*view);
}

// An object whose every value is a string.
std::map<std::string, std::string> layout_text_map_arg(ArgReader& args, std::string_view key) {
  std::map<std::string, std::string> out;
  const auto& v = args.value(key);
  if (!args.ok()) return out;
  if (!v.is_object()) return args.refuse(key), out;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return args.refuse(key), decltype(out){};
    out.insert_or_assign(k, item.get<std::string>());
  }
  return out;
}

// An object whose every value is an array of strings.
std::map<std::string, std::vector<std::string>> layout_list_map_arg(ArgReader& args, std::string_view key) {
  std::map<std::string, std::vector<std::string>> out;
  const auto& v = args.value(key);
  if (!args.ok()) return out;
  if (!v.is_object()) return args.refuse(key), out;
  for (const auto& [k, list] : v.items()) {
    if (!list.is_array()) return args.refuse(key), decltype(out){};
    std::vector<std::string> entries;
    for (const auto& item : list) {
      if (!item.is_string()) return args.refuse(key), decltype(out){};
      entries.push_back(item.get<std::string>());
    }
    out.insert_or_assign(k, std::move(entries));
  }
  return out;
}

// An unsigned 32-bit integer, or none when absent or null.
std::optional<std::uint32_t> layout_u32_arg(ArgReader& args, std::string_view key) {
  const auto* v = args.optional_value(key);
  if (!args.ok() || !v) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  return args.refuse(key), std::nullopt;
}

using LayoutListSetter = LayoutResult (*)(const CommandEnv&, std::vector<std::string>);

struct ListCommand {
  std::string_view command;
  std::string_view key;
  LayoutListSetter set;
};

constexpr ListCommand kListCommands[] = {
    {"set_view_order", "order", layout::set_view_order_from_host},
    {"set_hidden_bar_items", "items", layout::set_hidden_bar_items_from_host},
    {"set_bar_items_order", "order", layout::set_bar_items_order_from_host},
    {"set_ribbon_items", "items", layout::set_ribbon_items_from_host},
    {"set_right_panel_tab_order", "order", layout::set_right_panel_tab_order_from_host},
    {"set_right_panel_hidden_tabs", "items", layout::set_right_panel_hidden_tabs_from_host},
    {"set_favorites", "order", layout::set_favorites_from_host},
};

bool handle_layout_lists(const Options& o, Invocation& inv, std::string_view c) {
  for (const auto& row : kListCommands) {
    if (c != row.command) continue;
    ArgReader args(inv);
    auto list = args.text_list(row.key);
    if (!args.ok()) return true;
    spawn_layout_write(o, inv, [set = row.set, list = std::move(list)](const CommandEnv& env) mutable {
      return set(env, std::move(list));
    });
    return true;
  }
  return false;
}

bool handle_layout_views(const Options& o, Invocation& inv, std::string_view c) {
  ArgReader args(inv);
  if (c == "upsert_saved_view") {
    auto view = layout_view_arg(args, args.value("view"), "view");
    if (!args.ok()) return true;
    spawn_layout_write(o, inv, [view = std::move(*view)](const CommandEnv& env) mutable {
      return layout::upsert_saved_view_from_host(env, std::move(view));
    });
    return true;
  }
  if (c == "delete_saved_view") {
    auto id = args.text("id");
    if (!args.ok()) return true;
    spawn_layout_write(o, inv, [id = std::move(id)](const CommandEnv& env) {
      return layout::delete_saved_view_from_host(env, id);
    });
    return true;
  }
  if (c == "set_view_approval") {
    auto view_id = args.text("viewId");
    const auto version = layout_u32_arg(args, "version");
    std::optional<protocol::saved_view::SavedView> definition;
    if (const auto* d = args.optional_value("definition")) definition = layout_view_arg(args, *d, "definition");
    if (!args.ok()) return true;
    spawn_layout_write(o, inv, [view_id = std::move(view_id), version,
                                definition = std::move(definition)](const CommandEnv& env) mutable {
      return layout::set_view_approval_from_host(env, view_id, version, std::move(definition));
    });
    return true;
  }
  return false;
}

bool handle_layout_values(const Options& o, Invocation& inv, std::string_view c) {
  ArgReader args(inv);
  if (c == "set_ribbon_visible" || c == "set_home_open_on_start") {
    const bool ribbon = c == "set_ribbon_visible";
    const bool value = args.boolean(ribbon ? "visible" : "enabled");
    if (!args.ok()) return true;
    spawn_layout_write(o, inv, [ribbon, value](const CommandEnv& env) {
      return ribbon ? layout::set_ribbon_visible_from_host(env, value)
                    : layout::set_home_open_on_start_from_host(env, value);
    });
    return true;
  }
  if (c == "set_right_panel_active_tab" || c == "set_active_workspace") {
    const bool tab = c == "set_right_panel_active_tab";
    auto value = args.optional_text("value");
    if (!args.ok()) return true;
    spawn_layout_write(o, inv, [tab, value = std::move(value)](const CommandEnv& env) mutable {
      return tab ? layout::set_right_panel_active_tab_from_host(env, std::move(value))
                 : layout::set_active_workspace_from_host(env, std::move(value));
    });
    return true;
  }
  if (c == "set_startup_open") {
    auto mode = args.optional_text("mode");
    auto note = args.optional_text("note");
    if (!args.ok()) return true;
    spawn_layout_write(o, inv, [mode = std::move(mode), note = std::move(note)](const CommandEnv& env) mutable {
      return layout::set_startup_open_from_host(env, std::move(mode), std::move(note));
    });
    return true;
  }
  return false;
}

bool handle_layout_decorations(const Options& o, Invocation& inv, std::string_view c) {
  ArgReader args(inv);
  if (c == "set_item_order") {
    auto order = layout_list_map_arg(args, "order");
    if (!args.ok()) return true;
    spawn_layout_write(o, inv, [order = std::move(order)](const CommandEnv& env) mutable {
      return layout::set_item_order_from_host(env, std::move(order));
    });
    return true;
  }
  if (c == "set_item_colors" || c == "set_folder_icons") {
    const bool colors = c == "set_item_colors";
    auto map = layout_text_map_arg(args, colors ? "colors" : "icons");
    if (!args.ok()) return true;
    spawn_layout_write(o, inv, [colors, map = std::move(map)](const CommandEnv& env) mutable {
      return colors ? layout::set_item_colors_from_host(env, std::move(map))
                    : layout::set_folder_icons_from_host(env, std::move(map));
    });
    return true;
  }
  if (c == "set_color_groups") {
    const auto& v = args.value("groups");
    if (!args.ok()) return true;
    auto groups = protocol::color_group::color_groups_from_record(v);
    if (!groups) return args.refuse("groups"), true;
    spawn_layout_write(o, inv, [groups = std::move(*groups)](const CommandEnv& env) mutable {
      return layout::set_color_groups_from_host(env, std::move(groups));
    });
    return true;
  }
  if (c == "set_home_cards") {
    const auto& v = args.value("cards");
    if (!args.ok()) return true;
    auto cards = protocol::home_layout::home_cards_from_record(v);
    if (!cards) return args.refuse("cards"), true;
    spawn_layout_write(o, inv, [cards = std::move(*cards)](const CommandEnv& env) mutable {
      return layout::set_home_cards_from_host(env, std::move(cards));
    });
    return true;
  }
  return false;
}

bool handle_view_manifests(const Options& o, Invocation& inv, std::string_view c) {
  ArgReader args(inv);
  if (c == "export_view_manifest") {
    auto view = layout_view_arg(args, args.value("view"), "view");
    auto target = args.text("targetPath");
    const bool overwrite = args.boolean("overwrite");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::Host);
    inv.spawn([e = *e, view = std::move(*view), target = std::move(target), overwrite](Responder& r) {
      answer_null(r, manifest::export_view_manifest(e.runtime(), *e.host, view, target, overwrite));
    });
    return true;
  }
  if (c == "read_view_manifest") {
    auto source = args.text("targetPath");
    if (!args.ok()) return true;
    inv.spawn([app = &inv.app(), source = std::move(source)](Responder& r) {
      answer(r, manifest::read_view_manifest(app->runtime(), source), [&](const protocol::saved_view::SavedView& v) {
        nlohmann::ordered_json j;
        to_json(j, v);
        r.resolve_text(j.dump());
      });
    });
    return true;
  }
  return false;
}

}  // namespace

// The layout, navigation and saved-view commands of "prefs", and the view
// manifests; false for any other name.
bool handle_prefs_layout(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  return handle_layout_lists(o, inv, c) || handle_layout_views(o, inv, c) || handle_layout_values(o, inv, c) ||
         handle_layout_decorations(o, inv, c) || handle_view_manifests(o, inv, c);
}

}  // namespace desktop::plugins
