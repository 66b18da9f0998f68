// The front door of the core's "attachments" feature: the commands the layers above call and the types
// they name. What the feature keeps to itself sits beside its sources.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/attachments/catalog.hpp"
#include "kelo_core/plugins/attachments/neighbours.hpp"
#include "kelo_core/vault_id.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_core/plugins/attachments/import_target.hpp"
#include "kelo_format/vault_io.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/attachments_catalog.hpp"

// Sound capture for voice notes and meeting recordings: the default
// microphone turned into one stream of 16-bit mono samples, a capture thread
// per recording that measures the input level every 10 ms and cuts the
// stream into clips, and the WAV encoder that turns a clip into the bytes of
// an attachment. It knows nothing of vaults or events: it calls back into
// its owner and hands it a result.
//
// The microphone is ALSA's "default" capture device. ALSA has no default
// configuration of its own to ask for, so the device is opened with the
// first sample format of S16_LE, FLOAT_LE and U16_LE it accepts, its
// smallest channel count and the rate nearest 48,000 Hz; every other
// format fails the start as CaptureFailed.
//
// Thread safety: the channels may be used from any thread; an AudioSource is
// opened, polled and dropped on the capture thread alone. The pure
// functions are pure.

namespace kelo_core::plugins::attachments::capture {

inline constexpr std::uint32_t kMinSampleRate = 4000;
inline constexpr std::uint32_t kMaxSampleRate = 384000;
// A mono 16-bit WAV of this many samples plus its header is exactly 64 MiB,
// the attachment store's import limit.
inline constexpr std::size_t kMaxClipSamples = 33554410;
inline constexpr std::size_t kWavHeaderSize = 44;
inline constexpr float kLevelScale = 32767.0f;

// Mono 16-bit samples, wiped when freed.
using Samples = std::vector<std::int16_t, kelo::ZeroizingAllocator<std::int16_t>>;

struct CapturedAudio {
  Samples samples;
  std::uint32_t sample_rate = 0;
};

enum class StartFailure : std::uint8_t { NoInputDevice, CaptureFailed, UnsupportedSampleRate };

// What the capture thread reports once, at its end: the tail not yet
// delivered as a clip (possibly empty), nothing, or why it never started.
struct Captured {
  CapturedAudio audio;
};
struct Cancelled {};
struct Failed {
  StartFailure kind;
};
using SessionResult = std::variant<Captured, Cancelled, Failed>;

enum class CaptureCommand : std::uint8_t { Stop, Cancel };

// --- Unbounded many-to-one channels ----------------------------------------

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver = true;
};
}  // namespace detail

// Copies share the channel; it closes when the last one goes.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // False, and the value dropped, when the receiver is gone.
  bool send(T value) {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    if (!core_->receiver) return false;
    core_->items.push_back(std::move(value));
    core_->cv.notify_all();
    return true;
  }

 private:
  void release() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    --core_->senders;
    core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Whatever is still queued is dropped with it.
  ~Receiver() { close(); }

  struct Empty {};
  struct Closed {};
  // A value, Empty while senders remain, Closed once none does and the
  // queue is drained.
  std::variant<T, Empty, Closed> try_recv() {
    std::lock_guard lock(core_->mu);
    return take_locked();
  }
  // Waits for a value; none once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) return std::nullopt;
    T v = std::move(core_->items.front());
    core_->items.pop_front();
    return v;
  }

 private:
  std::variant<T, Empty, Closed> take_locked() {
    if (!core_->items.empty()) {
      T v = std::move(core_->items.front());
      core_->items.pop_front();
      return v;
    }
    if (core_->senders == 0) return Closed{};
    return Empty{};
  }
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver = false;
      dropped.swap(core_->items);
    }
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// --- Sources ---------------------------------------------------------------

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // The rate of what poll returns, in Hz.
  virtual std::uint32_t sample_rate() const = 0;
  // Every sample captured since the previous call; may be empty.
  virtual Samples poll() = 0;
  // The level of a second input mixed in during the last poll; no source
  // of this system has one.
  virtual std::optional<float> tap_level() { return std::nullopt; }
};

// Opens the source a session records from, on the capture thread.
using SourceOpener = std::function<kelo::Result<std::unique_ptr<AudioSource>, StartFailure>()>;

// The default microphone, started.
kelo::Result<std::unique_ptr<AudioSource>, StartFailure> start_microphone();

// A meeting's source: the microphone alone.
std::unique_ptr<AudioSource> build_meeting_mix(std::unique_ptr<AudioSource> microphone);

// --- The device's configuration and its samples ---------------------------

enum class SampleFormat : std::uint8_t { I8, U8, I16, U16, I32, U32, F32, F64 };

struct DeviceConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
};

// A rate outside 4,000..384,000 Hz is UnsupportedSampleRate (logged); a
// format other than I16, U16 and F32 is CaptureFailed.
kelo::Result<void, StartFailure> check_device_config(const DeviceConfig& config);

// The shared capture buffer between the device's reader and poll.
struct CaptureBuffer {
  std::mutex mu;
  Samples samples;
};

std::int16_t u16_to_i16(std::uint16_t s) noexcept;
std::int16_t f32_to_i16(float s) noexcept;

// Down-mixes interleaved samples frame by frame (the mean of a frame,
// truncated toward zero; a short last frame is its own) and appends them.
template <class S, class Convert>
void push_mono(CaptureBuffer& buffer, std::span<const S> interleaved, std::uint16_t channels, Convert convert) {
  const std::size_t width = channels == 0 ? 1 : channels;
  std::lock_guard lock(buffer.mu);
  buffer.samples.reserve(buffer.samples.size() + (interleaved.size() + width - 1) / width);
  for (std::size_t at = 0; at < interleaved.size(); at += width) {
    const std::size_t n = std::min(width, interleaved.size() - at);
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(convert(interleaved[at + i]));
    buffer.samples.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(n)));
  }
}

