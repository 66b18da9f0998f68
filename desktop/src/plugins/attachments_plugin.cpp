// The adapter of the "attachments" plugin: the library, placement, rename,
// delete, export, reference-map, clean-up, import, ephemeral-extraction and
// text-read commands,
// each a task over the attachment store, and the recording commands
// (recording_commands.cpp). The store's sync queue and the saved
// conversations' scan are managed by their owners; a command that needs one
// that is not managed is answered StateNotManaged.
#include <nlohmann/json.hpp>

#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"

#include "kelo_core/attachments.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_paths.hpp"
#include "protocol/crypto/subkey.hpp"
#include "desktop/ocr_dnn.hpp"
#include "desktop/plugins/attachment_extractors.hpp"
#include "desktop/plugins/extraction.hpp"
#include "plugins/plugins.hpp"
#include "plugins/recording_commands.hpp"

namespace desktop::plugins {

namespace attachments_adapter {

namespace att = kelo_core::plugins::attachments;

inline constexpr std::string_view kOcrLogTarget = "kelo_desktop::plugins::attachments::ocr";

// "createdAt": a non-negative integer; absent or null is none.
std::optional<std::uint64_t> created_at_arg(ArgReader& args) {
  const auto* v = args.optional_value("createdAt");
  if (!v) return std::nullopt;
  if (!v->is_number_unsigned()) {
    args.refuse("createdAt");
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

// "assignments": objects with the strings "id" and "folder".
std::vector<att::FolderAssignment> assignments_arg(ArgReader& args) {
  const auto& v = args.value("assignments");
  std::vector<att::FolderAssignment> out;
  if (!args.ok()) return out;
  if (!v.is_array()) return args.refuse("assignments"), out;
  for (const auto& item : v) {
    if (!item.is_object()) return args.refuse("assignments"), std::vector<att::FolderAssignment>();
    const auto id = item.find("id");
    const auto folder = item.find("folder");
    if (id == item.end() || folder == item.end() || !id->is_string() || !folder->is_string())
      return args.refuse("assignments"), std::vector<att::FolderAssignment>();
    out.push_back({id->get<std::string>(), folder->get<std::string>()});
  }
  return out;
}

std::shared_ptr<const AttachmentExtractors> extractors_of(Invocation& inv) {
  if (auto managed = inv.app().states().get<AttachmentExtractors>()) return managed;
  return std::make_shared<ExtractorsNotAvailable>();
}

// OCR at import unless the vault's record turns it off; a record that
// cannot be read keeps it on.
att::Extractor import_extractor(const AttachmentExtractors& extractors, const std::filesystem::path& root,
                                kelo_core::VaultRuntimeState& state, const kelo_format::VaultIo& io) {
  const auto prefs = kelo_core::plugins::prefs::commands::prefs_read_with_dir(root, state, io);
  if (prefs && !prefs->attachment_ocr_enabled) return extractors.deferring_ocr();
  return extractors.full();
}

bool library_command(const Options& o, Invocation& inv, std::string_view c) {
  ArgReader args(inv);
  if (c == "catalog_list") {
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e](Responder& r) {
      answer(r, att::catalog_list_from_host(*e.host, *e.state, *e.io),
             [&](const std::vector<att::CatalogEntry>& rows) { r.resolve_text(att::to_json_text(rows)); });
    });
    return true;
  }
  if (c == "attachment_set_folders" || c == "attachment_rename") {
    std::vector<att::FolderAssignment> assignments;
    std::string id;
    std::string filename;
    if (c == "attachment_set_folders") {
      assignments = assignments_arg(args);
    } else {
      id = args.text("id");
      filename = args.text("filename");
    }
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    inv.spawn([e = *e, rename = c == "attachment_rename", assignments, id, filename](Responder& r) {
      if (rename)
        return answer_null(r, att::attachment_rename_from_host(*e.host, *e.state, *e.io, *e.hooks, id, filename));
      answer_null(r, att::attachment_set_folders_from_host(*e.host, *e.state, *e.io, *e.hooks, assignments));
    });
    return true;
  }
  if (c == "attachment_delete") {
    const auto id = args.text("id");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::StateAndHooks);
    if (!e) return true;
    auto queue = managed_or_fail<att::AttachmentSyncQueue>(inv, "AttachmentSyncQueue");
    if (!queue) return true;
    inv.spawn([e = *e, queue, id](Responder& r) {
      answer_null(r, att::attachment_delete_from_host(*e.host, *e.state, *e.io, *e.hooks, *queue, id));
    });
    return true;
  }
  if (c == "attachment_export") {
    const auto id = args.text("id");
    const auto destination = args.text("destination");
    const bool overwrite = args.boolean("overwrite");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, Needs::State);
    if (!e) return true;
    inv.spawn([e = *e, id, destination, overwrite](Responder& r) {
      answer_null(r, att::attachment_export_with_dir(e.runtime(), *e.host, *e.state, *e.io, id,
                                                     std::filesystem::path(destination), overwrite));
    });
    return true;
  }
  if (c == "attachment_unused_list" || c == "attachment_clean_unused") {
    std::vector<std::string> ids;
    const bool clean = c == "attachment_clean_unused";
    if (clean) ids = args.text_list("ids");
    if (!args.ok()) return true;
    auto e = call_env(inv, *o, clean ? Needs::StateAndHooks : Needs::State);
    if (!e) return true;
    auto queue = managed_or_fail<att::AttachmentSyncQueue>(inv, "AttachmentSyncQueue");
    if (!queue) return true;
    auto conversations = managed_or_fail<att::ConversationReferences>(inv, "ConversationReferences");
    if (!conversations) return true;
    auto sessions = managed_or_fail<kelo_core::plugins::live::LiveSessionRegistry>(inv, "LiveSessionRegistry");
    if (!sessions) return true;
    inv.spawn([e = *e, queue, conversations, sessions, clean, ids](Responder& r) {
      const att::CleanupNeighbours neighbours{*queue, *conversations, *sessions};
      if (clean) {
        return answer(r, att::attachment_clean_unused_from_host(*e.host, *e.state, *e.io, *e.hooks, neighbours, ids),
                      [&](const att::CleanUnusedReport& report) { r.resolve_text(att::to_json_text(report)); });
      }
      answer(r, att::attachment_unused_list_from_host(*e.host, *e.state, *e.io, neighbours),
             [&](const std::vector<att::CatalogEntry>& rows) { r.resolve_text(att::to_json_text(rows)); });
    });
    return true;
  }
  return false;
}

