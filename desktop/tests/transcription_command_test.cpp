// Transcription through the whole application: the "transcribe" command over a scripted speech engine (its
// refusals, the streamed segments, what is wiped, the transcript cached and indexed, a stop, a cache that
// cannot be written), "read_transcript", and the capability report.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "desktop/plugins/local_inference.hpp"
#include "kelo/base64.hpp"
#include "kelo_core/attachments.hpp"
#include "unlocked_app.hpp"

namespace transcription_command_test {

namespace fs = std::filesystem;
namespace li = desktop::local_inference;
namespace inf = kelo_core::inference;
using nlohmann::json;
using unlocked_app::UnlockedApp;

// Runs the real application with two parts replaced: the first backend's engine becomes a scripted
// one, and the wiping probes copy what they are shown. Rig holds these and wraps the IPC calls. A
// test imports a recording, may embed it in a note, calls "transcribe", then compares the answer
// with the channel events, the job counters, the cached text, the search rows and the wiped
// buffers. ReportRig leaves the backends alone and varies marker files and preferences before
// asking for the capability report. In both rigs the hooks must be in place before the application
// is built.
constexpr char kChannel[] = "5e1f0c3a-8b2d-4f6e-9a1c-2d3e4f5a6b7c";

// Speaks its segments one by one through the callback, as the pipeline does between windows.
class ScriptedSpeech : public inf::Engine {
 public:
  // Chat and plain inference refuse, so a transcription sent down either path would show up as
  // NotReady instead of passing by accident.
  inf::EngineResult<std::string> infer(std::string_view) override { return kelo::err(inf::EngineError::NotReady); }
  inf::EngineResult<std::string> chat_streaming(std::string_view, std::span<const inf::ChatMessage>,
                                                const inf::TokenCallback&) override {
    return kelo::err(inf::EngineError::NotReady);
  }
  inf::EngineResult<std::string> transcribe_streaming(std::span<const float> pcm,
                                                      const inf::TokenCallback& on_segment) override {
    {
      std::lock_guard lock(mu);
      // Noted before the scripted failure is looked at, so a call that ends in an error still
      // counts as having reached the engine.
      heard.push_back(pcm.size());
    }
    if (fail) return kelo::err(*fail);
    std::string text;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      text += segments[i];
      // True from the callback means stop. The text returned then already includes the segment
      // just offered, and the call still counts as a success.
      if (on_segment(segments[i])) return text;
      // Runs between the first and second segments, inside the command under test. Whatever it
      // changes is first noticed when segment two is offered.
      if (i == 0 && after_first) after_first();
    }
    return text;
  }

  std::mutex mu;
  // One entry per call, holding the number of samples received. Its size is the number of calls
  // and its emptiness means the engine was never reached.
  std::vector<std::size_t> heard;
  // The trailing blank of the first segment matters: the answer is the plain concatenation, "the
  // heron waits by the reeds".
  std::vector<std::string> segments = {"the heron ", "waits by the reeds"};
  // When set, the call fails with this error before a segment is spoken.
  std::optional<inf::EngineError> fail;
  std::function<void()> after_first;
};

// Copies of the buffers as they stood when the probes ran. The probes are handed views, and the
// memory behind them is about to be freed, so the contents have to be copied out to be checked
// later.
struct Wiped {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> audio;
  std::vector<std::vector<float>> samples;
};