// The largest magnitude of a chunk over 32767 (-32768 counts as 32768, so
// the level can slightly pass 1.0); 0 for an empty chunk.
float level_of(std::span<const std::int16_t> chunk) noexcept;

// The clip length at a device rate: the smaller of `max_clip_samples` and of
// 2^25 samples at 16 kHz expressed at that rate (capped at kMaxClipSamples).
std::size_t clip_length(std::uint32_t sample_rate, std::size_t max_clip_samples) noexcept;

// Removes whole clips of `clip_len` from the front of `buffer`, in order;
// none when `clip_len` is 0.
std::vector<Samples> drain_full_clips(Samples& buffer, std::size_t clip_len);

// A canonical 16-bit PCM WAV: the 44-byte header, then the samples.
kelo::SecretBytes encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                             std::uint16_t channels);

// --- The session -------------------------------------------------------------

using OnLevel = std::function<void(float level, std::optional<float> tap)>;
using OnClip = std::function<void(Samples samples, std::uint32_t sample_rate)>;

// The owner's ends of one capture thread.
struct CaptureThread {
  Sender<CaptureCommand> commands;
  Receiver<SessionResult> result;
  std::thread thread;
};

// Starts the capture thread (unnamed, default stack): run_session, then
// on_clip is dropped (whoever consumes clips sees their end), then the
// result is sent. Error: the thread could not be created.
struct CaptureRequest {
  bool meeting = false;
  OnLevel on_level{};
  OnClip on_clip{};
  std::size_t max_clip_samples = 0;
  SourceOpener open{};
};
kelo::Result<CaptureThread, std::string> spawn_capture_thread(CaptureRequest request);

}  // namespace kelo_core::plugins::attachments::capture

// The library view of the attachment store: listing, filing into display
// folders, renaming and deleting (a deletion leaves a tombstone in the
// catalog and queues it for sync, then removes the blob and its cached text).
//
// Each rewrite changes the catalog in memory and reaches the disk only by one
// atomic replacement, so a failure leaves vault.attachments as it was.
//
// Lock order of a rewrite: the slot read guard, a shared quiesce permit, the
// catalog mutex (begin_catalog_write); released in reverse.
//
// Thread safety: run on a worker; file work goes through the VaultIo.

namespace kelo_core {
class HostCtx;
class VaultLifecycleHooks;
}  // namespace kelo_core

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kCrudLogTarget = "kelo_core::plugins::attachments::commands::crud";

// One row of a listing.
struct CatalogEntry {
  std::string id;
  std::string content_type;
  std::uint64_t created_at = 0;
  std::string filename;
  std::string folder;
  std::uint64_t size = 0;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};
CatalogEntry catalog_entry(const std::string& id, const AttachmentMeta& meta);
// A JSON array of {"id", "content_type", "created_at", "filename", "folder",
// "size"}, the keys in that order.
std::string to_json_text(const std::vector<CatalogEntry>& rows);

// The error kinds of the library commands; each command uses its own subset
// (see the functions). Serialised {"kind"}, Io with "detail": the kind name.
#define KELO_ATTACHMENT_CRUD_ERROR_KINDS(X) \
  X(Locked)                                 \
  X(InvalidId)                              \
  X(InvalidFolder)                          \
  X(EmptyFilename)                          \
  X(AttachmentNotFound)                     \
  X(Io)                                     \
  X(InvalidVaultMeta)                       \
  X(EncodeFailed)                           \
  X(CatalogUndecodable)
enum class CrudErrorKind : std::uint8_t { KELO_ATTACHMENT_CRUD_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
struct CrudError {
  CrudErrorKind kind = CrudErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // Io only
  friend bool operator==(const CrudError&, const CrudError&) = default;
};
std::string_view to_string(CrudErrorKind kind) noexcept;
nlohmann::json to_json_value(const CrudError& e);
template <class T>
using CrudResult = kelo::Result<T, CrudError>;

// The stored form of a folder: trimmed, empty pieces dropped, "/" after each
// piece, NFC; "" for unfiled. Nothing for a "." or ".." piece, a NUL or a
// backslash.
std::optional<std::string> canonical_display_folder(std::string_view folder);

struct FolderAssignment {
  std::string id;
  std::string folder;
};
}  // namespace kelo_core::plugins::attachments

// Unused attachments: listing the live ones that no note, snapshot or saved
// conversation refers to (imported at least seven days ago), and deleting
// those the user picks. Both refuse unless every place a reference could hide
// is on this device (the corpus gate, no per-person conversations), and both
// scan the vault's files rather than trusting the in-memory reference map.
//
// The clean-up holds the note-write mutex from its scan to its catalog
// commit, so a note saved meanwhile cannot embed an attachment that is then
// deleted; what the open live sessions embed in text not yet flushed counts
// as referenced (read under the same mutex); ids younger than the listing's grace period are left alone, so an
// attachment just imported into a note not yet saved survives; a repeated id
// counts once.
//
// Lock order of the clean-up: the slot read guard, a shared quiesce permit,
// the note-write mutex, the catalog mutex; released in reverse.
//
// Thread safety: run on a worker; file work goes through the VaultIo.

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kCleanupLogTarget = "kelo_core::attachments";
inline constexpr std::uint64_t kUnusedGraceSecs = 604800;

#define KELO_ATTACHMENT_CLEANUP_ERROR_KINDS(X) \
  X(Locked)                                    \
  X(InvalidId)                                 \
  X(Io)                                        \
  X(InvalidVaultMeta)                          \
  X(NoteScanFailed)                            \
  X(ConversationsNotProvable) /* listing */    \
  X(ConversationScanFailed) /* clean-up */     \
  X(CorpusIncomplete)                          \
  X(EncodeFailed)                              \
  X(JoinFailure)                               \
  X(CatalogUndecodable)
