#include "desktop/plugins/ocr_backlog.hpp"

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/desktop_host.hpp"
#include "desktop/plugins/notes/attachment_docs.hpp"
#include "kelo/log/log.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "protocol/crypto/subkey.hpp"

namespace desktop::ocr_queue {

namespace {

namespace att = kelo_core::plugins::attachments;
constexpr std::string_view kBacklogTarget = "kelo_desktop_lib::ocr_queue";

struct Candidate {
  std::string id;
  std::string content_type;
  std::string filename;
};

// The blocking job of one item: decrypt, extract, wipe. It ends early, with
// nothing, once `stop` says the vault was locked or left.
std::optional<att::text_cache::ExtractedText> extract_one(const BacklogEnv& env, const std::filesystem::path& root,
                                                          const att::ServeKeys& keys, const Candidate& c,
                                                          const std::function<bool()>& stop) {
  auto plain = att::decode_attachment_plaintext(env.io, root, keys, c.id);
  if (!plain) return std::nullopt;
  const auto extract = env.extractors.full_until(stop);
  return extract(c.content_type, c.filename, std::span<const std::uint8_t>(plain->data(), plain->size()));
}

void stopped(const BacklogEnv& env, std::string_view reason, std::uint64_t done) {
  kelo::log::info(kBacklogTarget, "", {{"event", "ocr_backlog_stopped"}, {"reason", reason}, {"done", done}});
  env.progress(0, done);
}

}  // namespace

std::string progress_json(std::uint64_t remaining, std::uint64_t done) {
  return "{\"remaining\":" + std::to_string(remaining) + ",\"done\":" + std::to_string(done) + "}";
}

void drain_backlog(const BacklogEnv& env) {
  // The vault the run works on; another one unlocked later stops it, so its
  // keys never meet this vault's files.
  const auto vault = env.state.active_vault_id();
  const auto root_result = kelo_core::paths::active_vault_root_io_from_host(env.host, vault);
  if (!root_result) return;
  const std::filesystem::path root = *root_result;
  if (const auto prefs = kelo_core::plugins::prefs::commands::prefs_read_with_dir(root, env.state, env.io);
      prefs && !prefs->attachment_ocr_enabled)
    return;
  const auto meta = att::read_account_number_hash(env.io, root / att::kMetaFile);
  if (!meta) return;
  const auto generation = att::generation_of(*meta);
  std::vector<Candidate> candidates;
  {
    const auto material = env.state.peek_unlocked_attachment_material();
    if (!material || env.state.active_vault_id() != vault) return;
    const auto text_key = material->key.derive(generation, protocol::subkey::VaultPurpose::ExtractedTextKey);
    const auto catalog_key = att::catalog_key_for(material->key, generation);
    auto catalog = att::read_catalog(env.io, root / att::kCatalogFile, catalog_key.span(), meta->account_number_hash,
                                     generation);
    if (!catalog) return;
    // Without a model an image never yields text: decrypting it would be
    // work for nothing at every unlock.
    const bool images = env.extractors.ocr_models_loaded();
    for (const auto& [id, entry] : *catalog) {
      const auto format = env.extractors.format_of(entry.content_type, entry.filename);
      if (format == AttachmentExtractors::Format::Other) continue;
      if (format == AttachmentExtractors::Format::Image && !images) continue;
      const auto raw = att::hex_decode_id(id);
      if (!raw || att::hex_encode(*raw) != id) continue;
      if (att::text_cache::read_extracted(env.io, root, text_key.span(), meta->account_number_hash, *raw)) continue;
      candidates.push_back({id, entry.content_type, entry.filename});
    }
    protocol::attachments_catalog::wipe_attachments_catalog(*catalog);
  }
  if (candidates.empty()) return;

  const std::uint64_t total = candidates.size();
  std::uint64_t done = 0;
  kelo::log::info(kBacklogTarget, "extracting text from image and scanned-PDF attachments",
                  {{"event", "ocr_backlog_start"}, {"pending", total}});
  env.progress(total, 0);
  for (const auto& c : candidates) {
    const auto ticket = env.state.lock_ticket();
    auto material = env.state.peek_unlocked_attachment_material();
    if (!material) return stopped(env, "locked", done);
    if (env.state.active_vault_id() != vault) return stopped(env, "vault_switched", done);
    const auto keys = att::ServeKeys::from(*material);
    material.reset();
    const auto text_key = keys.key.derive(generation, protocol::subkey::VaultPurpose::ExtractedTextKey);
    const auto raw = att::hex_decode_id(c.id);
    if (!raw) continue;
    if (att::text_cache::read_extracted(env.io, root, text_key.span(), meta->account_number_hash, *raw)) continue;
    // A lock ends the item in flight too: its job holds the decrypted
    // attachment and the keys.
    const auto left = [&] { return env.state.lock_ticket() != ticket || env.state.active_vault_id() != vault; };
    auto job = env.rt.run_blocking([&] { return extract_one(env, root, keys, c, left); });
    if (left()) {
      if (job && *job) kelo::wipe_string((**job).text);
      const bool locked = !env.state.peek_unlocked_attachment_material();
      return stopped(env, locked ? "locked" : "vault_switched", done);
    }
    if (!job || !*job || (**job).status == att::text_cache::ExtractStatus::Unsupported) continue;
    (void)att::text_cache::write_extracted(env.io, root, text_key.span(), meta->account_number_hash, *raw, **job);
    kelo::wipe_string((**job).text);
    env.refresh_docs(c.id);
    ++done;
    env.progress(total > done ? total - done : 0, done);
    std::this_thread::yield();
  }
  if (done > 0) env.persist_search_index();
  kelo::log::info(kBacklogTarget, "", {{"event", "ocr_backlog_done"}, {"done", done}});
  env.progress(0, done);
}

void spawn(App& app) {
  (void)app.runtime().spawn([&app] {
    const auto state = app.states().get<kelo_core::VaultRuntimeState>();
    const auto host = app.states().get<DesktopHost>();
    if (!state || !host) return;
    std::shared_ptr<const AttachmentExtractors> extractors = app.states().get<AttachmentExtractors>();
    if (!extractors) extractors = std::make_shared<ExtractorsNotAvailable>();
    const auto hooks = app.states().get<kelo_core::VaultLifecycleHooks>();
    const auto io = desktop_vault_io(app);
    const BacklogEnv env{
        app.runtime(),
        *host,
        *state,
        *io,
        *extractors,
        [&app](std::string_view id) { search_sync::refresh_attachment_docs_for(app, id); },
        [&] {
          if (hooks) hooks->persist_search_index(*state);
        },
        [&app](std::uint64_t remaining, std::uint64_t done) {
          app.emit(kProgressEvent, progress_json(remaining, done));
        },
    };
    drain_backlog(env);
  });
}

}  // namespace desktop::ocr_queue
