/*
 * Connects the four seeding commands to the seeding code in kelo_core. Each reader takes its
 * arguments at once and returns a body that runs later, looks up the managed states it needs and
 * answers once. Failures of the seeding code go back as JSON made from its error. A run and its
 * cancel share nothing but the managed SeedJobs, where they meet through the job id sent by the
 * caller.
 */
#include "plugins/local_inference/seed_memory.hpp"

#include <nlohmann/json.hpp>

#include "desktop/plugins/local_inference.hpp"
#include "kelo_core/seed_memory.hpp"

namespace desktop::local_inference {

namespace {

namespace seed = kelo_core::plugins::local_inference::seed_memory;
using plugins::Body;
using plugins::CallEnv;

// When the state is missing, the failure has already been answered, so the caller must simply
// return on null.
template <class T>
std::shared_ptr<T> managed(const CallEnv& e, Responder& r, std::string_view name) {
  auto s = e.app->states().get<T>();
  if (!s) r.fail(ShellError::StateNotManaged, std::string(name));
  return s;
}

void reject(Responder& r, const seed::SeedError& e) { r.reject(seed::to_json_value(e)); }

}  // namespace

Body read_seed_memory_status(Invocation&, ArgReader&) {
  return [](const CallEnv& e, Responder& r) {
    const auto inference = managed<LocalInferenceState>(e, r, "LocalInferenceState");
    if (!inference) return;
    const auto status = seed::seed_memory_status(e.env(), *inference);
    if (!status) return reject(r, status.error());
    r.resolve_text(seed::seed_status_json(*status));
  };
}

Body read_seed_memory_payload(Invocation&, ArgReader&) {
  return [](const CallEnv& e, Responder& r) {
    const auto payload = seed::seed_memory_payload(e.env());
    if (!payload) return reject(r, payload.error());
    r.resolve_text(std::string(seed::seed_payload_json(*payload).view()));
  };
}

Body read_seed_memory_generate(Invocation&, ArgReader& args) {
  auto job = args.text("jobId");
  const bool consent = args.boolean("remoteConsent");
  auto channel = args.channel("onProgress");
  return [job = std::move(job), consent, channel = std::move(channel)](const CallEnv& e, Responder& r) {
    const auto inference = managed<LocalInferenceState>(e, r, "LocalInferenceState");
    if (!inference) return;
    const auto jobs = managed<seed::SeedJobs>(e, r, "SeedJobs");
    if (!jobs) return;
    // Blocks until the run ends, so the callback may borrow the channel held by the body.
    const auto result = seed::seed_memory_generate(e.env(), *inference, *jobs, job, consent,
                                                   [&channel](const seed::SeedProgress& p) {
                                                     channel.send(seed::progress_json(p));
                                                   });
    if (!result) return reject(r, result.error());
    r.resolve_text(std::string(seed::seed_result_json(*result).view()));
  };
}

Body read_seed_memory_cancel(Invocation&, ArgReader& args) {
  return [job = args.text("jobId")](const CallEnv& e, Responder& r) {
    // Null is answered even when SeedJobs is not managed. It confirms the request, not the end of
    // the run, which gives its own answer.
    if (const auto jobs = e.app->states().get<seed::SeedJobs>()) jobs->cancel(job);
    r.resolve(nullptr);
  };
}

}  // namespace desktop::local_inference
