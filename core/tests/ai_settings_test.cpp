// The AI settings: provider, consent and switch, the write-only provider key
// and the model, the folders hidden from AI, the chat budget and the meeting
// prompt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelo_core/prefs.hpp"
#include "plugins/prefs/ai_settings.hpp"
#include "plugins/sync/cycle/prefs_merge.hpp"
#include "prefs_vault_fixture.hpp"
#include "protocol/prefs/record_json.hpp"

namespace ai_settings_test {

namespace {

namespace ai = kelo_core::plugins::prefs::ai_settings;
using kelo_core::plugins::prefs::PrefsWriteErrorKind;
using prefs_vault_fixture::lines_with;
using protocol::prefs::PrefsView;

// Has no white space at either end, so trimming gives it back unchanged. The log checks below
// search for its fragment "5ecret", which also catches a key logged only in part.
constexpr std::string_view kKey = "sk-or-v1-5ecret-K3y";

// Each test starts with an unlocked vault, because writes to a locked one fail with
// SlotNotUnlocked. Tests that need that refusal lock it halfway with state.take_for_lock().
class AiSettings : public prefs_vault_fixture::PrefsVault {
 protected:
  void SetUp() override { unlock(); }
  // A failed ASSERT here leaves this helper alone, and the calling test goes on with its next
  // line. Tests therefore read the stored key back instead of relying on the call.
  void set_key(std::string_view k) { ASSERT_TRUE(ai::set_ai_provider_key_from_host(env(), kelo::SecretString(k))); }
  // Copies the text into its own string: the view points into the record `v`, which is gone once
  // this returns.
  std::optional<std::string> stored_key() {
    const auto v = read();
    return v.ai_provider_key ? std::optional<std::string>(std::string(v.ai_provider_key->view())) : std::nullopt;
  }
  // Provider "openrouter" with key, model and consent.
  void configured() {
    // The provider goes first. Changing it drops key, model and consent, so setting it last would
    // leave a record with the provider alone.
    ASSERT_TRUE(ai::set_ai_provider_from_host(env(), "openrouter"));
    set_key(kKey);
    ASSERT_TRUE(ai::set_ai_provider_model_from_host(env(), "m1"));
    ASSERT_TRUE(ai::set_ai_provider_consent_from_host(env(), "openrouter"));
  }
};

}  // namespace

TEST_F(AiSettings, ProviderIdsAreExact) {
  // Starts from a full record, so that a wrongly accepted id would have a key, model and consent
  // to drop and the byte comparison would show it.
  configured();
  const auto before = file_bytes();
  // Ids are neither trimmed nor case-folded. The empty string is no way to clear the provider
  // (std::nullopt is), and the "@device" form belongs to the stored consent.
  for (const char* bad : {"OpenRouter", " openrouter", "", "openrouter@device"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ai::set_ai_provider_from_host(env(), std::string(bad)).error().kind, PrefsWriteErrorKind::InvalidValue);
    EXPECT_EQ(file_bytes(), before);
  }
}

TEST_F(AiSettings, AProviderChangeOrClearDropsKeyModelAndConsent) {
  struct Case {
    const char* name;
    std::optional<std::string> first;  // none: leave the provider unset
    std::optional<std::string> next;
    bool kept;
  };
  // Setting the same provider again keeps everything, but clearing drops the rest even when the
  // provider was null already: the last case sets key, model and consent without a provider and
  // still expects them gone.
  const Case cases[] = {
      {"same provider", "openrouter", "openrouter", true},
      {"another provider", "openrouter", "opencode-go", false},
      {"cleared", "openrouter", std::nullopt, false},
      {"cleared when already null", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the record, so that no value or clock from the case before carries over.
    write([](PrefsView& r) { r = PrefsView{}; });
    if (c.first) {
      ASSERT_TRUE(ai::set_ai_provider_from_host(env(), c.first));
    }
    set_key(kKey);
    ASSERT_TRUE(ai::set_ai_provider_model_from_host(env(), "m1"));
    ASSERT_TRUE(ai::set_ai_provider_consent_from_host(env(), "openrouter"));
    // Taken after the setup calls, so the comparisons below measure the one provider call under
    // test.
    const auto clocks = read().field_clocks;
    const auto bumps = hooks.count("bump_local_change");
    // Moves the time on before the call. Without this a clock stamped again would equal the old
    // one, and the "same provider" case could not tell a rewrite from no write.
    host.advance_millis(1000);
    kelo_core::testing::LogCapture log;
    ASSERT_TRUE(ai::set_ai_provider_from_host(env(), c.next));
    const auto v = read();
    EXPECT_EQ(v.ai_provider, c.next);
    EXPECT_EQ(v.ai_provider_key.has_value(), c.kept);
    EXPECT_EQ(v.ai_provider_model.has_value(), c.kept);
    EXPECT_EQ(v.ai_provider_consent.has_value(), c.kept);
    // For the provider, value=true marks a clear and value=false a set. For the key it is the
    // other way round: true when one is stored.
    EXPECT_EQ(lines_with(log, c.next ? "value=false" : "value=true"), 1u);
    if (c.kept) {
      EXPECT_EQ(v.field_clocks, clocks);
      EXPECT_EQ(hooks.count("bump_local_change"), bumps);
    } else {
      // Dropping the provider and its three companions counts as one local change, not as one for
      // each field.
      EXPECT_EQ(hooks.count("bump_local_change"), bumps + 1);
      // The model is stamped with the moment of the drop although the caller named just the
      // provider. The key gets no clock because it takes no part in syncing.
      EXPECT_EQ(v.field_clocks.at("ai_provider_model"), host.now_unix_millis());
      EXPECT_FALSE(v.field_clocks.contains("ai_provider_key"));
    }
  }
}

TEST_F(AiSettings, ConsentIsDeviceScoped) {
  ASSERT_TRUE(ai::set_ai_provider_consent_from_host(env(), "ollama-cloud"));
  // The caller passes the bare provider id and the setter appends "@device". The line after the
  // lock below shows that the suffixed form is refused as input.
  EXPECT_EQ(read().ai_provider_consent, "ollama-cloud@device");
  ASSERT_TRUE(ai::set_ai_provider_consent_from_host(env(), std::nullopt));
  EXPECT_EQ(read().ai_provider_consent, std::nullopt);
  // Neither giving nor withdrawing consent announces a change to sync.
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);

  (void)state.take_for_lock();
  // The vault is locked by now, yet the answer is InvalidValue: the value is checked before the
  // lock. A valid id gets as far as SlotNotUnlocked.
  EXPECT_EQ(ai::set_ai_provider_consent_from_host(env(), "ollama-cloud@device").error().kind,
            PrefsWriteErrorKind::InvalidValue);
  EXPECT_EQ(ai::set_ai_provider_consent_from_host(env(), "openrouter").error().kind,
            PrefsWriteErrorKind::SlotNotUnlocked);
  EXPECT_EQ(ai::set_ai_enabled_from_host(env(), true).error().kind, PrefsWriteErrorKind::SlotNotUnlocked);
}

TEST_F(AiSettings, TheKeyIsTrimmedWriteOnlyAndNeverLogged) {
  kelo_core::testing::LogCapture log;
  EXPECT_FALSE(ai::ai_provider_has_key(env()));

  // U+00A0 is the two bytes C2 A0 in UTF-8, so a trim that knows ASCII white space alone would
  // leave it on the key.
  set_key("\u00a0\t " + std::string(kKey) + " \t\u00a0");
  EXPECT_EQ(stored_key(), std::string(kKey));
  EXPECT_TRUE(ai::ai_provider_has_key(env()));
  // Inner white space and control characters stay.
  set_key(" a b\x01 ");
  // The outer spaces go, while the 0x01 now at the end stays: control characters do not count as
  // white space for the trim.
  EXPECT_EQ(stored_key(), "a b\x01");
  set_key(kKey);

  // Not in the record the web UI reads.
  const auto shown = protocol::prefs::prefs_json_value(read()).dump();
  // Looks for the value first and then for the field name, so not even an empty or null entry may
  // hint at the field.
  EXPECT_EQ(shown.find(kKey), std::string::npos);
  EXPECT_EQ(shown.find("ai_provider_key"), std::string::npos);

  // A key is device-local: no clock, no sync cycle.
  EXPECT_FALSE(read().field_clocks.contains("ai_provider_key"));
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);

