// The sync server's data plane for one vault: pull blob metadata with the
// vault head, push blobs with a new head, fetch blob bodies one by one or
// in a batch, and move attachments in resumable 4 MiB pieces.
//
// Every function is one blocking call over the transport it is handed, with
// the device's bearer token; nothing is kept between calls and nothing is
// retried here (the orchestrator's back-off does that). Ids, nonces and
// hashes go out as lower-case hex and are read in either case at their exact
// length; a reply that does not read is BadResponse. Reply bodies are
// bounded by the transport's cap, and everything sized by the server is
// checked before memory is reserved for it.
//
// Thread safety: no shared state; the cycle calls it from its blocking
// thread under the sync cycle mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "plugins/sync/cycle/head_authority.hpp"
#include "plugins/sync/net/transport.hpp"
#include "protocol/identity/vault_head.hpp"

namespace kelo_core::plugins::sync::engine {

using transport::SyncTransport;
using transport::TransportError;
using BlobId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 24>;
using Id32 = std::array<std::uint8_t, 32>;
using Bearer = std::optional<std::string_view>;

// The values are the list order, from 0.
#define KELO_SYNC_PULL_ERROR_KINDS(X) \
  X(Transport)                        \
  X(Unauthenticated)                  \
  X(DeviceRevoked)                    \
  X(RateLimited)                      \
  X(CursorExpired)                    \
  X(HeadInvalid)                      \
  X(HeadSignerUnknown)                \
  X(HeadIdMismatch)                   \
  X(RollbackRejected)                 \
  X(BlobNotFound)                     \
  X(BlobReclaimed)                    \
  X(BadResponse)
enum class PullErrorKind : std::uint8_t { KELO_SYNC_PULL_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(PullErrorKind k) noexcept;

#define KELO_SYNC_PUSH_ERROR_KINDS(X) \
  X(Transport)                        \
  X(Unauthenticated)                  \
  X(DeviceRevoked)                    \
  X(RateLimited)                      \
  X(BlobStale)                        \
  X(HeadStale)                        \
  X(QuotaExceeded)                    \
  X(PayloadTooLarge)                  \
  X(Frozen)                           \
  X(BadResponse)
enum class PushErrorKind : std::uint8_t { KELO_SYNC_PUSH_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(PushErrorKind k) noexcept;

// `transport` is meaningful for Transport only.
struct PullError {
  PullErrorKind kind = PullErrorKind::BadResponse;
  TransportError transport = TransportError::Network;
  static PullError of(PullErrorKind k) noexcept { return {k, TransportError::Network}; }
  static PullError of(TransportError e) noexcept { return {PullErrorKind::Transport, e}; }
  friend bool operator==(const PullError&, const PullError&) = default;
};
struct PushError {
  PushErrorKind kind = PushErrorKind::BadResponse;
  TransportError transport = TransportError::Network;
  static PushError of(PushErrorKind k) noexcept { return {k, TransportError::Network}; }
  static PushError of(TransportError e) noexcept { return {PushErrorKind::Transport, e}; }
  friend bool operator==(const PushError&, const PushError&) = default;
};

// One blob as a pull lists it.
struct SyncMeta {
  BlobId blob_id{};
  Nonce content_nonce{};
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  std::optional<Id32> attachment_id;
  friend bool operator==(const SyncMeta&, const SyncMeta&) = default;
};

// The caller's version vector against the served head's.
enum class VvComparison : std::uint8_t { NotAhead = 0, Concurrent = 1, EmptyCaller = 2 };

struct VerifiedHead {
  protocol::vault_head::VaultHead head;
  std::vector<std::uint8_t> record;  // as served
  Id32 head_id{};
  VvComparison comparison = VvComparison::NotAhead;
};

struct PullPage {
  std::vector<SyncMeta> changed;  // nonce not among the known ones
  std::vector<SyncMeta> all;
  std::optional<VerifiedHead> head;
  std::uint64_t next_cursor = 0;
  std::optional<Id32> unverified_head_id;  // a head that did not open, tolerated
};

struct PullRequest {
  const SyncTransport& transport;
  const head_authority::HeadAuthority& authority;
  Bearer bearer;
  std::span<const protocol::vault_head::VersionVectorEntry> version_vector;
  std::uint64_t cursor = 0;
  const std::map<BlobId, Nonce>& known_nonces;
  bool reconcile = false;
  bool tolerate_unopened_head = false;  // set while a re-key rebase is pending
  std::span<const protocol::vault_head::BoundDevice> extra_signers;
};

// A server that keeps advancing the cursor must not hold the cycle (and the
// cycle mutex that password changes wait for) for ever.
inline constexpr std::size_t kMaxPullPages = 10000;
inline constexpr std::size_t kMaxPullRecords = 1000000;

kelo::Result<PullPage, PullError> pull_page(const PullRequest& req);
// Pages from req.cursor until the cursor stops advancing; later pages
// replace earlier entries. Past the page or record bound: BadResponse.
kelo::Result<PullPage, PullError> pull_to_stable(const PullRequest& req);

// The body names "device_revoked" exactly.
bool is_device_revoked(std::span<const std::uint8_t> body);
std::string hex_lower(std::span<const std::uint8_t, 16> id);

// ---- push and blob bodies

struct PushBlob {
  std::vector<std::uint8_t> ciphertext;
  BlobId blob_id{};
  std::uint64_t base_version = 0;
  Nonce content_nonce{};
  bool tombstone = false;
  std::optional<Id32> attachment_id;
};

struct NewHead {
  Id32 prev_head_hash{};
  std::vector<std::uint8_t> record;
};

struct PushOutcome {
  std::vector<std::pair<BlobId, std::uint64_t>> accepted;  // reply order
  std::optional<Id32> head_id;
};

// The request body, exactly as sent.
std::string encode_push_body(std::span<const PushBlob> blobs, const std::optional<NewHead>& new_head);

kelo::Result<PushOutcome, PushError> push(const SyncTransport& t, Bearer bearer, std::span<const PushBlob> blobs,
                                          const std::optional<NewHead>& new_head);
kelo::Result<std::vector<std::uint8_t>, PullError> download_blob(const SyncTransport& t, Bearer bearer,
                                                                 const BlobId& id);

enum class OmitReason : std::uint8_t { NotFound = 0, Reclaimed = 1, Other = 2 };

struct BlobBatch {
  std::vector<std::pair<BlobId, std::vector<std::uint8_t>>> blobs;  // reply order
  std::vector<std::pair<BlobId, OmitReason>> omitted;

