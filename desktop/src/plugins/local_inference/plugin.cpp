// The "local-inference" plugin: its set-up (the backend list fixed at start-up, the managed states, the
// run-time capability), the command rows and the lock's teardown.
#include <nlohmann/json.hpp>

#include "desktop/desktop_host.hpp"
#include "desktop/plugins/extraction.hpp"
#include "desktop/plugins/local_inference.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/seed_memory.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/adapter.hpp"
#include "plugins/local_inference/model_commands.hpp"
#include "plugins/local_inference/seed_memory.hpp"
#include "plugins/local_inference/tags.hpp"
#include "plugins/local_inference/whisper_commands.hpp"

namespace desktop::local_inference {

namespace {

namespace inf = kelo_core::inference;
using plugins::Body;
using plugins::CallEnv;
using plugins::CommandRow;
using plugins::Needs;

constexpr std::string_view kTarget = "kelo::ai";

// The commands answer the missing path as an Io error, while resolve_backends takes it as no
// endpoint configured and stays on the device.
std::optional<std::filesystem::path> endpoint_file(const AppDirs& dirs) {
  if (!dirs.config) return std::nullopt;
  return *dirs.config / inf::endpoint_config::kFileName;
}

// The preference record of the vault active now, with its id; none when it cannot be read or the vault
// changed while it was read.
std::optional<inf::PrefsSnapshot> read_prefs(App& app, const AppDirs& dirs) {
  // Every lookup here can come up empty (no managed state, no active vault, no directory for the
  // id, an unreadable record), and the caller sees the same empty result for all of them.
  const auto state = app.states().get<kelo_core::VaultRuntimeState>();
  if (!state) return std::nullopt;
  const auto id = state->active_vault_id();
  if (!id) return std::nullopt;
  const auto host = desktop_host(app, dirs);
  const auto io = desktop_vault_io(app);
  const auto root = kelo_core::paths::vault_dir_for_id_from_host(*host, id);
  if (!root) return std::nullopt;
  auto prefs = kelo_core::plugins::prefs::commands::prefs_read_with_dir(*root, *state, *io);
  if (!prefs) return std::nullopt;
  // The read holds no lock on the active vault, so the id is compared once more. If vault A was
  // active at the start and B is now, A's preferences are dropped instead of being used for B.
  if (state->active_vault_id() != id) return std::nullopt;
  return inf::PrefsSnapshot{std::move(*prefs), id};
}

// ---- the rows ------------------------------------------------------------------------------------------

// Where provider requests go: empty in the shipped program (the compiled hosts); a test's fakes otherwise.
struct ProviderRoutesState {
  explicit ProviderRoutesState(inf::provider_transport::ProviderRoutes r) : routes(std::move(r)) {}
  inf::provider_transport::ProviderRoutes routes;
};

// The states a model call works with. Holding them by shared pointer keeps them alive for the
// whole call.
struct Shared {
  std::shared_ptr<LocalInferenceState> inference;
  std::shared_ptr<CancelRegistry> registry;
  std::shared_ptr<ComputePriority> priority;
};

// On failure the responder has already been answered, so a caller that gets nothing must return
// without answering again. With priority false a missing ComputePriority is tolerated, and
// s.priority may then be null.
std::optional<Shared> shared_states(const CallEnv& e, Responder& r, bool priority) {
  Shared s{e.app->states().get<LocalInferenceState>(), e.app->states().get<CancelRegistry>(),
           e.app->states().get<ComputePriority>()};
  if (!s.inference) return r.fail(ShellError::StateNotManaged, "LocalInferenceState"), std::nullopt;
  if (!s.registry) return r.fail(ShellError::StateNotManaged, "CancelRegistry"), std::nullopt;
  if (priority && !s.priority) return r.fail(ShellError::StateNotManaged, "ComputePriority"), std::nullopt;
  return s;
}

// Absent or null: no limit; any non-negative integer; anything else refuses the call.
std::optional<std::size_t> max_new_tokens(ArgReader& args) {
  const auto* v = args.optional_value("maxNewTokens");
  if (!v) return std::nullopt;
  // The JSON library marks only non-negative integers as unsigned, so -1, 1.5 and "8" are refused
  // here. The empty value returned then looks like "no limit"; only the refusal on args tells the
  // two apart.
  if (!v->is_number_unsigned()) return args.refuse("maxNewTokens"), std::nullopt;
  const auto n = v->get<std::uint64_t>();
  // Matters where size_t is narrower than 64 bits: with 32 bits, 4294967296 becomes 4294967295
  // instead of wrapping to 0.
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX));
}

