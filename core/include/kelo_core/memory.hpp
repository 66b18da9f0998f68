// The front door of the assistant's memory: the short texts it keeps about
// the person (one sealed file per entry under "memories/", a sealed catalog
// "vault.agent-memory", at most 100 live entries of at most 2,000
// characters), the standing directives it follows ("vault.personality", at
// most 32), the scan every stored text passes, and the "memory" plugin's
// commands.
//
// Every command asks first whether the AI data of the active vault can be
// reached, then whether the vault's AI switch is on (AiDisabled otherwise).
// In a shared vault opened by a member the data never enters the vault's
// files: it lives in the person's private record "vault.person-ai".
//
// Lock order: the person AI write lock first, then the memory write mutex;
// neither is held across a call that waits on the other.
//
// Thread safety: any thread; blocking (VaultIo inline).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_format/vault_io.hpp"

namespace kelo_core::plugins::memory {

inline constexpr std::size_t kMaxLiveEntries = 100;
inline constexpr std::size_t kMaxTextChars = 2000;
inline constexpr std::size_t kMaxDirectives = 32;

// The values are the list order, from 0.
#define KELO_MEMORY_READ_ERROR_KINDS(X) \
  X(SlotNotUnlocked)                    \
  X(InvalidVaultMeta)                   \
  X(Io)                                 \
  X(AiDisabled)                         \
  X(CatalogUnreadable)                  \
  X(EntryUnreadable)                    \
  X(EntryNotFound)                      \
  X(PersonalityUnreadable)
enum class MemoryReadErrorKind : std::uint8_t { KELO_MEMORY_READ_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(MemoryReadErrorKind kind) noexcept;

#define KELO_MEMORY_MUTATE_ERROR_KINDS(X) \
  X(SlotNotUnlocked)                      \
  X(InvalidVaultMeta)                     \
  X(Io)                                   \
  X(AiDisabled)                           \
  X(CatalogUnreadable)                    \
  X(EntryNotFound)                        \
  X(ModelOverwriteRefused)                \
  X(ExcludedSource)                       \
  X(ScanRejected)                         \
  X(TextTooLong)                          \
  X(EntryLimitReached)                    \
  X(PayloadTooLarge)                      \
  X(RandomnessUnavailable)                \
  X(SeedEmpty)                            \
  X(SeedCandidateRefused)                 \
  X(SeedCapExceeded)
enum class MemoryMutateErrorKind : std::uint8_t { KELO_MEMORY_MUTATE_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(MemoryMutateErrorKind kind) noexcept;

// A bare JSON string to the web UI: "empty", "textTooLong", "scanRejected".
enum class SeedCandidateRefusal : std::uint8_t { Empty = 0, TextTooLong = 1, ScanRejected = 2 };
std::string_view to_string(SeedCandidateRefusal r) noexcept;

struct MemoryReadError {
  MemoryReadErrorKind kind = MemoryReadErrorKind::SlotNotUnlocked;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only

  MemoryReadError() = default;
  MemoryReadError(MemoryReadErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static MemoryReadError io_error(kelo_format::IoFailureKind k) noexcept {
    MemoryReadError e(MemoryReadErrorKind::Io);
    e.io = k;
    return e;
  }
  friend bool operator==(const MemoryReadError& a, const MemoryReadError& b) noexcept {
    return a.kind == b.kind && (a.kind != MemoryReadErrorKind::Io || a.io == b.io);
  }
};

struct MemoryMutateError {
  MemoryMutateErrorKind kind = MemoryMutateErrorKind::SlotNotUnlocked;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  // SeedCandidateRefused only.
  std::uint64_t index = 0;
  SeedCandidateRefusal reason = SeedCandidateRefusal::Empty;
  // SeedCapExceeded only.
  std::uint64_t cap = 0, remaining = 0, requested = 0;

