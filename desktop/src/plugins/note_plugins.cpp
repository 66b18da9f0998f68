// The adapters of the note plugins: notes, snapshots, vault-indices and live
// co-editing, each a table of rows over the features' front doors. The
// live-session registry is the LiveSessionCheck of every note writer.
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
  // get_ref gives the string inside the JSON value itself; a copy would be wiped in its place and
  // the arguments would keep the text. The SecretString is made first, since the wipe destroys its
  // source.
  const auto text_of = [](nlohmann::json& v) -> std::optional<kelo::SecretString> {
    if (!v.is_string()) return std::nullopt;
    auto& s = v.get_ref<std::string&>();
    kelo::SecretString out(s);
    kelo::wipe_string(s);
    return out;
  };
  // Pointers into the entry and not copies, so that text_of wipes the arguments' own string.
  nlohmann::json* id = nullptr;
  nlohmann::json* text = nullptr;
  if (entry.is_array()) {
    // The array form goes by position, id first: ["a1", "hello"] is note a1 with the text hello.
    // One or three elements do not read.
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
  // The id is copied as a plain string; only the text is carried as a secret.
  return nc::NoteBatchUpdate{id->get<std::string>(), std::move(*plaintext)};
}

// The managed core state `member`, or null after answering StateNotManaged
// (detail: `name`), as the state the command needs was missing.
template <class T>
T* core_state(const CallEnv& e, std::shared_ptr<T> kelo_core::CoreStates::*member, std::string_view name,
              Responder& r) {
  // Null in two cases: there are no core states at all, or this one is empty. The unary star binds
  // before ".*", so the member is taken from the pointed-to CoreStates. The result is a borrowed
  // pointer, still owned by those states.
  T* state = e.core_states ? (*e.core_states.*member).get() : nullptr;
  if (!state) r.fail(ShellError::StateNotManaged, name);
  return state;
}

// On null the call has already been answered, so a caller must return without touching r again.
// The commands here use the result as a test only: the registry has to be managed before they run.
LiveSessionRegistry* live_registry(const CallEnv& e, Responder& r) {
  return core_state(e, &kelo_core::CoreStates::live_sessions, "LiveSessionRegistry", r);
}

// A command over the active vault's note `noteId` that runs no hook.
template <auto Command, auto Answer>
Body note_by_id(Invocation&, ArgReader& args) {
  // Command and Answer are template arguments and not captures, so each instance is a plain
  // function that fits a row of a constexpr table. Answer is called only with the value of a
  // command that succeeded.
  auto id = args.text("noteId");
  return [id = std::move(id)](const CallEnv& e, Responder& r) {
    // The hooks object is a local of the Body, so the environment built on it must not be kept
    // beyond this call.
    kelo_core::NoopHooks none;
    answer(r, Command(env_of(e, none), id), [&](const auto& v) { Answer(r, v); });
  };
}

// Gives resolve_secret_text the shape that note_by_id expects of an Answer, and serves the other
// commands that return a note's text.
void answer_secret_text(Responder& r, const kelo::SecretString& text) { r.resolve_secret_text(text.view()); }

// ---- notes ------------------------------------------------------------------

