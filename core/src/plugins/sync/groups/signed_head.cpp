/*
 * Works out, for one vault and one cycle, which signatures a head may carry and which of this
 * device's keys may make them. The checks run from the cheapest facts to the roster: person
 * identity, group tail, sync state, owner, key tier, sealed roster, device binding. The first one
 * that fails picks a narrower result, and nothing is reported as an error. Later steps use values
 * from earlier ones, since the vault id and epoch from the tail open the roster and derive the
 * bindings key. The helpers above the method build the two early results and translate types.
 */
#include "plugins/sync/groups/signed_head.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/sync/account/authority.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "plugins/sync/cycle/head_authority.hpp"
#include "plugins/sync/groups/roster_trust.hpp"
#include "protocol/identity/group_roster.hpp"

namespace kelo_core::plugins::sync::signed_head {

namespace {

using cycle::AuthorityCause;
using cycle::DeviceResolution;
using cycle::HeadAuthority;
using head_authority::SignedHeadCtx;
using protocol::person_key::PersonKeyPair;
using protocol::person_key::PersonPublicHalf;

// A missing person stays missing: nullopt goes into the context, not an empty key pair.
std::optional<PersonKeyPair> copy_of(const std::unique_ptr<PersonKeyPair>& person) {
  if (!person) return std::nullopt;
  return person->clone();
}

// Only the held flag is filled in, so a caller can still tell a person without a usable vault
// context from no person at all.
HeadAuthority no_context(bool held) {
  HeadAuthority out;
  out.person_identity_held = held;
  return out;
}

// The owner's half is the sole reader here. The person may be absent, in which case the context
// holds no person key and can still name whose heads to accept.
HeadAuthority person_reader(const std::unique_ptr<PersonKeyPair>& person, const SignedHeadCtx::Id16& vault_id,
                            PersonPublicHalf owner, bool held) {
  auto out = HeadAuthority::person_reader(held);
  out.signed_ctx =
      std::make_shared<const SignedHeadCtx>(SignedHeadCtx::person_only_reader(copy_of(person), vault_id, std::move(owner)));
  return out;
}

// An absent code and one that does not decode both give nullopt, so the caller treats them alike
// as an unknown owner.
std::optional<PersonPublicHalf> decoded_half(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  auto decoded = invite::decode_person_identity_code(*code);
  if (!decoded) return std::nullopt;
  return std::move(decoded->public_half);
}

// The cast goes by number, so both enums must keep the same values for the same reasons.
// Reordering or inserting in one alone would still compile and report a wrong cause.
AuthorityCause cause_of(authority::AuthorityMissing m) noexcept {
  // One list, one order.
  return static_cast<AuthorityCause>(static_cast<std::uint8_t>(m));
}

}  // namespace

HeadAuthority CoreHeadContext::signed_head_ctx(const HostCtx& host, const kelo_format::VaultIo& io,
                                               const std::filesystem::path& root, const VaultRuntimeState& state,
                                               const SharedSingletonKey& key, bool owner_key_held) const {
  // 1. The person identity.
  const auto person = state.clone_person_identity();
  // Taken once from the clone, so each result below reports the same answer even if the runtime
  // state changes meanwhile.
  const bool held = person != nullptr;

  // 2. The group tail.
  auto meta = io.read(root / "vault.meta");
  if (!meta) return no_context(held);
  const auto tail = meta_kind::b2b_tail(*meta);
  if (!tail) return no_context(held);
  const SignedHeadCtx::Id16 vault_id = tail->meta.account_number_hash.bytes;
  const std::uint64_t epoch = tail->group_key_epoch;

  // 3. The sync state.
  const auto sync_state = state::read_sync_state(io, root);
  if (!sync_state) return no_context(held);

  // 4. Whose person signature the heads carry.
  std::optional<PersonPublicHalf> owner;
  // With the owner key and a person in memory, the person's own public half is the owner. With the
  // owner key but no person, the stored own code serves; without the owner key, the stored owner
  // code does.
  if (owner_key_held && held) owner = person->public_half();
  else owner = decoded_half(owner_key_held ? sync_state->own_identity_code : sync_state->owner_identity_code);
  if (!owner) return no_context(held);

  // 5. An owner-tier key has no group roster to read.
  if (key.tier() != SingletonTier::Group) return person_reader(person, vault_id, std::move(*owner), held);
  const auto group_key = key.key();

  // 6. The roster.
  const auto sealed = protocol::person_invite::open_group_roster(protocol::subkey::GroupKey(group_key), vault_id, epoch,
                                                                 tail->sealed_group_roster);
  // From here on the owner is known, so a roster that does not open costs the member readers and
  // the device binding, but not the owner's heads.
  if (!sealed) return person_reader(person, vault_id, std::move(*owner), held);

  // 7. This device's key.
  auto at_rest = authority::load_key(store_, kSite);

  // 8. The owner's devices.
  const auto bindings_key = device_binding::bindings_key_for_group(group_key, vault_id, epoch);
  // The owner's devices must be known before the roster is checked, because one of them may have
  // signed it.
  const auto owner_devices = roster_trust::device_halves_for_owner(
      io, root, *owner, &bindings_key, sync_state->owner_device ? &*sync_state->owner_device : nullptr);

  // 9. The roster verifies under the owner or one of the owner's devices.
  const auto roster = protocol::person_invite::verify_group_roster(*owner, owner_devices, *sealed, vault_id);
  if (!roster) return person_reader(person, vault_id, std::move(*owner), held);

  // 10, 11. Readers and the durable device id.
  auto readers = cycle::public_halves_of_live_members(roster->members);
  const auto device_id = device_actor::durable_device_id(host, io, root);

  // 12. This device.
  auto resolved = authority::resolve_device({io, root, bindings_key, readers, device_id}, std::move(at_rest));

  // 13. The context.
  HeadAuthority out;
  out.person_identity_held = held;
  auto ctx = SignedHeadCtx::create(copy_of(person), vault_id, std::move(readers));
  if (auto* bound = std::get_if<std::unique_ptr<authority::BoundDevice>>(&resolved)) {
    auto& b = **bound;
    ctx = SignedHeadCtx::with_device(std::move(ctx), std::move(b.key), b.device_id, std::move(b.signers));
    out.resolution = DeviceResolution::Bound;
    // A bound device carries this cause too, so the resolution, not the cause, tells whether
    // binding worked.
    out.cause = AuthorityCause::NoHeadContext;
  } else {
    auto& unbound = std::get<authority::Unbound>(resolved);
    // Unbound still adds the signers that were found: this device cannot sign, yet heads by other
    // bound devices can be checked.
    ctx = SignedHeadCtx::with_readers(std::move(ctx), std::move(unbound.signers));
    out.resolution = DeviceResolution::Missing;
    out.cause = cause_of(unbound.reason);
  }
  // The facts are read from ctx before the next line moves it away; swapping the two would query a
  // moved-from object.
  out.context = cycle::SignedHeadFacts{true, ctx.holds_device(), ctx.holds_person_with_author_id()};
  out.signed_ctx = std::make_shared<const SignedHeadCtx>(std::move(ctx));
  return out;
}

// Built on first use and then shared; the language makes that first construction thread-safe. The
// source keeps a reference to the key store, so the store must live as long as the source is used.
const cycle::HeadContextSource& core_head_context() {
  static const CoreHeadContext source(device_binding::secret_service_device_key_store());
  return source;
}

}  // namespace kelo_core::plugins::sync::signed_head

namespace kelo_core::plugins::sync::cycle {

const HeadContextSource& default_head_context() { return signed_head::core_head_context(); }

}  // namespace kelo_core::plugins::sync::cycle
