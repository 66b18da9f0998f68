// The steps the singleton phases share, and the three map phases (themes,
// member names, device bindings) that singleton_maps.cpp holds.
//
// Thread safety: as singleton_phases.hpp.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/sync/cycle/singleton_phases.hpp"
#include "protocol/crypto/aad_version.hpp"
#include "protocol/crypto/types.hpp"

namespace kelo_core::plugins::sync::singletons::steps {

inline constexpr std::string_view kTarget = "kelo_core::plugins::sync::singletons";

// A phase failure: the cycle error it becomes and a short text for the log.
struct Failure {
  SyncCycleError error;
  std::string what;
  static Failure local(std::string what) {
    return {SyncCycleError::of(cycle::SyncCycleErrorKind::Local), std::move(what)};
  }
};
Failure download_failure(const engine::PullError& e);

enum class Read : std::uint8_t { Absent, Opened, Unopenable, Unreadable };
inline Read read_of(CopyRead::Kind k) noexcept {
  switch (k) {
    case CopyRead::Kind::Absent: return Read::Absent;
    case CopyRead::Kind::Opened: return Read::Opened;
    case CopyRead::Kind::Unopenable: return Read::Unopenable;
    case CopyRead::Kind::Unreadable: break;
  }
  return Read::Unreadable;
}

struct Meta {
  protocol::aead::AadVersion version = protocol::aead::AadVersion::V0_2;
  protocol::types::AccountNumberHash hash{};
};
kelo::Result<Meta, Failure> read_meta(const kelo_format::VaultIo& io, const std::filesystem::path& root);

// The slot read guard of the cycle's vault with the plan's key, else Local.
kelo::Result<SharedSingletonMaterial, Failure> hold_key(const SingletonInputs& in);

void warn(std::string_view message, std::string_view stage, std::string_view event);
void warn(std::string_view message, std::string_view stage, std::string_view event, std::string_view error);

std::optional<engine::SyncMeta> remote_entry(std::span<const engine::SyncMeta> pulled, const BlobId& id);
std::optional<std::string> nonce_hex(const std::optional<engine::Nonce>& n);
kelo::Result<void, Failure> write_file(const kelo_format::VaultIo& io, const std::filesystem::path& path, Blob bytes);

// Nothing downloaded, for the map phases: the local copy (present) goes up
// when it is not the baseline's, and a never-synced one only when it holds
// an entry.
bool push_without_download(const std::optional<engine::Nonce>& local_nonce, const std::optional<std::string>& baseline,
                           bool has_entries);

kelo::Result<SingletonOutcome, Failure> sync_themes_phase(const SingletonInputs& in, const BlobId& id);
kelo::Result<SingletonOutcome, Failure> sync_member_names_phase(const SingletonInputs& in, const BlobId& id);
kelo::Result<SingletonOutcome, Failure> sync_device_bindings_phase(const SingletonInputs& in, const BlobId& id,
                                                                   std::vector<std::string>& conflicts);

}  // namespace kelo_core::plugins::sync::singletons::steps