void reject_engine(Responder& r, EngineError e) { r.reject(nlohmann::json(e)); }

// Each body drops its job, its engine and its foreground claim before it answers (so a caller that reads
// the count or the registry after the answer sees them gone).
void answer_text(Responder& r, const EngineResult<std::string>& text) {
  if (!text) return reject_engine(r, text.error());
  r.resolve_secret_text(*text);
}

// Works in two steps, as all readers here do: the arguments are taken now, and the returned body
// does the work later with the call's environment. A foreground call, so it claims priority and
// needs an active vault.
Body read_infer(Invocation&, ArgReader& args) {
  auto prompt = args.secret("prompt");
  const auto max = max_new_tokens(args);
  // The body's captures are const, and the shared pointer is what still lets it move the prompt
  // out. The prompt is therefore gone after one run.
  return [prompt = std::make_shared<kelo::SecretString>(std::move(prompt)), max](const CallEnv& e, Responder& r) {
    const auto s = shared_states(e, r, true);
    if (!s) return;
    // The work sits in a lambda called on the spot, so its locals are destroyed when it returns,
    // before answer_text runs.
    const auto text = [&]() -> EngineResult<std::string> {
      // Claimed before anything slow, so that a tag pass already gives way while this call is
      // still looking for its engine.
      const ForegroundClaim claim(s->priority);
      // Checked before the refresh and the engine lookup, so a locked vault ends the call without
      // either.
      if (!e.state->active_vault_id()) return kelo::err(EngineError::VaultLocked);
      s->inference->refresh();
      // Registered before the engine is looked up: a lock that falls into the lookup then finds
      // the job through cancel_all, and the flag is already set when inference starts.
      const auto guard = s->registry->begin(CancelReach::LockOnly);
      auto engine = s->inference->engine_for(true);
      if (!engine) return kelo::err(engine.error());
      return infer_with_engine(e.runtime(), std::move(*engine), std::move(*prompt), max, guard.request_cancel());
    }();
    answer_text(r, text);
  };
}

// The background counterpart of read_infer: it makes no foreground claim, checks no vault, does no
// refresh and asks for the engine with false. Tag passes do not give way to it, and
// ComputePriority need not be managed.
Body read_infer_ambient(Invocation&, ArgReader& args) {
  auto prompt = args.secret("prompt");
  const auto max = max_new_tokens(args);
  return [prompt = std::make_shared<kelo::SecretString>(std::move(prompt)), max](const CallEnv& e, Responder& r) {
    const auto s = shared_states(e, r, false);
    if (!s) return;
    const auto text = [&]() -> EngineResult<std::string> {
      const auto guard = s->registry->begin(CancelReach::LockOnly);
      auto engine = s->inference->engine_for(false);
      if (!engine) return kelo::err(engine.error());
      return infer_with_engine(e.runtime(), std::move(*engine), std::move(*prompt), max, guard.request_cancel());
    }();
    answer_text(r, text);
  };
}