  // A key of nothing but white space is accepted and clears the stored one, just as std::nullopt
  // does further down.
  set_key(" \t\u00a0\n");
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_FALSE(ai::ai_provider_has_key(env()));
  set_key(kKey);
  ASSERT_TRUE(ai::set_ai_provider_key_from_host(env(), std::nullopt));
  EXPECT_FALSE(ai::ai_provider_has_key(env()));

  // Four calls stored a key (the padded one, "a b" with its control character, and kKey twice).
  // Two cleared it: the blank one and the std::nullopt.
  EXPECT_EQ(lines_with(log, R"(field="ai_provider_key" value=true)"), 4u);
  EXPECT_EQ(lines_with(log, R"(field="ai_provider_key" value=false)"), 2u);
  for (const auto& l : *log.lines) EXPECT_EQ(l.find("5ecret"), std::string::npos) << l;

  // Locked: the pipeline refuses and the answer reads false.
  (void)state.take_for_lock();
  EXPECT_EQ(ai::set_ai_provider_key_from_host(env(), kelo::SecretString(kKey)).error().kind,
            PrefsWriteErrorKind::SlotNotUnlocked);
  EXPECT_FALSE(ai::ai_provider_has_key(env()));
  // Repeated after the lock so that the lines logged by the refused write are searched too.
  for (const auto& l : *log.lines) EXPECT_EQ(l.find("5ecret"), std::string::npos) << l;
}

