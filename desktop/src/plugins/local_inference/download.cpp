// The tag-model download: the bundle's files streamed one after another into a staging directory beside
// the store, the throttled progress, and the store's verified install.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "desktop/plugins/local_inference_models.hpp"
#include "kelo/log/log.hpp"

// Set when a release publishes the bundle; empty in a build without one.
#ifndef KELO_TAG_MODEL_HOST
#define KELO_TAG_MODEL_HOST ""
#endif
#ifndef KELO_TAG_MODEL_SHA256
#define KELO_TAG_MODEL_SHA256 ""
#endif
#ifndef KELO_TAG_TOKENIZER_SHA256
#define KELO_TAG_TOKENIZER_SHA256 ""
#endif
#ifndef KELO_TAG_BUNDLE_BYTES
#define KELO_TAG_BUNDLE_BYTES 353370112
#endif

namespace desktop::local_inference {

namespace {

namespace md = kelo_core::inference::model_download;
constexpr std::string_view kTarget = "kelo::ai";

}  // namespace

// The first 12 characters of the model digest name both the remote directory and the installed
// bundle: a digest starting 0123456789ab gives /models/tag/0123456789ab and tag-0123456789ab. A
// different model therefore normally gets a different name.
ModelBundle make_tag_bundle(std::string model_sha256_hex, std::string tokenizer_sha256_hex, std::uint64_t expected_bytes) {
  // Must be copied before the digest is moved into the file list below.
  const std::string prefix = model_sha256_hex.substr(0, 12);
  ModelBundle b;
  b.artifact = "tag";
  b.base_path = "/models/tag/" + prefix;
  b.bundle_name = "tag-" + prefix;
  b.files = {{"model.gguf", std::move(model_sha256_hex)}, {"tokenizer.json", std::move(tokenizer_sha256_hex)}};
  b.expected_bytes = expected_bytes;
  b.role = ModelRole::Tag;
  return b;
}

std::optional<ModelBundle> tag_bundle_of_build() {
  const std::string_view host = KELO_TAG_MODEL_HOST, model = KELO_TAG_MODEL_SHA256, tokenizer = KELO_TAG_TOKENIZER_SHA256;
  // Only the length of each digest is tested here, 64 characters being a SHA-256 in hex; the
  // digits are not looked at.
  if (host.empty() || model.size() != 64 || tokenizer.size() != 64) return std::nullopt;
  return make_tag_bundle(std::string(model), std::string(tokenizer), KELO_TAG_BUNDLE_BYTES);
}

ReleaseEndpoint release_endpoint_of_build() { return {KELO_TAG_MODEL_HOST, 443}; }

// Produces a tagged object: kind is present in each case, detail only where a nested error exists.
void to_json(nlohmann::json& j, const ModelDownloadCommandError& e) {
  using K = ModelDownloadCommandError::Kind;
  switch (e.kind) {
    case K::UnknownArtifact: j = {{"kind", "unknown_artifact"}}; return;
    case K::Download: j = {{"kind", "download"}, {"detail", nlohmann::json(e.download)}}; return;
    case K::Store: j = {{"kind", "store"}, {"detail", nlohmann::json(e.store)}}; return;
  }
}

// Frees the id when the download's scope ends, on success or failure alike, so the same id can be
// used again. A guard that holds no registry does nothing.
DownloadGuard::~DownloadGuard() {
  if (cancels_) cancels_->end(id_);
}

// Registers a download under its id and returns the flag with the guard that will remove it. A
// second begin with an id still running gets nullopt and no guard, so the loser cannot erase the
// entry of the first.
std::optional<DownloadCancels::Begun> DownloadCancels::begin(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    const std::lock_guard lock(mu_);
    if (!flags_.try_emplace(id, flag).second) return std::nullopt;
  }
  // Built after the lock is released. The guard holds the registry through shared_from_this, so
  // the registry must be owned by a shared_ptr and lives at least as long as the guard.
  return Begun{std::move(flag), DownloadGuard(shared_from_this(), id)};
}

