/*
 * Builds a JSON account of the active vault's sync identity. The reader gathers facts in order:
 * the vault root, the frame of vault.meta, a copy of the keys, and the signed-head step when the
 * earlier facts allow it. A separate function without I/O turns those facts into the report,
 * taking the first situation that fits. Whatever was not established keeps its default, so it
 * comes out as unknown or null and not as a guess.
 */
#include "plugins/sync/commands/doctor.hpp"

#include <algorithm>

#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/sync_commands.hpp"
#include "kelo_core/vault_paths.hpp"
#include "plugins/sync/groups/signed_head.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::doctor {

namespace {

using cycle::AuthorityCause;

// The table is indexed by the enumerator's value, so its order must match the enum in the header
// and a new enumerator needs its name at the same position. The same holds for the other name
// tables in this file.
std::string_view authority_name(AuthorityState s) noexcept {
  static constexpr std::string_view kNames[] = {"locked",     "not_applicable", "unknown",
                                                "person_key", "device_key",     "missing"};
  return kNames[static_cast<std::size_t>(s)];
}
std::string_view binding_name(BindingState s) noexcept {
  static constexpr std::string_view kNames[] = {"verified", "unverified", "names_other_key",
                                                "absent",   "orphaned",   "unknown"};
  return kNames[static_cast<std::size_t>(s)];
}
std::string_view key_name(KeyAtRestState s) noexcept {
  static constexpr std::string_view kNames[] = {"present", "absent", "unreadable", "unknown"};
  return kNames[static_cast<std::size_t>(s)];
}

void put_bool(std::string& out, const std::optional<bool>& v) {
  out += !v ? "null" : (*v ? "true" : "false");
}

struct ByCause {
  BindingState binding;
  KeyAtRestState key;
  std::optional<bool> device_id_adopted;
};

// Translates the cause given by the signed-head step into what it implies about the binding row,
// the key and the device id. NoDeviceId, for example, tells nothing about a row or a key, so both
// stay unknown.
ByCause by_cause(AuthorityCause c) noexcept {
  using B = BindingState;
  using K = KeyAtRestState;
  switch (c) {
    case AuthorityCause::NoPersonSession: return {B::Unknown, K::Present, true};
    case AuthorityCause::NoDeviceId: return {B::Unknown, K::Unknown, false};
    case AuthorityCause::NoKeyAtRest: return {B::Absent, K::Absent, true};
    case AuthorityCause::KeyUnreadable: return {B::Unknown, K::Unreadable, true};
    case AuthorityCause::NoBindingRow: return {B::Absent, K::Present, true};
    case AuthorityCause::RowNamesDifferentKey: return {B::NamesOtherKey, K::Present, true};
    case AuthorityCause::RowUnverified: return {B::Unverified, K::Present, true};
    case AuthorityCause::KeyMissingWhileBound: return {B::Orphaned, K::Absent, true};
    case AuthorityCause::NoHeadContext:
    case AuthorityCause::None: break;
  }
  return {B::Unknown, K::Unknown, std::nullopt};
}

}  // namespace

std::string_view generation_name(VaultGeneration g) noexcept {
  static constexpr std::string_view kNames[] = {"NTV5", "NTV6",   "NTV7",       "NTV8",
                                                "KLV1", "absent", "unreadable", "unknown"};
  return kNames[static_cast<std::size_t>(g)];
}

Frame Frame::of(std::span<const std::uint8_t> bytes) noexcept {
  Frame f;
  // Too short to hold a magic: the generation stays Unknown and no tail is looked for.
  if (bytes.size() < 4) return f;
  const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 4);
  static constexpr std::string_view kMagics[] = {"NTV5", "NTV6", "NTV7", "NTV8", "KLV1"};
  const auto* hit = std::find(std::begin(kMagics), std::end(kMagics), magic);
  // The position in kMagics is the enum value: KLV1 is at index 4, which is VaultGeneration::Klv1.
  // The table must therefore follow the first five enumerators.
  if (hit != std::end(kMagics)) f.generation = static_cast<VaultGeneration>(hit - std::begin(kMagics));
  // The tail is looked for even when the magic was not recognised, so an Unknown generation can
  // still have one.
  f.group_tail = protocol::vault_meta_v0_2::has_b2b_tail(bytes);
  return f;
}

