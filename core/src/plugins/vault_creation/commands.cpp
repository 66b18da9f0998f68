/*
 * Creates a vault in two steps, begin and commit, joined by a session token. begin checks the
 * person and the password, builds the key material as a session and files it under the token
 * without writing a vault file. commit takes that session out while holding the auth permit,
 * writes vault.meta, then tries the two companion files and, for a person's vault, the binding
 * claim. Writing vault.meta is the turning point: a failure reported before it hands the session
 * back for another try, while later failures are only logged.
 */
#include "plugins/vault_creation/commit.hpp"
#include "plugins/vault_creation/new_vault.hpp"

#include <utility>

#include "kelo_core/plugins/account/store.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo/rng.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_registry.hpp"
#include "kelo_core/plugins/device_binding/claims.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/plugins/vault_unlock/core_neighbours.hpp"
#include "protocol/account/password_policy.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/prefs/codec.hpp"
#include "protocol/vault/attachments_catalog.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::vault_creation {

namespace creation_commands {
namespace {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

constexpr std::string_view kLogTarget = "kelo_core::plugins::vault_creation::commands";

// The three files of a new vault are private and never replace a file that
// is already there.
constexpr kelo_format::WriteOptions kNewVaultFile{.overwrite = false, .private_ = true, .unclobbered = false};

// Logs the refusal and hands the same error back, so a caller can log and return in one
// expression.
AppError refuse(kelo::log::Level level, std::string_view message, std::string_view stage, AppError error) {
  kelo::log::event(level, kLogTarget, message, {{"stage", stage}, {"error_kind", to_string(error.kind)}});
  return error;
}

// vault.prefs and vault.attachments, best effort: the vault opens without
// them (their readers fall back to the defaults).
void write_eager_singletons(const kelo_format::VaultIo& io, const fs::path& dir, const VaultCreationSession& s,
                            const std::optional<Key32>& group_key) {
  namespace subkey = protocol::subkey;
  // The same version goes into the key derivation and the encoders, so a key and the blob it seals
  // cannot drift apart.
  constexpr auto v0_2 = protocol::aead::AadVersion::V0_2;
  // Both files are keyed from the group key when serialize_meta gave one, otherwise from the root
  // key of the session.
  const SharedSingletonKey tier = group_key ? SharedSingletonKey(SingletonTier::Group, group_key->span())
                                            : SharedSingletonKey(SingletonTier::Owner, s.root_key.span());
  // Gets the encoder's result rather than plain bytes, so a failed encode and a failed write are
  // handled in one place. Both are logged and swallowed: neither stops the other file nor reaches
  // the commit.
  auto write_one = [&](const char* name, auto encoded, std::string_view noun, std::string_view written_message) {
    // The == tests below need a string; on the bare const char* they would compare addresses, not
    // text.
    const std::string file(name);
    if (!encoded) {
      kelo::log::warn(kLogTarget,
                      std::string(noun) + " encode failed during eager-write; vault remains usable via the absence fallback",
                      {{"event", file == "vault.prefs" ? "vault_prefs_eager_encode_failed"
                                                       : "vault_attachments_eager_encode_failed"}});
      return;
    }
    auto written = io.write(dir / name, std::move(*encoded), kNewVaultFile);
    if (written) {
      kelo::log::info(kLogTarget, written_message,
                      {{"event", file == "vault.prefs" ? "vault_prefs_eager_written" : "vault_attachments_eager_written"}});
    } else {
      kelo::log::warn(kLogTarget,
                      "vault.meta written but " + std::string(noun) +
                          " eager-write failed; vault remains usable via the absence fallback",
                      {{"event", file == "vault.prefs" ? "vault_prefs_eager_write_failed"
                                                       : "vault_attachments_eager_write_failed"},
                       {"io_failure_kind", kelo_format::to_string(written.error())}});
    }
  };

  // Each file has its own purpose in the derivation, so the two do not share a key although they
  // start from the same secret.
  const Key32 prefs_key = tier.derive(v0_2, subkey::VaultPurpose::PrefsKey);
  write_one("vault.prefs",
            protocol::prefs::codec::encode_prefs_blob_versioned(v0_2, prefs_key.span(), s.vault_account_hash,
                                                                protocol::prefs::PrefsView{}),
            "vault.prefs", "vault.prefs eager-write succeeded with PrefsView::default()");
  const Key32 catalog_key = tier.derive(v0_2, subkey::VaultPurpose::AttachmentsCatalogKey);
  write_one("vault.attachments",
            protocol::attachments_catalog::encode_attachments_catalog_versioned(
                v0_2, catalog_key.span(), s.vault_account_hash, protocol::attachments_catalog::AttachmentsCatalog{}),
            "vault.attachments", "vault.attachments eager-write succeeded with empty catalog");
}

}  // namespace
}  // namespace creation_commands