bool refs_command(Invocation& inv, std::string_view c) {
  ArgReader args(inv);
  std::string note_id;
  std::vector<std::string> attachment_ids;
  std::string attachment_id;
  if (c == "attachment_refs_apply") {
    note_id = args.text("noteId");
    attachment_ids = args.text_list("attachmentIds");
  } else if (c == "attachment_refs_remove") {
    note_id = args.text("noteId");
  } else {
    attachment_id = args.text("attachmentId");
  }
  if (!args.ok()) return true;
  auto state = managed_or_fail<kelo_core::VaultRuntimeState>(inv, "VaultRuntimeState");
  if (!state) return true;
  auto refs = managed_or_fail<att::AttachmentRefsState>(inv, "AttachmentRefsState");
  if (!refs) return true;
  inv.spawn([state, refs, command = std::string(c), note_id, attachment_ids, attachment_id](Responder& r) {
    if (command == "attachment_refs_apply")
      return answer_null(r, att::attachment_refs_apply(*state, *refs, note_id, attachment_ids));
    if (command == "attachment_refs_remove") return answer_null(r, att::attachment_refs_remove(*state, *refs, note_id));
    answer_json(r, att::attachment_refs_referencing(*state, *refs, attachment_id));
  });
  return true;
}

bool import_command(const Options& o, Invocation& inv) {
  ArgReader args(inv);
  const auto& source_json = args.value("source");
  std::optional<att::ImportSource> source;
  if (args.ok()) {
    auto read = att::read_import_source(source_json);
    if (read) source = std::move(*read);
    else args.refuse("source");
  }
  const auto created_at = created_at_arg(args);
  const auto scope = args.optional_text("scope");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::StateAndHooks);
  if (!e) return true;
  auto extractors = extractors_of(inv);
  const bool chat = scope && *scope == "chat";
  inv.spawn([e = *e, extractors, source = std::make_shared<att::ImportSource>(std::move(*source)), created_at,
             chat](Responder& r) {
    // The vault the directory was resolved for: a lock and another unlock
    // before the write must not put the file into that other vault.
    const auto vault = e.state->active_vault_id();
    const auto root = kelo_core::paths::active_vault_root_io_from_host(*e.host, vault);
    if (!root)
      return r.reject(error_value(att::AttachmentImportError{att::AttachmentImportErrorKind::Io, root.error().kind}));
    att::ImportOptions options;
    options.vault = vault;
    options.created_at = created_at;
    options.scope = chat ? protocol::attachments_catalog::Scope::Chat : protocol::attachments_catalog::Scope::Note;
    options.extract = import_extractor(*extractors, *root, *e.state, *e.io);
    auto imported = att::attachment_import_with_dir_ext(e.runtime(), *e.state, *e.io, *e.host, *root,
                                                        std::move(*source), options);
    if (imported && !imported->deduplicated) e.hooks->bump_local_change();
    answer(r, imported, [&](const att::ImportedAttachment& a) { r.resolve_text(att::to_json_text(a)); });
  });
  return true;
}