constexpr CommandRow kNoteRows[] = {
    {"note_search", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       // Braces fix the order of evaluation: "query" is read before "pass".
       kelo_core::plugins::notes::search_sync_core::NoteSearchRequest request{args.text("query"), args.optional_text("pass")};
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         // Tested before the search runs, so a missing index is answered as StateNotManaged and
         // not as a search without hits.
         if (!core_state(e, &kelo_core::CoreStates::search, "SearchIndexState", r)) return;
         kelo_core::NoopHooks none;
         // There is no error branch: note_search returns its answer as text, which is passed on as
         // it is.
         r.resolve_text(kelo_core::plugins::notes::search_sync_core::note_search(env_of(e, none), request));
       };
     }},
    {"note_read", Needs::State, note_by_id<&nc::note_read, &answer_secret_text>},
    {"note_list", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         kelo_core::NoopHooks none;
         answer(r, nc::note_list(env_of(e, none)), [&](const std::vector<nc::NoteId>& list) {
           nlohmann::json out = nlohmann::json::array();
           // The ids go out in the order note_list gave them; an empty vault answers with an empty
           // array, not null.
           for (const auto& n : list) out.push_back(n.to_string());
           r.resolve(out);
         });
       };
     }},
    {"note_titles_batch", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto ids = args.text_list("ids");
       return [ids = std::move(ids)](const CallEnv& e, Responder& r) {
         kelo_core::NoopHooks none;
         answer(r, nc::note_titles_batch(env_of(e, none), ids),
                [&](const std::vector<nc::TitleItem>& items) { r.resolve_text(nc::title_items_json_text(items)); });
       };
     }},
    {"note_create", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       // Read as a secret, unlike the ids, because it is the note's content. The Body shows the
       // core only a view of it.
       auto text = args.secret("plaintext");
       return [text = std::move(text)](const CallEnv& e, Responder& r) {
         answer(r, nc::note_create(e.env(), text.view()), [&](const std::string& new_id) { r.resolve(new_id); });
       };
     }},
    {"note_delete", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto id = args.text("noteId");
       return [id = std::move(id)](const CallEnv& e, Responder& r) {
         // The NoteDeleted value is dropped: the window learns only that the deletion succeeded.
         answer(r, nc::note_delete(e.env(), id), [&](const nc::NoteDeleted&) { r.resolve(nullptr); });
       };
     }},
    {"note_update", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       nc::NoteUpdateRequest request;
       request.note_id = args.text("noteId");
       request.plaintext = args.secret("plaintext");
       // May be absent, and is then handed on as absent; nothing is compared in this adapter.
       request.expected_base_hash_hex = args.optional_text("expectedBaseHashHex");
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         // Comes before the write, so without the registry the call ends with the note untouched.
         if (!live_registry(e, r)) return;
         answer_null(r, nc::note_update(e.env(), request));
       };
     }},
    {"note_set_field", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       nc::SetFieldRequest request;
       request.note_id = args.text("noteId");
       request.view_id = args.text("viewId");
       request.field = args.text("field");
       request.expected_value = args.optional_text("expectedValue");
       request.new_value = args.secret("newValue");
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         if (!live_registry(e, r)) return;
         // The second of two required states. They are tested in turn, so when both are missing
         // the answer names LiveSessionRegistry.
         if (!core_state(e, &kelo_core::CoreStates::prefs, "PrefsSource", r)) return;
         answer(r, nc::note_set_field(e.env(), request), [&](const nc::NoteSetFieldOutcome& out) {
           // Success has two forms: the id of a snapshot as a string, or null when the outcome
           // carries none.
           r.resolve(out.snapshot_id ? nlohmann::json(*out.snapshot_id) : nlohmann::json(nullptr));
         });
       };
     }},
    {"note_write_batch_transactional", Needs::StateAndHooks,
     [](Invocation& inv, ArgReader& args) -> Body {
       std::vector<nc::NoteBatchUpdate> notes;
       // Mutable access, because read_batch_entry wipes the texts where they lie. Nothing is
       // touched when the call has already been refused.
       auto* list = args.ok() ? &inv.mutable_args() : nullptr;
       // With no list this is a default iterator that belongs to no value. The test below asks for
       // the list first and so never compares it.
       const auto it = list ? list->find("notes") : nlohmann::json::iterator();
       if (!list || it == list->end() || !it->is_array()) {
         args.refuse("notes");
         return {};
       }
       for (auto& entry : *it) {
         // All entries are read before the Body exists. If the second of three does not read, the
         // call is refused and not even the first reaches the core.
         auto update = read_batch_entry(entry);
         if (!update) {
           args.refuse("notes");
           return {};
         }
         notes.push_back(std::move(*update));
       }
       // Mutable, since the batch is moved out into the command: a second run of the same Body
       // would find nothing left to write.
       return [notes = std::move(notes)](const CallEnv& e, Responder& r) mutable {
         if (!live_registry(e, r)) return;
         answer_null(r, nc::note_write_batch_transactional(e.env(), std::move(notes)));
       };
     }},
};

// Two tables make up this plugin, which is why it has a handler of its own. The export rows are
// tried only when kNoteRows did not take the command.
bool handle_notes(const Options& o, Invocation& inv) {
  return dispatch(kNoteRows, o, inv) || dispatch(notes_export_rows(), o, inv);
}

// ---- snapshots --------------------------------------------------------------

namespace sc = kelo_core::plugins::snapshots::commands;

// "noteId" and "snapshotUuid".
sc::SnapshotVersion read_version(ArgReader& args) {
  // Shared by preview and restore, so that both name a version by the same two keys.
  sc::SnapshotVersion v;
  v.note_id = args.text("noteId");
  v.snapshot_uuid = args.text("snapshotUuid");
  return v;
}