namespace cc = creation_commands;

// Sorts the caller into one of three cases: a usable person, no person, or a person whose identity
// cannot be used now. NoPerson is reached only when the status holds no state; once a state is
// known, each missing or malformed piece gives PersonLockedOut, so a person never ends up with an
// owner vault by accident.
CreationPersonRequest creation_person_from_host(const CommandEnv& env, const CreationServices& services) {
  // Without a person source a default PersonStatus goes through the checks below; an empty answer
  // from the source itself counts as locked out.
  std::optional<PersonStatus> status =
      services.person ? services.person->person_status_from_host(env.host, env.state) : PersonStatus{};
  if (!status) return PersonLockedOut{};
  if (!status->state) {
    // No person account known, but a sealed identity was made here once:
    // creating an owner vault now would sidestep the person.
    const auto config = env.host.app_config_dir();
    if (!config) return NoPerson{};
    auto marker = env.io.exists(*config / kPersonIdentityMarker);
    if (marker && *marker) return PersonLockedOut{};
    return NoPerson{};
  }
  if (!status->identity_unlocked) return PersonLockedOut{};
  // The status and the key pair come from two separate calls, so the pair is tested even though
  // the status said unlocked.
  auto pair = env.state.clone_person_identity();
  if (!pair || !status->person_id_hex) return PersonLockedOut{};
  // The id must decode to exactly 16 bytes, which is 32 hex digits; with 30 digits the person is
  // treated as locked out.
  auto person_id = kelo::hex::decode_ci<16>(*status->person_id_hex);
  if (!person_id) return PersonLockedOut{};
  CreationPerson person;
  person.account_number = protocol::account_number::account_number_from_person_id(*person_id);
  // Read while `pair` still holds the keys, because the next line moves it away.
  person.fingerprint = pair->fingerprint();
  person.key_pair = std::move(pair);
  person.person_id = *person_id;
  return person;
}

// Assembles the JSON by hand in a SecretString, so the recovery words do not pass through an
// ordinary json value. Nothing is escaped: the words, account number and token must hold no quote,
// backslash or control character. Two words a and b give
// {"phrase":["a","b"],"account_number":"...","session_token":"..."}.
kelo::SecretString to_json_text(const BeginResult& r) {
  kelo::SecretString out;
  out.append("{\"phrase\":");
  if (r.phrase) {
    out.push_back('[');
    for (std::size_t i = 0; i < r.phrase->size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('"');
      out.append((*r.phrase)[i].view());
      out.push_back('"');
    }
    out.push_back(']');
  } else {
    // No recovery phrase is told apart from an empty one: it gives null, not [].
    out.append("null");
  }
  out.append(",\"account_number\":\"");
  out.append(r.account_number);
  out.append("\",\"session_token\":\"");
  out.append(r.session_token);
  out.append("\"}");
  return out;
}

