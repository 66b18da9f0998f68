/*
 * Records voice notes and meetings as audio clips and imports them as attachments of the vault
 * that was active at the start. A start takes both recorder locks, sets up a consumer task and a
 * capture thread linked by a clip queue, and stores them as the session. Clips cut while recording
 * go through the queue; a stop ends the thread, waits for the consumer and imports the tail last.
 * Stop, cancel and abort first take the session out under its lock and then work on it unlocked,
 * so a second call finds none.
 */
#include "desktop/plugins/recording.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/tray.hpp"
#include "kelo/command_error.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"

namespace desktop::recording {

namespace {

namespace att = kelo_core::plugins::attachments;

constexpr const char* kVoiceTarget = "kelo_desktop_lib::voice_record";
constexpr const char* kMeetingTarget = "kelo_desktop_lib::meeting_session";

using ClipItem = capture::CapturedAudio;

// For the kinds without a cause of their own: the import part stays empty, and only the `Import`
// kind has its part written out as JSON.
VoiceRecordError fail(VoiceRecordErrorKind kind) { return {kind, {}}; }

// Moves the value out and leaves the slot empty. The reset is needed because a moved-from optional
// still counts as filled, and a recorder would then look as if it were still running.
template <class T>
std::optional<T> take(std::optional<T>& slot) {
  std::optional<T> out;
  if (slot) out.emplace(std::move(*slot));
  slot.reset();
  return out;
}

// The session out of a recorder's state, its lock held only for that.
template <class State>
auto take_locked(State& state) {
  // Callers join threads and import clips after this returns, which can take long; with the lock
  // held, each start, which needs both locks, would wait for all of it.
  std::lock_guard lock(state.mu);
  return take(state.session);
}

// The 65-step meter position of a level: clamped to 0..1, times 64, rounded
// half away from zero.
std::int16_t level_step(float level) {
  // NaN is tested first because `std::clamp` would pass it through and its cast to an integer is
  // undefined. For example, 0.5 gives 32, 0.1 gives 6 (from 6.4), and 1.7 is clamped and gives 64.
  const float clamped = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
  return static_cast<std::int16_t>(std::round(clamped * 64.0f));
}

// Event payloads are JSON text. The level itself is sent, neither clamped nor rounded; the step
// only decides whether it is sent.
std::string level_json(float level) { return nlohmann::json(static_cast<double>(level)).dump(); }

// Answers the opener and sets `max_clip` with it, so it has to run before the capture options are
// filled in. A factory registered in the app's states replaces both the microphone and the clip
// limit.
capture::SourceOpener source_of(App& app, std::size_t& max_clip) {
  if (const auto factory = app.states().get<CaptureSourceFactory>()) {
    max_clip = factory->max_clip_samples;
    return factory->open;
  }
  max_clip = capture::kMaxClipSamples;
  return capture::start_microphone;
}

VoiceRecordError from_start_failure(capture::StartFailure f) {
  switch (f) {
    case capture::StartFailure::NoInputDevice: return fail(VoiceRecordErrorKind::NoInputDevice);
    case capture::StartFailure::UnsupportedSampleRate: return fail(VoiceRecordErrorKind::UnsupportedSampleRate);
    // Leaves the switch for the shared return below, which also covers a value outside the
    // enumerators.
    case capture::StartFailure::CaptureFailed: break;
  }
  return fail(VoiceRecordErrorKind::CaptureFailed);
}

// Stop, the thread joined, its one result: the tail, or why there is none.
template <class R>
kelo::Result<capture::CapturedAudio, VoiceRecordError> finalize_capture(RecordingSession<R>& s) {
  (void)s.capture.commands.send(capture::CaptureCommand::Stop);
  // The join comes before the result is read, so the thread has ended and will hand no further
  // clip to the queue. Stop may find the thread already gone after a failure, which is why the
  // outcome of the send is ignored.
  if (s.capture.thread.joinable()) s.capture.thread.join();
  auto result = s.capture.result.recv();
  // Internal covers a thread that left no result and, at the end, a result that is neither
  // captured audio nor a failure.
  if (!result) return kelo::err(fail(VoiceRecordErrorKind::Internal));
  if (auto* captured = std::get_if<capture::Captured>(&*result)) return std::move(captured->audio);
  if (auto* failed = std::get_if<capture::Failed>(&*result)) return kelo::err(from_start_failure(failed->kind));
  return kelo::err(fail(VoiceRecordErrorKind::Internal));
}

// Cancel, the thread joined; a tail still queued is dropped (wiped).
template <class R>
void cancel_capture(RecordingSession<R>& s) {
  (void)s.capture.commands.send(capture::CaptureCommand::Cancel);
  // The thread is joined before its result is dropped, so nothing can be added to it afterwards.
  // The result is not read, so even a failed capture cancels without an error.
  if (s.capture.thread.joinable()) s.capture.thread.join();
  { auto gone = std::move(s.capture.result); }
}

bool all_silent(const capture::Samples& samples) {
  // Each sample is widened before `abs`, so -32768 becomes 32768 instead of overflowing 16 bits.
  // The first sample at or above the threshold ends the scan. No samples at all also count as
  // silent, so the caller tests for an empty tail first.
  for (const auto s : samples)
    if (static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(s))) >= kSilenceThreshold) return false;
  return true;
}

