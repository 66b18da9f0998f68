/*
 * Extracts text from the attachments of the unlocked vault that still lack it, one after another
 * on a runtime task. spawn gathers the managed objects and callbacks into a BacklogEnv, and
 * drain_backlog lists the pending items once and steps through them. Search docs are refreshed
 * after each written item, while the index is persisted once, after the loop. A lock or a vault
 * switch ends the run early.
 */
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
#include "kelo_core/attachments.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace desktop::ocr_queue {

namespace {

namespace att = kelo_core::plugins::attachments;
constexpr std::string_view kBacklogTarget = "kelo_desktop_lib::ocr_queue";

// Reports 0 remaining even though items are left, so a listener sees the run as over. With 10
// pending and a lock after 3 written, it sends (0, 3).
void stopped(const BacklogEnv& env, std::string_view reason, std::uint64_t done) {
  kelo::log::info(kBacklogTarget, "", {{"event", "ocr_backlog_stopped"}, {"reason", reason}, {"done", done}});
  env.progress(0, done);
}

}  // namespace

std::string progress_json(std::uint64_t remaining, std::uint64_t done) {
  return "{\"remaining\":" + std::to_string(remaining) + ",\"done\":" + std::to_string(done) + "}";
}

void drain_backlog(const BacklogEnv& env) {
  kelo_core::NoopHooks no_hooks;
  const kelo_core::CommandEnv core{env.rt, env.state, env.host, env.io, no_hooks};
  // Without a model an image never yields text: decrypting it would be
  // work for nothing at every unlock.
  const bool images = env.extractors.ocr_models_loaded();
  // The run works on the vault unlocked now; another one unlocked later
  // stops it, so its keys never meet this vault's files.
  const auto run = att::ocr_backlog(core, [&](std::string_view content_type, std::string_view filename) {
    const auto format = env.extractors.format_of(content_type, filename);
    return format != AttachmentExtractors::Format::Other && (format != AttachmentExtractors::Format::Image || images);
  });
  // Returning before the first event means an empty backlog sends no progress at all.
  if (!run || run->items.empty()) return;

  const std::uint64_t total = run->items.size();
  std::uint64_t done = 0;
  kelo::log::info(kBacklogTarget, "extracting text from image and scanned-PDF attachments",
                  {{"event", "ocr_backlog_start"}, {"pending", total}});
  env.progress(total, 0);
  const att::StoppableExtract extract = [&](std::string_view content_type, std::string_view filename,
                                            std::span<const std::uint8_t> bytes, const std::function<bool()>& stop) {
    // Handing `stop` on to the extractor lets a long extraction be told to end in the middle of an
    // item.
    return env.extractors.full_until(stop)(content_type, filename, bytes);
  };
  for (const auto& item : run->items) {
    switch (att::ocr_backlog_step(core, *run, item, extract)) {
      case att::BacklogStep::Locked: return stopped(env, "locked", done);
      case att::BacklogStep::VaultSwitched: return stopped(env, "vault_switched", done);
      // A passed item is not counted in `done`. With 5 items of which 2 pass, the loop's reports
      // end at (2, 3), and the closing call after it brings remaining down to 0.
      case att::BacklogStep::Passed: continue;
      case att::BacklogStep::Written: break;
    }
    env.refresh_docs(item.id);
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
    // These shared pointers live until drain_backlog returns, which keeps the objects behind env
    // alive for the whole run.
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
    // Runs to its end on this task, so the callbacks may capture the locals `hooks` and `state` by
    // reference.
    drain_backlog(env);
  });
}

}  // namespace desktop::ocr_queue
