// The adapter of the "attachments" plugin: a table of the library,
// placement, rename, delete, export, reference-map, clean-up, import,
// ephemeral-extraction and text-read commands over the attachment store's
// front door, and the recording commands (recording_commands.cpp). The
// store's sync queue and the saved conversations' scan are managed by their
// owners; a command that needs one that is not managed is answered
// StateNotManaged.
#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/json_wipe.hpp"
#include "kelo/log/log.hpp"

#include "kelo_core/attachments.hpp"
#include "desktop/ocr_dnn.hpp"
#include "desktop/plugins/attachment_extractors.hpp"
#include "desktop/plugins/extraction.hpp"
#include "plugins/plugins.hpp"
#include "plugins/recording_commands.hpp"

namespace desktop::plugins {

namespace attachments_adapter {

namespace att = kelo_core::plugins::attachments;

using desktop::ShellError;

inline constexpr std::string_view kOcrLogTarget = "kelo_desktop::plugins::attachments::ocr";

// "createdAt": a non-negative integer; absent or null is none.
std::optional<std::uint64_t> created_at_arg(ArgReader& args) {
  // Absent and null both arrive here as a null pointer, so neither counts as a refusal.
  const auto* v = args.optional_value("createdAt");
  if (!v) return std::nullopt;
  // nlohmann's parser stores only non-negative integers as unsigned: 5 passes, while -1, 5.0 and
  // "5" are refused.
  if (!v->is_number_unsigned()) {
    args.refuse("createdAt");
    // The returned value is the same as for an absent argument; only args.ok() tells the two
    // apart, so a caller has to check it, as read_import does.
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

// "assignments": objects with the strings "id" and "folder".
std::vector<att::FolderAssignment> assignments_arg(ArgReader& args) {
  const auto& v = args.value("assignments");
  std::vector<att::FolderAssignment> out;
  // A missing argument has already been refused by now, and v holds nothing worth reading.
  if (!args.ok()) return out;
  if (!v.is_array()) return args.refuse("assignments"), out;
  for (const auto& item : v) {
    // One bad item refuses the whole list and drops the entries read before it, so a partial set
    // of assignments is not handed on. An empty array is accepted and gives an empty list; extra
    // keys in an item are ignored.
    if (!item.is_object()) return args.refuse("assignments"), std::vector<att::FolderAssignment>();
    const auto id = item.find("id");
    const auto folder = item.find("folder");
    // The end() tests have to come first: the short circuit keeps a missing key from being
    // dereferenced.
    if (id == item.end() || folder == item.end() || !id->is_string() || !folder->is_string())
      return args.refuse("assignments"), std::vector<att::FolderAssignment>();
    out.push_back({id->get<std::string>(), folder->get<std::string>()});
  }
  return out;
}

// The command's environment; hooks that do nothing where the row did not
// ask for the managed ones.
kelo_core::CommandEnv env_of(const CallEnv& e) {
  static kelo_core::NoopHooks noop;
  // The core states go in as a plain pointer that may be null and is not owned, so the environment
  // must not outlive e.
  return {e.runtime(), *e.state, *e.host, *e.io, e.hooks ? *e.hooks : noop, e.core_states.get()};
}

std::shared_ptr<const AttachmentExtractors> extractors_of(Invocation& inv) {
  if (auto managed = inv.app().states().get<AttachmentExtractors>()) return managed;
  return std::make_shared<ExtractorsNotAvailable>();
}

// The managed core state a body needs; when there is none the call is
// answered StateNotManaged, naming it.
template <auto Member>
bool managed(const CallEnv& e, Responder& r, std::string_view name) {
  // Member is a pointer to one field of CoreStates, so a single template serves every state. The
  // container itself can be absent and is tested before the field. On false the responder has been
  // answered, and the caller must return without answering again.
  if (e.core_states && (*e.core_states).*Member) return true;
  r.fail(ShellError::StateNotManaged, name);
  return false;
}
// Pointers to members, usable as template arguments of managed(). The name passed beside each one
// at the call is the text the caller sees in StateNotManaged.
constexpr auto kSyncQueue = &kelo_core::CoreStates::attachment_sync_queue;
constexpr auto kConversations = &kelo_core::CoreStates::conversation_refs;
constexpr auto kSessions = &kelo_core::CoreStates::live_sessions;
constexpr auto kRefs = &kelo_core::CoreStates::attachment_refs;

// Both unused-attachment commands need all three states. The && stops at the first missing one, so
// the call is failed once and names that state alone; with the queue and the sessions both
// missing, only AttachmentSyncQueue is reported.
bool cleanup_neighbours(const CallEnv& e, Responder& r) {
  return managed<kSyncQueue>(e, r, "AttachmentSyncQueue") && managed<kConversations>(e, r, "ConversationReferences") &&
         managed<kSessions>(e, r, "LiveSessionRegistry");
}

// The error type is left open so that the catalog list and the unused list can share this,
// whatever error each returns.
template <class E>
void answer_rows(Responder& r, const kelo::Result<std::vector<att::CatalogEntry>, E>& rows) {
  answer(r, rows, [&](const std::vector<att::CatalogEntry>& v) { r.resolve_text(att::to_json_text(v)); });
}

// Splits the import in two: arguments are read and checked now, while inv is at hand, and the
// returned body does the work later from what it captured.
Body read_import(Invocation& inv, ArgReader& args) {
  const auto& source_json = args.value("source");
  std::optional<att::ImportSource> source;
  // source_json is read only if the argument was there; a value of the wrong shape is then refused
  // under the same name.
  if (args.ok()) {
    auto read = att::read_import_source(source_json);
    if (read) source = std::move(*read);
    else args.refuse("source");
  }
  const auto created_at = created_at_arg(args);
  const auto scope = args.optional_text("scope");
  // Past this check source is known to hold a value, since every path that left it empty also
  // refused the argument. The dereference below relies on that.
  if (!args.ok()) return {};
  auto extractors = extractors_of(inv);
  // Held by pointer because a lambda's captures are const in its body: the body can still move the
  // request out. That empties it, so the body is good for one run.
  auto request = std::make_shared<att::ImportRequest>();
  request->source = std::move(*source);
  request->created_at = created_at;
  // Only the exact text "chat" sets the flag; another scope is not refused and counts as absent.
  request->chat = scope && *scope == "chat";
  request->extract = extractors->full();
  request->extract_without_ocr = extractors->deferring_ocr();
  // extractors is captured though the body never names it: this keeps the object behind the two
  // extraction functions alive until the import is over.
  return [request, extractors](const CallEnv& e, Responder& r) {
    answer(r, att::attachment_import(e.env(), std::move(*request)),
           [&](const att::ImportedAttachment& a) { r.resolve_text(att::to_json_text(a)); });
  };
}

// The structured form of a spreadsheet or document attachment: decrypted,
// parsed, wiped; nothing cached.
kelo::Result<nlohmann::ordered_json, att::AttachmentReadError> structured_read(
    const extraction::DocumentExtraction& engine, const kelo_core::CommandEnv& env, std::string_view id,
    std::string_view kind) {
  // The read comes before the kind is looked at, so an attachment that cannot be read is answered
  // with its own error even if the kind is unknown too.
  auto plain = att::attachment_plaintext(env, id);
  if (!plain) return kelo::err(plain.error());
  // A view into plain, which has to stay in scope until the engine is done with it.
  const std::span<const std::uint8_t> bytes(plain->data(), plain->size());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (kind == "xlsx") {
    out["kind"] = "grid";
    out["rows"] = nlohmann::ordered_json::array();
    for (auto& row : engine.xlsx_grid(bytes)) {
      auto& cells = out["rows"].emplace_back(nlohmann::ordered_json::array());
      for (auto& cell : row) {
        cells.push_back(std::move(cell));
        kelo::wipe_string(cell);  // what a short string's move leaves
      }
    }
    return out;
  }
  if (kind == "docx") {
    out["kind"] = "blocks";
    out["blocks"] = nlohmann::ordered_json::array();
    for (auto& b : engine.docx_blocks(bytes)) {
      nlohmann::ordered_json block = nlohmann::ordered_json::object();
      // The key is present in every block; a block without a heading level carries null.
      block["heading_level"] = b.heading_level ? nlohmann::ordered_json(*b.heading_level) : nullptr;
      block["text"] = std::move(b.text);
      kelo::wipe_string(b.text);
      out["blocks"].push_back(std::move(block));
    }
    return out;
  }
  // Any kind other than "xlsx" and "docx" ends here, reported as NotFound.
  return kelo::err(att::AttachmentReadError::NotFound);
}

// The managed engines' parser; when other extractors are managed, one of
// its own beside the program.
std::shared_ptr<const extraction::DocumentExtraction> document_engine(Invocation& inv) {
  const auto managed = extractors_of(inv);
  if (const auto* engines = dynamic_cast<const extraction::EngineExtractors*>(managed.get()))
    return std::shared_ptr<const extraction::DocumentExtraction>(managed, &engines->engine());
  extraction::HelperOptions helper;
  helper.program = extraction::helper_beside_program();
  return std::make_shared<const extraction::DocumentExtraction>(std::move(helper));
}

Body read_structured(Invocation& inv, ArgReader& args) {
  const auto id = args.text("id");
  const auto kind = args.text("kind");
  if (!args.ok()) return {};
  // The engine is looked up while inv is available and then owned by the closure; the body does
  // not touch inv.
  return [engine = document_engine(inv), id, kind](const CallEnv& e, Responder& r) {
    // Two layers of failure: job is empty when the blocking call gave no result, and *job carries
    // the read's own error. The first is logged and shown to the caller as Io.
    auto job = e.runtime().run_blocking([&] { return structured_read(*engine, env_of(e), id, kind); });
    if (!job) {
      kelo::log::error(att::kReadLogTarget, "", {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
      return r.reject(error_value(att::AttachmentReadError::Io));
    }
    // The dumped text is wiped by the answer once delivered; the tree here.
    answer(r, *job, [&](const nlohmann::ordered_json& out) { r.resolve_text(out.dump()); });
    if (*job) kelo::wipe_json_strings(**job);
  };
}

// The composer's read of a file that does not become an attachment.
nlohmann::ordered_json extract_ephemeral(const AttachmentExtractors& extractors, att::EphemeralSource& source) {
  std::string_view name = source.filename ? std::string_view(*source.filename) : std::string_view();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // Trims both ends. For "  a b.pdf\n" the first cut takes 2 characters and the second keeps up to
  // the "f", giving "a b.pdf". For a name of blanks only, find_first_not_of gives npos, min()
  // turns that into the full size, and npos + 1 wraps to 0 below, so the name ends up empty
  // instead of out of range.
  name.remove_prefix(std::min(name.size(), name.find_first_not_of(kSpace)));
  name = name.substr(0, name.find_last_not_of(kSpace) + 1);
  if (name.empty()) name = "Untitled";
  const std::span<const std::uint8_t> bytes(source.bytes.data(), source.bytes.size());
  const auto content_type = att::sniff_or_octet_stream(bytes);
  auto record = extractors.full()(content_type, name, bytes);
  if (!record) record = att::text_cache::ExtractedText{};  // Unsupported
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  // Text is passed on for Ok alone; with another status the page gets an empty string and has to
  // look at "status". The JSON holds its own copy, which is why the record's is wiped below and
  // the caller wipes the tree's.
  out["text"] = record->status == att::text_cache::ExtractStatus::Ok ? record->text : std::string();
  out["status"] = att::text_cache::to_string(record->status);
  out["char_count"] = record->char_count;
  out["truncated"] = record->truncated;
  kelo::wipe_string(record->text);
  return out;
}

Body read_ephemeral(Invocation& inv, ArgReader& args) {
  const auto& source_json = args.value("source");
  if (!args.ok()) return {};
  auto read = att::read_ephemeral_source(source_json);
  if (!read) {
    args.refuse("source");
    return {};
  }
  // Shared so that the body, whose captures are const, can still empty the bytes once they are
  // read.
  auto source = std::make_shared<att::EphemeralSource>(std::move(*read));
  return [source, extractors = extractors_of(inv)](const CallEnv& e, Responder& r) {
    // Checked before any extraction. A file of exactly kImportCap bytes passes; one byte more is
    // refused, and the message carries the cap so the page can show it.
    if (source->bytes.size() > att::kImportCap) return r.reject("oversize:" + std::to_string(att::kImportCap));
    auto job = e.runtime().run_blocking([&] {
      auto out = extract_ephemeral(*extractors, *source);
      // The temporary takes over the buffer and dies at the end of this statement, so the file's
      // bytes are gone before the result is handed back.
      kelo::SecretBytes().swap(source->bytes);  // freed, so wiped
      return out;
    });
    if (!job) return r.reject("join");
    // Status and length only: the file's name and its text stay out of the log.
    kelo::log::info(att::kImportLogTarget, "a file was read for the composer without becoming an attachment",
                    {{"stage", "ephemeral"},
                     {"event", "ephemeral_extract"},
                     {"status", (*job)["status"].get<std::string>()},
                     {"char_count", (*job)["char_count"].get<std::uint64_t>()}});
    r.resolve_text(job->dump());
    // Must follow the dump, which reads this string. get_ref throws on a value that is not a
    // string, so extract_ephemeral has to keep "text" a string for every status.
    kelo::wipe_string((*job)["text"].get_ref<std::string&>());
  };
}

// A command of one "id" argument.
template <auto Run>
Body by_id(Invocation&, ArgReader& args) {
  // Run is a captureless lambda given as a template argument, so the id is the only thing the body
  // carries.
  auto id = args.text("id");
  return [id](const CallEnv& e, Responder& r) { Run(e, r, id); };
}

// Each row pairs a command name and what it needs with a function that reads the arguments and
// returns the body. Arguments are copied into the body, because only CallEnv and the responder
// reach it. Rows with Needs::StateAndHooks use e.env(); those with Needs::State go through
// env_of(), which fills in hooks that do nothing.
constexpr CommandRow kAttachmentRows[] = {
    {"catalog_list", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) { answer_rows(r, att::catalog_list(env_of(e))); };
     }},
    {"attachment_set_folders", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto assignments = assignments_arg(args);
       return [assignments](const CallEnv& e, Responder& r) {
         answer_null(r, att::attachment_set_folders(e.env(), assignments));
       };
     }},
    {"attachment_rename", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto id = args.text("id");
       auto filename = args.text("filename");
       return [id, filename](const CallEnv& e, Responder& r) {
         answer_null(r, att::attachment_rename(e.env(), id, filename));
       };
     }},
    {"attachment_delete", Needs::StateAndHooks,
     by_id<[](const CallEnv& e, Responder& r, const std::string& id) {
       // Tested before the delete, so a missing queue leaves the attachment untouched.
       if (managed<kSyncQueue>(e, r, "AttachmentSyncQueue")) answer_null(r, att::attachment_delete(e.env(), id));
     }>},
    {"attachment_export", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       att::ExportRequest request;
       request.id = args.text("id");
       request.destination = args.text("destination");
       request.overwrite = args.boolean("overwrite");
       return [request](const CallEnv& e, Responder& r) { answer_null(r, att::attachment_export(env_of(e), request)); };
     }},
    {"attachment_unused_list", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         if (cleanup_neighbours(e, r)) answer_rows(r, att::attachment_unused_list(env_of(e)));
       };
     }},
    {"attachment_clean_unused", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       auto ids = args.text_list("ids");
       return [ids](const CallEnv& e, Responder& r) {
         // The neighbours are checked before anything is removed; the helper has already answered
         // when it returns false.
         if (!cleanup_neighbours(e, r)) return;
         answer(r, att::attachment_clean_unused(e.env(), ids),
                [&](const att::CleanUnusedReport& report) { r.resolve_text(att::to_json_text(report)); });
       };
     }},
    {"attachment_refs_apply", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto note_id = args.text("noteId");
       auto attachment_ids = args.text_list("attachmentIds");
       return [note_id, attachment_ids](const CallEnv& e, Responder& r) {
         if (managed<kRefs>(e, r, "AttachmentRefsState"))
           answer_null(r, att::attachment_refs_apply(env_of(e), note_id, attachment_ids));
       };
     }},
    {"attachment_refs_remove", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto note_id = args.text("noteId");
       return [note_id](const CallEnv& e, Responder& r) {
         if (managed<kRefs>(e, r, "AttachmentRefsState"))
           answer_null(r, att::attachment_refs_remove(env_of(e), note_id));
       };
     }},
    {"attachment_refs_referencing", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto attachment_id = args.text("attachmentId");
       return [attachment_id](const CallEnv& e, Responder& r) {
         if (managed<kRefs>(e, r, "AttachmentRefsState"))
           answer_json(r, att::attachment_refs_referencing(env_of(e), attachment_id));
       };
     }},
    {"attachment_import", Needs::StateAndHooks, read_import},
    {"attachment_extract_ephemeral", Needs::Host, read_ephemeral},
    {"attachment_read_text", Needs::State,
     by_id<[](const CallEnv& e, Responder& r, const std::string& id) {
       auto text = att::attachment_read_text(env_of(e), id);
       if (!text) return r.reject(error_value(text.error()));
       r.resolve_text(att::to_json_text(*text));
       // The answer was built from this string, so the wipe can only come after it.
       kelo::wipe_string(text->text);
     }>},
    {"attachment_read_extracted_text", Needs::State,
     by_id<[](const CallEnv& e, Responder& r, const std::string& id) {
       auto text = att::attachment_read_extracted_text(env_of(e), id);
       if (!text) return r.reject(error_value(text.error()));
       // The outer result is the read's error; the inner one may be empty without an error, and
       // the page then gets null.
       if (!*text) return r.resolve(nullptr);
       r.resolve_text(att::extracted_text_json(**text));
       kelo::wipe_string((*text)->text);
     }>},
    {"attachment_read_structured", Needs::State, read_structured},
};

