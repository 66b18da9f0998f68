/*
 * Works out where this device's person account stands from three sources: the person-auth record,
 * the identity session and the sealed key pair file. One function gathers them into a
 * PersonStatusView; the others reshape that view as JSON text, as the smaller PersonStatus or as
 * an account number. A missing record is an ordinary answer, while one that cannot be read is an
 * error. No view is kept between calls, so each call reads the sources again.
 */
#include "plugins/sync/people/person_account.hpp"

#include <nlohmann/json.hpp>

#include "kelo_core/plugins/account/person_identity.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "plugins/sync/account/devices.hpp"
#include "plugins/sync/account/invite.hpp"
#include "protocol/account/account_number.hpp"

namespace kelo_core::plugins::sync::person_account {

namespace {

// A key pair file that cannot be looked at counts as present: vault
// creation must not run beside an identity it failed to see.
bool sealed_pair_on_disk(const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = account::sealed_path(host);
  if (!path) return true;
  auto bytes = io.read(*path);
  if (!bytes) return bytes.error() != kelo_format::IoFailureKind::NotFound;
  // An erased frame is a file that is still there but holds no pair, so it counts as absent.
  return !account::is_erased_frame(*bytes);
}

// The tests run from the strongest evidence to the weakest: a token settles it, then the record's
// registered flag, then the bare key file. A record with neither token nor registration gives
// Reserved, and so does a sealed pair without a record; with no record and no pair there is no
// state.
std::optional<PersonAccountState> person_account_state(bool has_record, bool enrolled, bool registered, bool sealed) {
  if (enrolled) return PersonAccountState::Enrolled;
  if (!has_record) return sealed ? std::optional(PersonAccountState::Reserved) : std::nullopt;
  return registered ? PersonAccountState::Pending : PersonAccountState::Reserved;
}

}  // namespace

std::string_view to_string(PersonAccountState s) noexcept {
  switch (s) {
    case PersonAccountState::Reserved:
      return "reserved";
    case PersonAccountState::Pending:
      return "pending";
    case PersonAccountState::Enrolled:
      return "enrolled";
  }
  return "reserved";
}

std::string person_status_json_text(const PersonStatusView& v) {
  // Absent values are written as null, so all six keys appear in every answer, in insertion order
  // because of ordered_json.
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nullptr; };
  nlohmann::ordered_json j;
  j["enrolled"] = v.enrolled;
  j["state"] = v.state ? nlohmann::ordered_json(to_string(*v.state)) : nullptr;
  j["identity_unlocked"] = v.identity_unlocked;
  j["person_id_hex"] = text_or_null(v.person_id_hex);
  j["identity_code"] = text_or_null(v.identity_code);
  j["sealed_keypair_present"] = v.sealed_keypair_present;
  return j.dump();
}

std::optional<std::string> identity_code_from_auth(const person_auth::PersonAuth& auth) {
  auto half = protocol::person_key::PersonPublicHalf::from_parts_hex(auth.kem_ek_hex, auth.ed_pk_hex, auth.mldsa_vk_hex);
  if (!half) return std::nullopt;
  const auto id = devices::hex16(auth.person_id_hex);
  if (!id) return std::nullopt;
  return invite::encode_person_identity_code(*id, *half);
}

kelo::Result<PersonStatusView, SyncDeviceError> person_status_from_host(const HostCtx& host,
                                                                        const kelo_format::VaultIo& io,
                                                                        const VaultRuntimeState& state) {
  const auto path = person_auth::person_auth_path_for_read(host);
  if (!path) return kelo::err(SyncDeviceError::Internal);
  auto read = person_auth::read_person_auth(io, *path);
  if (!read) return kelo::err(SyncDeviceError::Internal);
  const auto& auth = *read;
  const auto session = state.person_identity_status();

  PersonStatusView view;
  std::optional<devices::DeviceId16> record_id;
  if (auth) {
    view.enrolled = !auth->token_hex.empty();
    record_id = devices::hex16(auth->person_id_hex);
    view.identity_code = identity_code_from_auth(*auth);
  }
  // A session for another person, or a record id that does not parse, leaves this false, and the
  // identity code then stays the one built from the record.
  view.identity_unlocked = session && record_id && session->person_id == *record_id;
  if (view.identity_unlocked) {
    view.identity_code = invite::encode_person_identity_code(session->person_id, session->public_half);
  }
  view.sealed_keypair_present = sealed_pair_on_disk(host, io);
  view.state = person_account_state(auth.has_value(), view.enrolled, auth && auth->registered, view.sealed_keypair_present);
  // Encoding the parsed bytes gives 32 lower-case digits; a record whose id does not parse still
  // gets a state but no id.
  if (record_id) view.person_id_hex = kelo::hex::encode_lower(*record_id);
  return view;
}

std::optional<PersonStatus> CorePersonStatusSource::person_status_from_host(
    const HostCtx& host, const VaultRuntimeState& state) {
  // The qualifier is needed: inside the member function the plain name finds the member itself,
  // not the free function that builds the view.
  auto view = person_account::person_status_from_host(host, io_, state);
  if (!view) return std::nullopt;
  PersonStatus out;
  if (view->state) out.state = std::string(to_string(*view->state));
  out.identity_unlocked = view->identity_unlocked;
  out.person_id_hex = std::move(view->person_id_hex);
  return out;
}

kelo::Result<PersonStatusView, SyncDeviceError> sync_person_status(const CommandEnv& env) {
  return person_status_from_host(env.host, env.io, env.state);
}

std::optional<std::string> sync_person_account_number(const CommandEnv& env) {
  auto view = sync_person_status(env);
  // Neither enrolment nor an unlocked identity is needed, only a record with an id that parses.
  if (!view || !view->person_id_hex) return std::nullopt;
  const auto id = devices::hex16(*view->person_id_hex);
  if (!id) return std::nullopt;
  return protocol::account_number::account_number_from_person_id(*id).canonical;
}

}  // namespace kelo_core::plugins::sync::person_account
