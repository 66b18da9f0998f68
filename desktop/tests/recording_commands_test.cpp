// Voice notes and meetings over a real vault with a scripted sound source:
// levels, continuation clips, the final clip, the silence and emptiness
// refusals, one recording at a time, the vault a session is bound to, and
// the lock ending a recording.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/desktop_host.hpp"
#include "desktop/plugins/recording.hpp"
#include "desktop/tray.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/vault_unlock.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "unlocked_app.hpp"

namespace recording_commands_test {

namespace {

using nlohmann::json;
namespace cap = kelo_core::plugins::attachments::capture;
namespace rec = desktop::recording;

using unlocked_app::kPassword;
constexpr auto kPatience = std::chrono::seconds(10);

cap::Samples samples(std::initializer_list<std::int16_t> v) { return cap::Samples(v.begin(), v.end()); }

// The sound the test feeds: chunks handed out one per poll.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<cap::Samples> pending;
  std::uint64_t polls = 0;

  void feed(cap::Samples chunk) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(chunk));
  }
  // Until every fed chunk was polled and the tick that took the last one
  // has finished (the next poll has begun).
  void drain() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return pending.empty(); }));
    const auto seen = polls;
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return polls > seen; }));
  }
};

class ScriptSource final : public cap::AudioSource {
 public:
  explicit ScriptSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::uint32_t sample_rate() const override { return 16000; }
  cap::Samples poll() override {
    std::lock_guard lock(script_->mu);
    ++script_->polls;
    cap::Samples out;
    if (!script_->pending.empty()) {
      out = std::move(script_->pending.front());
      script_->pending.pop_front();
    }
    script_->cv.notify_all();
    return out;
  }

 private:
  std::shared_ptr<Script> script_;
};

class FakeTray final : public desktop::tray::MeetingTray {
 public:
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void set_elapsed(std::uint64_t seconds) override { record("elapsed " + std::to_string(seconds)); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool wait_for(const std::string& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience,
                        [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.app->states().manage<rec::CaptureSourceFactory>(std::make_shared<rec::CaptureSourceFactory>(
        [script = script_]() -> kelo::Result<std::unique_ptr<cap::AudioSource>, cap::StartFailure> {
          return std::unique_ptr<cap::AudioSource>(std::make_unique<ScriptSource>(script));
        },
        4));
    rig_.app->states().manage<desktop::tray::MeetingTray>(tray_);
  }
  void TearDown() override {
    if (rig_.app) {
      (void)attachments("voice_record_cancel");
      (void)attachments("meeting_session_cancel");
    }
  }

  desktop::IpcAnswer call(std::string plugin, std::string command, std::string args = "{}") {
    return rig_.call_text(std::move(plugin), std::move(command), std::move(args));
  }
  desktop::IpcAnswer attachments(std::string command, const json& args = json::object()) {
    return call("attachments", std::move(command), args.dump());
  }
  void expect_error(const desktop::IpcAnswer& answer, std::string_view kind) {
    ASSERT_FALSE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json).value("kind", ""), kind) << answer.json;
  }

  // A new vault, unlocked; its id.
  json unlocked_vault() { return rig_.create_and_unlock(); }

  std::vector<std::string> filenames() {
    const auto answer = attachments("catalog_list");
    EXPECT_TRUE(answer.ok) << answer.json;
    std::vector<std::string> names;
    if (answer.ok)
      for (const auto& row : json::parse(answer.json)) names.push_back(row.at("filename").get<std::string>());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : rig_.shell.events())
      if (e.event == event) out.push_back(e.payload_json);
    return out;
  }

  void lock() {
    kelo_core::plugins::vault_unlock::lock_from_host(*rig_.app->states().get<kelo_core::VaultRuntimeState>(),
                                                      *rig_.app->states().get<kelo_core::VaultLifecycleHooks>());
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
  unlocked_app::UnlockedApp rig_;
};

std::string level_payload(double v) { return json(v).dump(); }

}  // namespace

