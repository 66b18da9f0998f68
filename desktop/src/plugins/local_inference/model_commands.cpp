// The model-file commands: thin over the store, with every backend told to drop its loaded models when a
// file may change; and the tag-model download, run on the blocking pool and cancelled by its id.
#include "plugins/local_inference/model_commands.hpp"

#include <nlohmann/json.hpp>

#include "desktop/plugins/extraction.hpp"
#include "desktop/plugins/local_inference_models.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/local_inference.hpp"

namespace desktop::local_inference::model_commands {

namespace {

namespace ms = model_store;
using plugins::Body;
using plugins::CallEnv;
using K = ModelStoreError::Kind;
using kelo_core::plugins::local_inference::LocalInferenceState;
using kelo_core::inference::model_download::ModelDownloadErrorKind;

// Bytes that are not valid UTF-8 are decoded lossily here, because nlohmann::json by default
// throws when it serialises a string that is not valid UTF-8.
std::string path_text(const fs::path& p) { return kelo::utf8::decode_lossy(p.native()); }

// The error goes out in the shape to_json gives it: a plain string for most kinds, an object for
// Io.
void reject_store(Responder& r, const ModelStoreError& e) { r.reject(nlohmann::json(e)); }

// Without a managed ModelFilesState the default options apply, so the commands work with no setup.
// The options come back as a copy, which the caller may keep after the state pointer is gone.
ModelFilesOptions options_of(const CallEnv& e) {
  const auto s = e.app->states().get<ModelFilesState>();
  return s ? s->options : ModelFilesOptions{};
}

// A resource_dir callback in the options takes precedence over the application's own lookup.
// Either may give none, and then there is no bundled model to offer.
std::optional<fs::path> resource_dir_of(const ModelFilesOptions& o) {
  return o.resource_dir ? o.resource_dir() : desktop::extraction::resource_dir();
}

// The store call on the blocking pool; a task that threw or was dropped is Io Other.
template <class T, class F>
StoreResult<T> on_blocking_pool(const CallEnv& e, F&& f) {
  // The caller waits in join, so the pool takes the file work but the command still answers in
  // order. Two failures are layered: an empty join becomes Io Other here, while the store's own
  // error travels inside the returned result.
  auto joined = e.runtime().spawn_blocking(std::forward<F>(f)).join();
  if (!joined) return kelo::err(ModelStoreError::io_error(IoFailureKind::Other));
  return std::move(*joined);
}

}  // namespace

// The argument is read at once and moved into the body, which runs later and must not hold on to
// args. The role is parsed only in the body, where a Responder exists to carry the InvalidRole
// rejection.
Body read_get_model_path(Invocation&, ArgReader& args) {
  auto role_text = args.text("role");
  return [role_text = std::move(role_text)](const CallEnv& e, Responder& r) {
    const auto role = parse_model_role(role_text);
    if (!role) return reject_store(r, ModelStoreError::of(K::InvalidRole));
    const auto data = e.host->dirs().data;
    if (!data) return reject_store(r, ModelStoreError::io_error(IoFailureKind::Other));
    // This reads the marker only; it does not check that the recorded file still exists, so the
    // answer may name a file that has since gone.
    const auto chosen = ms::selected_model(*data, *role);
    if (!chosen) return reject_store(r, chosen.error());
    std::optional<fs::path> answer = *chosen;
    // Only transcription has a bundled fallback, and only when no choice is recorded. The path
    // parts must match those in transcription_model_hash_for, or the path shown and the digest
    // would belong to different files.
    if (!answer && *role == ModelRole::Transcription) {
      if (const auto res = resource_dir_of(options_of(e))) answer = ms::bundled_model(*res, {"models", "whisper", "model.gguf"});
    }
    // Having no model is a normal answer, null, and not a rejection.
    if (!answer) return r.resolve(nullptr);
    r.resolve(nlohmann::json(path_text(*answer)));
  };
}

Body read_set_model_path(Invocation&, ArgReader& args) {
  auto role_text = args.text("role");
  auto path = args.text("path");
  return [role_text = std::move(role_text), path = std::move(path)](const CallEnv& e, Responder& r) {
    const auto role = parse_model_role(role_text);
    if (!role) return reject_store(r, ModelStoreError::of(K::InvalidRole));
    const auto data = e.host->dirs().data;
    if (!data) return reject_store(r, ModelStoreError::io_error(IoFailureKind::Other));
    // For transcription the store hashes the whole file before it records the choice, which can
    // take long for a large model; hence the pool. The lambda holds its own copies of its inputs.
    const auto recorded = on_blocking_pool<fs::path>(
        e, [data = *data, role = *role, path] { return ms::set_selected_model(data, role, fs::path(path)); });
    if (!recorded) return reject_store(r, recorded.error());
    // Loaded models are dropped only once the new choice is recorded, so a refused path leaves the
    // running engines as they were.
    if (const auto state = e.app->states().get<LocalInferenceState>()) state->invalidate_all_models();
    // The answer is the normalised path as recorded, which may differ from the text sent:
    // "/m/./a.gguf" comes back as "/m/a.gguf".
    r.resolve(nlohmann::json(path_text(*recorded)));
  };
}

Body read_remove_model(Invocation&, ArgReader& args) {
  auto role_text = args.text("role");
  return [role_text = std::move(role_text)](const CallEnv& e, Responder& r) {
    const auto role = parse_model_role(role_text);
    if (!role) return reject_store(r, ModelStoreError::of(K::InvalidRole));
    const auto data = e.host->dirs().data;
    if (!data) return reject_store(r, ModelStoreError::io_error(IoFailureKind::Other));
    // Before any file goes, so no engine holds one that is being deleted.
    if (const auto state = e.app->states().get<LocalInferenceState>()) state->invalidate_all_models();
    // If the removal fails, the loaded models have already been dropped; the command reports the
    // store's error and does not bring them back.
    const auto removed = on_blocking_pool<void>(e, [data = *data, role = *role] { return ms::remove_selected_model(data, role); });
    if (!removed) return reject_store(r, removed.error());
    r.resolve(nullptr);
  };
}

// The checks run from cheap to costly: artifact, id, data directory, managed states, and last the
// claim on the id. Nothing is downloaded or invalidated until all of them pass.
Body read_download_model(Invocation&, ArgReader& args) {
  auto artifact = args.text("artifact");
  auto id = args.text("downloadId");
  return [artifact = std::move(artifact), id = std::move(id)](const CallEnv& e, Responder& r) {
    const auto reject = [&r](const ModelDownloadCommandError& err) { r.reject(nlohmann::json(err)); };
    const auto options = options_of(e);
    const std::optional<ModelBundle> bundle = options.tag_bundle ? *options.tag_bundle : tag_bundle_of_build();
    // A build or option set with no bundle answers unknown_artifact to every request, the same as
    // a name that does not match.
    if (!bundle || artifact != bundle->artifact) return reject(ModelDownloadCommandError::unknown_artifact());
    // The id has to be a single path component because it takes part in naming the staging
    // directory: "a1" passes, "../a1" and an empty id do not. The refusal reuses the InvalidRole
    // kind.
    if (!ms::is_bare_name(id)) return reject(ModelDownloadCommandError::of(ModelStoreError::of(K::InvalidRole)));
    const auto data = e.host->dirs().data;
    if (!data) return reject(ModelDownloadCommandError::of(ModelStoreError::io_error(IoFailureKind::Other)));
    // Both states are looked up before begin, so a missing one fails the call without an id having
    // been claimed.
    const auto cancels = e.app->states().get<DownloadCancels>();
    const auto state = e.app->states().get<LocalInferenceState>();
    if (!cancels) return r.fail(ShellError::StateNotManaged, "DownloadCancels");
    if (!state) return r.fail(ShellError::StateNotManaged, "LocalInferenceState");
    auto begun = cancels->begin(id);
    // A second download under a running id would share its staging directory: refused before anything
    // is touched.
    if (!begun) return reject(ModelDownloadCommandError::of(ModelDownloadError{ModelDownloadErrorKind::BadRequest, 0}));
    App* app = e.app;
    // The throttle is shared because the pool task reports through it during the download and this
    // body calls it once more with the full size after the join. Those uses do not overlap, as the
    // body waits in between.
    auto progress = std::make_shared<ProgressThrottle>(
        options.clock, bundle->expected_bytes, [app, id, artifact = bundle->artifact, total = bundle->expected_bytes](std::uint64_t n) {
          app->emit(kProgressEvent, progress_json(id, artifact, n, total));
        });
    // Models are dropped here, before the install can replace files, and again after success,
    // since an engine may have loaded the old model while the download ran.
    state->invalidate_all_models();
    const ReleaseEndpoint endpoint = options.endpoint ? *options.endpoint : release_endpoint_of_build();
    // The task gets copies of the directory, bundle, id and endpoint, and a cancel check built on
    // the flag from begin. That flag is how read_cancel_model_download, running as another call,
    // reaches this task.
    auto joined = e.runtime()
                      .spawn_blocking([data = *data, bundle = *bundle, id, cancelled = cancelled_fn(begun->flag), progress,
                                       downloader = options.downloader, endpoint] {
                        return download_and_install(data, bundle, id, cancelled,
                                                    [progress](std::uint64_t n) { (*progress)(n); }, downloader, endpoint);
                      })
                      .join();
    // What begin returned is given up as soon as the task has ended and before its result is
    // looked at, so the success path and both failure paths below all pass through it.
    begun.reset();
    if (!joined) return reject(ModelDownloadCommandError::of(ModelStoreError::io_error(IoFailureKind::Other)));
    // The outer test covers a task that threw or was dropped; this one covers an error the
    // download or install returned itself, which is passed on unchanged.
    if (!*joined) return reject(joined->error());
    (*progress)(bundle->expected_bytes);
    state->invalidate_all_models();
    r.resolve(nlohmann::json(path_text(**joined)));
  };
}

Body read_cancel_model_download(Invocation&, ArgReader& args) {
  auto id = args.text("downloadId");
  return [id = std::move(id)](const CallEnv& e, Responder& r) {
    const auto cancels = e.app->states().get<DownloadCancels>();
    // With no managed DownloadCancels the answer is false and not a failure, unlike the download
    // command, which cannot run without it.
    r.resolve(nlohmann::json(cancels ? cancels->cancel(id) : false));
  };
}

}  // namespace desktop::local_inference::model_commands