struct Rig {
  // `loopback`: a model server set before start-up serves chat.
  explicit Rig(bool unlock = true, bool loopback = false) {
    if (loopback)
      testkit::put_file(*app.dirs.config / "ai-endpoint.json", R"({"url": "http://127.0.0.1:9", "model": "m"})");
    // The hooks capture this, so a Rig must stay where it was built. The mutex inside Wiped
    // already rules out copying or moving it.
    app.build({.inference = [this](li::PluginOptions& o) {
      o.backends_wrap = [this](std::vector<inf::Backend> list) {
        // Swaps just the engine of the first entry. The entry's id and the rest of the list stay,
        // so the application still chooses between backends by its own rules.
        list[0].engine = speech;
        return list;
      };
      o.transcription_probes.audio_wiped = [this](std::span<const std::uint8_t> b) {
        std::lock_guard lock(wiped.mu);
        wiped.audio.emplace_back(b.begin(), b.end());
      };
      o.transcription_probes.samples_wiped = [this](std::span<const float> s) {
        std::lock_guard lock(wiped.mu);
        wiped.samples.emplace_back(s.begin(), s.end());
      };
    }});
    if (unlock) app.create_and_unlock();
  }

  std::string import_bytes(std::span<const std::uint8_t> bytes, std::string_view filename) {
    // IPC arguments are JSON, so the raw bytes travel as base64. The id in the answer is what the
    // transcription calls take.
    const auto b64 = kelo::base64::encode(bytes);
    return app.ok("attachments", "attachment_import",
                  {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", b64}, {"filename", filename}}}})
        .at("id")
        .get<std::string>();
  }
  // One second of a 16-bit mono tone at 16 kHz, as the recorder writes it.
  std::string import_voice_note() {
    std::vector<std::int16_t> tone(16000);
    // A sawtooth that repeats every 40 samples, 400 Hz at this rate: i = 0 gives -8000 and i = 39
    // gives 7600, well inside 16 bits. Since the tone is not silence, finding zeros afterwards
    // proves an overwrite.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
    const auto wav = kelo_core::plugins::attachments::capture::encode_wav(tone, 16000, 1);
    return import_bytes(wav, "voice.wav");
  }
  // A note embedding the attachment, known to the reference map as the page would report it.
  std::string embed(const std::string& id) {
    const auto note = app.create_note("# Walk\n![[att:" + id + "]]\n");
    // No page runs here to report the reference, so it is put into the map directly. Through it a
    // search hit in the transcript can be traced to the note.
    app.app->states().get<kelo_core::plugins::attachments::AttachmentRefsState>()->apply(note, {id});
    return note;
  }
  desktop::IpcAnswer transcribe(const std::string& id, const std::string& channel = kChannel) {
    // Returns the answer unchecked, since several tests expect a refusal. The channel id in the
    // arguments decides the event name under which the segments arrive.
    return app.call("local-inference", "transcribe", {{"attachmentId", id}, {"onSegment", {{"channel", channel}}}});
  }
  desktop::IpcAnswer read_transcript(const std::string& id) {
    return app.call("local-inference", "read_transcript", {{"attachmentId", id}});
  }
  std::vector<std::string> segments(const std::string& channel = kChannel) {
    std::vector<std::string> out;
    // Events of other kinds pass through the same shell, so they are filtered by the channel's
    // name. Each payload is a JSON string and is decoded back to the spoken text, in the order
    // sent.
    for (const auto& e : app.shell.events())
      if (e.event == "ipc://channel/" + channel) out.push_back(json::parse(e.payload_json).get<std::string>());
    return out;
  }
  // This count and the size below are read from inside after_first while a job runs, and again
  // once it has ended, when both must be back at zero.
  std::uint64_t foreground() { return app.app->states().get<li::ComputePriority>()->count.load(); }
  std::size_t jobs() { return app.app->states().get<li::CancelRegistry>()->size(); }

  // Declared before the application, which is therefore destroyed first. The engine and the wipe
  // records stay alive for hooks that run while it shuts down.
  std::shared_ptr<ScriptedSpeech> speech = std::make_shared<ScriptedSpeech>();
  Wiped wiped;
  UnlockedApp app{UnlockedApp::Unbuilt{}};
};

// Also true for an empty buffer, so callers check the size or the emptiness separately.
bool all_zero(const std::vector<std::uint8_t>& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

TEST(TranscribeCommand, AFinishedTranscriptIsStreamedCachedAndFound) {
  Rig rig;
  const auto id = rig.import_voice_note();
  const auto note = rig.embed(id);
  // Without this check, a later hit could come from the note's own text and not from the
  // transcript.
  EXPECT_TRUE(rig.app.search_rows("heron").empty());
  // While it runs it is foreground work and a job "Stop" reaches.
  std::uint64_t foreground_during = 0;
  std::size_t jobs_during = 0;
  rig.speech->after_first = [&] {
    foreground_during = rig.foreground();
    jobs_during = rig.jobs();
  };

  const auto answer = rig.transcribe(id);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json), "the heron waits by the reeds");
  EXPECT_EQ(foreground_during, 1u);
  EXPECT_EQ(jobs_during, 1u);
  EXPECT_EQ(rig.segments(), (std::vector<std::string>{"the heron ", "waits by the reeds"}));
  // Exactly one engine call. One second at 16 kHz needs no resampling, so the 16000 samples arrive
  // in full.
  EXPECT_EQ(rig.speech->heard, std::vector<std::size_t>{16000});
  EXPECT_EQ(rig.foreground(), 0u);
  EXPECT_EQ(rig.jobs(), 0u);

  EXPECT_EQ(json::parse(rig.read_transcript(id).json), "the heron waits by the reeds");
  // "reeds" occurs in the second segment, so a hit shows that the text was indexed beyond the
  // first one.
  const auto rows = rig.app.search_rows("reeds");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].at("note_id"), note);