// Raises the flag but leaves the entry in place; the guard removes it when the download really
// ends. Cancelling twice returns true both times, and an unknown or finished id returns false.
bool DownloadCancels::cancel(const std::string& id) {
  const std::lock_guard lock(mu_);
  const auto it = flags_.find(id);
  if (it == flags_.end()) return false;
  it->second->exchange(true);
  return true;
}

std::size_t DownloadCancels::size() const {
  const std::lock_guard lock(mu_);
  return flags_.size();
}

void DownloadCancels::end(const std::string& id) {
  const std::lock_guard lock(mu_);
  flags_.erase(id);
}

// Shares ownership of the flag, so the check keeps working after the registry entry is erased.
kelo_core::inference::CancelCheck cancelled_fn(DownloadFlag flag) {
  return kelo_core::inference::make_cancel_check([flag = std::move(flag)] { return flag->load(); });
}

// Lets a report through if it is the first, if 120 ms have passed since the last one let through,
// or if the total is reached. Below the total, calls at 0, 50 and 130 ms emit the first and third.
// The clock can be replaced through clock_.
void ProgressThrottle::operator()(std::uint64_t downloaded) {
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(mu_);
    if (last_ && now - *last_ < std::chrono::milliseconds(120) && downloaded < total_) return;
    // Updated only for reports that go out; otherwise a steady stream of quick calls would keep
    // pushing the next one away.
    last_ = now;
  }
  // Called outside the lock, so a slow receiver does not hold up other callers at the mutex.
  if (emit_) emit_(downloaded);
}

// The two strings pass through the JSON library for quoting and escaping. They must be valid
// UTF-8, because dump throws on anything else.
std::string progress_json(std::string_view download_id, std::string_view artifact, std::uint64_t downloaded,
                          std::uint64_t total) {
  // Field order as the page reads it, not sorted.
  return "{\"downloadId\":" + nlohmann::json(std::string(download_id)).dump() +
         ",\"artifact\":" + nlohmann::json(std::string(artifact)).dump() + ",\"downloaded\":" + std::to_string(downloaded) +
         ",\"total\":" + std::to_string(total) + "}";
}