enum class CleanupErrorKind : std::uint8_t { KELO_ATTACHMENT_CLEANUP_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
struct CleanupError {
  CleanupErrorKind kind = CleanupErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // Io only
  friend bool operator==(const CleanupError&, const CleanupError&) = default;
};
std::string_view to_string(CleanupErrorKind kind) noexcept;
nlohmann::json to_json_value(const CleanupError& e);

struct CleanUnusedReport {
  std::uint64_t deleted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t bytes_reclaimed = 0;
  friend bool operator==(const CleanUnusedReport&, const CleanUnusedReport&) = default;
};
// {"deleted", "skipped", "bytes_reclaimed"}, the keys in that order.
std::string to_json_text(const CleanUnusedReport& r);

}  // namespace kelo_core::plugins::attachments

// "attachment_export": one attachment of the unlocked vault written,
// decrypted, to a file the user chose. The vault is only read.
//
// The destination must have an existing parent directory outside the
// application's own directories (data, config, logs) and the vault (links
// resolved): a decrypted attachment, which may come from a shared-vault
// member or a web clip, must never replace settings, logs or vault files.
//
// The key material is a copy taken at the start; no slot guard is held, so a
// lock meanwhile does not interrupt the export. The plaintext is wiped on
// every path.
//
// Thread safety: run on a worker; decryption and the write go to the
// blocking pool.

namespace kelo::runtime {
class Runtime;
}
namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kReadLogTarget = "kelo_core::plugins::attachments::commands::read";

// The values are the list order, from 0.
#define KELO_ATTACHMENT_EXPORT_ERROR_KINDS(X) \
  X(Locked)                                   \
  X(InvalidId)                                \
  X(NotFound)                                 \
  X(Corrupt)                                  \
  X(TargetAlreadyExists)                      \
  X(InvalidDestination)                       \
  X(InvalidVaultMeta)                         \
  X(Io)                                       \
  X(JoinFailure)
enum class AttachmentExportErrorKind : std::uint8_t { KELO_ATTACHMENT_EXPORT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };

struct AttachmentExportError {
  AttachmentExportErrorKind kind = AttachmentExportErrorKind::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  friend bool operator==(const AttachmentExportError&, const AttachmentExportError&) = default;
};

// The variant name.
std::string_view attachment_export_error_kind(const AttachmentExportError& e) noexcept;
// {"kind": name}, Io with "detail": the IoFailureKind name.
nlohmann::json to_json_value(const AttachmentExportError& e);

}  // namespace kelo_core::plugins::attachments

// The text extracted from an attachment (a PDF, a document, an image after
// OCR, a voice note after transcription), its byte form, and the sealed
// per-attachment cache in attachments-text/ that search, the agent and the
// UI read instead of decrypting and extracting the attachment again.
//
// The cache directory is created owner-only and every entry is written
// owner-only under a temporary name of its own, so two writers of one entry
// (the import, a back-fill, OCR) never share a temporary file.
//
// Thread safety: no shared state; every file goes through the VaultIo.

namespace kelo_core::plugins::attachments::text_cache {

inline constexpr std::size_t kTextCap = 1048576;
inline constexpr std::string_view kTextDir = "attachments-text";

enum class ExtractStatus : std::uint8_t { Ok = 0, Empty = 1, Unsupported = 2, Failed = 3 };
enum class SourceFormat : std::uint8_t { Pdf = 0, Docx = 1, Text = 2, Other = 3, Audio = 4, Image = 5 };
// "ok", "empty", "unsupported", "failed" / "pdf", "docx", "text", "other",
// "audio", "image".
std::string_view to_string(ExtractStatus s) noexcept;
std::string_view to_string(SourceFormat f) noexcept;

struct ExtractedText {
  ExtractStatus status = ExtractStatus::Unsupported;
  SourceFormat source_format = SourceFormat::Other;
  std::string text;  // at most kTextCap bytes
  std::uint32_t char_count = 0;
  bool truncated = false;
  std::optional<std::array<std::uint8_t, 32>> model_hash;

  // NFC, characters counted, cut at the last character boundary within
  // kTextCap; blank text gives Empty with the counts kept.
  static ExtractedText finalize(std::string_view raw, SourceFormat format);
  // The byte form read back; nothing for input that ends early or breaks a
  // rule. Bytes after the last field are ignored.
  static std::optional<ExtractedText> from_blob_plaintext(std::span<const std::uint8_t> bytes);
  // The byte form: LEB128 status, format, text length, the text, LEB128
  // char_count, the truncated byte, the model-hash tag (and hash).
  kelo::SecretBytes encode() const;
  friend bool operator==(const ExtractedText&, const ExtractedText&) = default;
};

// The text of an Ok record with non-empty text.
std::optional<std::string_view> ok_text(const ExtractedText& e) noexcept;

// Text extraction for the cache: (content type, file name, content).
using Extractor = std::function<std::optional<ExtractedText>(std::string_view, std::string_view,
                                                             std::span<const std::uint8_t>)>;

}  // namespace kelo_core::plugins::attachments::text_cache

// Importing a file or a byte string as an attachment of the unlocked vault:
// sniffed, possibly recompressed, given its content-derived id, sealed into
// attachments/ and entered in the catalog. The same content twice gives the
// same id and leaves the vault untouched the second time.
//
// The text extractor runs after the catalog is written and every lock is
// released (extraction, OCR included, can take long; catalog writes, sync
// and the vault lock must not wait for it); its cache entry is written then,
// under the slot guard, a quiesce permit and the catalog mutex again, while
// the vault is still the one imported into and the attachment still live.
//
// Lock order: the slot read guard, a shared quiesce permit, the catalog
// mutex (begin_catalog_write); released in reverse. Nothing is locked while
// the content is read, sniffed and recompressed.
//
// Thread safety: run on a worker; recompression, sealing and extraction go
// to the blocking pool. The content is held in wiping buffers throughout.