// Levels only when the 65-step bucket moves (the first tick always),
// continuation clips named "Voice note.wav" as they fill, the rest under
// the stop's name; a recording that made clips is never judged silent.
TEST_F(Recording, VoiceLevelsClipsAndTheFinalClip) {
  unlocked_vault();
  script_->feed(samples({1000}));       // bucket 2
  script_->feed(samples({1100}));       // still 2
  script_->feed(samples({-32768, 5, 6, 7}));  // 64, and one clip of four
  ASSERT_TRUE(attachments("voice_record_start").ok);
  script_->drain();  // then silence: bucket 0
  script_->drain();
  const auto stopped = attachments("voice_record_stop", {{"filename", "Standup.wav"}});
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(json::parse(stopped.json).at("filename"), "Standup.wav");
  EXPECT_EQ(payloads("voice-record:level"),
            (std::vector<std::string>{level_payload(1000.0f / 32767.0f), level_payload(32768.0f / 32767.0f),
                                      level_payload(0.0)}));
  const auto clips = payloads("voice-record:clip");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(json::parse(clips[0]).at("filename"), "Voice note.wav");
  EXPECT_EQ(json::parse(clips[0]).at("size"), 44 + 8);
  EXPECT_EQ(json::parse(stopped.json).at("size"), 44 + 4);  // the tail [6, 7]
  EXPECT_EQ(filenames(), (std::vector<std::string>{"Standup.wav", "Voice note.wav"}));
  expect_error(attachments("voice_record_stop"), "notRecording");
}

TEST_F(Recording, VoiceStopOnNothingSilenceAndExactClips) {
  unlocked_vault();
  // Nothing captured at all.
  ASSERT_TRUE(attachments("voice_record_start").ok);
  expect_error(attachments("voice_record_stop"), "emptyRecording");
  // Every sample below 64: silent; one of 64 is sound.
  script_->feed(samples({63, -63, 0}));
  ASSERT_TRUE(attachments("voice_record_start").ok);
  script_->drain();
  expect_error(attachments("voice_record_stop"), "silentRecording");
  script_->feed(samples({63, -64}));
  ASSERT_TRUE(attachments("voice_record_start").ok);
  script_->drain();
  const auto sound = attachments("voice_record_stop", {{"filename", nullptr}});
  ASSERT_TRUE(sound.ok) << sound.json;
  EXPECT_EQ(json::parse(sound.json).at("filename"), "Voice note.wav");
  // Exactly one clip long: all of it went out as a clip, stop answers null.
  script_->feed(samples({1000, 2000, 3000, 4000}));
  ASSERT_TRUE(attachments("voice_record_start").ok);
  script_->drain();
  const auto whole = attachments("voice_record_stop");
  ASSERT_TRUE(whole.ok) << whole.json;
  EXPECT_EQ(whole.json, "null");
  EXPECT_EQ(payloads("voice-record:clip").size(), 1u);
  // Cancel with nothing running is not an error.
  EXPECT_EQ(attachments("voice_record_cancel").json, "null");
}

// A meeting's clips in recording order with the tail last, all
// "Meeting.wav"; "meeting:source" false; the level on step changes only; the
// tooltip counts whole seconds; the tray hides at stop.
TEST_F(Recording, MeetingClipsInOrderAndTheTray) {
  unlocked_vault();
  script_->feed(samples({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_TRUE(attachments("meeting_session_start").ok);
  script_->drain();
  ASSERT_TRUE(tray_->wait_for("elapsed 1"));
  const auto stopped = attachments("meeting_session_stop");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  const auto result = json::parse(stopped.json).at("clips");
  ASSERT_EQ(result.size(), 3u);
  std::vector<std::string> announced;
  for (const auto& c : payloads("meeting:clip")) announced.push_back(json::parse(c).at("id").get<std::string>());
  ASSERT_EQ(announced.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result[i].at("id"), announced[i]);
    EXPECT_EQ(result[i].at("filename"), "Meeting.wav");
  }
  EXPECT_EQ(result[2].at("size"), 44 + 4);
  EXPECT_EQ(payloads("meeting:source"), std::vector<std::string>{"false"});
  // The first tick's step 0 is announced; the silent ticks after stay on it.
  EXPECT_EQ(payloads("meeting:level"), std::vector<std::string>{level_payload(10.0f / 32767.0f)});
  const auto calls = tray_->calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), "show");
  EXPECT_EQ(calls.back(), "hide");
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.begin() + 3),
            (std::vector<std::string>{"elapsed 0", "elapsed 1"}));
  expect_error(attachments("meeting_session_stop"), "notRecording");
  ASSERT_TRUE(attachments("meeting_session_start").ok);
  expect_error(attachments("meeting_session_stop"), "emptyRecording");
}