// How one recorder's clips are announced and logged.
struct ClipStream {
  std::string_view prefix;  // of the events "<prefix>:clip" and "<prefix>:clip-failed"
  std::string_view filename;
  const char* log_target;
  std::string_view warning;
  std::string_view stage;
};
constexpr ClipStream kVoiceClips{"voice-record", kVoiceClipName, kVoiceTarget, "continuation clip import failed",
                                 "voice_record"};
constexpr ClipStream kMeetingClips{"meeting", kMeetingClipName, kMeetingTarget, "clip import failed",
                                   "meeting_session"};

// Each clip in recording order into the session's vault; a failure is
// announced and the recording goes on. Answers the clips imported.
std::vector<ImportedAttachment> consume_clips(App& app, const ClipTarget& target, capture::Receiver<ClipItem>& queue,
                                              const ClipStream& stream) {
  std::vector<ImportedAttachment> imported;
  // Blocks between clips and ends when the queue is closed and drained, so it runs as a blocking
  // task, and joining that task before the capture thread has ended would wait for as long as the
  // recording lasts.
  while (auto item = queue.recv()) {
    auto one = encode_and_import_clip(app, target, std::move(*item), stream.filename);
    if (one) {
      app.emit(std::string(stream.prefix) + ":clip", att::to_json_text(*one));
      imported.push_back(std::move(*one));
      continue;
    }
    // A failed clip is left out of the answer: with three clips queued and the second failing, two
    // are returned, and the events are clip, clip-failed, clip.
    kelo::log::warn(stream.log_target, stream.warning, {{"stage", std::string(stream.stage)}});
    app.emit(std::string(stream.prefix) + ":clip-failed", "null");
  }
  return imported;
}

// The clip queue and its sink: a clip the queue no longer takes is dropped,
// so wiped.
std::pair<capture::OnClip, capture::Receiver<ClipItem>> clip_queue() {
  // The sender moves into the sink and is held nowhere else, so the queue closes when the sink is
  // destroyed. Keeping another sender alive would stop `consume_clips` from ever returning.
  auto [tx, rx] = capture::channel<ClipItem>();
  capture::OnClip sink = [tx = std::move(tx)](capture::Samples samples, std::uint32_t rate) mutable {
    (void)tx.send(ClipItem{std::move(samples), rate});
  };
  return {std::move(sink), std::move(rx)};
}

// The checks both starts make, under both recorder locks: an unlocked vault
// (its id is the session's target) and neither recorder running.
kelo::Result<ClipTarget, VoiceRecordError> start_checks(const RecorderEnv& env, const VoiceRecordState& voice,
                                                        const MeetingSessionState& meeting) {
  // One check covers both recorders, so a voice note and a meeting can't run together. It reads
  // both sessions, hence the need for both locks.
  if (voice.session || meeting.session) return kelo::err(fail(VoiceRecordErrorKind::AlreadyRecording));
  const auto vault = env.state->active_vault_id();
  if (!vault || env.state->slot_kind(*vault) != kelo_core::SlotKind::Unlocked)
    return kelo::err(fail(VoiceRecordErrorKind::Locked));
  // The vault id is fixed here, so later clips and the tail go to this vault even if another one
  // becomes active during the recording.
  return ClipTarget{env.host, env.io, env.state, *vault};
}

bool unlocked(const RecorderEnv& env) { return env.state->slot_kind_active() == kelo_core::SlotKind::Unlocked; }

// Shared by the calls of the level callback. Both values start at -1, outside the ranges 0 to 64
// and 0 to 32767, so the first call announces a level and an elapsed time, even when both are 0.
struct MeetingLevelState {
  std::atomic<std::int16_t> step{-1};
  std::atomic<std::int16_t> second{-1};
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

}  // namespace