  // The decrypted file and the samples were overwritten before they were freed.
  std::lock_guard lock(rig.wiped.mu);
  ASSERT_EQ(rig.wiped.audio.size(), 1u);
  // The whole WAV file: a 44-byte header and 16000 samples of two bytes, 32044 bytes in all.
  EXPECT_EQ(rig.wiped.audio[0].size(), 44u + 2 * 16000);
  EXPECT_TRUE(all_zero(rig.wiped.audio[0]));
  ASSERT_EQ(rig.wiped.samples.size(), 1u);
  EXPECT_EQ(rig.wiped.samples[0].size(), 16000u);
  EXPECT_TRUE(std::all_of(rig.wiped.samples[0].begin(), rig.wiped.samples[0].end(), [](float v) { return v == 0.0f; }));
}

// A model server has no speech model: with one serving chat, recordings are still transcribed here.
TEST(TranscribeCommand, WithAModelServerSetTheEngineOnThisDeviceTranscribes) {
  Rig rig(true, true);
  // Confirms that the model server really is the active backend. If the endpoint file had been
  // ignored, the rest would pass without testing the routing.
  ASSERT_EQ(rig.app.app->states().get<inf::LocalInferenceState>()->active_id(), inf::kLoopbackBackendId);
  const auto id = rig.import_voice_note();
  rig.embed(id);
  const auto answer = rig.transcribe(id);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json), "the heron waits by the reeds");
}

TEST(TranscribeCommand, AStoppedTranscriptionAnswersItsTextButKeepsNothing) {
  // "Stop", or a lock, arrives while the first window's text is on its way.
  for (const bool lock : {false, true}) {
    SCOPED_TRACE(lock ? "a lock" : "Stop");
    Rig rig;
    const auto id = rig.import_voice_note();
    // With the note in place, a transcript that was kept by mistake would be found by the search
    // below.
    rig.embed(id);
    // The stop falls between the two segments. The second call of the callback then asks the
    // engine to end.
    rig.speech->after_first = [&] {
      if (lock)
        rig.app.lock();
      else
        EXPECT_TRUE(rig.app.call("local-inference", "chat_stop").ok);
    };
    const auto answer = rig.transcribe(id);
    ASSERT_TRUE(answer.ok) << answer.json;
    // The answer is longer than what was streamed: the engine adds segment two to its text before
    // offering it, and the callback turns it away without sending an event.
    EXPECT_EQ(json::parse(answer.json), "the heron waits by the reeds");
    EXPECT_EQ(rig.segments(), std::vector<std::string>{"the heron "});
    EXPECT_FALSE(fs::exists(rig.app.root() / "attachments-text" / id));
    // Reading needs an unlocked vault. While locked the answer would be "NotReady", which says
    // nothing about whether a transcript was stored.
    if (lock) rig.app.unlock();
    EXPECT_EQ(rig.read_transcript(id).json, "null");
    EXPECT_TRUE(rig.app.search_rows("heron").empty());
  }
}