namespace kelo::runtime {
class Runtime;
}
namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kImportLogTarget = "kelo_core::plugins::attachments::commands::import";
inline constexpr std::uint64_t kImportCap = 67108864;

// The content to import: "bytes" (with an optional file name), "bytes_b64"
// (standard base64, canonical padding; optional file name) or "path".
struct ImportSource {
  enum class Kind : std::uint8_t { Bytes, BytesB64, Path };
  Kind kind = Kind::Bytes;
  kelo::SecretBytes bytes;                // Bytes
  kelo::SecretString bytes_b64;           // BytesB64
  std::string path;                       // Path
  std::optional<std::string> filename;    // Bytes, BytesB64; missing or null is none
};
// The JSON form, tagged by "kind" (or an array: the tag, then the variant's
// fields in order). Error: the reader's message, naming the missing field or
// the unknown variant.
kelo::Result<ImportSource, std::string> read_import_source(const nlohmann::json& j);

// The content "attachment_extract_ephemeral" extracts text from without
// importing it: only "bytes" (required) and "filename" (optional).
struct EphemeralSource {
  kelo::SecretBytes bytes;
  std::optional<std::string> filename;
};
kelo::Result<EphemeralSource, std::string> read_ephemeral_source(const nlohmann::json& j);

struct ImportedAttachment {
  std::string id;
  std::string content_type;
  std::string filename;
  std::uint64_t size = 0;
  std::uint64_t created_at = 0;
  bool deduplicated = false;
  std::optional<std::uint64_t> original_size;
  bool container_changed = false;
  friend bool operator==(const ImportedAttachment&, const ImportedAttachment&) = default;
};
// {"id", "content_type", "filename", "size", "created_at", "deduplicated",
// "original_size", "container_changed"}, the keys in that order.
std::string to_json_text(const ImportedAttachment& a);

// The values are the list order, from 0.
#define KELO_ATTACHMENT_IMPORT_ERROR_KINDS(X) \
  X(Locked)                                   \
  X(NotOwner)                                 \
  X(Oversize)                                 \
  X(UnsupportedType)                          \
  X(Io)                                       \
  X(InvalidVaultMeta)                         \
  X(EncodeFailed)                             \
  X(JoinFailure)                              \
  X(CatalogUndecodable)
enum class AttachmentImportErrorKind : std::uint8_t { KELO_ATTACHMENT_IMPORT_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
struct AttachmentImportError {
  AttachmentImportErrorKind kind = AttachmentImportErrorKind::Io;
  kelo_format::IoFailureKind io = kelo_format::IoFailureKind::Other;  // Io only
  friend bool operator==(const AttachmentImportError&, const AttachmentImportError&) = default;
};
std::string_view to_string(AttachmentImportErrorKind kind) noexcept;
// {"kind"}; Oversize with "detail": {"cap_bytes": 67108864}; Io with
// "detail": {"io_error_kind": kind}.
nlohmann::json to_json_value(const AttachmentImportError& e);

using text_cache::Extractor;
// Extracts nothing: no cache entry is written.
std::optional<text_cache::ExtractedText> no_op_extract(std::string_view, std::string_view,
                                                       std::span<const std::uint8_t>);

struct ImportOptions {
  std::optional<std::uint64_t> created_at;
  bool skip_compression = false;
  protocol::attachments_catalog::Scope scope = protocol::attachments_catalog::Scope::Note;
  Extractor extract = no_op_extract;
  // The vault `dir` was resolved for; when set, an unlocked vault other than
  // it is refused Locked, checked under the slot guard the import writes
  // with.
  std::optional<VaultId> vault = std::nullopt;
};


// The import-source reseal's way into this store: bytes with the source
// entry's name, time and scope, never recompressed, nothing extracted.
class CoreAttachmentImportTarget final : public vault_unlock::import_source::AttachmentImportTarget {
 public:
  CoreAttachmentImportTarget(kelo::runtime::Runtime& rt, VaultRuntimeState& state) : rt_(rt), state_(state) {}
  kelo::Result<vault_unlock::import_source::ImportedAttachment, std::string> attachment_import_with_dir_ext(
      const HostCtx& host, const kelo_format::VaultIo& io, const std::filesystem::path& target_root,
      const vault_unlock::import_source::ResealedAttachment& attachment) override;

 private:
  kelo::runtime::Runtime& rt_;
  VaultRuntimeState& state_;
};

}  // namespace kelo_core::plugins::attachments

// Text recognition in images and scanned pages: the three OCR models (text
// detection, line direction, line recognition) and their character
// dictionary, loaded once per process; bounded image decoding; and the
// recognition pipeline that turns one decoded image into its text lines in
// reading order.
//
// The inference runtime is behind `OcrRuntime`/`OcrModel`, so this code carries no
// inference library; the desktop supplies one. A model may be run from
// several threads at once: an `OcrModel` makes that safe itself.
//
// Thread safety: the models load once (a caller while they load waits,
// then only reads); the loaded models are shared read-only. Everything here
// is blocking and CPU-bound: call it on the blocking pool.

