// The adapters of the plugins that move data in and out: markdown export,
// secret export and the importer with its hold.
#include <nlohmann/json.hpp>

#include "desktop/plugins/attachment_extractors.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/export.hpp"
#include "kelo_core/secret_export.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "desktop/plugins/secret_clipboard.hpp"
#include "desktop/plugins/text_file.hpp"
#include "plugins/plugins.hpp"

namespace desktop {

// Activating again starts the period anew from the given time; deactivating drops the deadline at
// once.
void ImportHold::set(bool active, std::uint64_t now_monotonic_ms) {
  std::lock_guard lock(mu_);
  if (active) deadline_ms_ = now_monotonic_ms + static_cast<std::uint64_t>(kHoldFor.count());
  else deadline_ms_.reset();
}

// The hold ends by itself when the deadline is reached, even if nobody releases it. With a
// deadline of 1500, a time of 1499 is held and 1500 is not. The time must come from the same
// monotonic clock that was given to set.
bool ImportHold::is_held(std::uint64_t now_monotonic_ms) const {
  std::lock_guard lock(mu_);
  return deadline_ms_ && now_monotonic_ms < *deadline_ms_;
}

namespace plugins {

namespace {

namespace ex = kelo_core::plugins::export_::commands;
namespace is = kelo_core::plugins::vault_unlock::import_source;
namespace ir = kelo_core::plugins::vault_unlock::import_read;

// A managed state the body needs; none when it is missing, the call then
// answered StateNotManaged.
template <class T>
std::shared_ptr<T> managed_or_fail(const CallEnv& e, Responder& r, std::string_view name) {
  auto state = e.app->states().get<T>();
  // A null result means the call has already been answered, so the body must return without using
  // the responder again.
  if (!state) r.fail(ShellError::StateNotManaged, name);
  return state;
}

// In this and the following tables the outer lambda reads the arguments and returns the body that
// does the work. The body owns what it captures, since the argument reader is only a parameter of
// the outer call. The outer lambdas capture nothing, which is what allows the rows to be
// constexpr.
constexpr CommandRow kExportRows[] = {
    {"vault_export_markdown", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       ex::ExportArgs request;
       request.vault_id = args.optional_text("vaultId");
       request.destination = args.text("destination");
       request.scope = args.optional_text("scope");
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         // A failure arrives as JSON text and is parsed into a value for reject; the summary is
         // already serialized, so it is passed on as text.
         auto summary = ex::vault_export_markdown(hooks_or_noop(e).env(), request);
         if (!summary)
           return r.reject(nlohmann::json::parse(kelo_core::plugins::export_::vault_export_error_json(summary.error())));
         r.resolve_text(kelo_core::plugins::export_::export_walk::vault_export_summary_json(*summary));
       };
     }},
    {"vault_export_cancel", Needs::Host,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // Asks for the cancellation and answers null straight away; the reply does not tell
         // whether an export was running.
         ex::vault_export_cancel(e.core_states.get());
         r.resolve(nullptr);
       };
     },
     Runs::Inline},
};

constexpr CommandRow kTextFileRows[] = {
    {"export_text_file", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       text_file::ExportTextFileRequest request;
       request.content = args.text("content");
       request.target = args.text("targetPath");
       request.overwrite = args.boolean("overwrite");
       // The request is moved into the body, so large file content is not copied on its way there.
       return [request = std::move(request)](const CallEnv& e, Responder& r) {
         answer_null(r, text_file::export_text_file(e.runtime(), e.host->dirs(), request));
       };
     }},
    {"import_text_file", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       return [target = std::filesystem::path(args.text("targetPath"))](const CallEnv& e, Responder& r) {
         // The callback runs for a successful import only and turns the result into JSON text; the
         // error side is left to answer.
         answer(r, text_file::import_text_file(e.runtime(), e.host->dirs(), target),
                [&](const text_file::ImportedText& t) { r.resolve_text(text_file::to_json_text(t)); });
       };
     }},
};