TEST(TranscribeCommand, ACacheThatCannotBeWrittenLeavesTheAnswer) {
  Rig rig;
  const auto id = rig.import_voice_note();
  fs::remove_all(rig.app.root() / "attachments-text");
  // A plain file where the cache directory belongs makes writes beneath it fail, whatever rights
  // the test runs with.
  testkit::put_file(rig.app.root() / "attachments-text", "in the way");
  const auto answer = rig.transcribe(id);
  // Caching comes second to the answer: its failure costs the stored copy and not the text the
  // user waited for.
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json), "the heron waits by the reeds");
  EXPECT_EQ(rig.read_transcript(id).json, "null");
}

TEST(TranscribeCommand, RefusalsAndFailures) {
  // The two flags tell how far a request got: whether the engine was called, and whether decrypted
  // audio existed that had to be wiped.
  struct Row {
    const char* name;
    std::function<std::string(Rig&)> arrange;  // the attachment id to transcribe
    const char* answer;
    bool engine_reached;
    bool audio_wiped;
  };
  // Ordered by how far they get. The first three are refused before a file is decrypted, the next
  // two fail on the decrypted bytes, and the last fails inside the engine.
  const std::vector<Row> rows = {
      {"locked", [](Rig& r) {
         // Imported before locking, because the import itself needs the open vault.
         const auto id = r.import_voice_note();
         r.app.lock();
         return id;
       }, "VaultLocked", false, false},
      {"transcription switched off", [](Rig& r) {
         r.app.ok("prefs", "set_transcription_enabled", {{"enabled", false}});
         return r.import_voice_note();
       }, "FeatureOff", false, false},
      {"not in the catalog", [](Rig&) { return std::string(64, 'a'); }, "TranscriptionFailed", false, false},
      {"not a WAV file", [](Rig& r) { return r.app.import_text("a shopping list, not a recording"); },
       "TranscriptionFailed", false, true},
      {"longer than 2^25 samples at 16 kHz", [](Rig& r) {
         // 2^23 + 1 frames at 4 kHz: one output sample past the limit.
         const std::vector<std::int16_t> quiet((std::size_t{1} << 23) + 1, 7);
         // The low rate keeps the input small: 2^23 frames of 16 bits take 16 MiB, while 2^25
         // samples stored at 16 kHz would take 64 MiB. Resampling multiplies the length by four.
         return r.import_bytes(kelo_core::plugins::attachments::capture::encode_wav(quiet, 4000, 1), "long.wav");
       }, "AudioTooLong", false, true},
      {"the engine's own error", [](Rig& r) {
         r.speech->fail = inf::EngineError::NoModel;
         return r.import_voice_note();
       }, "NoModel", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new application for each row, since the rows lock the vault, change preferences or set an
    // engine error.
    Rig rig;
    const auto id = row.arrange(rig);
    const auto answer = rig.transcribe(id);
    EXPECT_FALSE(answer.ok);
    // An error travels as a JSON string, so the expected name is compared with its quotes.
    EXPECT_EQ(answer.json, std::string("\"") + row.answer + "\"");
    // Early refusals and late failures alike must give back the priority count and the job entry.
    // One left behind would look like a transcription that never ends.
    EXPECT_EQ(rig.foreground(), 0u);
    EXPECT_EQ(rig.jobs(), 0u);
    EXPECT_EQ(rig.speech->heard.empty(), !row.engine_reached);
    EXPECT_TRUE(rig.segments().empty());
    std::lock_guard lock(rig.wiped.mu);
    EXPECT_EQ(rig.wiped.audio.size(), row.audio_wiped ? 1u : 0u);
    for (const auto& a : rig.wiped.audio) {
      // Keeps the zero check from passing on an empty copy.
      EXPECT_FALSE(a.empty());
      EXPECT_TRUE(all_zero(a));
    }
    // The locked row has no key, and its read would answer "NotReady". In the other rows a failed
    // run must have stored nothing.
    if (rig.app.state().peek_unlocked_shared_singleton_key()) {
      EXPECT_EQ(rig.read_transcript(id).json, "null");
    }
  }
}

TEST(ReadTranscript, AnswersNullOrNotReady) {
  Rig rig;
  const auto id = rig.import_voice_note();
  // A real transcript exists from here on, so the nulls below come from the argument given and not
  // from an empty cache.
  ASSERT_TRUE(rig.transcribe(id).ok);
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const auto text = rig.app.import_text("typed notes");
  // This attachment does have cached text, but text extracted from a document is not a transcript
  // and must not be returned as one.
  rig.app.cache_text(text, "extracted from a document");
  for (const auto& [name, arg] : std::vector<std::pair<std::string, std::string>>{
           {"upper-case hex", upper}, {"63 characters", id.substr(1)}, {"another source's text", text}}) {
    SCOPED_TRACE(name);
    const auto answer = rig.read_transcript(arg);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
  }
  // Blank speech is stored as no transcript.
  rig.speech->segments = {"  \n"};
  // 800 samples at 8 kHz, a tenth of a second. The sound is irrelevant, as the scripted engine
  // answers white space whatever it hears.
  const auto blank = rig.import_bytes(kelo_core::plugins::attachments::capture::encode_wav(std::vector<std::int16_t>(800, 3), 8000, 1),
                                      "quiet.wav");
  ASSERT_TRUE(rig.transcribe(blank).ok);
  EXPECT_EQ(rig.read_transcript(blank).json, "null");
  rig.app.lock();
  // Asked about the recording that has a transcript, so a locked vault is told apart from the
  // plain null of an unknown one.
  EXPECT_EQ(rig.read_transcript(id).json, "\"NotReady\"");
}

// ---- the capability report ----------------------------------------------------------------------------

struct ReportRig {
  // An unset marker means no file is written, which differs from a marker holding blanks. The
  // preferences are commands, run in the order listed.
  struct Setup {
    std::optional<std::string> transcription_marker{};
    std::optional<std::string> generation_marker{};
    std::optional<std::string> tag_marker{};
    bool shipped_whisper = false;
    bool loopback = false;
    std::vector<std::pair<std::string, json>> prefs{};
  };
  explicit ReportRig(const Setup& s) {
    fs::create_directories(resources / "models");
    // Four bytes are enough, because the report goes by the file's presence and does not load the
    // model.
    if (s.shipped_whisper) testkit::put_file(resources / "models/whisper/model.gguf", "GGUF");
    if (s.loopback)
      testkit::put_file(*app.dirs.config / "ai-endpoint.json", R"({"url": "http://127.0.0.1:9", "model": "m"})");
    app.build({.inference = [this](li::PluginOptions& o) {
      o.models.resource_dir = [this]() -> std::optional<fs::path> { return resources; };
    }});
    app.create_and_unlock();
    // The markers are written after start-up, so the report has to look at them when it is asked.
    // The paths the rows put in them are never created here: a non-blank entry is enough to count
    // as a model.
    if (s.transcription_marker) testkit::put_file(*app.dirs.data / "models/transcription.path", *s.transcription_marker);
    if (s.generation_marker) testkit::put_file(*app.dirs.data / "models/generation.path", *s.generation_marker);
    if (s.tag_marker) testkit::put_file(*app.dirs.data / "models/tag.path", *s.tag_marker);
    for (const auto& [cmd, args] : s.prefs) app.ok("prefs", cmd, args);
  }
  json report() { return app.ok("local-inference", "ai_capability_report"); }

  // The order matters: resources takes its value from res, and the application, whose hook reads
  // resources, comes last and so is destroyed first.
  testkit::TempDir res;
  fs::path resources = res.path();
  UnlockedApp app{UnlockedApp::Unbuilt{}};
};

// The cause is present even when the feature is available, as an explicit null, because the rows
// compare whole objects.
json feature(bool available, const char* cause = nullptr) {
  return {{"available", available}, {"cause", cause ? json(cause) : json(nullptr)}};
}

TEST(AiCapabilityReport, WhatWorksAndWhy) {
  const std::vector<std::pair<std::string, json>> remote = {{"set_ai_enabled", {{"enabled", true}}},
                                                            {"set_ai_provider", {{"provider", "openrouter"}}},
                                                            {"set_ai_provider_consent", {{"grantedFor", "openrouter"}}},
                                                            {"set_ai_provider_key", {{"key", "sk-test"}}},
                                                            {"set_ai_provider_model", {{"model", "m"}}}};
  std::vector<std::pair<std::string, json>> no_consent = remote;
  // Index 2 is the consent entry. Provider, key and model stay set, so consent is the one thing
  // missing.
  no_consent.erase(no_consent.begin() + 2);
  struct Row {
    const char* name;
    ReportRig::Setup setup;
    const char* backend_id;
    const char* backend_class;
    json generation, transcription, auto_tag;
  };
  // Without consent the choice falls back to the device. Generation then reports "consent_missing"
  // unless a local model is recorded, in which case it simply works. Transcription and tagging
  // depend on local models in every row, so a server or remote provider alone leaves them at
  // "no_model".
  const std::vector<Row> rows = {
      {"in-process without models", {}, "ondevice", "in_process_local", feature(false, "no_model"),
       feature(false, "no_model"), feature(false, "no_model")},
      {"a generation model recorded", {.generation_marker = "/models/chat.gguf"}, "ondevice", "in_process_local",
       feature(true), feature(false, "no_model"), feature(false, "no_model")},
      {"the shipped speech model only", {.shipped_whisper = true}, "ondevice", "in_process_local",
       feature(false, "no_model"), feature(true), feature(false, "no_model")},
      {"a speech model recorded", {.transcription_marker = "/models/whisper.gguf\n"}, "ondevice", "in_process_local",
       feature(false, "no_model"), feature(true), feature(false, "no_model")},
      {"a speech marker of white space only", {.transcription_marker = "  \n"}, "ondevice", "in_process_local",
       feature(false, "no_model"), feature(false, "no_model"), feature(false, "no_model")},
      {"the loopback server", {.loopback = true}, "ollama", "loopback_local", feature(true),
       feature(false, "no_model"), feature(false, "no_model")},
      {"the loopback server and a tag model on this device", {.tag_marker = "/models/tag.gguf", .loopback = true},
       "ollama", "loopback_local", feature(true), feature(false, "no_model"), feature(true)},
      {"a remote provider", {.prefs = remote}, "remote", "remote", feature(true), feature(false, "no_model"),
       feature(false, "no_model")},
      {"a remote provider without consent", {.prefs = no_consent}, "ondevice", "in_process_local",
       feature(false, "consent_missing"), feature(false, "no_model"), feature(false, "no_model")},
      {"without consent, a generation model recorded", {.generation_marker = "/m.gguf", .prefs = no_consent},
       "ondevice", "in_process_local", feature(true), feature(false, "no_model"), feature(false, "no_model")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ReportRig rig(r.setup);
    const auto got = rig.report();
    const json want = {{"compiled", true},         {"backend_id", r.backend_id}, {"backend_class", r.backend_class},
                       {"generation", r.generation}, {"transcription", r.transcription}, {"auto_tag", r.auto_tag}};
    // Compares the whole object, so an extra or missing member fails too. The parsed form does not
    // keep the order of members, which is why the raw text is searched afterwards: position 0
    // means it starts with them.
    EXPECT_EQ(got, want);
    // Members in their stated order.
    EXPECT_EQ(rig.app.call("local-inference", "ai_capability_report").json.find("{\"compiled\":true,\"backend_id\""), 0u);
  }
}

TEST(AiCapabilityReport, WhileLockedTheDefaultBackendAnswers) {
  // A remote provider is chosen and no consent given. Locked, the report must show neither the
  // provider nor "consent_missing", but what the device alone can do.
  ReportRig rig({.prefs = {{"set_ai_enabled", {{"enabled", true}}}, {"set_ai_provider", {{"provider", "openrouter"}}}}});
  rig.app.lock();
  const auto got = rig.report();
  EXPECT_EQ(got.at("backend_id"), "ondevice");
  EXPECT_EQ(got.at("generation"), feature(false, "no_model"));
}

}  // namespace transcription_command_test
