// The adapters of the note plugins: notes, snapshots, vault-indices and live
// co-editing. The live-session registry is the LiveSessionCheck of every
// note writer.
#include <nlohmann/json.hpp>

#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/snapshots.hpp"
#include "kelo_core/vault_indices.hpp"
#include "kelo_core/search.hpp"
#include "plugins/notes_exports.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace nc = kelo_core::plugins::notes::commands;
namespace live = kelo_core::plugins::live;
using live::LiveSessionRegistry;

// One entry of "notes" in note_write_batch_transactional: an object with
// the keys "noteId" and "plaintext", or an array of those two strings. A
// key given twice, a missing or unknown key and a value of another type do
// not read. The text is moved out of the arguments and wiped there.
std::optional<nc::NoteBatchUpdate> read_batch_entry(nlohmann::json& entry) {
  const auto text_of = [](nlohmann::json& v) -> std::optional<kelo::SecretString> {
    if (!v.is_string()) return std::nullopt;
    auto& s = v.get_ref<std::string&>();
    kelo::SecretString out(s);
    kelo::wipe_string(s);
    return out;
  };
  nlohmann::json* id = nullptr;
  nlohmann::json* text = nullptr;
  if (entry.is_array()) {
    if (entry.size() != 2) return std::nullopt;
    id = &entry[0];
    text = &entry[1];
  } else if (entry.is_object()) {
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (it.key() == "noteId") id = &it.value();
      else if (it.key() == "plaintext") text = &it.value();
    }
    if (!id || !text) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!id->is_string()) return std::nullopt;
  auto plaintext = text_of(*text);
  if (!plaintext) return std::nullopt;
  return nc::NoteBatchUpdate{id->get<std::string>(), std::move(*plaintext)};
}

std::shared_ptr<LiveSessionRegistry> live_registry(Invocation& inv) {
  return managed_or_fail<LiveSessionRegistry>(inv, "LiveSessionRegistry");
}

// ---- notes ------------------------------------------------------------------