namespace kelo_core::plugins::attachments::ocr {

inline constexpr std::string_view kDetectorName = "ppocrv5-mobile-det";
inline constexpr std::string_view kRecogniserName = "ppocrv5-mobile-rec";
inline constexpr std::string_view kClassifierName = "ppocrv5-cls";
inline constexpr std::string_view kModelExtension = ".onnx";
inline constexpr std::string_view kDictionaryName = "ppocrv5_dict.txt";
inline constexpr std::uint32_t kMaxSide = 20000;
inline constexpr std::uint64_t kMaxDecodeBytes = 268435456;
inline constexpr std::uint32_t kMinSide = 96;

// A dense float tensor, row-major.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class OcrModel {
 public:
  virtual ~OcrModel() = default;
  // One input, its one output; nothing when the run fails.
  virtual std::optional<Tensor> run(const Tensor& input) const = 0;
};

class OcrRuntime {
 public:
  virtual ~OcrRuntime() = default;
  // Nothing when the runtime refuses the file.
  virtual std::unique_ptr<OcrModel> load(const std::filesystem::path& file) const = 0;
};

enum class LoadFailure : std::uint8_t { Missing, Invalid, DictionaryUnavailable };

// The files the models are read from, in the base directory. Installs map
// other exports onto these names.
struct ModelFiles {
  std::string detector = std::string(kDetectorName) + std::string(kModelExtension);
  std::string recogniser = std::string(kRecogniserName) + std::string(kModelExtension);
  std::string classifier = std::string(kClassifierName) + std::string(kModelExtension);
  std::string dictionary = std::string(kDictionaryName);
};

struct OcrModels {
  std::unique_ptr<OcrModel> detector;
  std::unique_ptr<OcrModel> recogniser;
  std::unique_ptr<OcrModel> classifier;
  // Index 0 the blank (""), then the file's lines, then " ".
  std::vector<std::string> dictionary;

  static kelo::Result<OcrModels, LoadFailure> load_from_base(const std::filesystem::path& base,
                                                             const OcrRuntime& runtime,
                                                             const ModelFiles& files = {});
};

kelo::Result<std::unique_ptr<OcrModel>, LoadFailure> load_model(const std::filesystem::path& file,
                                                             const OcrRuntime& runtime);
// The dictionary of a file's text; nothing when no line remains.
std::optional<std::vector<std::string>> dictionary_from_text(std::string_view text);

// Models loaded at most once, possibly on a worker while readers come and
// go: a reader that needs them waits for a load under way, or loads them
// itself when none has begun, and only ever sees them complete.
class ModelLoad {
 public:
  // Where the models are to come from; nothing is read yet.
  void prepare(std::filesystem::path base, std::shared_ptr<const OcrRuntime> runtime);
  // Loads them the first time; afterwards only tells whether they are there.
  bool load(const std::filesystem::path& base, const OcrRuntime& runtime);
  // The models, loaded from where `prepare` said if no one has loaded them
  // yet; nothing when they failed to load or nothing was prepared.
  const OcrModels* wait();
  // The models if a load has ended with them; never waits.
  const OcrModels* ready() const;

 private:
  // Held for the whole load; the load takes no other lock.
  std::once_flag once_;
  std::optional<OcrModels> models_;
  std::atomic<const OcrModels*> ready_{nullptr};
  // A leaf: held only to read or set the two fields below.
  std::mutex source_mutex_;
  std::filesystem::path base_;
  std::shared_ptr<const OcrRuntime> runtime_;
};

// The process's load, as ModelLoad does it.
bool init_from_base(const std::filesystem::path& base, const OcrRuntime& runtime);
void prepare_from_base(std::filesystem::path base, std::shared_ptr<const OcrRuntime> runtime);
// The process's models, or nothing, without waiting.
const OcrModels* models();
// The process's models, waiting for (or doing) the load prepared.
const OcrModels* await_models();

bool is_ocr_image(std::string_view content_type, std::string_view filename);

// 8-bit samples, rows packed; 1 (grey), 2 (grey and alpha), 3 (RGB) or 4
// (RGBA) channels.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const Image&, const Image&) = default;
};

enum class ImageFormat : std::uint8_t { Jpeg, Png, Webp };
std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> bytes);
// Width and height from the header alone.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_dimensions(std::span<const std::uint8_t> bytes);
// Why an image was not decoded: "not_an_image", "too_large" (a side over
// 20,000 pixels, or more than 256 MiB for the decoder with its own
// buffers), "too_many_scans" (a JPEG of more scans than any encoder
// writes), "corrupt".
enum class ImageRefusal : std::uint8_t { NotAnImage, TooLarge, TooManyScans, Corrupt };
std::string_view to_string(ImageRefusal r) noexcept;
// JPEG, PNG or WebP within the limits above, checked before any pixel is
// decoded; the refusal otherwise.
kelo::Result<Image, ImageRefusal> decode_checked(std::span<const std::uint8_t> bytes);
// decode_checked without the reason.
std::optional<Image> decode_bounded(std::span<const std::uint8_t> bytes);

struct OcrOutput {
  std::vector<std::string> lines;
  // The lines joined by line feeds.
  std::string text() const;
};

// Asked between text lines; true ends the recognition with the lines so far.
using StopCheck = std::function<bool()>;
// Never fails: what goes wrong yields fewer lines.
OcrOutput recognize(const OcrModels& models, const Image& image, const StopCheck& stop = {});

// What an image attachment gives before any pixel is decoded (no models:
// Unsupported; no image signature or no readable header: Failed; a side
// under 96 pixels: Unsupported); nothing when its pixels are to be read.
std::optional<text_cache::ExtractedText> outcome_before_decoding(const OcrModels* models,
                                                                 std::span<const std::uint8_t> bytes);
// The record of recognised text, source Image.
text_cache::ExtractedText image_text(const OcrOutput& output);

// An image attachment's text, source Image, with the process's models
// (waited for), decoded in this process (the desktop decodes in its parser process and
// recognises what it sends back).
text_cache::ExtractedText extract_image(std::span<const std::uint8_t> bytes);
text_cache::ExtractedText extract_image_with(const OcrModels* models, std::span<const std::uint8_t> bytes);

}  // namespace kelo_core::plugins::attachments::ocr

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

