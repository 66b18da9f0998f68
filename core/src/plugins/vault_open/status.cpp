/*
 * Answers questions about vaults without deriving any key: whether a vault.meta is present and
 * parses, whether a person wraps it, which vault is active, and the rows of the vault picker. A
 * missing or unparsable file is an ordinary answer, while a read that fails for another reason is
 * an error. The picker's rows join the directories found on disk with the registry's unlock times
 * and the labels and icons cached in the runtime state. Listing can change the disk, since a
 * sealed label that can never be opened is removed on the way.
 */
#include "kelo_core/vault_open.hpp"

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/plugins/vault_label/store.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_registry.hpp"
#include "log_target.hpp"
#include "protocol/vault/vault_meta_ntv7.hpp"
#include "protocol/vault/vault_meta_ntv8.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "plugins/vault_open/unlock_steps.hpp"

namespace kelo_core::plugins::vault_unlock {

namespace {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

// The five generation parsers in the order the probe offers the bytes; the
// first one's refusal is what the log names.
std::optional<protocol::ProtocolError> rejection_of_every_parser(std::span<const std::uint8_t> bytes) {
  // Kept past the other attempts because its error is the one returned: an NTV7 file with a
  // damaged body is reported with this parser's refusal, not with that of the NTV7 parser. An
  // empty result means that some parser accepted the bytes.
  const auto first = protocol::vault_meta::parse_vault_meta(bytes);
  if (first) return std::nullopt;
  if (protocol::vault_meta_v0_2::parse_vault_meta_v0_2(bytes) || protocol::vault_meta_v0_2::parse_vault_meta_ntv6(bytes) ||
      protocol::vault_meta_ntv7::parse_vault_meta_ntv7(bytes) || protocol::vault_meta_ntv8::parse_vault_meta_ntv8(bytes))
    return std::nullopt;
  return first.error();
}

// `unavailable` is written only when the label is neither cached nor readable, so the caller must
// set it to false beforehand.
std::optional<std::string> resolve_summary_label(const fs::path& root, const VaultId& id,
                                                 const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                                 const vault_label::LabelKeychain& keychain, bool& unavailable) {
  // A cached label ends the lookup before the label file or the keychain is touched.
  if (auto cached = state.cached_label(id)) return cached;
  auto outcome = vault_label::read_label(io, keychain, root, id);
  if (auto* text = std::get_if<vault_label::LabelText>(&outcome)) return std::move(text->text);
  // Unavailable is kept apart from unreadable: an unavailable label stays on disk and is reported
  // to the caller, so a later listing can try it again.
  unavailable = std::holds_alternative<vault_label::LabelUnavailable>(outcome);
  if (std::holds_alternative<vault_label::LabelUnreadable>(outcome)) {
    // It can never open again: drop it so the picker stops trying.
    if (auto removed = vault_label::remove_label(io, root); !removed)
      kelo::log::debug(kLogTarget, "an unreadable sealed vault label could not be removed",
                       {{"stage", "vault_list"}, {"kind", vault_label::log_code(removed.error().kind)}});
  }
  // Absent, unavailable and unreadable labels all end here; only the flag tells the caller which
  // rows were unavailable.
  return std::nullopt;
}

}  // namespace

std::string_view to_string(VaultStatus s) noexcept {
  switch (s) {
    case VaultStatus::Exists: return "Exists";
    case VaultStatus::Missing: return "Missing";
    case VaultStatus::Corrupted: return "Corrupted";
  }
  // Reached only by a value outside the enum, which is reported as the worst state instead of as a
  // usable vault.
  return "Corrupted";
}

// Written as an object, for example {"kind":"Missing"}, not as a bare string.
void to_json(nlohmann::json& j, VaultStatus s) { j = nlohmann::json{{"kind", std::string(to_string(s))}}; }

std::optional<std::string> vault_active_id(const VaultRuntimeState& state) {
  const auto id = state.active_vault_id();
  if (!id) return std::nullopt;
  return id->to_string();
}

bool vault_is_unlocked(const VaultRuntimeState& state) { return state.active_vault_id().has_value(); }

// An id that parses asks for exactly that slot. Without one, the probe also finds a vault in
// recovery, so a pending password reset is not reported as Empty.
SlotKind vault_slot_kind_from_host(const VaultRuntimeState& state, std::optional<std::string_view> vault_id) {
  if (const auto id = VaultId::parse_optional(vault_id)) return state.slot_kind(*id);
  const auto probe = state.active_vault_or_recovering_for_probe();
  return probe ? state.slot_kind(*probe) : SlotKind::Empty;
}

StatusResult<VaultStatus> vault_status_with_path(const kelo_format::VaultIo& io, const fs::path& meta) {
  const auto bytes = io.read(meta);
  if (!bytes) {
    // Normal before the first vault is created, so it is returned as a status and not logged as an
    // error.
    if (bytes.error() == IoFailureKind::NotFound) return VaultStatus::Missing;
    kelo::log::error(kLogTarget, "vault.meta probe read failed",
                     {{"stage", "status_check"},
                      {"error_kind", "IoError"},
                      {"io_failure_kind", std::string(kelo_format::to_string(bytes.error()))}});
    return kelo::err(VaultStatusError{bytes.error()});
  }
  const auto rejected = rejection_of_every_parser(*bytes);
  // Says only that the bytes have an accepted shape; whether a password opens them is not tested
  // here.
  if (!rejected) return VaultStatus::Exists;
  kelo::log::error(kLogTarget, "vault.meta probe rejected by parse_vault_meta",
                   {{"stage", "status_check"},
                    {"result", "Corrupted"},
                    {"protocol_error_kind", std::string(protocol::error::to_string(*rejected))}});
  // Returned as a successful result: the read worked and the answer is bad. The error side is kept
  // for files that could not be read, about which nothing is known.
  return VaultStatus::Corrupted;
}

StatusResult<VaultStatus> vault_status_from_host(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto path = vault_meta_path(host, std::nullopt);
  // The reason the path could not be resolved is not passed on; the caller sees a general I/O
  // failure.
  if (!path) return kelo::err(VaultStatusError{IoFailureKind::Other});
  return vault_status_with_path(io, *path);
}

// Reads only the first four bytes, so the answer comes from the magic alone and says nothing about
// whether the rest of the file parses.
StatusResult<PersonWrapping> vault_is_person_wrapped_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                               const VaultRuntimeState& state,
                                                               std::optional<std::string_view> vault_id) {
  auto chosen = VaultId::parse_optional(vault_id);
  const auto active = state.active_vault_id();
  // The order is the id asked for, then the active vault, then the host's sole vault. If none of
  // them gives an id, the path is resolved without one.
  if (!chosen) chosen = active ? active : host.sole_vault_id();
  auto path = vault_meta_path(host, chosen);
  if (!path) return kelo::err(VaultStatusError{IoFailureKind::Other});
  const auto magic = io.read_prefix(*path, 4);
  // A file that cannot be read counts as generation 0 and so ends as No, not as an error; only a
  // path that cannot be resolved is an error.
  const auto generation = magic ? protocol::vault_meta_v0_2::vault_meta_generation(*magic) : 0;
  if (generation == 2) return PersonWrapping::Yes;
  if (generation == 3) return PersonWrapping::Undetermined;
  return PersonWrapping::No;
}