// Only the restore needs hooks and the live registry, as it writes to the note. The list and the
// prune go through note_by_id and so run with NoopHooks, as the preview does.
constexpr CommandRow kSnapshotRows[] = {
    {"snapshot_list", Needs::State,
     note_by_id<&sc::snapshot_list,
                [](Responder& r, const std::vector<sc::SnapshotMeta>& rows) {
                  r.resolve_text(sc::snapshot_list_json(rows));
                }>},
    {"snapshot_preview", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [version = read_version(args)](const CallEnv& e, Responder& r) {
         kelo_core::NoopHooks none;
         answer(r, sc::snapshot_preview(env_of(e, none), version),
                [&](const kelo::SecretString& text) { answer_secret_text(r, text); });
       };
     }},
    {"snapshot_prune", Needs::State,
     note_by_id<&sc::snapshot_prune, [](Responder& r, std::size_t n) { r.resolve(n); }>},
    {"snapshot_restore", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [version = read_version(args)](const CallEnv& e, Responder& r) {
         if (!live_registry(e, r)) return;
         answer_null(r, sc::snapshot_restore(e.env(), version));
       };
     }},
};

// ---- vault-indices ----------------------------------------------------------

namespace vi = kelo_core::plugins::vault_indices;

// The core reads the arguments of these commands itself.
Body vault_indices_command(Invocation& inv, ArgReader&) {
  // The Body runs later, so the command name is copied and the arguments are held through shared
  // ownership.
  return [command = std::string(inv.command()), args = inv.shared_args()](const CallEnv& e, Responder& r) {
    if (!core_state(e, &kelo_core::CoreStates::vault_indices, "VaultIndicesState", r)) return;
    kelo_core::NoopHooks none;
    // Four endings: an unknown command gives no outcome; otherwise it holds the answer's text, the
    // name of a bad argument, or an error of the feature. The empty case must go first, since the
    // tests after it dereference.
    auto outcome = vi::commands::dispatch_vault_indices_command(env_of(e, none), command, *args);
    if (!outcome) return r.fail(ShellError::MissingCommand, command);
    if (auto* text = std::get_if<std::string>(&*outcome)) return r.resolve_text(std::move(*text));
    if (auto* bad = std::get_if<vi::commands::InvalidArgument>(&*outcome))
      return r.fail(ShellError::InvalidArgs, bad->name);
    // Takes what the tests above left over. Another alternative in the variant needs a branch
    // before this line, or std::get would throw here.
    r.reject(vi::error_json(std::get<vi::VaultIndicesError>(*outcome)));
  };
}

// A row for each of the core's command names.
std::span<const CommandRow> vault_indices_rows() {
  // Built once, on the first call, and kept for the life of the program. The returned span points
  // into it, so a plain local would leave the span dangling.
  static const std::vector<CommandRow> rows = [] {
    std::vector<CommandRow> out;
    for (const std::string_view name : vi::commands::command_names())
      out.push_back({name, Needs::State, &vault_indices_command});
    return out;
  }();
  return rows;
}

// ---- live -------------------------------------------------------------------

namespace lc = live::commands;

// A selection {"anchor": n, "head": n}; none for null or absent, and a
// refusal for any other shape.
std::optional<live::AwarenessSelection> read_selection(ArgReader& args) {
  const nlohmann::json* v = args.optional_value("selection");
  if (!v) return std::nullopt;
  // Takes whole numbers from 0 to 4294967295. 4294967296 is refused instead of being cut to 0 by
  // the narrowing further down, and -1 is no unsigned number.
  const auto u32 = [](const nlohmann::json* n) {
    return n && n->is_number_unsigned() && n->get<std::uint64_t>() <= UINT32_MAX;
  };
  // end() marks a missing key as well as a value that is no object. The condition below relies on
  // its order: an iterator is dereferenced only after it was found to differ from end().
  const auto anchor = v->is_object() ? v->find("anchor") : v->end();
  const auto head = v->is_object() ? v->find("head") : v->end();
  if (!v->is_object() || anchor == v->end() || head == v->end() || !u32(&*anchor) || !u32(&*head)) {
    // The empty result alone would look like "no selection"; the refusal is what tells the two
    // apart.
    args.refuse("selection");
    return std::nullopt;
  }
  // The two ends are not put in order: {"anchor": 9, "head": 3} keeps 9 and 3 as they are.
  return live::AwarenessSelection{anchor->get<std::uint32_t>(), head->get<std::uint32_t>()};
}

// Memory only. The splice queue has a lock of its own and is answered at
// once; reading the text and setting a presence wait for the session, which
// a save of a large note holds for seconds, and the text may be megabytes:
// both run off the window's thread. The registry is asked for before the
// arguments are read.
std::shared_ptr<LiveSessionRegistry> registry_before_args(Invocation& inv) {
  // Returned as a shared pointer, so a Body that captured it keeps the registry alive until it has
  // run on its other thread.
  const auto states = inv.app().states().get<kelo_core::CoreStates>();
  return states ? states->live_sessions : nullptr;
}

// Takes the place of the command's own Body. Since the rows return it before reading an argument,
// a missing registry is reported even when "noteId" is bad too.
Body registry_not_managed() {
  return [](const CallEnv&, Responder& r) { r.fail(ShellError::StateNotManaged, "LiveSessionRegistry"); };
}