// Which notes embed which attachments: the lenient extractor for single-note
// views, the in-memory reference map the web UI keeps current, and its three
// commands. Decisions that delete attachments never read the map; they scan
// the vault's files (ref_scan.hpp).
//
// Thread safety: AttachmentRefsState's operations may be called from any
// thread; each holds its own lock for one map operation only.

namespace kelo_core {
struct VaultRuntimeState;
}

namespace kelo_core::plugins::attachments {

// The ids of every "![[" ... "]]" whose inner text, after leading Unicode
// white space, is "att:" and a non-empty run of ASCII hex digits without an
// upper-case letter (the rest up to "]]" ignored). An unterminated embed ends
// the scan.
std::set<std::string> extract_att_ids(std::string_view markdown);

// Note id -> the attachment ids it embeds (never an empty set). Describes the
// one unlocked vault; nothing entering it is validated.
class AttachmentRefsState {
 public:
  // Replaces the note's set; no ids removes its entry.
  void apply(std::string_view note_id, const std::vector<std::string>& attachment_ids);
  void remove(std::string_view note_id);
  // The notes whose set holds the id, ascending by byte order.
  std::vector<std::string> referencing_notes(std::string_view attachment_id) const;
  // Empties the map, overwriting every text first.
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::set<std::string>> refs_;
};

enum class AttachmentRefsError : std::uint8_t { SlotNotUnlocked = 0 };
// {"kind":"SlotNotUnlocked"}.
nlohmann::json to_json_value(AttachmentRefsError e);

}  // namespace kelo_core::plugins::attachments

namespace kelo_format {
class VaultIo;
}
namespace kelo::runtime {
class Runtime;
}
namespace kelo_core {
class HostCtx;
namespace note_nonce {
struct NoteHeaders;
class StampedNonceScan;
}
}

namespace kelo_core::plugins::attachments {

// The unlock-time rebuild: every note of the unlocked vault read with the
// strict embed reader and applied to `refs` (a note embedding nothing is
// left out). A note that cannot be read or opened is passed over and counted
// rather than leaving the whole map empty for the session; the map is for
// display only. What each note embeds is kept between unlocks in the sealed
// index "vault.attachment-refs" (refs_index.hpp): a note whose header still
// carries the content nonce the index read it at is not opened again, and
// the index is rewritten when a note changed, appeared or went. Logs
// "attachment_refs_rebuilt" with `notes`, `skipped`, `reread` (notes opened)
// and `index_written`,
// or warns "attachment_refs_rebuild_skipped" with the reason
// ("vault_dir_resolution_failed", "slot_not_unlocked", "scan_failed" when the
// notes cannot be listed). Does not clear the map first.
void hydrate_attachment_refs(const HostCtx& host, const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                             AttachmentRefsState& refs);
// As above, with every listed note's header read, on rt's blocking pool
// beside the index's opening, and left in `headers` (untouched when the vault
// does not resolve or is not unlocked) for another check of the same notes.
// With `scan`, the headers are those it gives (note_nonce::read_note_headers
// over a scan), so that a note unchanged since an earlier unlock is not read.
void hydrate_attachment_refs(kelo::runtime::Runtime& rt, const HostCtx& host, const kelo_format::VaultIo& io,
                             const VaultRuntimeState& state, AttachmentRefsState& refs,
                             note_nonce::NoteHeaders& headers, note_nonce::StampedNonceScan* scan = nullptr);

}  // namespace kelo_core::plugins::attachments

// The window-free core of the attachment: URI scheme, through which the
// application's own windows show attachments: which id a URI names, the one
// decryption every in-process reader of attachment content goes through, the
// HTTP answer, and the text preview.
//
// Every call reads vault.meta, the catalog and the blob afresh and forgets
// the keys it derived; nothing is cached and no lock is taken.
//
// SVG is answered with a sandboxing content policy (a document served here
// could otherwise run script that reads every other attachment), and only the
// application's page origin may read an answer across origins.
//
// Thread safety: synchronous and stateless; blocking file reads (call on the
// blocking pool or from the scheme handler's task).

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kSchemeLogTarget = "kelo_core::plugins::attachments::scheme_core";
// The origin of the application's pages (the shell's page scheme).
inline constexpr std::string_view kPageOrigin = "kelo-app://localhost";
inline constexpr std::string_view kSvgContentPolicy = "sandbox; default-src 'none'; style-src 'unsafe-inline'";
inline constexpr std::size_t kTextPreviewCap = 2097152;

enum class PlaintextError : std::uint8_t { NotFound = 0, Refused = 1, Internal = 2 };
// 404, 403, 500.
int status_of(PlaintextError e) noexcept;

struct SchemeResponse {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::vector<std::uint8_t> body;
};

// The id a URI names, unvalidated: the last non-empty path piece other than
// "localhost", else the host without a ".localhost" suffix unless empty or
// "localhost". The query and fragment never count.
std::optional<std::string> extract_id(std::string_view uri);

// An empty application/octet-stream answer of `status`.
SchemeResponse canned(int status);
inline SchemeResponse bad_request() { return canned(400); }
inline SchemeResponse forbidden() { return canned(403); }
inline SchemeResponse server_error() { return canned(500); }

struct AttachmentText {
  std::string text;  // the first 2 MiB, invalid UTF-8 replaced by U+FFFD
  bool truncated = false;
};
}  // namespace kelo_core::plugins::attachments

// What an attachment is, told from its bytes alone (never from a file name
// or a caller), and the file names that go with it.
//
// Pure; any thread.