bool handle_notes(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  ArgReader args(inv);
  if (c == "note_search") {
    const auto query = args.text("query");
    const auto pass = args.optional_text("pass");
    if (!args.ok()) return true;
    auto state = managed_or_fail<kelo_core::VaultRuntimeState>(inv, "VaultRuntimeState");
    if (!state) return true;
    auto search = managed_or_fail<kelo_core::search::SearchIndexState>(inv, "SearchIndexState");
    if (!search) return true;
    inv.spawn([state, search, query, pass](Responder& r) {
      r.resolve_text(kelo_core::plugins::notes::search_sync_core::note_search(*state, *search, query,
                                                                             view_of(pass)));
    });
    return true;
  }
  if (c == "note_read" || c == "note_list" || c == "note_titles_batch") {
    std::string id;
    std::vector<std::string> ids;
    if (c == "note_read") id = args.text("noteId");
    if (c == "note_titles_batch") ids = args.text_list("ids");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e, command = std::string(c), id, ids](Responder& r) {
      if (command == "note_read") {
        return answer(r, nc::note_read_from_host(e.runtime(), *e.host, *e.io, *e.state, id),
                      [&](const kelo::SecretString& text) { r.resolve_secret_text(text.view()); });
      }
      if (command == "note_list") {
        return answer(r, nc::note_list_from_host(*e.state, *e.host, *e.io),
                      [&](const std::vector<nc::NoteId>& list) {
                        nlohmann::json out = nlohmann::json::array();
                        for (const auto& n : list) out.push_back(n.to_string());
                        r.resolve(out);
                      });
      }
      answer(r, nc::note_titles_batch_from_host(e.runtime(), *e.state, *e.host, *e.io, ids),
             [&](const std::vector<nc::TitleItem>& items) { r.resolve_text(nc::title_items_json_text(items)); });
    });
    return true;
  }
  if (c == "note_create" || c == "note_delete") {
    std::optional<kelo::SecretString> text;
    std::string id;
    if (c == "note_create") text = args.secret("plaintext");
    else id = args.text("noteId");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    auto registry = inv.app().states().get<LiveSessionRegistry>();
    inv.spawn([e = *e, text = std::move(text), id, registry](Responder& r) {
      if (text) {
        return answer(r, nc::note_create_from_host(e.runtime(), text->view(), *e.host, *e.state, *e.hooks, *e.io),
                      [&](const std::string& new_id) { r.resolve(new_id); });
      }
      answer(r, nc::note_delete_from_host(e.runtime(), *e.hooks, *e.host, *e.io, *e.state, registry.get(), id),
             [&](const nc::NoteDeleted&) { r.resolve(nullptr); });
    });
    return true;
  }
  if (c == "note_update") {
    const auto id = args.text("noteId");
    auto text = args.secret("plaintext");
    const auto base = args.optional_text("expectedBaseHashHex");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    auto registry = live_registry(inv);
    if (!registry) return true;
    inv.spawn([e = *e, id, text = std::move(text), base, registry](Responder& r) {
      answer_null(r, nc::note_update_from_host(e.runtime(), *e.host, *e.state, *e.hooks, *e.io, registry.get(), id,
                                               text.view(), view_of(base)));
    });
    return true;
  }
  if (c == "note_set_field") {
    nc::SetFieldRequest request;
    request.note_id = args.text("noteId");
    request.view_id = args.text("viewId");
    request.field = args.text("field");
    request.expected_value = args.optional_text("expectedValue");
    request.new_value = args.secret("newValue");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    auto registry = live_registry(inv);
    if (!registry) return true;
    auto prefs = managed_or_fail<nc::PrefsSource>(inv, "PrefsSource");
    if (!prefs) return true;
    inv.spawn([e = *e, request = std::move(request), registry, prefs](Responder& r) {
      answer(r,
             nc::note_set_field_from_host(e.runtime(), *e.host, *e.state, *e.hooks, *e.io, *prefs, registry.get(),
                                          request),
             [&](const nc::NoteSetFieldOutcome& out) {
               r.resolve(out.snapshot_id ? nlohmann::json(*out.snapshot_id) : nlohmann::json(nullptr));
             });
    });
    return true;
  }
  if (c == "note_write_batch_transactional") {
    std::vector<nc::NoteBatchUpdate> notes;
    auto* list = args.ok() ? &inv.mutable_args() : nullptr;
    const auto it = list ? list->find("notes") : nlohmann::json::iterator();
    if (!list || it == list->end() || !it->is_array()) {
      args.refuse("notes");
      return true;
    }
    for (auto& entry : *it) {
      auto update = read_batch_entry(entry);
      if (!update) {
        args.refuse("notes");
        return true;
      }
      notes.push_back(std::move(*update));
    }
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    auto registry = live_registry(inv);
    if (!registry) return true;
    inv.spawn([e = *e, notes = std::move(notes), registry](Responder& r) mutable {
      answer_null(r, nc::note_write_batch_transactional_from_host(e.runtime(), *e.host, *e.io, *e.state, *e.hooks,
                                                                  registry.get(), std::move(notes)));
    });
    return true;
  }
  return handle_notes_exports(o, inv);
}

// ---- snapshots --------------------------------------------------------------

namespace sc = kelo_core::plugins::snapshots::commands;

