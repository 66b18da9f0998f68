// The on-device model files of the "local-inference" plugin: the store that records which file each role
// uses (small marker files under the app data directory's "models"), installs verified downloaded bundles
// there and removes models again; and the tag-model download that stages a bundle, reports its progress
// and hands it to the store.
//
// Thread safety: the store keeps no state in memory; its writers take one process-wide mutex so that two
// changes of the markers or two installs never interleave. Every store operation and download_and_install
// block and belong on the blocking pool. DownloadCancels may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/model_download.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::local_inference {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

// ---- the store ---------------------------------------------------------------------------------------

// Declaration order is part of the contract.
enum class ModelRole : std::uint8_t { Generation = 0, Transcription = 1, Tag = 2 };
// "generation", "transcription", "tag", byte for byte.
std::optional<ModelRole> parse_model_role(std::string_view text) noexcept;
std::string_view marker_file_name(ModelRole role) noexcept;

struct ModelStoreError {
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t { InsideVaultTree, InvalidRole, RecordedModelMissing, Io, DigestMismatch };
  Kind kind = Kind::Io;
  IoFailureKind io = IoFailureKind::Other;  // Io only

  static ModelStoreError of(Kind k) { return {k, IoFailureKind::Other}; }
  static ModelStoreError io_error(IoFailureKind k) { return {Kind::Io, k}; }
  static ModelStoreError from_os(const std::error_code& ec) { return io_error(kelo_format::from_io_error_kind(ec)); }
  friend bool operator==(const ModelStoreError&, const ModelStoreError&) = default;
};
// "InsideVaultTree", "InvalidRole", "RecordedModelMissing", "DigestMismatch", or {"Io":{"kind":"NotFound"}}.
void to_json(nlohmann::json& j, const ModelStoreError& e);
// The failure log's label: "inside_vault_tree", "invalid_role", "recorded_model_missing", "io", "digest_mismatch".
std::string_view log_label(const ModelStoreError& e) noexcept;

template <class T>
using StoreResult = kelo::Result<T, ModelStoreError>;

namespace model_store {

inline constexpr std::string_view kModelsDir = "models";
inline constexpr std::string_view kDigestMarker = "transcription.hash";
inline constexpr std::string_view kStagingDir = ".staging";
// A marker is a path: anything longer is not one of ours.
inline constexpr std::size_t kMarkerCap = 64 * 1024;

struct ModelFileStat {
  std::uint64_t size = 0;
  __int128 mtime_ns = 0;  // 0 when unreadable or before the epoch
  friend bool operator==(const ModelFileStat&, const ModelFileStat&) = default;
};

struct BundleFile {
  std::string name;
  std::string sha256_hex;
};

// Components walked in order: "." dropped, ".." takes the last one back (never past the root or the
// start), the disk never asked.
fs::path normalize_lexical(const fs::path& p);
// Each side resolved through links when it can be, else normalised lexically; a path is under itself.
bool is_under(const fs::path& path, const fs::path& root);
// Not empty, not "." nor "..", no slash, no backslash.
bool is_bare_name(std::string_view name) noexcept;
// Links followed; anything but a regular file is Io Other.
StoreResult<ModelFileStat> file_stat(const fs::path& p);
StoreResult<std::array<std::uint8_t, 32>> compute_file_sha256(const fs::path& p);
StoreResult<fs::path> ensure_models_dir(const fs::path& app_data_dir);
// Three lines: the digest in lower-case hex, the size, the time in nanoseconds; no final line end.
std::string hash_marker_body(const std::array<std::uint8_t, 32>& digest, std::uint64_t size, __int128 mtime_ns);
struct HashMarker {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t size = 0;
  __int128 mtime_ns = 0;
};
std::optional<HashMarker> parse_hash_marker(std::string_view text);
std::string int128_to_string(__int128 v);
std::optional<__int128> parse_int128(std::string_view text);
// The first entry of `dir` whose name starts with `prefix`; none when it cannot be listed.
std::optional<fs::path> find_old_backup(const fs::path& dir, std::string_view prefix);

// The role's recorded path, trimmed; none when the marker is missing or blank.
StoreResult<std::optional<fs::path>> selected_model(const fs::path& app_data_dir, ModelRole role);
// As selected_model; a recorded file that is gone or no regular file is RecordedModelMissing.
StoreResult<std::optional<fs::path>> selected_model_verified(const fs::path& app_data_dir, ModelRole role);
// Refuses a path in the vault tree, lexically and through links, before anything else touches the disk.
// Every marker is replaced whole (a crash leaves the old choice or the new one); the digest marker first.
StoreResult<fs::path> set_selected_model(const fs::path& app_data_dir, ModelRole role, const fs::path& path);
// Forgets the role's model; deletes it (or its whole bundle directory) only when it lies under models.
StoreResult<void> remove_selected_model(const fs::path& app_data_dir, ModelRole role);
// Verifies every staged file, moves the staging directory to models/<bundle name> (the previous copy kept
// aside under ".old-<pid>" until the move is done) and records the first file for the role.
StoreResult<fs::path> install_downloaded_bundle(const fs::path& app_data_dir, ModelRole role, const fs::path& staging,
                                                std::string_view bundle_name, const std::vector<BundleFile>& files);
// resource_dir/components... when it is a regular file, links followed.
std::optional<fs::path> bundled_model(const fs::path& resource_dir, std::initializer_list<std::string_view> components);
// The digest of the transcription model in effect, from the digest marker while the file's size and time
// match it, else hashed afresh and the marker rewritten; none without a transcription model.
StoreResult<std::optional<std::array<std::uint8_t, 32>>> ensure_transcription_model_hash_with_bundled(
    const fs::path& app_data_dir, const std::optional<fs::path>& bundled);
// The same from the directories the shell resolved; none on any failure.
std::optional<std::array<std::uint8_t, 32>> transcription_model_hash_for(const std::optional<fs::path>& app_data_dir,
                                                                         const std::optional<fs::path>& resource_dir);

}  // namespace model_store

