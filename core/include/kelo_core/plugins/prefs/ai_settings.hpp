// The AI settings of the open vault: the AI switch, the remote model
// provider, this device's consent to it, the provider's API key and model,
// the folders hidden from AI, the chat history budget and the meeting
// prompt. Each setter is one run of the preference write pipeline.
//
// The provider key is a credential and stays on this device. The web UI can
// set or clear it but never read it back ("prefs_read" leaves it out;
// ai_provider_has_key answers only whether one is stored). From the decoded
// argument on it lives in wiping containers, the value it replaces is wiped,
// and no log line or error object carries it. It is device-local: a write of
// it stamps no clock and schedules no sync cycle, and a merge keeps this
// device's value, so a key cleared here never comes back. Device-local is not
// enough on its own, because the record travels whole: the copy of
// vault.prefs the sync cycle uploads (read by every member of a group vault)
// and the record an enrolment seed adopts must first pass through
// withhold_provider_key.
//
// Thread safety: every function may be called from any worker; writes are
// serialised by the preference write pipeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/plugins/prefs/error.hpp"
#include "kelo_core/plugins/prefs/set_mutation.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::prefs::ai_settings {

using protocol::prefs::PrefsView;

template <class T>
using WriteResult = kelo::Result<T, PrefsWriteError>;

inline constexpr std::size_t kModelMaxBytes = 200;
inline constexpr std::uint32_t kChatHistoryBudgetMax = 12000;
inline constexpr std::size_t kMeetingPromptMaxBytes = 4000;

// Exactly one of "ollama-cloud", "openrouter", "opencode-zen", "opencode-go".
bool is_provider_id(std::string_view id) noexcept;

// "set_ai_provider": a change of provider, or a clear, also clears the key
// (wiped), the model and the consent; the same provider again keeps them.
WriteResult<void> set_ai_provider_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                           const std::optional<std::string>& provider);
WriteResult<void> set_ai_provider_from_host(const CommandEnv& env, const std::optional<std::string>& provider);

// "set_ai_provider_consent": stored as "<id>@device"; the value is checked
// before any vault is looked at.
WriteResult<void> set_ai_provider_consent_from_host(const CommandEnv& env,
                                                    const std::optional<std::string>& granted_for);

// "set_ai_enabled".
WriteResult<void> set_ai_enabled_with_dir(const CommandEnv& env, const std::filesystem::path& root, bool enabled);
WriteResult<void> set_ai_enabled_from_host(const CommandEnv& env, bool enabled);

// "set_ai_provider_key": trimmed of Unicode white space; blank clears. Never
// InvalidValue. Logs only whether a key is now stored.
WriteResult<void> set_ai_provider_key_from_host(const CommandEnv& env, std::optional<kelo::SecretString> key);

// "set_ai_provider_model": InvalidValue when the text as received is over
// kModelMaxBytes and not blank, before anything else; stored trimmed.
WriteResult<void> set_ai_provider_model_from_host(const CommandEnv& env, const std::optional<std::string>& model);

// "ai_provider_has_key": every failure reads as false. Writes nothing.
bool ai_provider_has_key(const CommandEnv& env);

// "set_ai_excluded_folders": the number of additions refused for lack of room.
WriteResult<std::uint32_t> set_ai_excluded_folders_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                            const set_mutation::SetMutation& mutation);
WriteResult<std::uint32_t> set_ai_excluded_folders_from_host(const CommandEnv& env,
                                                             const set_mutation::SetMutation& mutation);

// "set_chat_history_budget": above kChatHistoryBudgetMax stores the maximum.
WriteResult<void> set_chat_history_budget_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                   std::optional<std::uint32_t> budget);
WriteResult<void> set_chat_history_budget_from_host(const CommandEnv& env, std::optional<std::uint64_t> budget);

// "set_meeting_ai_prompt": blank clears; over kMeetingPromptMaxBytes as sent
// is InvalidValue; otherwise stored exactly as sent. Never logged.
WriteResult<void> set_meeting_ai_prompt_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                 const std::optional<std::string>& prompt);
WriteResult<void> set_meeting_ai_prompt_from_host(const CommandEnv& env, const std::optional<std::string>& prompt);

// Wipes and removes the provider key: for every copy of the record that
// leaves this device or is adopted from another one.
void withhold_provider_key(PrefsView& record) noexcept;

}  // namespace kelo_core::plugins::prefs::ai_settings