// The first three rows ask only for the Host and bring their registry along in the capture,
// leaving the CallEnv unused. The last three need the vault's state and look the registry up when
// the Body runs.
constexpr CommandRow kLiveRows[] = {
    {"live_session_read", Needs::Host,
     [](Invocation& inv, ArgReader& args) -> Body {
       auto registry = registry_before_args(inv);
       if (!registry) return registry_not_managed();
       auto note_id = args.text("noteId");
       return [registry, note_id = std::move(note_id)](const CallEnv&, Responder& r) {
         answer(r, lc::live_session_read_from_host(*registry, note_id),
                [&](const kelo::SecretString& text) { answer_secret_text(r, text); });
       };
     }},
    {"live_session_take_remote_splices", Needs::Host,
     [](Invocation& inv, ArgReader& args) -> Body {
       // The one row marked to run inline. Its Body must stay short for that reason and must not
       // wait for a session.
       auto registry = registry_before_args(inv);
       if (!registry) return registry_not_managed();
       auto note_id = args.text("noteId");
       return [registry, note_id = std::move(note_id)](const CallEnv&, Responder& r) {
         // As the core wrote it: its keys in their order, the inserted text
         // not copied again.
         answer(r, lc::live_session_take_remote_splices_from_host(*registry, note_id),
                [&](const std::vector<live::LocalSplice>& splices) { r.resolve_text(lc::local_splices_json(splices)); });
       };
     },
     Runs::Inline},
    {"live_session_set_presence", Needs::Host,
     [](Invocation& inv, ArgReader& args) -> Body {
       auto registry = registry_before_args(inv);
       if (!registry) return registry_not_managed();
       lc::PresenceRequest request;
       request.note_id = args.text("noteId");
       if (const auto* v = args.optional_value("cursor")) {
         // An absent cursor leaves the request's field as it was, without a refusal. The limit is
         // the same as in read_selection: 4294967295 reads, 4294967296 does not.
         if (v->is_number_unsigned() && v->get<std::uint64_t>() <= UINT32_MAX) request.cursor = v->get<std::uint32_t>();
         else args.refuse("cursor");
       }
       request.selection = read_selection(args);
       request.label = args.optional_text("label");
       // Not required, unlike the registry: when none is managed, the command is handed a null
       // pointer. The captured shared pointer keeps a managed one alive until the Body has run.
       auto signal = inv.app().states().get<live::AwarenessSignal>();
       return [registry, signal, request = std::move(request)](const CallEnv&, Responder& r) mutable {
         lc::live_session_set_presence(*registry, signal.get(), std::move(request));
         // The call above reports no result, so once its arguments are read a presence is answered
         // with null.
         r.resolve(nullptr);
       };
     }},
    {"live_session_open", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto note_id = args.text("noteId");
       return [note_id = std::move(note_id)](const CallEnv& e, Responder& r) {
         if (!live_registry(e, r)) return;
         // Opening runs with NoopHooks and asks for State only; closing, in the next row, runs
         // with the real hooks.
         kelo_core::NoopHooks none;
         answer_null(r, lc::live_session_open(env_of(e, none), note_id));
       };
     }},
    {"live_session_close", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto note_id = args.text("noteId");
       return [note_id = std::move(note_id)](const CallEnv& e, Responder& r) {
         if (!live_registry(e, r)) return;
         answer_null(r, lc::live_session_close(e.env(), note_id));
       };
     }},
    {"live_session_patch_frontmatter", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       lc::FrontmatterPatchRequest request;
       request.note_id = args.text("noteId");
       request.markdown = args.secret("markdown");
       request.expected_base_hash_hex = args.optional_text("expectedBaseHashHex");
       // A secret like "markdown", but it may be absent.
       request.base = args.optional_secret("base");
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         if (!live_registry(e, r)) return;
         // The answer is a text and not null as for open and close, and it goes out through the
         // secret path like a note's content.
         answer(r, lc::live_session_patch_frontmatter(e.env(), request),
                [&](const kelo::SecretString& text) { answer_secret_text(r, text); });
       };
     }},
};

}  // namespace

// Uses make_plugin because handle_notes joins two tables; the other three each have one and leave
// the dispatch to table_plugin.
Plugin notes_plugin(Options o) { return make_plugin("notes", std::move(o), handle_notes); }
Plugin snapshots_plugin(Options o) { return table_plugin("snapshots", std::move(o), kSnapshotRows); }
Plugin vault_indices_plugin(Options o) { return table_plugin("vault-indices", std::move(o), vault_indices_rows()); }
Plugin live_plugin(Options o) { return table_plugin("live", std::move(o), kLiveRows); }

}  // namespace desktop::plugins