bool handle_attachments(const Options& o, Invocation& inv) {
  // The recording commands are tried only when no row here took the command; false means neither
  // did.
  return dispatch(kAttachmentRows, o, inv) || handle_recording_command(o, inv);
}

}  // namespace attachments_adapter

Plugin attachments_plugin(Options options) {
  Plugin p = make_plugin("attachments", std::move(options), attachments_adapter::handle_attachments);
  // Loads the OCR models on the blocking pool while the window comes up
  // (reading them takes tens of milliseconds); whatever needs them first
  // waits for that load. Without them images are left unextracted and
  // documents still are.
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    namespace ocr = kelo_core::plugins::attachments::ocr;
    // Captures nothing and is copied into the task below, which may still run after setup has
    // returned.
    const auto unavailable = [] {
      kelo::log::info(attachments_adapter::kOcrLogTarget,
                      "OCR weights unavailable; image attachments will not be indexed");
    };
    // Without a resource directory there is nothing to load, so the notice is logged at once and
    // no task is started.
    if (const auto resources = extraction::resource_dir()) {
      ocr::prepare_from_base(*resources / "models" / "ocr", ocr_dnn::opencv_runtime());
      (void)app.runtime().spawn_blocking([unavailable] {
        // Waits on a pool thread, so setup itself does not wait for the models; prepare_from_base
        // has to come first, as it says where they are.
        if (!ocr::await_models()) unavailable();
      });
    } else {
      unavailable();
    }
    extraction::HelperOptions helper;
    helper.program = extraction::helper_beside_program();
    // Managed whether or not the models were found, since document extraction does not depend on
    // them. This is the object extractors_of() and document_engine() look up.
    app.states().manage<AttachmentExtractors>(std::make_shared<extraction::EngineExtractors>(
        std::make_shared<const extraction::DocumentExtraction>(std::move(helper))));
    return {};
  };
  return p;
}

}  // namespace desktop::plugins
