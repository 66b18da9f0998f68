// The transcription command and its neighbours. The job decrypts, decodes and transcribes on one blocking
// thread; the decrypted file and the samples are overwritten the moment their step is over, whatever its
// outcome. A transcription that was stopped (by "Stop" or a lock) hands its text so far to the window but
// is neither cached nor indexed: kept, it would be served as the attachment's whole transcript for ever.
#include "plugins/local_inference/whisper_commands.hpp"

#include <nlohmann/json.hpp>

#include "desktop/plugins/extraction.hpp"
#include "desktop/plugins/local_inference.hpp"
#include "desktop/plugins/local_inference/audio.hpp"
#include "desktop/plugins/local_inference/transcription.hpp"
#include "desktop/plugins/notes/attachment_docs.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/local_inference/stage_log.hpp"

namespace desktop::local_inference {

namespace {

namespace inf = kelo_core::inference;
namespace att = kelo_core::plugins::attachments;
using plugins::Body;
using plugins::CallEnv;

// "cause" is written in either case, as null for an available feature, so a reader finds the same
// two keys each time. ordered_json keeps them in the order they are set here.
nlohmann::ordered_json status_json(const FeatureStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["available"] = s.available;
  j["cause"] = s.cause ? nlohmann::ordered_json(std::string(inf::kind(*s.cause))) : nlohmann::ordered_json(nullptr);
  return j;
}

FeatureStatus available() { return {true, std::nullopt}; }
FeatureStatus not_available(EngineError cause) { return {false, cause}; }

// A managed ModelFilesState with a resource_dir function decides alone: its answer goes back even
// when empty. extraction::resource_dir() is asked only when there is no such function.
std::optional<std::filesystem::path> resource_dir_of(App& app) {
  const auto files = app.states().get<ModelFilesState>();
  if (files && files->options.resource_dir) return files->options.resource_dir();
  return extraction::resource_dir();
}

void reject(Responder& r, EngineError e) { r.reject(nlohmann::json(e)); }

}  // namespace

std::string to_json_text(const AiCapabilityReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["compiled"] = true;
  j["backend_id"] = r.backend_id;
  j["backend_class"] = std::string(inf::wire_name(r.backend_class));
  j["generation"] = status_json(r.generation);
  j["transcription"] = status_json(r.transcription);
  j["auto_tag"] = status_json(r.auto_tag);
  return j.dump();
}

// Generation is judged by engine_for(true), transcription and auto-tagging by local_engine(), the
// one transcribe_attachment takes its engine from. The caller looks the models up and passes the
// answers in as the two flags.
AiCapabilityReport capability_report_from(const LocalInferenceState& state, bool generation_recorded,
                                          bool transcription_present) {
  AiCapabilityReport r;
  {
    // The loopback server and a remote provider run a model of their own configuration.
    const auto engine = state.engine_for(true);
    const auto klass = state.class_for(true);
    // One of the three is enough. With no recorded model and an in-process engine that carries
    // none of its own, all three fail and the branches below pick the cause.
    if (generation_recorded || (engine && (*engine)->carries_own_models()) ||
        (klass && *klass != inf::BackendClass::InProcessLocal)) {
      r.generation = available();
    } else if (const auto refusal = state.remote_refusal()) {
      // Asked before the fallback below, which would otherwise report the engine's error or
      // NoModel and hide the refusal.
      r.generation = not_available(*refusal);
    } else {
      r.generation = not_available(engine ? EngineError::NoModel : engine.error());
    }
  }
  // The engine's error wins over a missing model: with no engine, a model that is present changes
  // nothing.
  if (const auto engine = state.local_engine(); !engine)
    r.transcription = not_available(engine.error());
  else
    r.transcription = transcription_present || (*engine)->carries_own_models() ? available() : not_available(EngineError::NoModel);
  // No flag from the caller here: the engine itself says whether its tagging model is there.
  if (const auto engine = state.local_engine(); !engine)
    r.auto_tag = not_available(engine.error());
  else
    r.auto_tag = (*engine)->tag_model_available() ? available() : not_available(EngineError::NoModel);
  r.backend_id = std::string(state.active_id());
  r.backend_class = state.active_class();
  return r;
}

namespace whisper_commands {

namespace {

// What the job ends with: the engine's answer, and whether the job's flag was up when it came.
struct JobOutcome {
  // Starts as a failure, so an outcome that was not filled in reads as TranscriptionFailed and not
  // as an empty transcript.
  EngineResult<std::string> text = kelo::err(EngineError::TranscriptionFailed);
  bool stopped = false;
};

// What the job touches, held by value or shared pointer, since it runs on another thread.
// transcribe_attachment fills the members by position, and the two directories have the same type:
// swapping them would still compile.
struct JobInput {
  std::shared_ptr<kelo_format::StdVaultIo> io;
  std::shared_ptr<const att::TranscriptVault> vault;
  std::string attachment_id;
  CancelToken token;
  IpcChannel channel;
  std::shared_ptr<inf::Engine> engine;
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<std::filesystem::path> resource_dir;
  std::shared_ptr<const TranscriptionProbes> probes;
};

// The samples of the attachment; its decrypted bytes are overwritten before this returns.
EngineResult<kelo::infer::WipingFloats> decoded_samples(const JobInput& in) {
  // Empty until the callback runs, so a read that never called it is told apart from one that did.
  // The Result inside then holds the samples or the decoder's error.
  std::optional<kelo::Result<kelo::infer::WipingFloats, WavError>> samples;
  const auto read = in.vault->with_plaintext(*in.io, in.attachment_id, [&](kelo::SecretBytes& plain) {
    samples.emplace(wav_to_mono_16k(plain));
    // A decoding error does not skip this, as wav_to_mono_16k returns it as a value. The probe
    // comes after, so it sees the buffer as the wipe left it.
    kelo::secure_wipe(plain.data(), plain.size());
    if (in.probes && in.probes->audio_wiped) in.probes->audio_wiped(plain);
  });
  if (!read || !samples) return kelo::err(EngineError::TranscriptionFailed);
  if (!*samples)
    return kelo::err(samples->error() == WavError::TooLong ? EngineError::AudioTooLong : EngineError::TranscriptionFailed);
  return std::move(**samples);
}

// A failure to decode returns at once: there are no samples to wipe then. A stopped job still
// returns its text; the stopped flag is what keeps it out of the cache here and out of the index
// in read_transcribe.
JobOutcome run_job(const JobInput& in) {
  auto samples = decoded_samples(in);
  if (!samples) return {kelo::err(samples.error()), false};
  JobOutcome out;
  out.text = in.engine->transcribe_streaming(*samples, guarded_on_token(in.token, in.channel));
  // The second look further down can only add to this one, so a stop seen here counts whatever the
  // token reads later.
  out.stopped = in.token->load();
  // The size is in bytes: 16,000 samples are 64,000 bytes, and size() alone would leave three
  // quarters of them. It has to run before clear(), after which size() is 0 and nothing would be
  // overwritten.
  kelo::secure_wipe(samples->data(), samples->size() * sizeof(float));
  if (in.probes && in.probes->samples_wiped) in.probes->samples_wiped(*samples);
  // clear() keeps the memory; shrink_to_fit() asks for its release before the transcript is
  // stored.
  samples->clear();
  samples->shrink_to_fit();
  // Asked again: a lock since the engine answered raised the flag too, and its vault is written no more.
  out.stopped = out.stopped || in.token->load();
  // Best effort: a cache that cannot be written leaves the answer.
  if (out.text && !out.stopped)
    (void)in.vault->store_transcript(*in.io, in.attachment_id, *out.text,
                                     model_store::transcription_model_hash_for(in.app_data_dir, in.resource_dir));
  return out;
}

struct TranscribeStates {
  std::shared_ptr<LocalInferenceState> inference;
  std::shared_ptr<CancelRegistry> registry;
  std::shared_ptr<ComputePriority> priority;
};

// The job's answer and whether its transcript was kept (then it is indexed).
struct Answered {
  EngineResult<std::string> text = kelo::err(EngineError::TranscriptionFailed);
  bool kept = false;
};

// The guard belongs to the caller, so the token stays registered after this returns, while the
// notes are indexed. It is still empty when the vault's directory, the preferences or the switch
// ended the call.
Answered transcribe_attachment(const CallEnv& e, const TranscribeStates& s, const std::string& id,
                               const IpcChannel& channel, std::optional<CancelGuard>& guard) {
  const auto active = e.state->active_vault_id();
  const auto prefs_root = kelo_core::paths::vault_dir_for_id_from_host(*e.host, active);
  if (!prefs_root) return {kelo::err(EngineError::VaultLocked)};
  const auto prefs = kelo_core::plugins::prefs::commands::prefs_read_with_dir(*prefs_root, *e.state, *e.io);
  if (!prefs) return {kelo::err(EngineError::VaultLocked)};
  if (!prefs->transcription_enabled) return {kelo::err(EngineError::FeatureOff)};
  // Registered before the vault is opened and the engine fetched, so a stop that comes during
  // those steps already raises the flag run_job reads.
  guard.emplace(s.registry->begin(CancelReach::Stoppable));
  auto vault = att::TranscriptVault::of_active(*e.state, *e.host);
  if (!vault) return {kelo::err(vault.error() == att::AttachmentReadError::Locked ? EngineError::VaultLocked
                                                                                 : EngineError::TranscriptionFailed)};
  auto engine = s.inference->local_engine();
  if (!engine) return {kelo::err(engine.error())};
  JobInput in{e.io,
              std::make_shared<const att::TranscriptVault>(std::move(*vault)),
              id,
              guard->token(),
              channel,
              std::move(*engine),
              e.host->dirs().data,
              resource_dir_of(*e.app),
              e.app->states().get<TranscriptionProbes>()};
  auto handle = e.runtime().spawn_blocking([in = std::move(in)] { return run_job(in); });
  // Waits until the job is over, which keeps the caller's guard and claim alive for the whole of
  // it.
  auto joined = handle.join();
  if (!joined) {
    kelo::log::warn(kAiLogTarget, "", {{"stage", "transcribe"}, {"event", "join_failed"},
                                       {"error_kind", inf::kind(EngineError::TranscriptionFailed)}});
    return {kelo::err(EngineError::TranscriptionFailed)};
  }
  // The same test run_job makes before store_transcript. The two must change together, or cache
  // and index would differ on which transcripts count.
  const bool kept = joined->text.has_value() && !joined->stopped;
  return {std::move(joined->text), kept};
}

}  // namespace

Body read_transcribe(Invocation&, ArgReader& args) {
  auto id = args.text("attachmentId");
  auto channel = args.channel("onSegment");
  return [id = std::move(id), channel = std::move(channel)](const CallEnv& e, Responder& r) {
    const TranscribeStates s{e.app->states().get<LocalInferenceState>(), e.app->states().get<CancelRegistry>(),
                             e.app->states().get<ComputePriority>()};
    if (!s.inference) return r.fail(ShellError::StateNotManaged, "LocalInferenceState");
    if (!s.registry) return r.fail(ShellError::StateNotManaged, "CancelRegistry");
    if (!s.priority) return r.fail(ShellError::StateNotManaged, "ComputePriority");
    // The claim and the job last while the notes are indexed again, and go before the answer (a caller
    // that reads the count or the registry afterwards sees them gone).
    auto answered = [&] {
      // Declared before the guard, so it is released after it; both end with this lambda, once its
      // result is built.
      const ForegroundClaim claim(s.priority);
      std::optional<CancelGuard> guard;
      auto a = transcribe_attachment(e, s, id, channel, guard);
      if (a.kept) {
        // Refresh first, then persist: the other order would save an index without the new
        // transcript. Without managed hooks the index is refreshed but not persisted here.
        search_sync::refresh_attachment_docs_for(*e.app, id);
        if (const auto hooks = e.app->states().get<kelo_core::VaultLifecycleHooks>()) hooks->persist_search_index(*e.state);
      }
      return a;
    }();
    if (!answered.text) return reject(r, answered.text.error());
    // The responder needs the text intact, so the wipe comes after it.
    r.resolve_secret_text(*answered.text);
    kelo::wipe_string(*answered.text);
  };
}

Body read_read_transcript(Invocation&, ArgReader& args) {
  auto id = args.text("attachmentId");
  return [id = std::move(id)](const CallEnv& e, Responder& r) {
    auto handle = e.runtime().spawn_blocking(
        [io = e.io, state = e.state, host = e.host, id] { return att::read_active_transcript(*state, *host, *io, id); });
    auto joined = handle.join();
    // Three layers are unwrapped in turn: whether the thread finished, whether the read succeeded,
    // whether there is a transcript. Each test must pass before the next one may dereference.
    if (!joined) return reject(r, EngineError::TranscriptionFailed);
    if (!*joined)
      return reject(r, joined->error() == att::AttachmentReadError::Locked ? EngineError::NotReady
                                                                          : EngineError::TranscriptionFailed);
    // An attachment without a stored transcript is no error: the answer is null, which differs
    // from an empty text.
    if (!**joined) return r.resolve(nullptr);
    r.resolve_secret_text(***joined);
    kelo::wipe_string(***joined);
  };
}

Body read_ai_capability_report(Invocation&, ArgReader&) {
  return [](const CallEnv& e, Responder& r) {
    const auto inference = e.app->states().get<LocalInferenceState>();
    if (!inference) return r.fail(ShellError::StateNotManaged, "LocalInferenceState");
    // Has to come before capability_report_from, which reads this same state.
    inference->refresh();
    const std::filesystem::path data = e.host->dirs().data.value_or(std::filesystem::path("."));
    std::optional<std::filesystem::path> shipped;
    if (const auto res = resource_dir_of(*e.app)) shipped = model_store::bundled_model(*res, {"models", "whisper", "model.gguf"});
    const auto transcription = model_store::selected_model(data, ModelRole::Transcription);
    // A selected model counts, and so does an empty selection with a shipped file. A selection
    // that could not be read counts as absent, shipped file or not.
    const bool transcription_present = transcription && (transcription->has_value() || shipped.has_value());
    const auto generation = model_store::selected_model(data, ModelRole::Generation);
    // No shipped file stands in here: only a recorded selection counts.
    const bool generation_recorded = generation && generation->has_value();
    r.resolve_text(to_json_text(capability_report_from(*inference, generation_recorded, transcription_present)));
  };
}

}  // namespace whisper_commands

}  // namespace desktop::local_inference