// Runs the checks, reserves a place, builds the session, and files it only once the answer is
// complete. An early return therefore leaves no session behind under a token the caller never
// received.
CreationResult<BeginResult> begin_with(const CommandEnv& env, const CreationServices& services, BeginRequest req) {
  VaultCreationState& sessions = req.sessions;
  kelo::SecretString& password = req.password;
  // Looked up first but judged further down, so a missing data directory or a failed mint is
  // reported ahead of a locked person.
  auto person = creation_person_from_host(env, services);
  const auto data_dir = env.host.app_data_dir();
  if (!data_dir) return kelo::err(AppError::io_failure(kelo_format::IoFailureKind::Other));
  // The job may borrow locals by reference because its result is waited for here.
  auto minted = env.runtime.run_blocking([&] { return vault_registry::mint_unique_vault_id(*data_dir); });
  if (!minted) return kelo::err(AppError(AppErrorKind::JoinFailure));
  const VaultId vault_id = *minted;

  if (std::holds_alternative<PersonLockedOut>(person))
    return kelo::err(cc::refuse(kelo::log::Level::Error,
                                "vault creation refused: a person identity is sealed but its session is locked",
                                "begin_person", AppErrorKind::PersonLocked));
  // Tested before a place is reserved and the session is built, so a short password costs neither.
  if (!protocol::password_policy::validate_min_length(password.view()))
    return kelo::err(cc::refuse(kelo::log::Level::Error,
                                "vault_creation::begin rejected: new password below MIN_PASSWORD_LEN",
                                "weak_new_password", AppErrorKind::WeakNewPassword));

  // Reserved before the build, so a refusal comes before the key derivation work and not after it.
  auto reservation = sessions.try_reserve();
  if (!reservation) return kelo::err(reservation.error());

  // The password and the person move into the job, which leaves req.password spent. The lambda is
  // mutable because the person is moved on again inside it.
  auto built = env.runtime.run_blocking(
      [pw = std::move(password), person = std::move(person), vault_id, kdf = req.kdf]() mutable {
        // `pw` wipes itself when the job ends.
        if (auto* p = std::get_if<CreationPerson>(&person))
          return build_person_session(vault_id, pw.bytes(), kdf, std::move(*p));
        // Only NoPerson can reach this line, since PersonLockedOut was refused before the
        // reservation.
        return build_session(vault_id, pw.bytes(), kdf);
      });
  // The result has two layers: an empty outer one means the job gave no result, while an error in
  // the inner one comes from building the session.
  if (!built) return kelo::err(AppError(AppErrorKind::JoinFailure));
  if (!*built) return kelo::err(built->error());  // the reservation frees its place
  VaultCreationSession session = std::move(**built);

  BeginResult answer;
  if (session.recovery_phrase) {
    answer.phrase.emplace();
    // Cloned because the session keeps its own phrase and is moved into `sessions` below.
    for (const auto& word : session.recovery_phrase->words()) answer.phrase->push_back(word.clone());
  }
  answer.account_number = session.account_number.display;
  kelo_core::rng::OsRng rng;
  auto token = kelo::Uuid::new_v4(rng);
  if (!token) return kelo::err(AppError::from_protocol(protocol::ProtocolError::Csprng));
  answer.session_token = token->to_string();
  // Comes last because it moves the session away. The time is monotonic, so a change of the wall
  // clock does not alter the session's age.
  sessions.commit_reservation(std::move(*reservation), *token, std::move(session),
                                  env.host.monotonic_millis());
  return answer;
}