bool handle_snapshots(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c != "snapshot_list" && c != "snapshot_preview" && c != "snapshot_prune" && c != "snapshot_restore")
    return false;
  ArgReader args(inv);
  const auto note_id = args.text("noteId");
  std::string version;
  if (c == "snapshot_preview" || c == "snapshot_restore") version = args.text("snapshotUuid");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, c == "snapshot_restore" ? Needs::StateAndHooks : Needs::State);
  if (!e) return true;
  if (c == "snapshot_restore") {
    auto registry = live_registry(inv);
    if (!registry) return true;
    inv.spawn([e = *e, note_id, version, registry](Responder& r) {
      live::commands::LiveRegistryRestoreRoad road(*e.host, *e.io, *e.state, *e.hooks, *registry);
      std::optional<sc::DeviceId> device;
      if (auto dir = nc::resolve_notes_dir(*e.host, *e.io, e.state->active_vault_id()))
        device = nc::note_device_id(*e.host, *e.io, *dir);
      answer_null(r, sc::snapshot_restore_from_host(e.runtime(), *e.state, *e.hooks, &road, *e.host, *e.io, note_id,
                                                    version, device));
    });
    return true;
  }
  inv.spawn([e = *e, command = std::string(c), note_id, version](Responder& r) {
    if (command == "snapshot_list") {
      const sc::IdentityIndex no_names;
      return answer(r, sc::snapshot_list_from_host(e.runtime(), *e.state, *e.host, *e.io, note_id, no_names),
                    [&](const std::vector<sc::SnapshotMeta>& rows) { r.resolve_text(sc::snapshot_list_json(rows)); });
    }
    if (command == "snapshot_preview") {
      return answer(r, sc::snapshot_preview_from_host(e.runtime(), *e.state, *e.host, *e.io, note_id, version),
                    [&](const kelo::SecretString& text) { r.resolve_secret_text(text.view()); });
    }
    answer(r, sc::snapshot_prune_from_host(e.runtime(), *e.state, *e.host, *e.io, note_id),
           [&](std::size_t n) { r.resolve(n); });
  });
  return true;
}

// ---- vault-indices ----------------------------------------------------------

namespace vi = kelo_core::plugins::vault_indices;

bool handle_vault_indices(const Options& o, Invocation& inv) {
  const auto names = vi::commands::command_names();
  if (std::find(names.begin(), names.end(), inv.command()) == names.end()) return false;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  auto indices = managed_or_fail<vi::VaultIndicesState>(inv, "VaultIndicesState");
  if (!indices) return true;
  inv.spawn([e = *e, indices, command = std::string(inv.command()), args = inv.shared_args()](Responder& r) {
    const vi::commands::CommandContext ctx{e.runtime(), *e.host, *e.io, *e.state, *indices};
    auto outcome = vi::commands::dispatch_vault_indices_command(command, *args, ctx);
    if (!outcome) return r.fail(ShellError::MissingCommand, command);
    if (auto* text = std::get_if<std::string>(&*outcome)) return r.resolve_text(std::move(*text));
    if (auto* bad = std::get_if<vi::commands::InvalidArgument>(&*outcome))
      return r.fail(ShellError::InvalidArgs, bad->name);
    r.reject(vi::error_json(std::get<vi::VaultIndicesError>(*outcome)));
  });
  return true;
}

// ---- live -------------------------------------------------------------------

// A selection {"anchor": n, "head": n}; none for null or absent, and a
// refusal for any other shape.
std::optional<live::AwarenessSelection> read_selection(ArgReader& args) {
  const nlohmann::json* v = args.optional_value("selection");
  if (!v) return std::nullopt;
  const auto u32 = [](const nlohmann::json* n) {
    return n && n->is_number_unsigned() && n->get<std::uint64_t>() <= UINT32_MAX;
  };
  const auto anchor = v->is_object() ? v->find("anchor") : v->end();
  const auto head = v->is_object() ? v->find("head") : v->end();
  if (!v->is_object() || anchor == v->end() || head == v->end() || !u32(&*anchor) || !u32(&*head)) {
    args.refuse("selection");
    return std::nullopt;
  }
  return live::AwarenessSelection{anchor->get<std::uint32_t>(), head->get<std::uint32_t>()};
}