// Three answers in one JSON value: true for Yes, false for No and null for Undetermined. A reader
// that treats null as false loses the third.
void to_json(nlohmann::json& j, PersonWrapping w) {
  if (w == PersonWrapping::Undetermined) {
    j = nullptr;
    return;
  }
  j = w == PersonWrapping::Yes;
}

std::vector<VaultSummary> vault_list_from_base(const fs::path& data_dir, const kelo_format::VaultIo& io,
                                               const VaultRuntimeState& state,
                                               const vault_label::LabelKeychain& keychain,
                                               const PublicationSource* publication) {
  const auto discovered = vault_registry::discover_vaults(data_dir);
  // Given the same scan that the rows are built from, so the registry and the list describe the
  // same set of directories.
  const auto registry = vault_registry::load_or_rebuild_registry_with(data_dir, discovered);
  std::vector<VaultSummary> rows;
  rows.reserve(discovered.size());
  for (const auto& vault : discovered) {
    // Declared inside the loop so that one vault's unavailable label does not mark the rows after
    // it.
    bool unavailable = false;
    auto label = resolve_summary_label(vault.path, vault.id, io, state, keychain, unavailable);
    // The status comes from the presence of vault.meta alone, without parsing it, so a row can say
    // Exists where vault_status_with_path says Corrupted. Without a publication source,
    // `published` is false for each row.
    rows.push_back(VaultSummary{
        .id = vault.id,
        .status = vault.has_meta ? VaultSummaryStatus::Exists : VaultSummaryStatus::Corrupted,
        .label = std::move(label),
        .icon = state.cached_icon(vault.id),
        .last_unlock = registry.last_unlock_ms(vault.id),
        .published = publication && publication->published(io, vault.path),
        .label_unavailable = unavailable,
    });
  }
  return rows;
}

StatusResult<std::vector<VaultSummary>> vault_list_from_host(const HostCtx& host, const kelo_format::VaultIo& io,
                                                             const VaultRuntimeState& state,
                                                             const vault_label::LabelKeychain& keychain,
                                                             const PublicationSource* publication) {
  const auto data = host.app_data_dir();
  // Only a missing data directory fails the listing as a whole; a label that cannot be read costs
  // just that row its label.
  if (!data) {
    kelo::log::error(kLogTarget, "app_data_dir resolution failed during vault_list",
                     {{"stage", "vault_list"}, {"error_kind", "IoError"}, {"io_failure_kind", "Other"}});
    return kelo::err(VaultStatusError{IoFailureKind::Other});
  }
  return vault_list_from_base(*data, io, state, keychain, publication);
}

std::string to_json_text(const std::vector<VaultSummary>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The comma goes before each row but the first: no rows give "[]", and two rows a and b give
    // "[a,b]".
    if (i) out += ",";
    out += to_json_text(rows[i]);
  }
  return out + "]";
}

StatusResult<std::vector<VaultSummary>> vault_list(const CommandEnv& env, const PublicationSource* publication) {
  return vault_list_from_host(env.host, env.io, env.state, vault_label::platform_keychain(), publication);
}

}  // namespace kelo_core::plugins::vault_unlock