namespace {

// One staged file: created fresh (never through a link), written as the body arrives, flushed before the
// store moves it.
class StagedFile {
 public:
  explicit StagedFile(const fs::path& p) : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    // Saved at once, since later system calls may overwrite errno.
    if (fd_ < 0) error_ = errno;
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int open_error() const { return error_; }
  // A single write may take only part of the bytes, so the loop goes on with the rest. An
  // interrupted call is retried; any other error, or a write of nothing, returns false.
  bool write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Both steps run even if the sync fails, so the descriptor is released either way. Setting it to
  // -1 keeps the destructor from closing a number that may by then belong to another file.
  bool close() {
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

std::string_view failure_label(const ModelDownloadCommandError& e) {
  if (e.kind == ModelDownloadCommandError::Kind::Download) return "download";
  if (e.kind == ModelDownloadCommandError::Kind::Store) return log_label(e.store);
  return "unknown_artifact";
}

// Stages each file under a directory named by the download id, then hands the directory to the
// store together with the expected digests. Each failure after the directory exists removes it
// before returning, so no partial bundle is deliberately kept.
kelo::Result<fs::path, ModelDownloadCommandError> stage_and_install(
    const fs::path& app_data_dir, const ModelBundle& bundle, const std::string& download_id,
    const kelo_core::inference::CancelCheck& cancelled, const std::function<void(std::uint64_t)>& progress,
    const Downloader& downloader, const ReleaseEndpoint& endpoint) {
  const auto fail_store = [](ModelStoreError e) { return kelo::err(ModelDownloadCommandError::of(e)); };
  const fs::path staging = app_data_dir / model_store::kModelsDir / model_store::kStagingDir / download_id;
  std::error_code ec;
  // Clears what an earlier attempt with the same id may have left. Its error is ignored, as a real
  // problem shows up when the directory is created.
  fs::remove_all(staging, ec);
  ec.clear();
  fs::create_directories(staging, ec);
  if (ec) return fail_store(ModelStoreError::from_os(ec));
  const auto drop_staging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  // Bytes received for the files already done, so progress runs over the whole bundle. With files
  // of 90 and 10 bytes, the second starts at 90 and ends at 100.
  std::uint64_t running = 0;
  for (const auto& file : bundle.files) {
    StagedFile out(staging / file.name);
    if (out.open_error() != 0) {
      drop_staging();
      return fail_store(ModelStoreError::from_os(std::error_code(out.open_error(), std::generic_category())));
    }
    std::uint64_t downloaded = running;
    const md::BodyWriter writer = [&](std::span<const std::uint8_t> bytes) {
      if (!out.write(bytes)) return false;
      const std::uint64_t n = bytes.size();
      // Saturates instead of wrapping, so the count cannot fall back to a small number.
      downloaded = downloaded > UINT64_MAX - n ? UINT64_MAX : downloaded + n;
      // Held at the expected size, so a body longer than announced never reports more than the
      // total.
      if (progress) progress(std::min(downloaded, bundle.expected_bytes));
      return true;
    };
    const std::string path = bundle.base_path + "/" + file.name;
    // The cap is passed for each file separately, not for the bundle as a whole.
    const auto got = downloader(endpoint.host, endpoint.port, path, writer, md::kDownloadCap, cancelled);
    // Closed before either result is examined, so the descriptor is gone before the directory is
    // removed. A download error is reported ahead of a flush error.
    const bool flushed = out.close();
    running = downloaded;
    if (!got) {
      drop_staging();
      return kelo::err(ModelDownloadCommandError::of(got.error()));
    }
    if (!flushed) {
      drop_staging();
      return kelo::err(ModelDownloadCommandError::of(ModelDownloadError{md::ModelDownloadErrorKind::Io, 0}));
    }
  }
  auto installed = model_store::install_downloaded_bundle(app_data_dir, bundle.role, staging, bundle.bundle_name, bundle.files);
  if (!installed) {
    drop_staging();
    return fail_store(installed.error());
  }
  return std::move(*installed);
}

}  // namespace

// Wraps the staging and install with a start line and one closing line, either installed or
// failed. An empty downloader means the built-in HTTPS one; passing another replaces the network
// step alone.
kelo::Result<fs::path, ModelDownloadCommandError> download_and_install(
    const fs::path& app_data_dir, const ModelBundle& bundle, const std::string& download_id,
    const kelo_core::inference::CancelCheck& cancelled, const std::function<void(std::uint64_t)>& progress,
    const Downloader& downloader, const ReleaseEndpoint& endpoint) {
  const auto started = std::chrono::steady_clock::now();
  kelo::log::info(kTarget, "", {{"event", "model_download_started"}, {"artifact", bundle.artifact},
                                {"expected_bytes", bundle.expected_bytes}});
  auto result = stage_and_install(app_data_dir, bundle, download_id, cancelled, progress,
                                  downloader ? downloader : Downloader(md::download_https), endpoint);
  if (result) {
    kelo::log::info(kTarget, "", {{"event", "model_download_installed"}, {"artifact", bundle.artifact},
                                  {"expected_bytes", bundle.expected_bytes}, {"elapsed_ms", elapsed_ms(started)}});
  } else {
    kelo::log::warn(kTarget, "", {{"event", "model_download_failed"}, {"stage", "download"}, {"artifact", bundle.artifact},
                                  {"kind", failure_label(result.error())}, {"elapsed_ms", elapsed_ms(started)}});
  }
  return result;
}

}  // namespace desktop::local_inference
