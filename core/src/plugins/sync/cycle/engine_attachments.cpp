// Attachment bodies on their own resumable path: a probe of what the server
// holds, uploads in 4 MiB pieces from there, and ranged downloads that pick
// up from the bytes a previous attempt received.
#include <algorithm>
#include <string>

#include "kelo/hex.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "plugins/sync/cycle/engine_wire.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/vault/attachment_blob.hpp"
#include "protocol/vault/blob.hpp"

namespace kelo_core::plugins::sync::engine {

namespace {

using kelo::err;
using transport::HttpMethod;
using transport::TransportResponseExt;

// Counts 409 replies over one whole upload, not per piece. The counter never resets, so the fourth
// 409 ends the upload with BadResponse.
constexpr int kConflictRetries = 3;

// The header is looked at first because a reply to HEAD carries no body, so a probe can learn of a
// revoked device only from x-error-code. GET and PUT replies may name it in the body instead.
bool revoked(const TransportResponseExt& r) {
  const std::string* code = r.header("x-error-code");
  return (code != nullptr && *code == "device_revoked") || is_device_revoked(r.body);
}

// One template serves both error families, since PushErrorKind and PullErrorKind each have
// DeviceRevoked and Unauthenticated.
template <class Error, class Kind>
Error unauthorized(const TransportResponseExt& r) {
  return Error::of(revoked(r) ? Kind::DeviceRevoked : Kind::Unauthenticated);
}

// Lets a download report a failed probe in its own error type. A probe yields only the four kinds
// named here and BadResponse, so the default loses nothing; a new kind added to probe_attachment
// needs its own case here.
PullError probe_to_pull(const PushError& e) {
  switch (e.kind) {
    case PushErrorKind::Transport: return PullError::of(e.transport);
    case PushErrorKind::Unauthenticated: return PullError::of(PullErrorKind::Unauthenticated);
    case PushErrorKind::DeviceRevoked: return PullError::of(PullErrorKind::DeviceRevoked);
    case PushErrorKind::RateLimited: return PullError::of(PullErrorKind::RateLimited);
    default: return PullError::of(PullErrorKind::BadResponse);
  }
}

// The offset to send from after a probe; total when nothing is left.
std::uint64_t resume_offset(const AttachmentProbe& probe, std::uint64_t total) {
  if (!probe) return 0;
  if (probe->complete) return total;
  // The server's count is capped at total, which keeps the later subspan within the data even when
  // the server claims to hold more.
  return std::min(total, probe->uploaded_length);
}

}  // namespace

// Download compares the server's claimed length with this sum before it asks for the first range.
std::uint64_t max_sealed_attachment() noexcept {
  return protocol::attachment_blob::kMaxContentLen + protocol::blob::kHeaderLen + protocol::aead::POLY1305_TAG_LEN;
}

std::string attachment_path(const Id32& id) { return "/attachments/" + kelo::hex::encode_lower(id); }

std::optional<std::uint64_t> parse_uploaded_length(std::string_view value) noexcept {
  // Only one sign is dropped: "+12" reads as 12, while "+", "++1" and an empty value give nothing.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161, a next digit of 5
    // passes and gives exactly UINT64_MAX; a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

kelo::Result<AttachmentProbe, PushError> probe_attachment(const SyncTransport& t, Bearer bearer, const Id32& id) {
  auto resp = t.request_ext(HttpMethod::Head, attachment_path(id), {}, {}, bearer);
  if (!resp) return err(PushError::of(resp.error()));
  switch (resp->status) {
    case 200: {
      const std::string* len = resp->header("x-uploaded-length");
      auto n = len == nullptr ? std::nullopt : parse_uploaded_length(*len);
      if (!n) return err(PushError::of(PushErrorKind::BadResponse));
      // Completeness is the mere presence of x-complete; its value is not read. The length is
      // required even for a complete copy, because download takes its total from it.
      return AttachmentProbe(AttachmentPresent{*n, resp->header("x-complete") != nullptr});
    }
    // Not found is a successful probe with an empty result, so upload starts at 0 and download
    // returns nothing.
    case 404: return AttachmentProbe();
    case 401: return err(unauthorized<PushError, PushErrorKind>(*resp));
    case 429: return err(PushError::of(PushErrorKind::RateLimited));
    default: return err(PushError::of(PushErrorKind::BadResponse));
  }
}

kelo::Result<void, PushError> upload_attachment(const SyncTransport& t, Bearer bearer, const Id32& id,
                                                std::span<const std::uint8_t> data) {
  const std::uint64_t total = data.size();
  auto probe = probe_attachment(t, bearer, id);
  if (!probe) return err(probe.error());
  if (*probe && (*probe)->complete) return {};
  std::uint64_t offset = resume_offset(*probe, total);
  // An empty attachment has offset 0 and total 0, which would look finished. The total >= 1 test
  // lets it through, so one empty PUT still goes out to create it.
  if (total >= 1 && offset >= total) return {};
  const std::string base = attachment_path(id);
  const transport::HeaderList headers{{"Content-Type", "application/octet-stream"}};
  int retries = kConflictRetries;
  for (;;) {
    // Here offset is below total, or both are 0, so end - offset cannot underflow. For 5 MiB of
    // data the pieces are 0 to 4194304 and 4194304 to 5242880.
    const std::uint64_t end = std::min(total, offset + kAttachmentChunk);
    const std::string path = base + "?offset=" + std::to_string(offset) + "&total=" + std::to_string(total);
    auto resp = t.request_ext(HttpMethod::Put, path, headers, data.subspan(offset, end - offset), bearer);
    if (!resp) return err(PushError::of(resp.error()));
    switch (resp->status) {
      case 200: {
        const std::string* len = resp->header("x-uploaded-length");
        auto held = len == nullptr ? std::nullopt : parse_uploaded_length(*len);
        if (total == 0) return {};
        // A server that takes a piece but reports no progress would keep
        // the cycle sending for ever.
        if (held && *held <= offset) return err(PushError::of(PushErrorKind::BadResponse));
        // The server's count wins over what was sent: if it kept 1000 bytes of the first piece,
        // the next one starts at 1000. Without a readable count the whole piece is taken as
        // stored.
        offset = held ? *held : end;
        if (offset >= total) return {};
        continue;
      }
      case 409: {
        if (retries == 0) return err(PushError::of(PushErrorKind::BadResponse));
        --retries;
        // A conflict means the server's offset may differ from ours, so the position is read
        // afresh, and it may move back as well as forward.
        auto again = probe_attachment(t, bearer, id);
        if (!again) return err(again.error());
        if (*again && (*again)->complete) return {};
        offset = resume_offset(*again, total);
        if (total >= 1 && offset >= total) return {};
        continue;
      }
      case 401: return err(unauthorized<PushError, PushErrorKind>(*resp));
      case 413: return err(PushError::of(PushErrorKind::PayloadTooLarge));
      case 429: return err(PushError::of(PushErrorKind::RateLimited));
      case 507: return err(PushError::of(PushErrorKind::QuotaExceeded));
      default: return err(PushError::of(PushErrorKind::BadResponse));
    }
  }
}

kelo::Result<std::optional<std::vector<std::uint8_t>>, PullError> download_attachment(
    const SyncTransport& t, Bearer bearer, const Id32& id, std::span<const std::uint8_t> prefix,
    const DownloadProgress& progress) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  auto probe = probe_attachment(t, bearer, id);
  if (!probe) return err(probe_to_pull(probe.error()));
  // A partial upload counts as absent, so ranges are requested only once the server marks the copy
  // complete.
  if (!*probe || !(*probe)->complete) return Out();
  const std::uint64_t total = (*probe)->uploaded_length;
  // The length comes from the server: never size memory by it beyond what
  // a sealed attachment can be, and grow only as bytes arrive.
  if (total > max_sealed_attachment()) return err(PullError::of(PullErrorKind::BadResponse));
  // A prefix as long as the total or longer cannot be the start of an unfinished download, so it
  // is dropped and fetching begins at byte 0. A kept prefix is not compared with the server's
  // bytes here.
  const bool kept_prefix = prefix.size() < total;
  std::vector<std::uint8_t> buffer;
  if (kept_prefix) buffer.assign(prefix.begin(), prefix.end());
  const std::string path = attachment_path(id);
  while (buffer.size() < total) {
    const std::uint64_t first = buffer.size();
    // Range ends are inclusive, hence the minus one. A total of 5242880 gives bytes=0-4194303,
    // then bytes=4194304-5242879.
    const std::uint64_t last = std::min(total, first + kAttachmentChunk) - 1;
    const transport::HeaderList range{{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
    auto resp = t.request_ext(HttpMethod::Get, path, range, {}, bearer);
    if (!resp) return err(PullError::of(resp.error()));
    switch (resp->status) {
      case 206:
        // A short range is accepted and the next request starts where it ended. An empty body
        // would loop without progress, and an overlong one could push the buffer past total.
        if (resp->body.empty() || resp->body.size() > last - first + 1)
          return err(PullError::of(PullErrorKind::BadResponse));
        buffer.insert(buffer.end(), resp->body.begin(), resp->body.end());
        if (progress) progress(buffer);
        continue;
      case 200:
        // A 200 means the server ignored the range and sent the whole attachment, so the body
        // replaces the buffer, prefix included, and must match the probed length.
        if (resp->body.size() != total) return err(PullError::of(PullErrorKind::BadResponse));
        if (kept_prefix && progress) progress(resp->body);
        return Out(std::move(resp->body));
      case 401: return err(unauthorized<PullError, PullErrorKind>(*resp));
      // The copy vanished after the probe. The bytes gathered so far are dropped from the result,
      // though progress has already seen them.
      case 404: return Out();
      case 429: return err(PullError::of(PullErrorKind::RateLimited));
      default: return err(PullError::of(PullErrorKind::BadResponse));
    }
  }
  return Out(std::move(buffer));
}

}  // namespace kelo_core::plugins::sync::engine