// The text is put together without JSON escaping, so the names inserted must not contain quotes,
// backslashes or control characters.
std::string VaultDoctor::to_json() const {
  std::string out = "{\"generation\":\"";
  out += generation_name(generation);
  out += "\",\"authority\":{\"state\":\"";
  out += authority_name(authority);
  out += '"';
  if (authority == AuthorityState::Missing) {
    out += ",\"cause\":\"";
    // A Missing report shows a reason even if the cause was left at None.
    out += cycle::cause_name(cause == AuthorityCause::None ? AuthorityCause::NoHeadContext : cause);
    out += '"';
  }
  out += "},\"binding\":\"";
  out += binding_name(binding);
  out += "\",\"key_at_rest\":\"";
  out += key_name(key_at_rest);
  out += "\",\"session\":{\"person_held\":";
  put_bool(out, person_held);
  out += ",\"device_id_adopted\":";
  put_bool(out, device_id_adopted);
  out += "}}";
  return out;
}

VaultDoctor report(const Examined& seen, const std::optional<cycle::HeadAuthority>& authority) {
  VaultDoctor d;
  d.generation = seen.generation;
  // When the file exists but could not be read, only the generation is reported and the rest keeps
  // its defaults.
  if (!seen.examined) return d;
  if (!seen.group_tail) {
    d.authority = AuthorityState::NotApplicable;
    // Without a group tail there is no binding to expect, so a missing vault.meta also reads as
    // Absent. Only an unrecognised frame leaves the question open.
    d.binding = seen.generation == VaultGeneration::Unknown ? BindingState::Unknown : BindingState::Absent;
    return d;
  }
  if (!seen.keys || !authority) {
    d.authority = AuthorityState::Locked;
    return d;
  }
  const auto& a = *authority;
  d.person_held = a.person_identity_held;
  // Tested before the person identity, so the device key is the one reported when both are
  // available.
  if (a.resolution == cycle::DeviceResolution::Bound) {
    d.authority = AuthorityState::DeviceKey;
    d.binding = BindingState::Verified;
    d.key_at_rest = KeyAtRestState::Present;
    d.device_id_adopted = true;
    return d;
  }
  const bool context = a.context.has_value();
  if (a.person_identity_held && context) {
    d.authority = AuthorityState::PersonKey;
  } else {
    d.authority = AuthorityState::Missing;
    // A missing context outranks the step's own cause. With a context but no person identity, that
    // cause is shown as it is.
    d.cause = context && !a.person_identity_held ? a.cause : AuthorityCause::NoHeadContext;
  }
  // This uses the step's cause and not d.cause, so the binding and key facts are still filled in
  // when the report says PersonKey or NoHeadContext.
  const auto facts = by_cause(a.cause);
  d.binding = facts.binding;
  d.key_at_rest = facts.key;
  d.device_id_adopted = facts.device_id_adopted;
  return d;
}

std::optional<VaultDoctor> read(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                const cycle::HeadContextSource& source) {
  // 1. The vault root.
  auto root = paths::active_vault_root_io_from_host(host, state.active_vault_id());
  if (!root) return std::nullopt;

  // 2. vault.meta.
  Examined seen;
  if (auto meta = io.read(*root / "vault.meta")) {
    const auto frame = Frame::of(*meta);
    // The last field, keys, is false for now and is set once the slot has been looked at.
    seen = {frame.generation, true, frame.group_tail, false};
  } else if (meta.error() == kelo_format::IoFailureKind::NotFound) {
    seen = {VaultGeneration::Absent, true, false, false};
  } else {
    seen = {VaultGeneration::Unreadable, false, false, false};
  }

  // 3. The keys, copied under a brief read guard.
  std::optional<SharedSingletonKey> key;
  bool owner_key_held = false;
  {
    auto guard = state.slot_read_active();
    if (const auto* unlocked = guard->unlocked()) {
      // Both values are taken under one guard, so they describe the same unlocked slot, and the
      // signed-head step can use them after the guard is released.
      key.emplace(unlocked->shared_singleton_key());
      owner_key_held = unlocked->root_key.has_value();
    }
  }
  seen.keys = key.has_value();

  // 4. The signed-head step, only where it can say anything.
  std::optional<cycle::HeadAuthority> authority;
  // When the step is skipped, authority stays empty. The report then settles on unexamined, not
  // applicable or locked before it would need it.
  if (seen.examined && seen.group_tail && key)
    authority = source.signed_head_ctx(host, io, *root, state, *key, owner_key_held);
  return report(seen, authority);
}

}  // namespace kelo_core::plugins::sync::doctor

namespace kelo_core::plugins::sync::doctor {

std::optional<std::string> sync_vault_doctor(const CommandEnv& env) {
  auto found = read(env.host, env.io, env.state, signed_head::core_head_context());
  if (!found) return std::nullopt;
  return found->to_json();
}

}  // namespace kelo_core::plugins::sync::doctor