// Seals a membership section for the new vault.meta, or gives none when a directory, the account
// service, the randomness or the sealing fails. None is not an error: the commit goes on without
// the section.
std::optional<protocol::vault_meta::MembershipSection> eager_membership(const CommandEnv& env,
                                                                        const CreationServices& services,
                                                                        const VaultId& id, const SealInputs& inputs) {
  const auto data_dir = env.host.app_data_dir();
  const auto config_dir = env.host.app_config_dir();
  if (!data_dir || !config_dir || services.account == nullptr) return std::nullopt;
  const auto account = services.account->ensure_vault_membership(*config_dir, *data_dir, id);
  if (!account) return std::nullopt;
  std::array<std::uint8_t, 24> nonce{};
  kelo_core::rng::OsRng rng;
  // Sealing without fresh random bytes could repeat a nonce under the root key, so a failed fill
  // gives up the section instead.
  if (!rng.try_fill_bytes(nonce)) return std::nullopt;
  auto sealed = protocol::vault_meta_v0_2::seal_membership_raw(inputs.root_key.span(), *account,
                                                               inputs.account_number_hash.span(), nonce);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

// Takes the session by value and, on failure, returns it inside CommitJobFailure so that the
// caller can file it again. On success the session is used up, and the result holds claim inputs
// only for a person's vault.
kelo::Result<std::optional<CreationClaimInputs>, CommitJobFailure> commit_with_vault_path(
    const kelo_format::VaultIo& io, const std::filesystem::path& meta_path, VaultCreationSession session,
    std::optional<protocol::vault_meta::MembershipSection> membership, std::uint64_t now_unix_ms) {
  auto serialized = serialize_meta(session, std::move(membership), now_unix_ms);
  if (!serialized) return kelo::err(CommitJobFailure{serialized.error(), std::move(session)});
  // The directory was checked earlier, but a vault.meta that has appeared since then makes this
  // write fail instead of being replaced.
  if (auto written = io.write(meta_path, std::move(serialized->bytes), cc::kNewVaultFile); !written)
    return kelo::err(CommitJobFailure{AppError::io_failure(written.error()), std::move(session)});

  // vault.meta is in place: from here on the commit has succeeded.
  cc::write_eager_singletons(io, meta_path.parent_path(), session, serialized->group_key);
  // Must follow the singleton writes, because it moves out the group key they derive from.
  if (serialized->group_key && session.person)
    return std::optional<CreationClaimInputs>(
        CreationClaimInputs{std::move(*serialized->group_key), std::move(*session.person)});
  // An empty optional is a success too: the vault was written and there is nothing to claim.
  return std::optional<CreationClaimInputs>();
}

// Holds the permit from before the session is taken until return, so the directory check and the
// write fall under one permit. After the take, the failures that still have the session file it
// again under the same token.
CreationResult<std::optional<CreationClaimInputs>> commit_with_permit(
    const CommandEnv& env, VaultCreationState& sessions, const SessionToken& token, const std::filesystem::path& vault_dir,
    std::optional<protocol::vault_meta::MembershipSection> membership) {
  // Tried without waiting, and before the take, so a busy refusal leaves the session where it was.
  auto permit = env.state.auth_permit().try_acquire();
  if (!permit)
    return kelo::err(cc::refuse(kelo::log::Level::Debug,
                                "vault_create commit rejected: another vault.meta-lifecycle op in flight",
                                "auth_permits", AppErrorKind::VaultBusyAuth));
  // Removes the session from the store, so each later failure path has to put it back or it is
  // lost.
  auto taken = sessions.take(token);
  if (!taken)
    return kelo::err(AppError(taken.error() == VaultCreationState::TakeMiss::Expired ? AppErrorKind::SessionExpired
                                                                                     : AppErrorKind::SessionNotFound));
  VaultCreationSession session = std::move(*taken);

  auto present = env.runtime.run_blocking([&] { return vault_artifacts_present(vault_dir); });
  if (!present || !*present) {
    // A job that gave no result has no I/O kind of its own and is reported as Other.
    const auto kind = present ? present->error() : kelo_format::IoFailureKind::Other;
    (void)sessions.try_insert(token, std::move(session));
    return kelo::err(cc::refuse(kelo::log::Level::Error,
                                "commit could not read the vault directory to check for existing artefacts; refusing "
                                "rather than writing over an unreadable path",
                                "commit_artifacts_check", AppError::io_failure(kind)));
  }
  // The outer layers were tested above, so this reads the answer itself: true means vault files
  // already exist there.
  if (**present) {
    (void)sessions.try_insert(token, std::move(session));
    return kelo::err(cc::refuse(kelo::log::Level::Error,
                                "commit attempted on path with existing vault artefacts — frontend routing bypass or "
                                "unclean partial-delete",
                                "commit_artifacts_check", AppErrorKind::VaultArtifactsPresent));
  }

  const auto now_ms = env.host.now_unix_millis();
  // Only `io` is borrowed; the path, session and membership move into the job. If the job gives no
  // result, there is no session left to file again.
  auto job = env.runtime.run_blocking(
      [&io = env.io, path = vault_dir / "vault.meta", s = std::move(session), m = std::move(membership),
       now_ms]() mutable { return commit_with_vault_path(io, path, std::move(s), std::move(m), now_ms); });
  if (!job) return kelo::err(AppError(AppErrorKind::JoinFailure));  // the session went with the job
  if (!*job) {
    // The write did not happen, so the session returned with the error goes back under its token
    // and the commit can be tried again.
    AppError error = job->error().error;
    (void)sessions.try_insert(token, std::move(job->error().session));
    return kelo::err(error);
  }
  return std::move(**job);
}

// Settles the vault id and directory, prepares the membership from the stored session, commits,
// then tries the claim. It gives back the id it used.
CreationResult<std::optional<VaultId>> commit_with(const CommandEnv& env, const CreationServices& services,
                                                   const CommitRequest& req) {
  VaultCreationState& sessions = req.sessions;
  const std::optional<std::string_view> vault_id_text = req.vault_id;
  const std::string_view session_token = req.session_token;
  const auto token = parse_session_token(session_token);
  // A malformed token gets the same answer as an unknown one.
  if (!token) return kelo::err(AppError(AppErrorKind::SessionNotFound));
  // An id in the request wins over the session's own. If neither gives one, the directory lookup
  // receives an empty id and no membership is prepared.
  std::optional<VaultId> target = VaultId::parse_optional(vault_id_text);
  if (!target) target = sessions.peek_vault_id(*token);

  auto dir = env.runtime.run_blocking([&] { return paths::vault_dir_for_id_from_host(env.host, target); });
  if (!dir) return kelo::err(AppError::io_failure(kelo_format::IoFailureKind::Other));
  if (!*dir) return kelo::err(AppError::io_failure(dir->error().kind));
  const std::filesystem::path vault_dir = **dir;

  std::optional<protocol::vault_meta::MembershipSection> membership;
  // Must come before the commit, which takes the session out of the store; peeking leaves it in
  // place.
  if (auto inputs = sessions.peek_seal_inputs(*token); inputs && target)
    membership = eager_membership(env, services, *target, *inputs);

  std::optional<CreationClaimInputs> claim;
  // The permit ends inside this call, so the claim below runs without holding it.
  KELO_TRY(claim, commit_with_permit(env, sessions, *token, vault_dir, std::move(membership)));
  if (claim) {
    // Only logged: the vault exists whatever the claim gives.
    (void)env.runtime.run_blocking([&] {
      (void)device_binding::claim_own_binding_from_creation(env.io, vault_dir, claim->group_key.span(),
                                                            *claim->person.key_pair, env.host, services.claim);
    });
  }
  return target;
}

namespace {

// The neighbours of one creation command.
struct CreationNeighbours {
  // `services` points into `unlock` and `person`, so it must stay declared after them, and a copy
  // of this object would still point into the first one.
  explicit CreationNeighbours(const CommandEnv& env)
      : unlock(env), person(env.io), services{&person, &unlock.account, unlock.claims} {}
  vault_unlock::CoreNeighbours unlock;
  sync::person_account::CorePersonStatusSource person;
  CreationServices services;
};

// The request's services, or else this build's.
template <class Request, class F>
auto with_services(const CommandEnv& env, const Request& req, F run) {
  // Services given in the request replace the built ones entirely; the two sets are not mixed.
  if (req.services) return run(*req.services);
  // Lives on the stack until `run` returns, so `run` must not keep a pointer from the services.
  const CreationNeighbours neighbours(env);
  return run(neighbours.services);
}

}  // namespace

CreationResult<BeginResult> begin(const CommandEnv& env, BeginRequest req) {
  // The request is moved inside the lambda, after with_services has looked at req.services; moving
  // it earlier would empty it too soon.
  return with_services(env, req, [&](const CreationServices& services) { return begin_with(env, services, std::move(req)); });
}

CreationResult<std::optional<VaultId>> commit(const CommandEnv& env, const CommitRequest& req) {
  // The request is only borrowed, so the caller can send it again, for example after
  // VaultBusyAuth, which leaves the session stored.
  return with_services(env, req, [&](const CreationServices& services) { return commit_with(env, services, req); });
}

}  // namespace kelo_core::plugins::vault_creation