Body read_infer_batch(Invocation&, ArgReader& args) {
  auto list = args.text_list("prompts");
  const auto max = max_new_tokens(args);
  auto channel = args.channel("onProgress");
  // The prompts arrive as plain strings. Each is copied into a SecretString and its plain copy is
  // wiped at once.
  auto prompts = std::make_shared<std::vector<kelo::SecretString>>();
  for (auto& p : list) {
    prompts->emplace_back(p);
    kelo::secure_wipe(p.data(), p.size());
  }
  // The parsed arguments still hold the same prompts, so their strings are overwritten in place;
  // the reader hands out only const access, hence the cast. This has to come after text_list has
  // taken its copies. Nothing may read the "prompts" argument after this point.
  if (const auto* member = args.optional_value("prompts"); member && member->is_array())
    for (auto& p : const_cast<nlohmann::json&>(*member))
      if (p.is_string()) {
        auto& text = p.get_ref<std::string&>();
        kelo::secure_wipe(text.data(), text.size());
      }
  return [prompts, max, channel = std::move(channel)](const CallEnv& e, Responder& r) {
    const auto s = shared_states(e, r, true);
    if (!s) return;
    const auto answers = [&]() -> EngineResult<std::vector<std::string>> {
      const ForegroundClaim claim(s->priority);
      if (!e.state->active_vault_id()) return kelo::err(EngineError::VaultLocked);
      s->inference->refresh();
      // Registered as Stoppable, unlike the single prompts, which are registered as LockOnly.
      const auto guard = s->registry->begin(CancelReach::Stoppable);
      auto engine = s->inference->engine_for(true);
      if (!engine) return kelo::err(engine.error());
      // The progress callback borrows the channel from the body, which outlives this call. Each
      // number goes out as its decimal text, so 3 is sent as "3".
      return infer_batch_with_engine(e.runtime(), std::move(*engine), std::move(*prompts), max, guard.request_cancel(),
                                     [&channel](std::uint32_t n) { channel.send(std::to_string(n)); });
    }();
    if (!answers) return reject_engine(r, answers.error());
    r.resolve(nlohmann::json(*answers));
  };
}

// Resolves with null whether or not a job was there to stop; a registry that is not managed counts
// as nothing to stop. The answer does not mean that the stopped call has already returned.
Body read_chat_stop(Invocation&, ArgReader&) {
  return [](const CallEnv& e, Responder& r) {
    if (const auto registry = e.app->states().get<CancelRegistry>()) (void)registry->cancel_newest();
    r.resolve(nullptr);
  };
}

// Has three outcomes: a rejection when the file cannot be read, null when no endpoint is stored,
// and otherwise an array of two, the url first and the model second. Callers depend on that order.
Body read_get_endpoint(Invocation&, ArgReader&) {
  return [](const CallEnv& e, Responder& r) {
    const auto file = endpoint_file(e.host->dirs());
    if (!file) return r.reject(nlohmann::json(inf::AiEndpointError{inf::AiEndpointErrorKind::Io, "Other"}));
    const auto endpoint = inf::endpoint_config::read_endpoint(*file);
    if (!endpoint) return r.reject(nlohmann::json(endpoint.error()));
    if (!*endpoint) return r.resolve(nullptr);
    r.resolve(nlohmann::json::array({(*endpoint)->url, (*endpoint)->model}));
  };
}

// Changes only the stored file. The backend list was built during set-up, so a first endpoint
// saved here does not add the loopback backend to the running program.
Body read_set_endpoint(Invocation&, ArgReader& args) {
  auto url = args.text("url");
  auto model = args.text("model");
  return [url = std::move(url), model = std::move(model)](const CallEnv& e, Responder& r) {
    const auto file = endpoint_file(e.host->dirs());
    if (!file) return r.reject(nlohmann::json(inf::AiEndpointError{inf::AiEndpointErrorKind::Io, "Other"}));
    const auto set = inf::endpoint_config::set_ai_endpoint(*file, url, model);
    if (!set) return r.reject(nlohmann::json(set.error()));
    // The line names the event alone; the url and the model stay out of the log.
    kelo::log::info(kTarget, "", {{"event", "ai_endpoint_set"}});
    r.resolve(nullptr);
  };
}

// The provider's models for the active vault's stored preferences (not the selection's snapshot), after
// the provider gate; the exchange runs on the blocking pool.
Body read_list_provider_models(Invocation&, ArgReader&) {
  return [](const CallEnv& e, Responder& r) {
    const auto table = e.app->states().get<ProviderRoutesState>();
    // No snapshot is not an error here: the gate in list_models_gated receives empty preferences
    // and decides what that means.
    auto snapshot = read_prefs(*e.app, e.host->dirs());
    std::optional<protocol::prefs::PrefsView> prefs;
    if (snapshot) prefs = std::move(snapshot->prefs);
    // The closure owns all it uses, the preferences through a shared pointer and the routes as a
    // copy, so it does not depend on this frame. Without managed routes it gets default ones.
    auto handle = e.runtime().spawn_blocking(
        [prefs = std::make_shared<std::optional<protocol::prefs::PrefsView>>(std::move(prefs)),
         routes = table ? table->routes : inf::provider_transport::ProviderRoutes{}]() {
          return inf::list_models_gated(*prefs, routes);
        });
    // Two results are nested: the outer one says whether the pool task finished, the inner one
    // whether the gate and the provider agreed. A task that did not finish is reported as
    // InferenceFailed.
    auto joined = handle.join();
    if (!joined) return reject_engine(r, EngineError::InferenceFailed);
    if (!*joined) return reject_engine(r, joined->error());
    r.resolve(nlohmann::json(**joined));
  };
}

