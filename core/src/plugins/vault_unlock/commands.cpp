/*
 * Entry points for unlocking by password or by person phrase. Both wrap the secret in its
 * credential type and pass it to unlock_from_host_credential, with the request's neighbours or
 * with ones built for this call.
 */
#include "kelo_core/vault_unlock.hpp"

#include "kelo_core/plugins/vault_open/unlock.hpp"
#include "kelo_core/plugins/vault_unlock/core_neighbours.hpp"
#include "protocol/account/phrase.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {

// The request's neighbours, or else this build's.
template <class F>
UnlockResult<void> with_neighbours(const CommandEnv& env, const UnlockRequest& req, F run) {
  if (req.neighbours) return run(*req.neighbours);
  CoreNeighbours core(env);
  return run(core.unlock());
}

}  // namespace

UnlockResult<void> unlock(const CommandEnv& env, UnlockRequest req) {
  return with_neighbours(env, req, [&](const UnlockNeighbours& neighbours) {
    return unlock_from_host_credential(env, neighbours, req.vault_id, PasswordCredential{std::move(req.credential)});
  });
}

UnlockResult<void> unlock_with_person_phrase(const CommandEnv& env, UnlockRequest req) {
  auto normalized = protocol::phrase::normalize_user_phrase(req.credential.view());
  // The typed phrase is wiped once its normalised copy exists. The wipe must stay after the
  // normalisation, which reads the phrase through a view.
  req.credential.wipe();
  return with_neighbours(env, req, [&](const UnlockNeighbours& neighbours) {
    return unlock_from_host_credential(env, neighbours, req.vault_id, PersonPhraseCredential{std::move(normalized)});
  });
}

}  // namespace kelo_core::plugins::vault_unlock