nlohmann::json to_json_value(const VoiceRecordError& e) {
  // Indexed by the enumerator's number, so the names must stay in the order of the enum, and a new
  // kind needs its name at the same position.
  static constexpr const char* kKinds[] = {"locked",        "alreadyRecording", "notRecording",
                                           "emptyRecording", "silentRecording",  "noInputDevice",
                                           "captureFailed", "unsupportedSampleRate", "import", "internal"};
  const char* kind = kKinds[static_cast<std::size_t>(e.kind)];
  if (e.kind == VoiceRecordErrorKind::Import) return kelo::command_error_json(kind, att::to_json_value(e.import));
  return kelo::command_error_json(kind);
}

kelo::Result<ImportedAttachment, VoiceRecordError> encode_and_import_clip(App& app, const ClipTarget& target,
                                                                          capture::CapturedAudio clip,
                                                                          std::string_view filename) {
  att::ImportRequest request;
  request.source.kind = att::ImportSource::Kind::Bytes;
  request.source.bytes = capture::encode_wav(clip.samples, clip.sample_rate, 1);
  // The samples are no longer needed once they are encoded. The swap hands their buffer to a
  // temporary that is destroyed at the end of the statement, so it is not held through the import.
  capture::Samples().swap(clip.samples);
  request.source.filename = std::string(filename);
  request.vault = target.vault;
  std::shared_ptr<kelo_core::VaultLifecycleHooks> hooks = app.states().get<kelo_core::VaultLifecycleHooks>();
  // The import needs a hooks object to refer to, so do-nothing hooks stand in when none are
  // registered. The local pointer keeps the object alive during the call.
  if (!hooks) hooks = std::make_shared<kelo_core::NoopHooks>();
  const kelo_core::CommandEnv env{app.runtime(), *target.state, *target.host, *target.io, *hooks};
  auto imported = att::attachment_import(env, std::move(request));
  if (!imported) return kelo::err(VoiceRecordError{VoiceRecordErrorKind::Import, imported.error()});
  return std::move(*imported);
}

// --- Voice notes -------------------------------------------------------------

kelo::Result<void, VoiceRecordError> voice_record_start(const RecorderEnv& env, VoiceRecordState& voice,
                                                        MeetingSessionState& meeting) {
  // A quick answer without waiting for the locks. `start_checks` tests the vault again under them,
  // as it may have been locked in the meantime.
  if (!unlocked(env)) return kelo::err(fail(VoiceRecordErrorKind::Locked));
  // Both starts lock voice first and meeting second. In opposite orders, two starts at the same
  // time could each hold one lock and wait for the other.
  std::lock_guard voice_lock(voice.mu);
  std::lock_guard meeting_lock(meeting.mu);
  auto target = start_checks(env, voice, meeting);
  if (!target) return kelo::err(target.error());
  App& app = *env.app;
  auto bucket = std::make_shared<std::atomic<std::int16_t>>(-1);
  capture::OnLevel on_level = [&app, bucket](float level, std::optional<float>) {
    const auto step = level_step(level);
    // `exchange` stores the new step and returns the old one, so an event goes out only on a
    // change: levels 0.50 and 0.505 both give step 32 and send one event.
    if (bucket->exchange(step) != step) app.emit("voice-record:level", level_json(level));
  };
  auto [sink, queue] = clip_queue();
  // The consumer is started before the capture thread, so clips have a reader from the first one
  // on. Only the number of imports is kept, since each was announced on its own.
  auto clips = app.runtime().spawn_blocking([&app, target = *target, queue = std::move(queue)]() mutable {
    return consume_clips(app, target, queue, kVoiceClips).size();
  });
  std::size_t max_clip = 0;
  auto open = source_of(app, max_clip);
  auto thread = capture::spawn_capture_thread({.meeting = false, .on_level = std::move(on_level), .on_clip = std::move(sink), .max_clip_samples = max_clip, .open = std::move(open)});
  // No session is stored on this path, so a later start is not refused as already recording.
  if (!thread) {
    kelo::log::error(kVoiceTarget, thread.error(), {{"stage", "voice_record"}});
    return kelo::err(fail(VoiceRecordErrorKind::Internal));
  }
  voice.session.emplace(std::move(*thread), std::move(clips), std::move(*target));
  kelo::log::debug(kVoiceTarget, "", {{"stage", "voice_record"}, {"event", "started"}});
  return {};
}