// Each row gives the command's name, what must be present before its body runs, and its reader.
// Bodies that use e.state, such as infer, ask for State; infer_ambient does not touch it and asks
// for Host. The rows marked Inline answer on the invoking thread, so a cancel need not wait for a
// worker while the run it stops is busy.
constexpr CommandRow kRows[] = {
    {"infer", Needs::State, read_infer},
    {"infer_ambient", Needs::Host, read_infer_ambient},
    {"infer_batch", Needs::State, read_infer_batch},
    {"chat_stop", Needs::Host, read_chat_stop},
    {"suggest_tags", Needs::State, read_suggest_tags},
    {"transcribe", Needs::State, whisper_commands::read_transcribe},
    {"read_transcript", Needs::State, whisper_commands::read_read_transcript},
    {"ai_capability_report", Needs::Host, whisper_commands::read_ai_capability_report},
    {"get_ai_endpoint", Needs::Host, read_get_endpoint},
    {"set_ai_endpoint", Needs::Host, read_set_endpoint},
    {"list_provider_models", Needs::State, read_list_provider_models},
    {"get_model_path", Needs::Host, model_commands::read_get_model_path},
    {"set_model_path", Needs::Host, model_commands::read_set_model_path},
    {"remove_model", Needs::Host, model_commands::read_remove_model},
    {"download_model", Needs::Host, model_commands::read_download_model},
    {"cancel_model_download", Needs::Host, model_commands::read_cancel_model_download, plugins::Runs::Inline},
    {"seed_memory_status", Needs::State, read_seed_memory_status},
    {"seed_memory_payload", Needs::State, read_seed_memory_payload},
    {"seed_memory_generate", Needs::State, read_seed_memory_generate},
    {"seed_memory_cancel", Needs::Host, read_seed_memory_cancel, plugins::Runs::Inline},
};

}  // namespace

// Builds the list of local backends and names the default one. The on-device engine is always
// first; the loopback engine joins it, and becomes the default, only when an endpoint with a model
// is stored. With a url but an empty model the list has one entry and the on-device id is
// returned.
std::pair<std::vector<inf::Backend>, std::string_view> resolve_backends(
    const std::optional<std::filesystem::path>& file, inf::DefaultCancel cancel, const inf::OllamaOptions& ollama,
    LocalEngineOptions local) {
  kelo::log::info(kTarget, "AI compute device selected", {{"device", "cpu"}});
  std::vector<inf::Backend> list{{inf::kOnDeviceBackendId, make_local_engine(std::move(local)), inf::BackendClass::InProcessLocal}};
  if (file) {
    const auto endpoint = inf::endpoint_config::read_endpoint(*file);
    // A read error is treated like a missing endpoint, so a damaged file does not keep the plugin
    // from starting.
    if (endpoint && *endpoint && !(*endpoint)->model.empty()) {
      // The engine is handed the file's path, not the url and model just read.
      list.push_back({inf::kLoopbackBackendId, inf::make_configured_ollama_engine(*file, std::move(cancel), ollama),
                      inf::BackendClass::LoopbackLocal});
      return {std::move(list), inf::kLoopbackBackendId};
    }
  }
  return {std::move(list), inf::kOnDeviceBackendId};
}