constexpr CommandRow kSecretExportRows[] = {
    {"save_secret_text", Needs::Host,
     [](Invocation& inv, ArgReader&) -> Body {
       namespace se = kelo_core::plugins::secret_export;
       // This command reads its arguments from the invocation itself, with mutable access, and
       // leaves the ArgReader unused.
       auto request = se::read_save_secret_text_args(inv.mutable_args());
       if (!request) {
         // No responder exists yet at this point, so a bad argument is reported by returning a
         // body that only fails. The detail is copied into a string because the failed request
         // ends with this scope.
         return [detail = std::string(request.error())](const CallEnv&, Responder& r) {
           r.fail(ShellError::InvalidArgs, detail);
         };
       }
       // Mutable, because the captured request is moved into the save; a second run of this body
       // would find it emptied.
       return [request = std::move(*request)](const CallEnv& e, Responder& r) mutable {
         answer_null(r, se::save_secret_text(e.runtime(), *e.host, std::move(request)));
       };
     }},
    {"clipboard_clear_if_matches", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       // The value is read as a secret and moved on, so no plain string copy is made here.
       return [value = args.secret("value")](const CallEnv& e, Responder& r) mutable {
         secret_clipboard::clipboard_clear_if_matches(e.runtime(), e.app->shell(), std::move(value));
         r.resolve(nullptr);
       };
     }},
};

