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
#include "plugins/prefs_rows.hpp"
#include "protocol/prefs/color_group.hpp"
#include "protocol/prefs/home_layout.hpp"
#include "protocol/prefs/saved_view.hpp"

namespace desktop::plugins {

namespace {

namespace layout = kelo_core::plugins::prefs::commands;
namespace manifest = kelo_core::plugins::prefs::view_manifest_files;
using kelo_core::CommandEnv;
using layout::LayoutResult;
using namespace prefs_rows;

// A saved view in its record form; refused under `key` when it does not
// read.
std::optional<protocol::saved_view::SavedView> layout_view_arg(ArgReader& args, const nlohmann::json& v,
                                                               std::string_view key) {
  // The caller has already fetched v from args. If that or an earlier argument was refused, the
  // record is not parsed and the earlier refusal stands.
  if (!args.ok()) return std::nullopt;
  auto view = protocol::saved_view::saved_view_from_record(v);
  if (!view) return args.refuse(key), std::nullopt;
  return std::move(*view);
}

// An object whose every value is a string.
std::map<std::string, std::string> layout_text_map_arg(ArgReader& args, std::string_view key) {
  // An empty map is returned both for a refused argument and for a valid {}, so only args.ok()
  // tells the two apart.
  std::map<std::string, std::string> out;
  const auto& v = args.value(key);
  if (!args.ok()) return out;
  if (!v.is_object()) return args.refuse(key), out;
  for (const auto& [k, item] : v.items()) {
    // One bad value discards the whole map: {"a":"x","b":1} yields an empty map and a refusal, not
    // a map holding just "a".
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
    // {"root":"a"} is refused because a single text is not taken for a list of one. {"root":[]} is
    // valid and keeps the key with an empty list.
    if (!list.is_array()) return args.refuse(key), decltype(out){};
    std::vector<std::string> entries;
    for (const auto& item : list) {
      // A wrong element deep in one list empties the whole result, including the keys already
      // read, so no partial order can be returned.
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
  // The value is compared as 64 bits before it is narrowed; a cast first would turn 4294967296
  // into 0. That number is refused, as are -1, 1.5 and "3", while 4294967295 passes.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  return args.refuse(key), std::nullopt;
}

// One object of texts under `Key`.
template <const std::string_view& Key, auto Setter>
Body text_map(Invocation&, ArgReader& args) {
  // The map is read now and owned by the body, since the arguments may be gone when it runs. The
  // body moves the map into Setter and so is good for one run.
  auto map = layout_text_map_arg(args, Key);
  return null_answer([map = std::move(map)](const CommandEnv& env) mutable { return Setter(env, std::move(map)); });
}

// A record list under `Key`, read by `Parse`.
template <const std::string_view& Key, auto Parse, auto Setter>
Body record_list(Invocation&, ArgReader& args) {
  // Parse is a row's own reader and reports failure through an empty result. Both early returns
  // matter: the first keeps a refused value from being parsed, the second keeps an empty result
  // from being dereferenced in the capture below.
  const auto& v = args.value(Key);
  if (!args.ok()) return {};
  auto parsed = Parse(v);
  if (!parsed) return args.refuse(Key), Body{};
  return null_answer([value = std::move(*parsed)](const CommandEnv& env) mutable { return Setter(env, std::move(value)); });
}

// These names serve as template arguments by reference in the rows below, so they have to remain
// objects with static storage.
constexpr std::string_view kVisible = "visible";
constexpr std::string_view kColors = "colors";
constexpr std::string_view kIcons = "icons";
constexpr std::string_view kGroups = "groups";
constexpr std::string_view kCards = "cards";

// Rows that share a shape use a template with a key and a setter; the others spell out their own
// lambda. Key and setter belong together: set_ribbon_items reads its list under kItems, while
// set_view_order reads it under kOrder.
constexpr CommandRow kLayoutRows[] = {
    {"set_view_order", Needs::StateAndHooks, text_list<kOrder, &layout::set_view_order_from_host>},
    {"set_hidden_bar_items", Needs::StateAndHooks, text_list<kItems, &layout::set_hidden_bar_items_from_host>},
    {"set_bar_items_order", Needs::StateAndHooks, text_list<kOrder, &layout::set_bar_items_order_from_host>},
    {"set_ribbon_items", Needs::StateAndHooks, text_list<kItems, &layout::set_ribbon_items_from_host>},
    {"set_right_panel_tab_order", Needs::StateAndHooks,
     text_list<kOrder, &layout::set_right_panel_tab_order_from_host>},
    {"set_right_panel_hidden_tabs", Needs::StateAndHooks,
     text_list<kItems, &layout::set_right_panel_hidden_tabs_from_host>},
    {"set_favorites", Needs::StateAndHooks, text_list<kOrder, &layout::set_favorites_from_host>},
    {"upsert_saved_view", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto view = layout_view_arg(args, args.value("view"), "view");
       // Has to come before the capture, which dereferences the optional: a refused view leaves it
       // empty.
       if (!args.ok()) return {};
       return null_answer([view = std::move(*view)](const CommandEnv& env) mutable {
         return layout::upsert_saved_view_from_host(env, std::move(view));
       });
     }},
    {"delete_saved_view", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       return null_answer(
           [id = args.text("id")](const CommandEnv& env) { return layout::delete_saved_view_from_host(env, id); });
     }},
    {"set_view_approval", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       auto view_id = args.text("viewId");
       // A version that is left out gives none and is no error; one that is present but out of
       // range is refused.
       const auto version = layout_u32_arg(args, "version");
       std::optional<protocol::saved_view::SavedView> definition;
       // An absent definition stays empty without a refusal. One that is present has to read as a
       // saved view, or the argument is refused.
       if (const auto* d = args.optional_value("definition")) definition = layout_view_arg(args, *d, "definition");
       return null_answer([view_id = std::move(view_id), version,
                           definition = std::move(definition)](const CommandEnv& env) mutable {
         // Only the definition is moved. The body is mutable for that reason, and the view id is
         // passed as it stands.
         return layout::set_view_approval_from_host(env, view_id, version, std::move(definition));
       });
     }},
    {"set_ribbon_visible", Needs::StateAndHooks, flag<kVisible, &layout::set_ribbon_visible_from_host>},
    {"set_home_open_on_start", Needs::StateAndHooks, flag<kEnabled, &layout::set_home_open_on_start_from_host>},
    {"set_right_panel_active_tab", Needs::StateAndHooks, optional_text<kValue, &layout::set_right_panel_active_tab_from_host>},
    {"set_active_workspace", Needs::StateAndHooks, optional_text<kValue, &layout::set_active_workspace_from_host>},
    {"set_startup_open", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       // Mode and note are read independently and either may be absent; no rule linking the two is
       // applied here, so both reach the core's command as given.
       auto mode = args.optional_text("mode");
       auto note = args.optional_text("note");
       return null_answer([mode = std::move(mode), note = std::move(note)](const CommandEnv& env) mutable {
         return layout::set_startup_open_from_host(env, std::move(mode), std::move(note));
       });
     }},
    {"set_item_order", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) {
       // The argument maps each key to a list, for example {"root":["b","a"]}, and the sequence
       // within each list is kept.
       return null_answer([order = layout_list_map_arg(args, "order")](const CommandEnv& env) mutable {
         return layout::set_item_order_from_host(env, std::move(order));
       });
     }},
    {"set_item_colors", Needs::StateAndHooks, text_map<kColors, &layout::set_item_colors_from_host>},
    {"set_folder_icons", Needs::StateAndHooks, text_map<kIcons, &layout::set_folder_icons_from_host>},
    {"set_color_groups", Needs::StateAndHooks,
     record_list<kGroups, &protocol::color_group::color_groups_from_record, &layout::set_color_groups_from_host>},
    {"set_home_cards", Needs::StateAndHooks,
     record_list<kCards, &protocol::home_layout::home_cards_from_record, &layout::set_home_cards_from_host>},
    {"export_view_manifest", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       // All three arguments are read before the single check below; layout_view_arg does nothing
       // further if "view" itself was refused.
       auto view = layout_view_arg(args, args.value("view"), "view");
       auto target = args.text("targetPath");
       const bool overwrite = args.boolean("overwrite");
       // Guards the dereference of the view in the next capture, and also stops an export whose
       // path or overwrite flag was refused.
       if (!args.ok()) return {};
       return [request = manifest::ViewManifestExport{std::move(*view), std::move(target), overwrite}](
                  const CallEnv& e, Responder& r) {
         // This body works on the runtime and the host instead of a command environment. It
         // dereferences the host, which is why the row asks for Needs::Host.
         answer_null(r, manifest::export_view_manifest(e.runtime(), *e.host, request));
       };
     }},
    {"read_view_manifest", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       // Here "targetPath" names the file to read; the export row uses the same key for the file
       // to write.
       return [source = args.text("targetPath")](const CallEnv& e, Responder& r) {
         answer(r, manifest::read_view_manifest(e.runtime(), source), [&](const protocol::saved_view::SavedView& v) {
           // The ordered form keeps the fields in the sequence in which to_json adds them, where
           // the library's plain json type would sort them by name.
           nlohmann::ordered_json j;
           to_json(j, v);
           r.resolve_text(j.dump());
         });
       };
     }},
};

}  // namespace

// The layout, navigation and saved-view commands of "prefs", and the view
// manifests; false for any other name.
bool handle_prefs_layout(const Options& o, Invocation& inv) { return dispatch(kLayoutRows, o, inv); }

}  // namespace desktop::plugins