  MemoryMutateError() = default;
  MemoryMutateError(MemoryMutateErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static MemoryMutateError io_error(kelo_format::IoFailureKind k) noexcept {
    MemoryMutateError e(MemoryMutateErrorKind::Io);
    e.io = k;
    return e;
  }
  friend bool operator==(const MemoryMutateError&, const MemoryMutateError&) = default;
};

// {"kind": name}, and {"kind":"Io","detail":{"io_error_kind": …}} for Io;
// the seeding variants carry their numbers in "detail".
nlohmann::json to_json_value(const MemoryReadError& e);
nlohmann::json to_json_value(const MemoryMutateError& e);

// One live catalog row as the page lists it.
struct MemoryListRow {
  std::string id;  // 32 lower-case hex
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t updated_at = 0;
  std::uint64_t version = 0;
  bool quarantined = false;
  std::optional<std::string> origin;
  friend bool operator==(const MemoryListRow&, const MemoryListRow&) = default;
};

// {"rows":[{"id",…}],"cap":100}: rows newest first, members in declaration
// order, absent optionals, a false "quarantined" and a 0 "version" left out.
std::string memory_list_view_json(const std::vector<MemoryListRow>& rows);

struct PersonalityDirective {
  std::string text;
  std::uint64_t updated_at = 0;  // milliseconds since the epoch, set by the page
  friend bool operator==(const PersonalityDirective&, const PersonalityDirective&) = default;
};
struct PersonalityView {
  std::vector<PersonalityDirective> directives;
  friend bool operator==(const PersonalityView&, const PersonalityView&) = default;
};

// {"directives":[{"text","updated_at"}]}, compact.
std::string personality_json(const PersonalityView& view);
// Other members skipped; a missing, repeated or mistyped member: none.
std::optional<PersonalityView> parse_personality(std::string_view json);

// Whether `text` is free of the marks of a planted instruction: chat
// markers, invisible or direction characters, tag characters outside the
// three flag sequences, a few fixed phrases, and short commands to send,
// reveal or delete notes, keys or instructions.
bool injection_scan_clean(std::string_view text);
// Which stage refused (1 to 5), none when clean: what the page words.
std::optional<int> injection_scan_stage(std::string_view text);

// --- the commands ------------------------------------------------------------

kelo::Result<std::vector<MemoryListRow>, MemoryReadError> memory_list(const CommandEnv& env);
// The same listing for the agent and the seeding job.
inline kelo::Result<std::vector<MemoryListRow>, MemoryReadError> memory_list_from_host(const CommandEnv& env) {
  return memory_list(env);
}
kelo::Result<std::string, MemoryReadError> memory_read(const CommandEnv& env, std::string_view id);
// The person writes: no conversation, no source folders.
kelo::Result<std::string, MemoryMutateError> memory_write(const CommandEnv& env,
                                                          std::optional<std::string_view> id,
                                                          std::string_view text);
// The one routing of every writer: the command passes none / none / {} /
// false; the agent its own conversation, folders and true.
kelo::Result<std::string, MemoryMutateError> memory_write_from_host(
    const CommandEnv& env, std::optional<std::string_view> id, std::string_view text,
    std::optional<std::string_view> source_conversation, const std::vector<std::string>& source_folders,
    bool by_model);
kelo::Result<void, MemoryMutateError> memory_delete(const CommandEnv& env, std::string_view id);
// The texts the person kept from a seeding, each stored as a new entry of
// origin "seed"; with `replace_existing` the live entries of earlier
// seedings are retired in the same catalog write.
struct SeedApplyResult {
  std::vector<std::string> ids;  // in the order of the candidates
  std::uint64_t replaced = 0;
  std::uint64_t live_count = 0;
  friend bool operator==(const SeedApplyResult&, const SeedApplyResult&) = default;
};
// {"ids":[…],"replaced":n,"live_count":n}, members in this order.
std::string seed_apply_result_json(const SeedApplyResult& result);
kelo::Result<SeedApplyResult, MemoryMutateError> memory_seed_apply(const CommandEnv& env,
                                                                   const std::vector<std::string>& candidates,
                                                                   bool replace_existing);
inline kelo::Result<SeedApplyResult, MemoryMutateError> memory_seed_apply_from_host(
    const CommandEnv& env, const std::vector<std::string>& candidates, bool replace_existing) {
  return memory_seed_apply(env, candidates, replace_existing);
}

kelo::Result<PersonalityView, MemoryReadError> personality_read(const CommandEnv& env);
inline kelo::Result<PersonalityView, MemoryReadError> personality_read_from_host(const CommandEnv& env) {
  return personality_read(env);
}
kelo::Result<void, MemoryMutateError> personality_write(const CommandEnv& env,
                                                        const std::vector<PersonalityDirective>& directives);

}  // namespace kelo_core::plugins::memory
