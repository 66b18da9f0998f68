// The unlock-time reclaim of stray attachment blobs: every file in
// attachments/ named by an attachment id that no live catalog entry names
// (a failed import's blob, a deletion's left-over) is removed, and so is
// every such entry of attachments-text/ (a cached text that outlived its
// attachment).
//
// A catalog that is missing is treated like one that does not open: nothing
// is deleted. A catalog not yet pulled on a new device, or lost, must not
// cost every attachment.
//
// Lock order: a shared quiesce permit, then the catalog mutex, held through
// the read-list-remove sequence.
//
// Thread safety: run on a worker; file work goes through the VaultIo.
#pragma once

#include <cstdint>

#include "kelo_format/vault_io.hpp"

namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kReclaimLogTarget = "kelo_core::plugins::attachments::reclaim";

// Never fails: every problem is logged ("stray_scan_skipped" with a reason,
// "stray_scan_io") and ends the run. Returns the number of files removed,
// blobs and texts.
std::uint64_t reclaim_stray_attachment_blobs(const HostCtx& host, const kelo_format::VaultIo& io,
                                             const VaultRuntimeState& state);

}  // namespace kelo_core::plugins::attachments