  using Served = std::vector<std::uint8_t>;
  // Served bytes win over an omission of the same id; none when the batch
  // does not mention the id.
  std::optional<std::variant<Served, OmitReason>> outcome(const BlobId& id) const;
};

// Nothing when the server has no batch route (404, 405).
kelo::Result<std::optional<BlobBatch>, PullError> download_blobs(const SyncTransport& t, Bearer bearer,
                                                                 std::span<const BlobId> ids);

// ---- attachments

inline constexpr std::uint64_t kAttachmentChunk = 4194304;
// The largest sealed attachment the store writes: the content cap with the
// blob header and tag. A server that claims more is not believed.
std::uint64_t max_sealed_attachment() noexcept;

std::string attachment_path(const Id32& id);

struct AttachmentPresent {
  std::uint64_t uploaded_length = 0;
  bool complete = false;
  friend bool operator==(const AttachmentPresent&, const AttachmentPresent&) = default;
};
// Absent: nothing.
using AttachmentProbe = std::optional<AttachmentPresent>;

// "x-uploaded-length": an optional "+" and decimal digits, no overflow.
std::optional<std::uint64_t> parse_uploaded_length(std::string_view value) noexcept;

kelo::Result<AttachmentProbe, PushError> probe_attachment(const SyncTransport& t, Bearer bearer, const Id32& id);
kelo::Result<void, PushError> upload_attachment(const SyncTransport& t, Bearer bearer, const Id32& id,
                                                std::span<const std::uint8_t> data);
// `progress` gets the whole buffer after each range. Nothing when the
// server has no complete copy.
using DownloadProgress = std::function<void(std::span<const std::uint8_t>)>;
kelo::Result<std::optional<std::vector<std::uint8_t>>, PullError> download_attachment(
    const SyncTransport& t, Bearer bearer, const Id32& id, std::span<const std::uint8_t> prefix,
    const DownloadProgress& progress);

}  // namespace kelo_core::plugins::sync::engine