// The text reads' one error: {"kind"} alone, never a detail.
nlohmann::json read_text_error(std::string_view kind) { return kelo::command_error_json(kind); }

std::string_view read_text_kind(att::PlaintextError e) {
  switch (e) {
    case att::PlaintextError::NotFound: return "NotFound";
    case att::PlaintextError::Refused: return "Denied";
    case att::PlaintextError::Internal: break;
  }
  return "Io";
}

void log_join_failure() {
  kelo::log::error(att::kReadLogTarget, "", {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
}

// The cached Ok text of an attachment as the page shows it; nothing for an
// id that is not 64 lower-case hex characters, no entry, or one without
// text.
std::optional<nlohmann::ordered_json> cached_extracted_text(const kelo_format::VaultIo& io,
                                                            const std::filesystem::path& root,
                                                    const kelo_core::SharedSingletonKey& key, std::string_view id) {
  const auto raw = att::hex_decode_id(id);
  if (!raw || att::hex_encode(*raw) != id) return std::nullopt;
  const auto meta = att::read_account_number_hash(io, root / att::kMetaFile);
  if (!meta) return std::nullopt;
  const auto text_key = key.derive(att::generation_of(*meta), protocol::subkey::VaultPurpose::ExtractedTextKey);
  auto record = att::text_cache::read_extracted(io, root, text_key.span(), meta->account_number_hash, *raw);
  if (!record || !att::text_cache::ok_text(*record)) {
    if (record) kelo::wipe_string(record->text);
    return std::nullopt;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["text"] = record->text;
  out["source_format"] = att::text_cache::to_string(record->source_format);
  out["truncated"] = record->truncated;
  kelo::wipe_string(record->text);
  return out;
}

bool read_text_command(const Options& o, Invocation& inv, std::string_view c) {
  ArgReader args(inv);
  const auto id = args.text("id");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  inv.spawn([e = *e, extracted = c == "attachment_read_extracted_text", id](Responder& r) {
    if (extracted) {
      auto key = e.state->peek_unlocked_shared_singleton_key();
      if (!key) return r.reject(read_text_error("Locked"));
      const auto root = kelo_core::paths::active_vault_root_io_from_host(*e.host, e.state->active_vault_id());
      if (!root) return r.reject(read_text_error("Io"));
      auto job = e.runtime().run_blocking([&] { return cached_extracted_text(*e.io, *root, *key, id); });
      if (!job) return log_join_failure(), r.reject(read_text_error("Io"));
      if (!*job) return r.resolve(nullptr);
      r.resolve_text((**job).dump());
      if (auto* text = (*job)->at("text").get_ptr<std::string*>()) kelo::wipe_string(*text);
      return;
    }
    auto material = e.state->peek_unlocked_attachment_material();
    if (!material) return r.reject(read_text_error("Locked"));
    const auto keys = att::ServeKeys::from(*material);
    material.reset();
    const auto root = kelo_core::paths::active_vault_root_io_from_host(*e.host, e.state->active_vault_id());
    if (!root) return r.reject(read_text_error("Io"));
    auto job = e.runtime().run_blocking([&] { return att::read_attachment_text(*e.io, *root, keys, id); });
    if (!job) return log_join_failure(), r.reject(read_text_error("Io"));
    if (!*job) return r.reject(read_text_error(read_text_kind((*job).error())));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["text"] = std::move((**job).text);
    out["truncated"] = (**job).truncated;
    r.resolve_text(out.dump());
    kelo::wipe_string(out["text"].get_ref<std::string&>());
  });
  return true;
}

// The structured form of a spreadsheet or document attachment: decrypted,
// parsed, wiped; nothing cached.
kelo::Result<nlohmann::ordered_json, std::string_view> structured_read(const extraction::DocumentExtraction& engine,
                                                                       const kelo_format::VaultIo& io,
                                                                       const std::filesystem::path& root,
                                                                       const att::ServeKeys& keys, std::string_view id,
                                                                       std::string_view kind) {
  auto plain = att::decode_attachment_plaintext(io, root, keys, id);
  if (!plain) return kelo::err(read_text_kind(plain.error()));
  const std::span<const std::uint8_t> bytes(plain->data(), plain->size());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (kind == "xlsx") {
    out["kind"] = "grid";
    out["rows"] = nlohmann::ordered_json::array();
    for (auto& row : engine.xlsx_grid(bytes)) {
      auto& cells = out["rows"].emplace_back(nlohmann::ordered_json::array());
      for (auto& cell : row) cells.push_back(std::move(cell));
    }
    return out;
  }
  if (kind == "docx") {
    out["kind"] = "blocks";
    out["blocks"] = nlohmann::ordered_json::array();
    for (auto& b : engine.docx_blocks(bytes)) {
      nlohmann::ordered_json block = nlohmann::ordered_json::object();
      block["heading_level"] = b.heading_level ? nlohmann::ordered_json(*b.heading_level) : nullptr;
      block["text"] = std::move(b.text);
      out["blocks"].push_back(std::move(block));
    }
    return out;
  }
  return kelo::err(std::string_view("NotFound"));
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

bool read_structured_command(const Options& o, Invocation& inv) {
  ArgReader args(inv);
  const auto id = args.text("id");
  const auto kind = args.text("kind");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  inv.spawn([e = *e, engine = document_engine(inv), id, kind](Responder& r) {
    auto material = e.state->peek_unlocked_attachment_material();
    if (!material) return r.reject(read_text_error("Locked"));
    const auto keys = att::ServeKeys::from(*material);
    material.reset();
    const auto root = kelo_core::paths::active_vault_root_io_from_host(*e.host, e.state->active_vault_id());
    if (!root) return r.reject(read_text_error("Io"));
    auto job = e.runtime().run_blocking([&] { return structured_read(*engine, *e.io, *root, keys, id, kind); });
    if (!job) return log_join_failure(), r.reject(read_text_error("Io"));
    if (!*job) return r.reject(read_text_error((*job).error()));
    r.resolve_text((**job).dump());
  });
  return true;
}

// The composer's read of a file that does not become an attachment.
nlohmann::ordered_json extract_ephemeral(const AttachmentExtractors& extractors, att::EphemeralSource& source) {
  std::string_view name = source.filename ? std::string_view(*source.filename) : std::string_view();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  name.remove_prefix(std::min(name.size(), name.find_first_not_of(kSpace)));
  name = name.substr(0, name.find_last_not_of(kSpace) + 1);
  if (name.empty()) name = "Untitled";
  const std::span<const std::uint8_t> bytes(source.bytes.data(), source.bytes.size());
  const auto content_type = att::sniff_or_octet_stream(bytes);
  auto record = extractors.full()(content_type, name, bytes);
  if (!record) record = att::text_cache::ExtractedText{};  // Unsupported
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  out["text"] = record->status == att::text_cache::ExtractStatus::Ok ? record->text : std::string();
  out["status"] = att::text_cache::to_string(record->status);
  out["char_count"] = record->char_count;
  out["truncated"] = record->truncated;
  kelo::wipe_string(record->text);
  return out;
}

bool ephemeral_command(Invocation& inv) {
  ArgReader args(inv);
  const auto& source_json = args.value("source");
  if (!args.ok()) return true;
  auto read = att::read_ephemeral_source(source_json);
  if (!read) {
    args.refuse("source");
    return true;
  }
  auto source = std::make_shared<att::EphemeralSource>(std::move(*read));
  auto extractors = extractors_of(inv);
  inv.spawn([source, extractors, &rt = inv.app().runtime()](Responder& r) {
    if (source->bytes.size() > att::kImportCap) return r.reject("oversize:" + std::to_string(att::kImportCap));
    auto job = rt.run_blocking([&] {
      auto out = extract_ephemeral(*extractors, *source);
      kelo::SecretBytes().swap(source->bytes);  // freed, so wiped
      return out;
    });
    if (!job) return r.reject("join");
    kelo::log::info(att::kImportLogTarget, "a file was read for the composer without becoming an attachment",
                    {{"stage", "ephemeral"},
                     {"event", "ephemeral_extract"},
                     {"status", (*job)["status"].get<std::string>()},
                     {"char_count", (*job)["char_count"].get<std::uint64_t>()}});
    r.resolve_text(job->dump());
    kelo::wipe_string((*job)["text"].get_ref<std::string&>());
  });
  return true;
}

bool handle_attachments(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c == "attachment_refs_apply" || c == "attachment_refs_remove" || c == "attachment_refs_referencing")
    return refs_command(inv, c);
  if (c == "attachment_import") return import_command(o, inv);
  if (c == "attachment_extract_ephemeral") return ephemeral_command(inv);
  if (c == "attachment_read_text" || c == "attachment_read_extracted_text") return read_text_command(o, inv, c);
  if (c == "attachment_read_structured") return read_structured_command(o, inv);
  if (handle_recording_command(o, inv)) return true;
  return library_command(o, inv, c);
}

}  // namespace attachments_adapter

Plugin attachments_plugin(Options options) {
  Plugin p = make_plugin("attachments", std::move(options), attachments_adapter::handle_attachments);
  // Loads the OCR models once, before the first command; without them
  // images are left unextracted and documents still are.
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    const auto resources = extraction::resource_dir();
    const auto runtime = ocr_dnn::opencv_runtime();
    if (!resources || !kelo_core::plugins::attachments::ocr::init_from_base(*resources / "models" / "ocr", *runtime))
      kelo::log::info(attachments_adapter::kOcrLogTarget,
                      "OCR weights unavailable; image attachments will not be indexed");
    extraction::HelperOptions helper;
    helper.program = extraction::helper_beside_program();
    app.states().manage<AttachmentExtractors>(std::make_shared<extraction::EngineExtractors>(
        std::make_shared<const extraction::DocumentExtraction>(std::move(helper))));
    return {};
  };
  return p;
}

}  // namespace desktop::plugins
