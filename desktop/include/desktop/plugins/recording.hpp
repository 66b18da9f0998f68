// Voice notes and meeting recordings: the two recorders' states, their
// start, stop and cancel commands, the clip import they share and the abort
// the vault lock runs.
//
// One recording of either kind runs at a time: both starts take the voice
// lock, then the meeting lock, and hold both from their check to storing
// their session. A session is bound to the vault unlocked at its start; a
// clip that would land in another vault (after a lock and an unlock of a
// different one) is not imported.
//
// Thread safety: the states are shared by every command and the lock hook;
// their locks guard only the presence of a session and are never held while
// a capture thread is joined or a clip imported.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/result.hpp"
#include "kelo/runtime/thread_pool.hpp"
#include "kelo_core/attachments.hpp"
#include "kelo_core/vault_id.hpp"

namespace kelo_core {
class HostCtx;
}
namespace kelo_format {
class StdVaultIo;
}

namespace desktop {
class App;
class Invocation;
}  // namespace desktop

namespace desktop::recording {

namespace capture = kelo_core::plugins::attachments::capture;
using kelo_core::plugins::attachments::ImportedAttachment;

inline constexpr std::string_view kVoiceClipName = "Voice note.wav";
inline constexpr std::string_view kMeetingClipName = "Meeting.wav";
// A sample counts as sound from this magnitude on.
inline constexpr std::uint32_t kSilenceThreshold = 64;

enum class VoiceRecordErrorKind : std::uint8_t {
  Locked,
  AlreadyRecording,
  NotRecording,
  EmptyRecording,
  SilentRecording,
  NoInputDevice,
  CaptureFailed,
  UnsupportedSampleRate,
  Import,
  Internal,
};
struct VoiceRecordError {
  VoiceRecordErrorKind kind = VoiceRecordErrorKind::Internal;
  kelo_core::plugins::attachments::AttachmentImportError import;  // Import only
};
// {"kind": "alreadyRecording"}; Import adds "detail", the store's error.
nlohmann::json to_json_value(const VoiceRecordError& e);

// Where clips of one session go: the vault unlocked at its start.
struct ClipTarget {
  std::shared_ptr<const kelo_core::HostCtx> host;
  std::shared_ptr<kelo_format::StdVaultIo> io;
  std::shared_ptr<kelo_core::VaultRuntimeState> state;
  kelo_core::VaultId vault;
};

// One recording: its capture thread's ends and its clip task. Dropping it
// closes the command channel (the thread then stops within a tick) and
// detaches the thread and the task.
template <class ClipResult>
struct RecordingSession {
  capture::CaptureThread capture;
  kelo::runtime::JoinHandle<ClipResult> clips;
  ClipTarget target;

  RecordingSession(capture::CaptureThread c, kelo::runtime::JoinHandle<ClipResult> j, ClipTarget t)
      : capture(std::move(c)), clips(std::move(j)), target(std::move(t)) {}
  RecordingSession(RecordingSession&&) noexcept = default;
  RecordingSession& operator=(RecordingSession&&) = delete;
  ~RecordingSession() {
    if (capture.thread.joinable()) capture.thread.detach();
  }
};

using ActiveSession = RecordingSession<std::size_t>;
using MeetingSession = RecordingSession<std::vector<ImportedAttachment>>;

struct VoiceRecordState {
  std::mutex mu;
  std::optional<ActiveSession> session;
};
struct MeetingSessionState {
  std::mutex mu;
  std::optional<MeetingSession> session;
};

// Where sessions take their sound from and how long their clips are: the
// microphone and the largest clip unless a test manages another.
struct CaptureSourceFactory {
  capture::SourceOpener open = capture::start_microphone;
  std::size_t max_clip_samples = capture::kMaxClipSamples;
};

// The vault a start binds to, and how clips reach it.
struct RecorderEnv {
  App* app = nullptr;
  std::shared_ptr<const kelo_core::HostCtx> host;
  std::shared_ptr<kelo_format::StdVaultIo> io;
  std::shared_ptr<kelo_core::VaultRuntimeState> state;
};

kelo::Result<void, VoiceRecordError> voice_record_start(const RecorderEnv& env, VoiceRecordState& voice,
                                                        MeetingSessionState& meeting);
// The final clip, or none when every sample already went out as a
// continuation clip.
kelo::Result<std::optional<ImportedAttachment>, VoiceRecordError> voice_record_stop(
    App& app, VoiceRecordState& voice, std::optional<std::string> filename);
kelo::Result<void, VoiceRecordError> voice_record_cancel(App& app, VoiceRecordState& voice);

kelo::Result<void, VoiceRecordError> meeting_session_start(const RecorderEnv& env, MeetingSessionState& meeting,
                                                           VoiceRecordState& voice);
kelo::Result<std::vector<ImportedAttachment>, VoiceRecordError> meeting_session_stop(App& app,
                                                                                    MeetingSessionState& meeting);
kelo::Result<void, VoiceRecordError> meeting_session_cancel(App& app, MeetingSessionState& meeting);

// Encodes one clip as a mono WAV (the samples are wiped) and imports it into
// the target's vault, nothing extracted; Import(Locked) when that vault is
// no longer the unlocked one.
kelo::Result<ImportedAttachment, VoiceRecordError> encode_and_import_clip(App& app, const ClipTarget& target,
                                                                          capture::CapturedAudio clip,
                                                                          std::string_view filename);

// The lock's aborts: each returns at once and leaves the capture thread to
// stop within a tick; a busy lock is waited for on the runtime.
void abort_active_recording(App& app);
void abort_active_session(App& app);

}  // namespace desktop::recording
