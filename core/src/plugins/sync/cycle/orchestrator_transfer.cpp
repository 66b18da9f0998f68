// Push chunks, fetch windows, the back-off schedules and the verified
// singleton download.
#include <algorithm>

#include "kelo/log/log.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"

namespace kelo_core::plugins::sync::orchestrator {

namespace {

using engine::PullErrorKind;
using engine::PushErrorKind;

constexpr std::string_view kTransferTarget = "kelo_core::plugins::sync::orchestrator";
// First and longest pause of download_attachment_backoff, which doubles from one to the other:
// 250, 500, 1000, 2000 and then 2000 ms again, for as many attempts as are allowed.
constexpr std::chrono::milliseconds kAttachmentFirstWait(250);
constexpr std::chrono::milliseconds kAttachmentMaxWait(2000);

// Two overloads of one name, so that with_rate_limit can serve both downloads and uploads although
// their error types differ.
bool rate_limited(const engine::PullError& e) { return e.kind == PullErrorKind::RateLimited; }
bool rate_limited(const engine::PushError& e) { return e.kind == PushErrorKind::RateLimited; }

// Calls `op` until it gives anything but RateLimited, waiting the schedule
// between attempts; a stop during a wait returns the last result.
template <class Op>
auto with_rate_limit(const Waits& waits, Op op) {
  auto result = op();
  // One call comes before the loop and at most one follows each wait, so a schedule of n waits
  // means up to n + 1 calls. Any error other than RateLimited ends the loop at once.
  for (auto wait : kRateLimitWaits) {
    if (result || !rate_limited(result.error())) break;
    if (!waits.wait(wait)) break;
    result = op();
  }
  return result;
}

}  // namespace

// False tells the caller to give up and return what it has. Checking the stop first means that a
// stop requested earlier never starts a sleep.
bool Waits::wait(std::chrono::milliseconds d) const {
  if (stop.stop_requested()) return false;
  return clock.sleep_until(clock.now() + d, stop);
}

// Fills chunks greedily and keeps the order of the blobs. Empty input still gives one chunk, an
// empty one, so callers cannot take a chunk to mean that there is something to send.
std::vector<std::vector<engine::PushBlob>> push_chunks(std::vector<engine::PushBlob> blobs) {
  std::vector<std::vector<engine::PushBlob>> chunks(1);
  std::uint64_t bytes = 0;
  for (auto& b : blobs) {
    auto& current = chunks.back();
    // A blob over the byte limit gets a chunk of its own; without the emptiness test it would
    // leave an empty chunk in front of it. Were the limit 10 bytes, sizes 6, 3, 4, 12 would give
    // {6, 3}, {4}, {12}.
    if (!current.empty() &&
        (current.size() >= kMaxBlobsPerRequest || bytes + b.ciphertext.size() > kMaxBytesPerRequest)) {
      // Growing the vector can invalidate `current`, which is why the lines below go through
      // chunks.back() again.
      chunks.emplace_back();
      bytes = 0;
    }
    bytes += b.ciphertext.size();
    chunks.back().push_back(std::move(b));
  }
  return chunks;
}

// Says how many leading records to request together. A non-empty list gives at least 1, even when
// the first record alone exceeds the byte limit, so a loop advancing by the result always moves
// on.
std::size_t fetch_window(std::span<const engine::SyncMeta> pending) {
  if (pending.size() <= 1) return pending.size();
  std::size_t n = 1;
  std::uint64_t bytes = pending[0].size;
  while (n < pending.size() && n < kMaxBlobsPerRequest) {
    const std::uint64_t next = pending[n].size;
    // Sizes come from the server: compare without overflowing.
    if (next > kMaxBytesPerRequest || bytes > kMaxBytesPerRequest - next) break;
    bytes += next;
    ++n;
  }
  return n;
}

kelo::Result<std::optional<engine::BlobBatch>, engine::PullError> rate_limit_backoff(const Waits& waits,
                                                                                     const SyncTransport& t,
                                                                                     Bearer bearer,
                                                                                     std::span<const BlobId> ids) {
  return with_rate_limit(waits, [&] { return engine::download_blobs(t, bearer, ids); });
}

kelo::Result<std::vector<std::uint8_t>, engine::PullError> download_blob_backoff(const Waits& waits,
                                                                                 const SyncTransport& t,
                                                                                 Bearer bearer, const BlobId& id) {
  return with_rate_limit(waits, [&] { return engine::download_blob(t, bearer, id); });
}

kelo::Result<void, engine::PushError> upload_attachment_backoff(const Waits& waits, const SyncTransport& t,
                                                                Bearer bearer, const engine::Id32& id,
                                                                std::span<const std::uint8_t> data) {
  return with_rate_limit(waits, [&] { return engine::upload_attachment(t, bearer, id, data); });
}

kelo::Result<std::optional<std::vector<std::uint8_t>>, engine::PullError> download_attachment_backoff(
    const Waits& waits, const SyncTransport& t, Bearer bearer, const engine::Id32& id) {
  // Bytes received so far, handed to each new attempt so that it can resume. This loop also
  // retries Transport errors, which with_rate_limit does not.
  std::vector<std::uint8_t> partial;
  auto delay = kAttachmentFirstWait;
  for (int attempt = 1;; ++attempt) {
    std::vector<std::uint8_t> seen;
    auto result = engine::download_attachment(t, bearer, id, partial, [&seen](std::span<const std::uint8_t> buf) {
      if (buf.size() > seen.size()) seen.assign(buf.begin(), buf.end());
    });
    // Replaced only by something longer, so an attempt that breaks off before making progress does
    // not throw away what earlier ones fetched.
    if (seen.size() > partial.size()) partial = std::move(seen);
    if (result) return result;
    const auto kind = result.error().kind;
    const bool retried = kind == PullErrorKind::RateLimited || kind == PullErrorKind::Transport;
    // Attempts count from 1, so the constant limits all calls, the first included, and not just
    // the retries.
    if (!retried || attempt >= kAttachmentDownloadAttempts) return result;
    if (!waits.wait(delay)) return result;
    delay = std::min(delay * 2, kAttachmentMaxWait);
  }
}

// A default result, with no request made, means that the blob was not wanted or not listed. Bytes
// and entry are filled in for Verified alone, the error for Failed alone.
SingletonDownload verified_singleton_download(const Waits& waits, const SyncTransport& t, Bearer bearer,
                                              const std::optional<engine::SyncMeta>& entry, bool want,
                                              NonceReader reader, std::string_view family) {
  SingletonDownload out;
  if (!want || !entry) return out;
  auto bytes = download_blob_backoff(waits, t, bearer, entry->blob_id);
  if (!bytes) {
    out.kind = SingletonDownload::Kind::Failed;
    out.error = bytes.error();
    return out;
  }
  // The reader gives nullopt for a foreign magic or a short body, which is refused just like a
  // nonce that differs from the listed one. The test ties the bytes to this record but does not
  // decrypt them.
  const auto nonce = reader(*bytes);
  if (!nonce || *nonce != entry->content_nonce) {
    kelo::log::warn(kTransferTarget, "served bytes do not carry the advertised content_nonce; skipping with no local mutation",
                    {{"stage", "singleton_pull_verify"}, {"family", family}});
    out.kind = SingletonDownload::Kind::Refused;
    return out;
  }
  out.kind = SingletonDownload::Kind::Verified;
  out.bytes = std::move(*bytes);
  out.entry = entry;
  return out;
}

}  // namespace kelo_core::plugins::sync::orchestrator