// The import_read_ rows work on a root and a path, while the import_source_ rows work on a vault
// or backup identified by an id. The rows that take secrets have mutable bodies, because the
// secrets are moved out when the body runs.
constexpr CommandRow kImporterRows[] = {
    {"import_read_dir", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       auto root = args.text("root");
       auto path = args.text("path");
       return [root = std::move(root), path = std::move(path)](const CallEnv& e, Responder& r) {
         answer(r, ir::import_read_dir(e.runtime(), root, path),
                [&](const std::vector<ir::ImportDirEntry>& entries) { r.resolve_text(ir::to_json_text(entries)); });
       };
     }},
    {"import_read_file", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       auto root = args.text("root");
       auto path = args.text("path");
       return [root = std::move(root), path = std::move(path)](const CallEnv& e, Responder& r) {
         // File text comes back as a secret string and is resolved through a view of it, without
         // first being copied into an ordinary string.
         answer(r, ir::import_read_file(e.runtime(), root, path),
                [&](const kelo::SecretString& text) { r.resolve_secret_text(text.view()); });
       };
     }},
    {"import_attach_file", Needs::StateAndHooks,
     [](Invocation& inv, ArgReader& args) -> Body {
       auto root = args.text("root");
       auto path = args.text("path");
       // Stops before the state lookup when root or path was not readable; the empty body then
       // carries no work.
       if (!args.ok()) return {};
       // Looked up while the body is being built and captured as a shared pointer, which keeps the
       // extractors alive until the body has run. It may be null.
       auto extractors = inv.app().states().get<AttachmentExtractors>();
       return [root = std::move(root), path = std::move(path), extractors](const CallEnv& e, Responder& r) {
         namespace att = kelo_core::plugins::attachments;
         // The import cap goes along with the read, so the limit applies there and not after the
         // bytes have reached this body.
         auto bytes = ir::import_read_embedded_file(e.runtime(), root, path, att::kImportCap);
         if (!bytes) return r.reject(error_value(bytes.error()));
         att::ImportRequest request;
         request.source.kind = att::ImportSource::Kind::Bytes;
         request.source.bytes = std::move(*bytes);
         // Only the last path component is kept: "notes/img/a.png" gives "a.png".
         const std::string name = std::filesystem::path(path).filename().string();
         // The name is left unset when it is empty, as for a path ending in a slash, or when it is
         // not valid UTF-8, which could not be written as JSON text.
         if (!name.empty() && kelo::utf8::is_valid(name)) request.source.filename = name;
         // Without extractors the attachment is still imported, just with no extraction callbacks
         // set.
         if (extractors) {
           request.extract = extractors->full();
           request.extract_without_ocr = extractors->deferring_ocr();
         }
         answer(r, att::attachment_import(e.env(), std::move(request)),
                [&](const att::ImportedAttachment& a) { r.resolve_text(att::to_json_text(a)); });
       };
     }},
    {"import_set_hold", Needs::Host,
     [](Invocation&, ArgReader& args) -> Body {
       return [active = args.boolean("active")](const CallEnv& e, Responder& r) {
         auto hold = managed_or_fail<ImportHold>(e, r, "ImportHold");
         if (!hold) return;
         // Uses the process's monotonic time, so a change of the wall clock neither shortens nor
         // stretches the hold.
         hold->set(active, kelo_core::process_monotonic_millis());
         r.resolve(nullptr);
       };
     },
     Runs::Inline},
    {"import_source_open", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto source = args.text("sourceVaultId");
       auto password = args.optional_secret("password");
       auto phrase = args.optional_secret("recoveryPhrase");
       // The password and the recovery phrase are each optional; both are passed on as given, and
       // which combinations are valid is not checked here.
       return [source = std::move(source), password = std::move(password), phrase = std::move(phrase)](
                  const CallEnv& e, Responder& r) mutable {
         const auto env = e.env();
         answer_null(r, is::import_source_open(env, source, std::move(password), std::move(phrase)));
       };
     }},
    {"import_source_close", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [source = args.text("sourceVaultId")](const CallEnv& e, Responder& r) {
         // Closing has no error to report, so null is the answer whatever the id was.
         is::import_source_close(*e.state, source);
         r.resolve(nullptr);
       };
     }},
    {"import_source_open_backup", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       is::OpenBackupRequest request;
       request.backup_path = args.text("backupPath");
       request.password = args.optional_secret("password");
       request.recovery_phrase = args.optional_secret("recoveryPhrase");
       return [request = std::move(request)](const CallEnv& e, Responder& r) mutable {
         const auto env = e.env();
         answer(r, is::import_source_open_backup(env, std::move(request)),
                [&](const std::string& id) { r.resolve(id); });
       };
     }},
    {"import_source_close_backup", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [source = args.text("sourceVaultId")](const CallEnv& e, Responder& r) {
         const auto env = e.env();
         // Unlike import_source_close, closing a backup can fail, so its result is passed to
         // answer_null.
         answer_null(r, is::import_source_close_backup(env, source));
       };
     }},
    {"import_source_list_notes", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [source = args.text("sourceVaultId")](const CallEnv& e, Responder& r) {
         answer_json(r, is::import_source_list_notes(*e.state, *e.io, source));
       };
     }},
    {"import_source_read_note", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto source = args.text("sourceVaultId");
       auto note = args.text("noteId");
       return [source = std::move(source), note = std::move(note)](const CallEnv& e, Responder& r) {
         const auto env = e.env();
         // Note text is treated like file text: it stays in a secret string and is resolved
         // through a view.
         answer(r, is::import_source_read_note(env, source, note),
                [&](const kelo::SecretString& text) { r.resolve_secret_text(text.view()); });
       };
     }},
    {"import_source_reseal_attachment", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       auto source = args.text("sourceVaultId");
       auto attachment = args.text("attachmentId");
       return [source = std::move(source), attachment = std::move(attachment)](const CallEnv& e, Responder& r) {
         // The target is looked up when the body runs, before the source is touched. If it is
         // missing the call has been answered, and nothing is resealed.
         auto target = managed_or_fail<is::AttachmentImportTarget>(e, r, "AttachmentImportTarget");
         if (!target) return;
         const auto env = e.env();
         answer(r, is::import_source_reseal_attachment(env, *target, source, attachment),
                [&](const is::ImportedAttachment& a) { r.resolve_text(is::to_json_text(a)); });
       };
     }},
    {"import_source_merge_dictionary", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [source = args.text("sourceVaultId")](const CallEnv& e, Responder& r) {
         // Same order as for attachments: without a dictionary target the merge does not start.
         auto spell = managed_or_fail<is::SpellDictionaryTarget>(e, r, "SpellDictionaryTarget");
         if (!spell) return;
         const auto env = e.env();
         answer(r, is::import_source_merge_dictionary(env, *spell, source),
                [&](const is::DictionaryMerge& m) { r.resolve_text(is::to_json_text(m)); });
       };
     }},
};

}  // namespace

// Adds a setup step to the table plugin, because the export runtime has to be among the app's
// states.
Plugin export_plugin(Options o) {
  Plugin p = table_plugin("export", std::move(o), kExportRows);
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<ex::ExportRuntime>();  // an earlier one stays in force
    return {};
  };
  return p;
}

// Needs no setup step: its bodies take the runtime and the directories from the call environment.
Plugin text_file_plugin(Options o) { return table_plugin("text-file", std::move(o), kTextFileRows); }

// Needs no setup step either, as the runtime, host and shell all come with the call.
Plugin secret_export_plugin(Options o) { return table_plugin("secret-export", std::move(o), kSecretExportRows); }

// Setup creates the hold only. AttachmentExtractors, AttachmentImportTarget and
// SpellDictionaryTarget must be managed elsewhere: without the first, files are attached without
// extraction, and without the other two their commands fail with StateNotManaged.
Plugin importer_plugin(Options o) {
  Plugin p = table_plugin("importer", std::move(o), kImporterRows);
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    // import_set_hold finds the hold by its type, so that command depends on this step having run.
    app.states().manage_new<ImportHold>();
    return {};
  };
  return p;
}

}  // namespace plugins

}  // namespace desktop