// The key stays on this device: no merge brings one back, and every copy
// that leaves is stripped of it.
TEST(AiProviderKey, NeverLeavesOrReturns) {
  PrefsView local;
  PrefsView pulled;
  pulled.ai_provider_key.emplace(kKey);
  // A clock far in the future, against a local record with no clock at all. If the newer clock
  // decided for this field, the pulled key would win.
  pulled.field_clocks["ai_provider_key"] = 9'000'000'000'000;
  const auto merged = kelo_core::plugins::sync::prefs_merge::merge_prefs(local, pulled);
  EXPECT_FALSE(merged.ai_provider_key);

  PrefsView outgoing;
  outgoing.ai_provider_key.emplace(kKey);
  outgoing.ai_provider_model = "m";
  // Edits the record in place. The model stays, which shows that the key alone is taken out.
  ai::withhold_provider_key(outgoing);
  EXPECT_FALSE(outgoing.ai_provider_key);
  EXPECT_EQ(outgoing.ai_provider_model, "m");
}

TEST_F(AiSettings, ModelLimitCountsBytesAsReceived) {
  const std::string two = "\u00e9";  // 2 bytes
  const std::string three = "\u20ac";  // 3 bytes
  // 100 times 2 bytes makes 200, exactly the limit. The other string is 67 times 3 bytes, so 201,
  // though it has far fewer than 200 characters.
  std::string two_hundred_two_byte;
  for (int i = 0; i < 100; ++i) two_hundred_two_byte += two;
  std::string three_byte_67;
  for (int i = 0; i < 67; ++i) three_byte_67 += three;
  struct Case {
    const char* name;
    std::optional<std::string> model;
    bool refused;
    std::optional<std::string> stored;
  };
  // The length is taken before trimming: 198 letters and 4 spaces are 202 bytes and refused,
  // though 198 would fit. Blank text is the exception: 300 spaces are over the limit but clear the
  // model instead of failing.
  const Case cases[] = {
      {"200 bytes", std::string(200, 'm'), false, std::string(200, 'm')},
      {"201 bytes", std::string(201, 'm'), true, std::nullopt},
      {"198 bytes with two spaces each side", "  " + std::string(198, 'm') + "  ", true, std::nullopt},
      {"300 spaces", std::string(300, ' '), false, std::nullopt},
      {"100 two-byte characters", two_hundred_two_byte, false, two_hundred_two_byte},
      {"67 three-byte characters", three_byte_67, true, std::nullopt},
      {"trimmed", " gpt 4 \t", false, "gpt 4"},
      {"null", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a known value back for each case, so a refusal can be seen to keep it and a clear to
    // remove it.
    ASSERT_TRUE(ai::set_ai_provider_model_from_host(env(), "before"));
    const auto before = file_bytes();
    const auto got = ai::set_ai_provider_model_from_host(env(), c.model);
    if (c.refused) {
      EXPECT_EQ(got.error().kind, PrefsWriteErrorKind::InvalidValue);
      EXPECT_EQ(file_bytes(), before);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(read().ai_provider_model, c.stored);
    }
  }
  // An over-long model is refused before the vault is looked at.
  (void)state.take_for_lock();
  EXPECT_EQ(ai::set_ai_provider_model_from_host(env(), std::string(201, 'm')).error().kind,
            PrefsWriteErrorKind::InvalidValue);
}

TEST_F(AiSettings, ChatBudgetAndMeetingPrompt) {
  // Too large a budget is lowered to 12'000 rather than refused, so 12'001 and 50'000 end up the
  // same. 0 is a value of its own and stays distinct from null.
  const std::pair<std::optional<std::uint64_t>, std::optional<std::uint32_t>> budgets[] = {
      {12'001, 12'000}, {50'000, 12'000}, {12'000, 12'000}, {0, 0}, {std::nullopt, std::nullopt}};
  for (const auto& [sent, stored] : budgets) {
    ASSERT_TRUE(ai::set_chat_history_budget_from_host(env(), sent));
    EXPECT_EQ(read().chat_history_budget, stored);
  }
  EXPECT_EQ(hooks.count("bump_local_change"), 0u);

  kelo_core::testing::LogCapture log;
  // Stored with its outer spaces, unlike the model and the key. "zq7" is a marker to search for in
  // the log.
  const std::string secret_prompt = "  Summarise the meeting (zq7) ";
  ASSERT_TRUE(ai::set_meeting_ai_prompt_from_host(env(), secret_prompt));
  EXPECT_EQ(read().meeting_ai_prompt, secret_prompt);
  // 2000 times 2 bytes is 4000, the most that is accepted.
  std::string two_byte_4000;
  for (int i = 0; i < 2000; ++i) two_byte_4000 += "\u00e9";
  ASSERT_TRUE(ai::set_meeting_ai_prompt_from_host(env(), two_byte_4000));
  EXPECT_EQ(read().meeting_ai_prompt, two_byte_4000);
  const auto before = file_bytes();
  // 3990 letters and 11 spaces are 4001 bytes. Trimmed they would fit, so the refusal shows that
  // the prompt is measured as received.
  EXPECT_EQ(ai::set_meeting_ai_prompt_from_host(env(), std::string(3990, 'p') + std::string(11, ' ')).error().kind,
            PrefsWriteErrorKind::InvalidValue);
  EXPECT_EQ(file_bytes(), before);
  ASSERT_TRUE(ai::set_meeting_ai_prompt_from_host(env(), std::string(4000, 'p')));
  // A prompt of white space alone clears the stored one.
  ASSERT_TRUE(ai::set_meeting_ai_prompt_from_host(env(), " \t "));
  EXPECT_EQ(read().meeting_ai_prompt, std::nullopt);
  // One line for each of the four accepted writes, the clearing one included. The refused write
  // logs no line with this field.
  EXPECT_EQ(lines_with(log, R"(field="meeting_ai_prompt")"), 4u);
  for (const auto& l : *log.lines) EXPECT_EQ(l.find("zq7"), std::string::npos) << l;
  EXPECT_GE(read().field_clocks.at("meeting_ai_prompt"), host.now_unix_millis());
}

// Folders hidden from AI merge as a plain union: no clocks, so an entry
// removed here comes back from a copy that still holds it.
TEST_F(AiSettings, ExcludedFoldersAreAUnionWithoutClocks) {
  kelo_core::plugins::prefs::set_mutation::SetMutation add;
  add.add = {"Work", "Diary"};
  // The returned number is not the count of changed entries: adding two folders gives 0, and so
  // does removing one below.
  EXPECT_EQ(ai::set_ai_excluded_folders_from_host(env(), add), 0u);
  // This copy, taken before the removal, plays the device that still holds both folders.
  const auto other_device = read();
  kelo_core::plugins::prefs::set_mutation::SetMutation remove;
  // "WORK/" removes "Work": case and a trailing slash make no difference when entries are matched.
  remove.remove = {"WORK/"};
  kelo_core::testing::LogCapture log;
  EXPECT_EQ(ai::set_ai_excluded_folders_from_host(env(), remove), 0u);
  EXPECT_EQ(lines_with(log, "added=0 removed=1 refused=0"), 1u);
  const auto here = read();
  EXPECT_EQ(here.ai_excluded_folders, std::vector<std::string>{"Diary"});
  // Compares by prefix, so a clock kept per folder under a longer name would be found as well.
  for (const auto& [k, _] : here.field_clocks) EXPECT_FALSE(k.starts_with("ai_excluded_folders")) << k;
  const auto merged = kelo_core::plugins::sync::prefs_merge::merge_prefs(here, other_device);
  EXPECT_EQ(merged.ai_excluded_folders, (std::vector<std::string>{"Diary", "Work"}));
}

}  // namespace ai_settings_test