namespace kelo_core::plugins::attachments {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The first row of the signature table that matches: PNG, JPEG, GIF, WebP,
// WAV, PDF, MP4 (listed brands only), WebM (DocType within the first 1024
// bytes), SVG; nothing otherwise.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes) noexcept;
// sniff_content_type, with application/octet-stream for nothing.
std::string_view sniff_or_octet_stream(std::span<const std::uint8_t> bytes) noexcept;
// After an optional UTF-8 byte-order mark and ASCII white space, a "<" whose
// next 1024 bytes, ASCII-lower-cased, hold "<svg".
bool looks_like_svg(std::span<const std::uint8_t> bytes) noexcept;

// image/png, image/webp, image/jpeg exactly (case-sensitive).
bool is_eligible(std::string_view content_type) noexcept;

// png, jpg, gif, webp, svg, pdf; bin for every other type.
std::string_view extension_for_content_type(std::string_view content_type) noexcept;
// "attachment." and the extension.
std::string auto_filename(std::string_view content_type);
// The name's extension (after its last "." unless that is the first
// character) replaced by the content type's.
std::string rename_extension_for_content_type(std::string_view name, std::string_view content_type);

}  // namespace kelo_core::plugins::attachments

// The commands as the layers above call them: each takes the command's
// environment and resolves the active vault, its keys and its records
// itself, so no caller reads a vault file or holds a key of its own.
//
// Thread safety: run on a worker; the blocking work goes to the blocking
// pool unless a function says it blocks.

namespace kelo_core {
struct CommandEnv;
}

namespace kelo_core::plugins::attachments {

// The one error of the content and text reads: {"kind"} alone, never a
// detail.
enum class AttachmentReadError : std::uint8_t { Locked, NotFound, Denied, Io };
std::string_view to_string(AttachmentReadError e) noexcept;
nlohmann::json to_json_value(AttachmentReadError e);
// "attachment_read_text": the first 2 MiB of the attachment as text.
kelo::Result<AttachmentText, AttachmentReadError> attachment_read_text(const CommandEnv& env, std::string_view id);
// {"text", "truncated"}, the keys in that order.
std::string to_json_text(const AttachmentText& t);

// "attachment_read_extracted_text": the cached Ok text of the attachment;
// nothing for an id that is not 64 lower-case hex characters, an unreadable
// vault.meta, no entry, or one without text.
kelo::Result<std::optional<text_cache::ExtractedText>, AttachmentReadError> attachment_read_extracted_text(
    const CommandEnv& env, std::string_view id);
// {"text", "source_format", "truncated"}, the keys in that order.
std::string extracted_text_json(const text_cache::ExtractedText& t);

// The decrypted content of an attachment of the active vault. Blocks.
kelo::Result<kelo::SecretBytes, AttachmentReadError> attachment_plaintext(const CommandEnv& env, std::string_view id);
// One transcription's hold on the active vault: its directory and the attachment keys, copied out of the
// Unlocked slot when it is made (a long job then holds no slot guard). The keys never leave it.
class TranscriptVault {
 public:
  // Locked while no vault is unlocked; Io when its directory does not resolve.
  static kelo::Result<TranscriptVault, AttachmentReadError> of_active(const VaultRuntimeState& state,
                                                                      const HostCtx& host);
  // The decrypted attachment, handed to `use`; its bytes are overwritten once `use` returns. Blocks.
  kelo::Result<void, AttachmentReadError> with_plaintext(const kelo_format::VaultIo& io, std::string_view id,
                                                         const std::function<void(kelo::SecretBytes&)>& use) const;
  // Replaces the attachment's cache entry with `transcript` (source Audio, the model's digest kept). Error:
  // a malformed id (invalid_argument), an unreadable vault.meta (io_error), or the write's. Blocks.
  kelo::Result<void, std::error_code> store_transcript(const kelo_format::VaultIo& io, std::string_view id,
                                                       std::string_view transcript,
                                                       std::optional<std::array<std::uint8_t, 32>> model_hash) const;

 private:
  TranscriptVault(std::filesystem::path root, AttachmentMaterial material)
      : root_(std::move(root)), material_(std::move(material)) {}
  std::filesystem::path root_;
  AttachmentMaterial material_;
};

// "read_transcript": the transcript cached for an audio attachment of the active vault: the text of an Ok
// entry of source Audio; nothing for an id that is not 64 lower-case hex characters, an unreadable
// vault.meta, no entry, a blank transcript or the text of another source. Locked while no vault is
// unlocked, Io when its directory does not resolve. Blocks.
kelo::Result<std::optional<std::string>, AttachmentReadError> read_active_transcript(const VaultRuntimeState& state,
                                                                                     const HostCtx& host,
                                                                                     const kelo_format::VaultIo& io,
                                                                                     std::string_view id);

// What "attachment:" answers for `id` in the active vault; Locked while no
// vault is unlocked, Io when its directory does not resolve. Blocks.
kelo::Result<SchemeResponse, AttachmentReadError> attachment_scheme_answer(const CommandEnv& env,
                                                                          std::string_view id);

// Whether text is recognised in images of the vault at `root`: yes unless
// its record turns it off; a record that cannot be read keeps it on.
bool attachment_ocr_enabled(const CommandEnv& env, const std::filesystem::path& root);

struct ImportRequest {
  ImportSource source;
  std::optional<std::uint64_t> created_at;
  bool chat = false;  // the assistant's scope, not the library's
  Extractor extract = no_op_extract;
  // Used instead when the vault's record turns OCR off.
  Extractor extract_without_ocr = no_op_extract;
  // The vault it must go into (a recording's, the one it began in); else the
  // active one.
  std::optional<VaultId> vault;
};
// "attachment_import" into the active vault, written only while that vault
// is still the one unlocked; bump_local_change after a new attachment.
kelo::Result<ImportedAttachment, AttachmentImportError> attachment_import(const CommandEnv& env,
                                                                          ImportRequest request);

// The cached texts of the attachments `note_text` embeds in the unlocked
// vault at `vault_dir`, ascending by id text; nothing when no vault is
// unlocked or vault.meta does not read. Never extracts. Blocks.
std::optional<std::vector<std::pair<std::string, std::string>>> cached_note_attachment_texts(
    const VaultRuntimeState& state, const kelo_format::VaultIo& io, const std::filesystem::path& vault_dir,
    std::string_view note_text);

// Whether texts collected for `vault` may still enter the search index: a
// lock or a switch since the collection wiped the index of that vault.
bool attachment_texts_current(const VaultRuntimeState& state, const std::optional<VaultId>& vault);

// The texts of the attachments of one vault's notes for one pass over them
// (the search hydration): the keys and the catalog read once, the cache
// back-filled for attachments never extracted. Keeps nothing after it.
class NoteAttachmentTexts {
 public:
  // Nothing when no vault is unlocked or vault.meta does not read; a catalog
  // that cannot be read counts as empty. `io` outlives the result.
  static std::unique_ptr<NoteAttachmentTexts> open(const VaultRuntimeState& state, const kelo_format::VaultIo& io,
                                                   const std::filesystem::path& vault_dir);
  ~NoteAttachmentTexts();
  NoteAttachmentTexts(const NoteAttachmentTexts&) = delete;
  NoteAttachmentTexts& operator=(const NoteAttachmentTexts&) = delete;

