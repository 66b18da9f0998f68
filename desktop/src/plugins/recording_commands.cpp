// The adapter of the voice-note and meeting commands: none takes arguments
// but the voice stop's optional "filename"; the bodies are the recorders'.
#include "plugins/recording_commands.hpp"

#include "desktop/plugins/recording.hpp"
#include "kelo_core/attachments.hpp"

namespace desktop::plugins {

namespace {

namespace rec = desktop::recording;

// Each clip arrives as finished JSON text, so the array is joined by hand; no clips gives
// {"clips":[]}, and two clips get one comma between them.
std::string clips_json(const std::vector<rec::ImportedAttachment>& clips) {
  std::string out = "{\"clips\":[";
  for (std::size_t i = 0; i < clips.size(); ++i) {
    if (i != 0) out += ',';
    out += kelo_core::plugins::attachments::to_json_text(clips[i]);
  }
  return out + "]}";
}

// Returns true on every path, since the name has already matched: a failed lookup ends the call
// here and no recorder body is spawned.
bool start_command(const Options& o, Invocation& inv, bool meeting) {
  auto e = call_env(inv, *o, Needs::State);
  if (!e) return true;
  auto voice = managed_or_fail<rec::VoiceRecordState>(inv, "VoiceRecordState");
  if (!voice) return true;
  auto meetings = managed_or_fail<rec::MeetingSessionState>(inv, "MeetingSessionState");
  if (!meetings) return true;
  // The environment is built from the fields of `e` and both state handles are captured by value,
  // so the body does not lean on this function's locals.
  inv.spawn([env = rec::RecorderEnv{e->app, e->host, e->io, e->state}, voice, meetings, meeting](Responder& r) {
    // Both starts take both states, each with its own first and the other recorder's second.
    if (meeting) return answer_null(r, rec::meeting_session_start(env, *meetings, *voice));
    answer_null(r, rec::voice_record_start(env, *voice, *meetings));
  });
  return true;
}

}  // namespace

bool handle_recording_command(const Options& o, Invocation& inv) {
  const std::string_view c = inv.command();
  // Past this test the name is one of two, so "not the voice start" means the meeting start.
  if (c == "voice_record_start" || c == "meeting_session_start") return start_command(o, inv, c != "voice_record_start");
  if (c == "voice_record_stop") {
    ArgReader args(inv);
    auto filename = args.optional_text("filename");
    if (!args.ok()) return true;
    auto voice = managed_or_fail<rec::VoiceRecordState>(inv, "VoiceRecordState");
    if (!voice) return true;
    // `mutable` lets the body move the filename out, so it is good for one run.
    inv.spawn([voice, filename = std::move(filename), &app = inv.app()](Responder& r) mutable {
      answer(r, rec::voice_record_stop(app, *voice, std::move(filename)),
             [&](const std::optional<rec::ImportedAttachment>& a) {
               // A stop can succeed without a clip; that resolves to null and is not an error.
               if (!a) return r.resolve(nullptr);
               r.resolve_text(kelo_core::plugins::attachments::to_json_text(*a));
             });
    });
    return true;
  }
  if (c == "voice_record_cancel") {
    auto voice = managed_or_fail<rec::VoiceRecordState>(inv, "VoiceRecordState");
    if (!voice) return true;
    inv.spawn([voice, &app = inv.app()](Responder& r) { answer_null(r, rec::voice_record_cancel(app, *voice)); });
    return true;
  }
  if (c == "meeting_session_stop" || c == "meeting_session_cancel") {
    auto meetings = managed_or_fail<rec::MeetingSessionState>(inv, "MeetingSessionState");
    if (!meetings) return true;
    // The name is compared here, so the body carries a bool and no view into the invocation's
    // text.
    inv.spawn([meetings, stop = c == "meeting_session_stop", &app = inv.app()](Responder& r) {
      if (!stop) return answer_null(r, rec::meeting_session_cancel(app, *meetings));
      answer(r, rec::meeting_session_stop(app, *meetings),
             [&](const std::vector<rec::ImportedAttachment>& clips) { r.resolve_text(clips_json(clips)); });
    });
    return true;
  }
  return false;
}

}  // namespace desktop::plugins