kelo::Result<std::optional<ImportedAttachment>, VoiceRecordError> voice_record_stop(
    App& app, VoiceRecordState& voice, std::optional<std::string> filename) {
  auto session = take_locked(voice);
  if (!session) return kelo::err(fail(VoiceRecordErrorKind::NotRecording));
  auto outcome = app.runtime().run_blocking([&] { return finalize_capture(*session); });
  if (!outcome) return kelo::err(fail(VoiceRecordErrorKind::Internal));
  if (!*outcome) return kelo::err(outcome->error());
  capture::CapturedAudio tail = std::move(**outcome);
  // Joined only after the capture thread has ended, so earlier clips are imported before the tail.
  // The count holds successful imports only.
  const auto count = session->clips.join();
  if (!count) {
    capture::Samples().swap(tail.samples);
    return kelo::err(fail(VoiceRecordErrorKind::Internal));
  }
  // The tail can be empty when the recording ended right at a clip's cut. With at least one clip
  // imported that is a success without an attachment; with none the recording counts as empty.
  if (tail.samples.empty()) {
    if (*count == 0) return kelo::err(fail(VoiceRecordErrorKind::EmptyRecording));
    return std::optional<ImportedAttachment>();
  }
  // Silence is an error only if no clip was imported before. After an imported clip, a silent tail
  // is stored like any other.
  if (*count == 0 && all_silent(tail.samples)) {
    capture::Samples().swap(tail.samples);
    return kelo::err(fail(VoiceRecordErrorKind::SilentRecording));
  }
  // The caller's name applies to the tail alone; clips imported during the recording carry the
  // fixed name.
  const std::string name = filename ? *filename : std::string(kVoiceClipName);
  auto imported = encode_and_import_clip(app, session->target, std::move(tail), name);
  if (!imported) return kelo::err(imported.error());
  kelo::log::debug(kVoiceTarget, "", {{"stage", "voice_record"}, {"event", "stored"}});
  return std::optional<ImportedAttachment>(std::move(*imported));
}

kelo::Result<void, VoiceRecordError> voice_record_cancel(App& app, VoiceRecordState& voice) {
  auto session = take_locked(voice);
  // Canceling with nothing running succeeds, while a stop reports `NotRecording`.
  if (!session) return {};
  if (!app.runtime().run_blocking([&] { cancel_capture(*session); })) return kelo::err(fail(VoiceRecordErrorKind::Internal));
  // Clips already queued are still imported and announced.
  (void)session->clips.join();
  kelo::log::debug(kVoiceTarget, "", {{"stage", "voice_record"}, {"event", "canceled"}});
  return {};
}

// --- Meetings ----------------------------------------------------------------

kelo::Result<void, VoiceRecordError> meeting_session_start(const RecorderEnv& env, MeetingSessionState& meeting,
                                                           VoiceRecordState& voice) {
  if (!unlocked(env)) return kelo::err(fail(VoiceRecordErrorKind::Locked));
  // The same order as in `voice_record_start`; the two must be changed together.
  std::lock_guard voice_lock(voice.mu);
  std::lock_guard meeting_lock(meeting.mu);
  auto target = start_checks(env, voice, meeting);
  if (!target) return kelo::err(target.error());
  App& app = *env.app;
  auto level_state = std::make_shared<MeetingLevelState>();
  capture::OnLevel on_level = [&app, level_state](float level, std::optional<float>) {
    const auto step = level_step(level);
    if (level_state->step.exchange(step) != step) app.emit("meeting:level", level_json(level));
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                          level_state->start)
                             .count();
    // Capped before the cast because the counter has 16 bits: from 32767 seconds (9 h 6 min 7 s)
    // on, the value stays the same and the tray is no longer updated.
    const auto second = static_cast<std::int16_t>(std::min<std::int64_t>(elapsed, 32767));
    // The level callback may run many times a second; comparing whole seconds limits the tray to
    // one update for each.
    if (level_state->second.exchange(second) != second) tray::set_elapsed(app, static_cast<std::uint64_t>(second));
  };
  auto [sink, queue] = clip_queue();
  auto clips = app.runtime().spawn_blocking([&app, target = *target, queue = std::move(queue)]() mutable {
    return consume_clips(app, target, queue, kMeetingClips);
  });
  std::size_t max_clip = 0;
  auto open = source_of(app, max_clip);
  // Shown before the first tick sets its tooltip.
  tray::show(app);
  auto thread = capture::spawn_capture_thread({.meeting = true, .on_level = std::move(on_level), .on_clip = std::move(sink), .max_clip_samples = max_clip, .open = std::move(open)});
  if (!thread) {
    // Undoes the `show` above, since without a session no stop will follow to hide the tray.
    tray::hide(app);
    kelo::log::error(kMeetingTarget, thread.error(), {{"stage", "meeting_session"}});
    return kelo::err(fail(VoiceRecordErrorKind::Internal));
  }
  meeting.session.emplace(std::move(*thread), std::move(clips), std::move(*target));
  app.emit("meeting:source", "false");
  kelo::log::debug(kMeetingTarget, "", {{"stage", "meeting_session"}, {"event", "started"}});
  return {};
}