  // Back-fills the note's missing cache entries with `extract`, then its
  // cached Ok texts, ascending by id text.
  std::vector<std::pair<std::string, std::string>> for_note(std::string_view note_text, const Extractor& extract);

 private:
  struct Keys;
  NoteAttachmentTexts(const kelo_format::VaultIo& io, std::filesystem::path vault_dir, std::unique_ptr<Keys> keys);
  const kelo_format::VaultIo& io_;
  std::filesystem::path vault_dir_;
  std::unique_ptr<Keys> keys_;
  std::mutex memo_mutex_;
};

// The library commands over the active vault. The writers call
// bump_local_change after every success (the clean-up after one that
// deleted something).
CrudResult<std::vector<CatalogEntry>> catalog_list(const CommandEnv& env);
// The same from the host, the state and the vault I/O alone, for a caller
// that holds no environment.
CrudResult<std::vector<CatalogEntry>> catalog_list_from_host(const HostCtx& host, const VaultRuntimeState& state,
                                                             const kelo_format::VaultIo& io);
CrudResult<void> attachment_set_folders(const CommandEnv& env, const std::vector<FolderAssignment>& assignments);
CrudResult<void> attachment_rename(const CommandEnv& env, std::string_view id, std::string_view filename);
// The deletion and the clean-up take the sync queue, the conversations'
// scan and the live sessions from `env.states`; the caller checks they are
// there.
CrudResult<void> attachment_delete(const CommandEnv& env, std::string_view id);
kelo::Result<std::vector<CatalogEntry>, CleanupError> attachment_unused_list(const CommandEnv& env);
kelo::Result<CleanUnusedReport, CleanupError> attachment_clean_unused(const CommandEnv& env,
                                                                      const std::vector<std::string>& ids);

struct ExportRequest {
  std::string id;
  std::filesystem::path destination;
  bool overwrite = false;
};
kelo::Result<void, AttachmentExportError> attachment_export(const CommandEnv& env, const ExportRequest& request);

// The reference map's commands over `env.states->attachment_refs` (the
// caller checks it is there).
kelo::Result<void, AttachmentRefsError> attachment_refs_apply(const CommandEnv& env, std::string_view note_id,
                                                              const std::vector<std::string>& attachment_ids);
kelo::Result<void, AttachmentRefsError> attachment_refs_remove(const CommandEnv& env, std::string_view note_id);
kelo::Result<std::vector<std::string>, AttachmentRefsError> attachment_refs_referencing(
    const CommandEnv& env, std::string_view attachment_id);

// ---- The OCR backlog's vault side: which attachments wait for text, and
// one item's extraction cached.

struct OcrBacklogItem {
  std::string id;
  std::string content_type;
  std::string filename;
};
// One run over the vault unlocked at its start.
struct OcrBacklog {
  std::optional<VaultId> vault;
  std::filesystem::path root;
  protocol::aead::AadVersion generation = protocol::aead::AadVersion::V0_2;
  protocol::types::AccountNumberHash account_number_hash{};
  std::vector<OcrBacklogItem> items;
};
// Whether the run extracts an attachment of this content type and name.
using BacklogFilter = std::function<bool(std::string_view content_type, std::string_view filename)>;
// The catalogued attachments `wanted` takes that have no cache entry, in id
// order; nothing when the vault's record turns OCR off, vault.meta or the
// catalog does not read, or the vault is locked or left meanwhile.
std::optional<OcrBacklog> ocr_backlog(const CommandEnv& env, const BacklogFilter& wanted);

// An extraction that ends early, with nothing, once `stop` answers true.
using StoppableExtract = std::function<std::optional<text_cache::ExtractedText>(
    std::string_view content_type, std::string_view filename, std::span<const std::uint8_t> bytes,
    const std::function<bool()>& stop)>;
enum class BacklogStep : std::uint8_t { Written, Passed, Locked, VaultSwitched };
// Decrypts and extracts the item and caches an extraction that is not
// Unsupported (Written); Passed when it has an entry by now, does not open
// or gives nothing. A lock or another vault unlocked, before or during the
// extraction, ends it: Locked or VaultSwitched, nothing written.
BacklogStep ocr_backlog_step(const CommandEnv& env, const OcrBacklog& run, const OcrBacklogItem& item,
                             const StoppableExtract& extract);

}  // namespace kelo_core::plugins::attachments