TEST_F(Recording, OneRecordingAtATime) {
  expect_error(attachments("voice_record_start"), "locked");
  expect_error(attachments("meeting_session_start"), "locked");
  unlocked_vault();
  ASSERT_TRUE(attachments("voice_record_start").ok);
  expect_error(attachments("voice_record_start"), "alreadyRecording");
  expect_error(attachments("meeting_session_start"), "alreadyRecording");
  EXPECT_EQ(attachments("voice_record_cancel").json, "null");
  ASSERT_TRUE(attachments("meeting_session_start").ok);
  expect_error(attachments("meeting_session_start"), "alreadyRecording");
  expect_error(attachments("voice_record_start"), "alreadyRecording");
  EXPECT_EQ(attachments("meeting_session_cancel").json, "null");
  EXPECT_TRUE(filenames().empty());
}

// A meeting start that waits for the meeting lock (a stop or cancel holds it
// a moment) and a voice start made as the lock comes free never both record.
TEST_F(Recording, StartsMeetingAtTheLockNeverBothRecord) {
  unlocked_vault();
  const auto voice = rig_.app->states().get<rec::VoiceRecordState>();
  const auto meeting = rig_.app->states().get<rec::MeetingSessionState>();
  const rec::RecorderEnv env{rig_.app.get(), desktop::desktop_host(*rig_.app, rig_.dirs),
                             desktop::desktop_vault_io(*rig_.app),
                             rig_.app->states().get<kelo_core::VaultRuntimeState>()};
  for (int round = 0; round < 20; ++round) {
    bool meeting_started = false;
    std::unique_lock busy(meeting->mu);
    std::thread waiting([&] { meeting_started = rec::meeting_session_start(env, *meeting, *voice).has_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    busy.unlock();
    const bool voice_started = rec::voice_record_start(env, *voice, *meeting).has_value();
    waiting.join();
    ASSERT_NE(voice_started, meeting_started) << "round " << round;
    ASSERT_TRUE(rec::voice_record_cancel(*rig_.app, *voice));
    ASSERT_TRUE(rec::meeting_session_cancel(*rig_.app, *meeting));
  }
}

// A recording that outlives its vault (a lock that did not stop it) sends
// nothing into the vault unlocked next: its clip fails, its tail too.
TEST_F(Recording, ClipsOfOneVaultNeverLandInTheNext) {
  unlocked_vault();
  ASSERT_TRUE(attachments("voice_record_start").ok);
  kelo_core::NoopHooks no_teardown;
  kelo_core::plugins::vault_unlock::lock_from_host(*rig_.app->states().get<kelo_core::VaultRuntimeState>(),
                                                    no_teardown);
  unlocked_vault();
  script_->feed(samples({700, 700, 700, 700, 700, 700}));  // a clip and a tail of two
  script_->drain();
  const auto stopped = attachments("voice_record_stop");
  ASSERT_FALSE(stopped.ok);
  EXPECT_EQ(json::parse(stopped.json), json::parse(R"({"kind":"import","detail":{"kind":"Locked"}})"));
  EXPECT_EQ(payloads("voice-record:clip-failed"), std::vector<std::string>{"null"});
  EXPECT_TRUE(payloads("voice-record:clip").empty());
  EXPECT_TRUE(filenames().empty());
}

// The lock ends both kinds of recording at once; what they captured is gone.
TEST_F(Recording, TheLockEndsARecording) {
  const auto id = unlocked_vault();
  script_->feed(samples({900, 900}));
  ASSERT_TRUE(attachments("voice_record_start").ok);
  script_->drain();
  lock();
  EXPECT_FALSE(rig_.app->states().get<rec::VoiceRecordState>()->session.has_value());
  expect_error(attachments("voice_record_stop"), "notRecording");

  ASSERT_TRUE(call("vault-unlock", "unlock", json{{"vaultId", id}, {"password", kPassword}}.dump()).ok);
  script_->feed(samples({900, 900}));
  ASSERT_TRUE(attachments("meeting_session_start").ok);
  script_->drain();
  lock();
  EXPECT_FALSE(rig_.app->states().get<rec::MeetingSessionState>()->session.has_value());
  EXPECT_EQ(tray_->calls().back(), "hide");
  expect_error(attachments("meeting_session_stop"), "notRecording");

  ASSERT_TRUE(call("vault-unlock", "unlock", json{{"vaultId", id}, {"password", kPassword}}.dump()).ok);
  EXPECT_TRUE(filenames().empty());
  EXPECT_TRUE(payloads("voice-record:clip").empty());
  EXPECT_TRUE(payloads("meeting:clip").empty());
}

}  // namespace recording_commands_test
