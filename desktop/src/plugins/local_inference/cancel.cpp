/*
 * Tracks running jobs by number, each with a shared flag that cancelling sets and the work polls.
 * The guard from begin() removes its job when destroyed; cancelling leaves the entry in place
 * until then.
 */
#include "desktop/plugins/local_inference.hpp"

#include <nlohmann/json.hpp>

namespace desktop::local_inference {

CancelGuard::~CancelGuard() {
  if (registry_) registry_->end(job_);
}

kelo_core::inference::CancelCheck CancelGuard::request_cancel() const {
  // Captures the token itself, so the check stays usable after the guard is gone.
  return kelo_core::inference::make_cancel_check([t = token_] { return t->load(); });
}

CancelGuard CancelRegistry::begin(CancelReach reach) {
  // Numbers rise, so the reverse walk in cancel_newest meets the latest job first.
  const std::uint64_t job = next_.fetch_add(1);
  auto token = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    jobs_[job] = Entry{reach, token};
  }
  // The guard shares ownership of the registry, which must itself be held by a shared_ptr.
  return CancelGuard(shared_from_this(), std::move(token), job);
}

bool CancelRegistry::cancel_newest() {
  std::lock_guard lock(mu_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    if (it->second.reach != CancelReach::Stoppable) continue;
    it->second.token->exchange(true);
    return true;
  }
  return false;
}

void CancelRegistry::cancel_all() {
  std::lock_guard lock(mu_);
  for (auto& [job, entry] : jobs_) entry.token->exchange(true);
}

bool CancelRegistry::any_cancelled() const {
  std::lock_guard lock(mu_);
  for (const auto& [job, entry] : jobs_)
    if (entry.token->load()) return true;
  return false;
}

std::size_t CancelRegistry::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void CancelRegistry::end(std::uint64_t job) {
  std::lock_guard lock(mu_);
  jobs_.erase(job);
}

kelo_core::inference::TokenCallback guarded_on_token(CancelToken token, IpcChannel channel) {
  return [token = std::move(token), channel = std::move(channel)](std::string_view piece) {
    // True asks the generator to stop, and the piece in hand is not sent.
    if (token->load()) return true;
    channel.send(nlohmann::json(std::string(piece)).dump());
    return false;
  };
}

}  // namespace desktop::local_inference