kelo::Result<std::vector<ImportedAttachment>, VoiceRecordError> meeting_session_stop(App& app,
                                                                                    MeetingSessionState& meeting) {
  auto session = take_locked(meeting);
  if (!session) return kelo::err(fail(VoiceRecordErrorKind::NotRecording));
  // Hidden before the joins and the last import, so the tray does not show a running meeting while
  // these finish.
  tray::hide(app);
  auto outcome = app.runtime().run_blocking([&] { return finalize_capture(*session); });
  if (!outcome) return kelo::err(fail(VoiceRecordErrorKind::Internal));
  // On an error the consumer is left to finish on its own: the thread has
  // closed its queue.
  if (!*outcome) return kelo::err(outcome->error());
  capture::CapturedAudio tail = std::move(**outcome);
  auto clips = session->clips.join();
  if (!clips) {
    capture::Samples().swap(tail.samples);
    return kelo::err(fail(VoiceRecordErrorKind::Internal));
  }
  // Unlike a voice note, a meeting's tail is not tested for silence, and its import is announced
  // with the same event as the queued clips. It is appended last, which keeps the answer in
  // recording order.
  if (!tail.samples.empty()) {
    auto imported =
        encode_and_import_clip(app, session->target, std::move(tail), kMeetingClipName);
    if (!imported) return kelo::err(imported.error());
    app.emit("meeting:clip", att::to_json_text(*imported));
    clips->push_back(std::move(*imported));
  } else if (clips->empty()) {
    return kelo::err(fail(VoiceRecordErrorKind::EmptyRecording));
  }
  kelo::log::debug(kMeetingTarget, "",
                   {{"stage", "meeting_session"}, {"event", "stored"}, {"clips", clips->size()}});
  return std::move(*clips);
}

kelo::Result<void, VoiceRecordError> meeting_session_cancel(App& app, MeetingSessionState& meeting) {
  // The tray is hidden even if no session is found, so a cancel also clears a leftover tray.
  tray::hide(app);
  auto session = take_locked(meeting);
  if (!session) return {};
  if (!app.runtime().run_blocking([&] { cancel_capture(*session); })) return kelo::err(fail(VoiceRecordErrorKind::Internal));
  (void)session->clips.join();
  kelo::log::debug(kMeetingTarget, "", {{"stage", "meeting_session"}, {"event", "canceled"}});
  return {};
}

// --- The lock's aborts ---------------------------------------------------------

namespace {

// Cancels and drops the session of `state` without waiting for its lock: a
// busy lock is waited for by a task of the runtime.
template <class State>
void abort_state(App& app, const std::shared_ptr<State>& state) {
  // Takes the session by value, so it is destroyed when the lambda returns, after the callers have
  // released the lock. Only the command is sent here; the clips are not joined.
  const auto cancel = [](auto session) {
    if (session) (void)session->capture.commands.send(capture::CaptureCommand::Cancel);
  };
  // `try_to_lock` may fail even on a free lock, which is harmless: the task below does the same
  // work after waiting.
  std::unique_lock lock(state->mu, std::try_to_lock);
  if (lock.owns_lock()) {
    auto session = take(state->session);
    lock.unlock();
    cancel(std::move(session));
    return;
  }
  (void)app.runtime().spawn([state, cancel] {
    // The task holds its own shared pointer to the state, so the mutex outlives the caller. The
    // session is taken only once the lock is held, so a start that was busy with it is canceled as
    // well.
    std::unique_lock waited(state->mu);
    auto session = take(state->session);
    waited.unlock();
    cancel(std::move(session));
  });
}

}  // namespace

void abort_active_recording(App& app) {
  // With no recorder state registered there is nothing to abort, and the call does nothing.
  if (const auto voice = app.states().get<VoiceRecordState>()) abort_state(app, voice);
}

void abort_active_session(App& app) {
  // Hidden at once, even when the session itself has to wait for a busy lock.
  tray::hide(app);
  if (const auto meeting = app.states().get<MeetingSessionState>()) abort_state(app, meeting);
}

}  // namespace desktop::recording