// Only the command table is built here; the states come into being when the app runs setup.
// Nothing may be looked up in the app before that.
Plugin init(PluginOptions options) {
  auto table = std::make_shared<PluginTableOptions>();
  // Copied now, because options is moved into the setup closure below.
  table->dirs = options.dirs;
  Plugin p = plugins::table_plugin("local-inference", table, kRows);
  p.setup = [options = std::move(options)](App& app) -> kelo::Result<void, std::string> {
    const auto generation = std::make_shared<LockGeneration>();
    // Each call of this function yields a check tied to the lock count of that moment: one made at
    // 4 reports a stop once teardown_on_lock has raised the count to 5.
    inf::DefaultCancel cancel = [generation] { return generation->check_from_now(); };
    LocalEngineOptions local;
    local.app_data_dir = options.dirs.data;
    local.resource_dir = options.models.resource_dir ? options.models.resource_dir() : extraction::resource_dir();
    // cancel is copied, not moved, since the remote backend below needs it too.
    auto [backends, default_id] = resolve_backends(endpoint_file(options.dirs), cancel, options.ollama, std::move(local));
    // One cell goes both to the remote backend and to the state. With two cells the backend would
    // not see the snapshot the state selected on.
    auto cell = std::make_shared<inf::SnapshotCell>();
    // The remote backend reads the same snapshot the selection decides on; its calls without a check of
    // their own stop at the next lock only.
    backends.push_back(inf::remote_backend(cell, cancel, options.provider_routes));
    // Runs after the remote backend was added, so the wrapper sees the full list and may replace
    // any of it. default_id was settled before and is not worked out again.
    if (options.backends_wrap) backends = options.backends_wrap(std::move(backends));
    // The readers below keep a plain pointer and must run only while the app exists.
    App* handle = &app;
    const AppDirs dirs = options.dirs;
    auto state = std::make_shared<LocalInferenceState>(
        LocalInferenceState::with_backends(std::move(backends), default_id)
            .with_snapshot_cell(cell)
            .with_prefs_reader([handle, dirs] { return read_prefs(*handle, dirs); })
            .with_active_vault_reader([handle]() -> std::optional<kelo_core::VaultId> {
              const auto s = handle->states().get<kelo_core::VaultRuntimeState>();
              return s ? s->active_vault_id_now() : std::nullopt;
            }));
    // Commands find these states by type, and several answer StateNotManaged when theirs is
    // missing.
    app.states().manage<LocalInferenceState>(state);
    app.states().manage<CancelRegistry>(std::make_shared<CancelRegistry>());
    app.states().manage<ComputePriority>(std::make_shared<ComputePriority>());
    app.states().manage<kelo_core::plugins::local_inference::seed_memory::SeedJobs>(
        std::make_shared<kelo_core::plugins::local_inference::seed_memory::SeedJobs>());
    // This must be the very object that cancel captured: teardown_on_lock raises the managed one,
    // and a fresh object here would leave the default checks unaware of locks.
    app.states().manage<LockGeneration>(generation);
    app.states().manage<ProviderRoutesState>(std::make_shared<ProviderRoutesState>(options.provider_routes));
    app.states().manage<DownloadCancels>(std::make_shared<DownloadCancels>());
    app.states().manage<TagIdleRelease>(std::make_shared<TagIdleRelease>(options.tag_clock));
    app.states().manage<ModelFilesState>(std::make_shared<ModelFilesState>(ModelFilesState{options.models}));
    app.states().manage<TranscriptionProbes>(std::make_shared<TranscriptionProbes>(options.transcription_probes));
    // A refused capability fails the set-up with text of the form "kind: detail"; the states above
    // are managed by then.
    if (auto added = app.authority().add_capability(runtime_capability_text("local-inference")); !added)
      return kelo::err(std::string(to_string(added.error().kind)) + ": " + added.error().detail);
    return {};
  };
  return p;
}

// Running work is told to stop first, and what it used is invalidated after that. Each state is
// looked up on its own and skipped if absent, so the teardown also works when set-up did not get
// that far.
void teardown_on_lock(App& app) {
  if (const auto registry = app.states().get<CancelRegistry>()) registry->cancel_all();
  // A seeding run holds decrypted excerpts: its model calls stop on this flag.
  if (const auto jobs = app.states().get<kelo_core::plugins::local_inference::seed_memory::SeedJobs>())
    jobs->cancel_all();
  // Reaches the calls that are in no registry and carry only the default check made in init.
  if (const auto generation = app.states().get<LockGeneration>()) generation->value.fetch_add(1);
  if (const auto state = app.states().get<LocalInferenceState>()) {
    // Done before the lock goes on; only the release of the models is left to the pool. That task
    // holds its own reference to the state, and its handle is dropped, so nobody waits for it.
    state->invalidate();
    // The lock does not wait for the engines to let go of their models.
    (void)app.runtime().spawn_blocking([state] { state->invalidate_all_models(); });
  }
}

}  // namespace desktop::local_inference
