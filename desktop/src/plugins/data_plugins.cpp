// The adapters of the plugins that move data in and out: markdown export,
// secret export, the importer with its hold, and the one built command of
// "sync", the owner-to-group migration.
#include <nlohmann/json.hpp>

#include "kelo_core/export.hpp"
#include "kelo_core/secret_export.hpp"
#include "kelo_core/sync.hpp"
#include "kelo_core/vault_migrate.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "plugins/plugins.hpp"

namespace desktop {

void ImportHold::set(bool active, std::uint64_t now_monotonic_ms) {
  std::lock_guard lock(mu_);
  if (active) deadline_ms_ = now_monotonic_ms + static_cast<std::uint64_t>(kHoldFor.count());
  else deadline_ms_.reset();
}

bool ImportHold::is_held(std::uint64_t now_monotonic_ms) const {
  std::lock_guard lock(mu_);
  return deadline_ms_ && now_monotonic_ms < *deadline_ms_;
}

namespace plugins {

namespace {

namespace ex = kelo_core::plugins::export_::commands;
namespace is = kelo_core::plugins::vault_unlock::import_source;

bool handle_export(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  if (c != "vault_export_markdown" && c != "vault_export_cancel") return false;
  auto exports = managed_or_fail<ex::ExportRuntime>(inv, "ExportRuntime");
  if (!exports) return true;
  if (c == "vault_export_cancel") {
    ex::vault_export_cancel(*exports);
    inv.resolve(nullptr);
    return true;
  }
  ArgReader args(inv);
  ex::ExportArgs request;
  request.vault_id = args.optional_text("vaultId");
  request.destination = args.text("destination");
  request.scope = args.optional_text("scope");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  inv.spawn([e = *e, exports, request = std::move(request)](Responder& r) {
    const ex::ExportEnv env{e.runtime(), *e.host, *e.state, *e.io, *exports};
    auto summary = ex::vault_export_markdown(env, request);
    if (!summary) return r.reject(nlohmann::json::parse(kelo_core::plugins::export_::vault_export_error_json(summary.error())));
    r.resolve_text(kelo_core::plugins::export_::export_walk::vault_export_summary_json(*summary));
  });
  return true;
}

bool handle_secret_export(const Options& o, Invocation& inv) {
  namespace se = kelo_core::plugins::secret_export;
  if (inv.command() != "save_secret_text") return false;
  auto request = se::read_save_secret_text_args(inv.mutable_args());
  if (!request) return inv.fail(ShellError::InvalidArgs, request.error()), true;
  auto e = call_env(inv, *o, Needs::Host);
  inv.spawn([e = *e, request = std::move(*request)](Responder& r) mutable {
    answer_null(r, se::save_secret_text(e.runtime(), *e.host, std::move(request)));
  });
  return true;
}

bool handle_importer(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  ArgReader args(inv);
  if (c == "import_set_hold") {
    const bool active = args.boolean("active");
    if (!args.ok()) return true;
    auto hold = managed_or_fail<ImportHold>(inv, "ImportHold");
    if (!hold) return true;
    hold->set(active, kelo_core::process_monotonic_millis());
    inv.resolve(nullptr);
    return true;
  }
  if (c != "import_source_open" && c != "import_source_close" && c != "import_source_list_notes" &&
      c != "import_source_read_note" && c != "import_source_reseal_attachment" &&
      c != "import_source_merge_dictionary")
    return false;
  const auto source = args.text("sourceVaultId");
  std::optional<kelo::SecretString> password;
  std::optional<kelo::SecretString> phrase;
  std::string item;
  if (c == "import_source_open") {
    password = args.optional_secret("password");
    phrase = args.optional_secret("recoveryPhrase");
  } else if (c == "import_source_read_note") {
    item = args.text("noteId");
  } else if (c == "import_source_reseal_attachment") {
    item = args.text("attachmentId");
  }
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  using is::AttachmentImportTarget;
  using is::SpellDictionaryTarget;
  std::shared_ptr<SpellDictionaryTarget> spell;
  std::shared_ptr<AttachmentImportTarget> attachments;
  if (c == "import_source_merge_dictionary") {
    spell = managed_or_fail<SpellDictionaryTarget>(inv, "SpellDictionaryTarget");
    if (!spell) return true;
  } else if (c == "import_source_reseal_attachment") {
    attachments = managed_or_fail<AttachmentImportTarget>(inv, "AttachmentImportTarget");
    if (!attachments) return true;
  }
  inv.spawn([e = *e, command = std::string(c), source, item, password = std::move(password),
             phrase = std::move(phrase), spell, attachments](Responder& r) mutable {
    const is::ImportEnv env{e.runtime(), *e.state, *e.host, *e.io};
    if (command == "import_source_open")
      return answer_null(r, is::import_source_open(env, source, std::move(password), std::move(phrase)));
    if (command == "import_source_close") {
      is::import_source_close(*e.state, source);
      return r.resolve(nullptr);
    }
    if (command == "import_source_list_notes")
      return answer_json(r, is::import_source_list_notes(*e.state, *e.io, source));
    if (command == "import_source_read_note") {
      return answer(r, is::import_source_read_note(env, source, item),
                    [&](const kelo::SecretString& text) { r.resolve_secret_text(text.view()); });
    }
    if (command == "import_source_merge_dictionary") {
      return answer(r, is::import_source_merge_dictionary(env, *spell, source),
                    [&](const is::DictionaryMerge& m) { r.resolve_text(is::to_json_text(m)); });
    }
    answer(r, is::import_source_reseal_attachment(env, *attachments, source, item),
           [&](const is::ImportedAttachment& a) { r.resolve_text(is::to_json_text(a)); });
  });
  return true;
}

bool handle_sync(const Options& o, Invocation& inv) {
  namespace b2b = kelo_core::plugins::vault_migrate::b2b;
  if (inv.command() != "sync_start_b2b_migration") return false;
  ArgReader args(inv);
  const auto owner = args.text("ownerDisplayName");
  if (!args.ok()) return true;
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  hooks_or_noop(inv, *e);
  inv.spawn([e = *e, owner](Responder& r) {
    const b2b::B2bMigrationServices services{&kelo_core::plugins::sync::roster::migration_roster_parser(), nullptr};
    answer(r, b2b::start_b2b_migration_from_host(e.env(), services, owner),
           [&](const b2b::B2bMigrationResult& done) { r.resolve_text(b2b::to_json_text(done)); });
  });
  return true;
}

}  // namespace

Plugin export_plugin(Options o) {
  Plugin p = make_plugin("export", std::move(o), handle_export);
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<ex::ExportRuntime>();  // an earlier one stays in force
    return {};
  };
  return p;
}

Plugin secret_export_plugin(Options o) { return make_plugin("secret-export", std::move(o), handle_secret_export); }

Plugin importer_plugin(Options o) {
  Plugin p = make_plugin("importer", std::move(o), handle_importer);
  p.setup = [](App& app) -> kelo::Result<void, std::string> {
    app.states().manage_new<ImportHold>();
    return {};
  };
  return p;
}

Plugin sync_plugin(Options o) { return make_plugin("sync", std::move(o), handle_sync); }

}  // namespace plugins

}  // namespace desktop