// ---- the tag-model download -----------------------------------------------------------------------------

using model_store::BundleFile;
using kelo_core::inference::model_download::ModelDownloadError;

struct ModelBundle {
  std::string artifact;
  std::string base_path;    // without a trailing slash
  std::string bundle_name;  // the directory under models
  std::vector<BundleFile> files;  // the model file first
  std::uint64_t expected_bytes = 0;
  ModelRole role = ModelRole::Tag;
};

// Where the release's files are fetched from.
struct ReleaseEndpoint {
  std::string host;
  std::uint16_t port = 443;
};

// The tag bundle this build was given; none when it was built without a published one (its host or a
// digest empty), and then no artifact can be downloaded.
std::optional<ModelBundle> tag_bundle_of_build();
ReleaseEndpoint release_endpoint_of_build();
// The published bundle's parts put together: base path "/models/tag/" and name "tag-" with the model
// digest's first twelve hex digits.
ModelBundle make_tag_bundle(std::string model_sha256_hex, std::string tokenizer_sha256_hex, std::uint64_t expected_bytes);

// The transfer, of download_https's own signature.
using Downloader = std::function<kelo::Result<std::uint64_t, ModelDownloadError>(
    std::string_view host, std::uint16_t port, std::string_view path,
    const kelo_core::inference::model_download::BodyWriter& write, std::uint64_t cap,
    const kelo_core::inference::CancelCheck& cancelled)>;

struct ModelDownloadCommandError {
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t { UnknownArtifact, Download, Store };
  Kind kind = Kind::UnknownArtifact;
  ModelDownloadError download{};  // Download only
  ModelStoreError store{};        // Store only

  static ModelDownloadCommandError unknown_artifact() { return {}; }
  static ModelDownloadCommandError of(ModelDownloadError e) { return {Kind::Download, e, {}}; }
  static ModelDownloadCommandError of(ModelStoreError e) { return {Kind::Store, {}, e}; }
  friend bool operator==(const ModelDownloadCommandError&, const ModelDownloadCommandError&) = default;
};
// {"kind":"unknown_artifact"}, {"kind":"download","detail":{…}}, {"kind":"store","detail":<store error>}.
void to_json(nlohmann::json& j, const ModelDownloadCommandError& e);

using DownloadFlag = std::shared_ptr<std::atomic<bool>>;
class DownloadCancels;

// Removes its id from the registry when dropped.
class DownloadGuard {
 public:
  DownloadGuard(std::shared_ptr<DownloadCancels> cancels, std::string id) : cancels_(std::move(cancels)), id_(std::move(id)) {}
  DownloadGuard(DownloadGuard&& o) noexcept = default;
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  DownloadGuard& operator=(DownloadGuard&&) = delete;
  ~DownloadGuard();

 private:
  std::shared_ptr<DownloadCancels> cancels_;
  std::string id_;
};

// The running downloads by id. An id already running is refused (two downloads would share one staging
// directory and the first could no longer be cancelled).
class DownloadCancels : public std::enable_shared_from_this<DownloadCancels> {
 public:
  struct Begun {
    DownloadFlag flag;
    DownloadGuard guard;
  };
  std::optional<Begun> begin(const std::string& id);
  bool cancel(const std::string& id);
  std::size_t size() const;

 private:
  friend class DownloadGuard;
  void end(const std::string& id);
  mutable std::mutex mu_;
  std::map<std::string, DownloadFlag> flags_;
};

kelo_core::inference::CancelCheck cancelled_fn(DownloadFlag flag);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The download's progress callback: the first count always reaches `emit`, later ones at most once per
// 120 ms, and a count that has reached the total always.
class ProgressThrottle {
 public:
  ProgressThrottle(SteadyClock clock, std::uint64_t total, std::function<void(std::uint64_t downloaded)> emit)
      : clock_(std::move(clock)), total_(total), emit_(std::move(emit)) {}
  void operator()(std::uint64_t downloaded);

 private:
  SteadyClock clock_;
  std::uint64_t total_;
  std::function<void(std::uint64_t)> emit_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

inline constexpr std::string_view kProgressEvent = "local-inference://model-download-progress";
// {"downloadId","artifact","downloaded","total"}, in this order.
std::string progress_json(std::string_view download_id, std::string_view artifact, std::uint64_t downloaded,
                          std::uint64_t total);

// The files one after another into models/.staging/<id>, then the store's install; the staging directory
// is gone after every failure and the earlier bundle untouched. Blocking.
kelo::Result<fs::path, ModelDownloadCommandError> download_and_install(
    const fs::path& app_data_dir, const ModelBundle& bundle, const std::string& download_id,
    const kelo_core::inference::CancelCheck& cancelled, const std::function<void(std::uint64_t)>& progress,
    const Downloader& downloader, const ReleaseEndpoint& endpoint);

// What the plugin's model commands use; the defaults are the shipped program's. Tests give a local
// bundle, a fake transfer, a held clock and their own resource directory.
struct ModelFilesOptions {
  // Unset: the build's bundle (none in a build without one).
  std::optional<std::optional<ModelBundle>> tag_bundle{};
  Downloader downloader{};
  std::optional<ReleaseEndpoint> endpoint{};
  SteadyClock clock{};
  std::function<std::optional<fs::path>()> resource_dir{};
};

// Managed by the plugin's set-up: the options above, as the commands read them.
struct ModelFilesState {
  ModelFilesOptions options;
};

}  // namespace desktop::local_inference