bool handle_live(const Options& o, Invocation& inv) {
  namespace lc = live::commands;
  const std::string_view c = inv.command();
  ArgReader args(inv);
  if (c == "live_session_read" || c == "live_session_take_remote_splices" || c == "live_session_set_presence") {
    // Memory only. The splice queue has a lock of its own and is answered
    // here; reading the text and setting a presence wait for the session,
    // which a save of a large note holds for seconds, and the text may be
    // megabytes: both run off the window's thread.
    auto registry = live_registry(inv);
    if (!registry) return true;
    const auto note_id = args.text("noteId");
    if (c == "live_session_set_presence") {
      std::optional<std::uint32_t> cursor;
      if (const auto* v = args.optional_value("cursor")) {
        if (v->is_number_unsigned() && v->get<std::uint64_t>() <= UINT32_MAX) cursor = v->get<std::uint32_t>();
        else args.refuse("cursor");
      }
      const auto selection = read_selection(args);
      const auto label = args.optional_text("label");
      if (!args.ok()) return true;
      auto signal = inv.app().states().get<live::AwarenessSignal>();
      inv.spawn([registry, signal, note_id, cursor, selection, label = std::move(label)](Responder& r) mutable {
        lc::live_session_set_presence(*registry, signal.get(), note_id, cursor, selection, std::move(label));
        r.resolve(nullptr);
      });
      return true;
    }
    if (!args.ok()) return true;
    if (c == "live_session_read") {
      inv.spawn([registry, note_id](Responder& r) {
        auto text = lc::live_session_read_from_host(*registry, note_id);
        if (!text) return r.reject(error_value(text.error()));
        r.resolve_secret_text(text->view());
      });
    } else {
      auto splices = lc::live_session_take_remote_splices_from_host(*registry, note_id);
      if (!splices) return inv.reject(error_value(splices.error())), true;
      // As the core wrote it: its keys in their order, the inserted text not
      // copied again.
      inv.resolve_text(lc::local_splices_json(*splices));
    }
    return true;
  }
  if (c != "live_session_open" && c != "live_session_close" && c != "live_session_patch_frontmatter") return false;
  const auto note_id = args.text("noteId");
  std::optional<kelo::SecretString> markdown;
  std::optional<std::string> base_hash;
  std::optional<kelo::SecretString> base;
  if (c == "live_session_patch_frontmatter") {
    markdown = args.secret("markdown");
    base_hash = args.optional_text("expectedBaseHashHex");
    base = args.optional_secret("base");
  }
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, c == "live_session_open" ? Needs::State : Needs::StateAndHooks);
  if (!e) return true;
  auto registry = live_registry(inv);
  if (!registry) return true;
  inv.spawn([e = *e, command = std::string(c), note_id, registry, markdown = std::move(markdown), base_hash,
             base = std::move(base)](Responder& r) {
    if (command == "live_session_open")
      return answer_null(r, lc::live_session_open_from_host(*e.host, *e.io, *e.state, *registry, note_id));
    if (command == "live_session_close")
      return answer_null(r,
                         lc::live_session_close_from_host(*e.host, *e.io, *e.state, *e.hooks, *registry, note_id));
    answer(r,
           lc::live_session_patch_frontmatter_from_host(
               *e.host, *e.io, *e.state, *e.hooks, *registry, note_id, markdown->view(), view_of(base_hash),
               base ? std::optional<std::string_view>(base->view()) : std::nullopt),
           [&](const kelo::SecretString& text) { r.resolve_secret_text(text.view()); });
  });
  return true;
}

}  // namespace

Plugin notes_plugin(Options o) { return make_plugin("notes", std::move(o), handle_notes); }
Plugin snapshots_plugin(Options o) { return make_plugin("snapshots", std::move(o), handle_snapshots); }
Plugin vault_indices_plugin(Options o) { return make_plugin("vault-indices", std::move(o), handle_vault_indices); }
Plugin live_plugin(Options o) { return make_plugin("live", std::move(o), handle_live); }

}  // namespace desktop::plugins
