// The vault doctor: a read-only account of the active vault's sync
// identity for the user (the vault.meta generation, whether this device may
// sign the vault head, its binding row, its key at rest, the session). It
// reads the same sources a cycle reads and changes none of them; the
// signed-head step's own log lines are its only side effect.
//
// Thread safety: stateless. It takes no cycle mutex and holds the slot read
// guard only while copying the keys, so a lock or a switch may proceed while
// the signed-head step runs; the report then describes the keys it copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "plugins/sync/cycle/cycle.hpp"

namespace kelo_core::plugins::sync::doctor {

// The numbering is the frame code: 0..4 from the magic, 5 and 6 set by the
// reader, 7 for anything else.
enum class VaultGeneration : std::uint8_t { Ntv5, Ntv6, Ntv7, Ntv8, Klv1, Absent, Unreadable, Unknown };
std::string_view generation_name(VaultGeneration g) noexcept;

struct Frame {
  VaultGeneration generation = VaultGeneration::Unknown;
  bool group_tail = false;
  static Frame of(std::span<const std::uint8_t> bytes) noexcept;
};

enum class AuthorityState : std::uint8_t { Locked, NotApplicable, Unknown, PersonKey, DeviceKey, Missing };
enum class BindingState : std::uint8_t { Verified, Unverified, NamesOtherKey, Absent, Orphaned, Unknown };
enum class KeyAtRestState : std::uint8_t { Present, Absent, Unreadable, Unknown };

struct VaultDoctor {
  VaultGeneration generation = VaultGeneration::Unknown;
  AuthorityState authority = AuthorityState::Unknown;
  cycle::AuthorityCause cause = cycle::AuthorityCause::NoHeadContext;  // only for Missing
  BindingState binding = BindingState::Unknown;
  KeyAtRestState key_at_rest = KeyAtRestState::Unknown;
  std::optional<bool> person_held;
  std::optional<bool> device_id_adopted;

  // {"generation", "authority", "binding", "key_at_rest", "session"}.
  std::string to_json() const;
  friend bool operator==(const VaultDoctor&, const VaultDoctor&) = default;
};

// What the reader learnt before the signed-head step.
struct Examined {
  VaultGeneration generation = VaultGeneration::Unknown;
  bool examined = false;  // the file was read, or is known to be absent
  bool group_tail = false;
  bool keys = false;  // the active slot was unlocked
};
// The report by the first matching situation.
VaultDoctor report(const Examined& seen, const std::optional<cycle::HeadAuthority>& authority);

// None when no vault root resolves.
std::optional<VaultDoctor> read(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                const cycle::HeadContextSource& source);

}  // namespace kelo_core::plugins::sync::doctor
