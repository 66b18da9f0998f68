// The AI settings on a resolved vault directory, and their limits.
#pragma once

#include "kelo_core/prefs.hpp"
#include "kelo_core/plugins/prefs/ai_settings.hpp"

namespace kelo_core::plugins::prefs::ai_settings {

// In bytes, not characters, and counted before trimming; a longer model name is refused.
inline constexpr std::size_t kModelMaxBytes = 200;
// A larger budget coming from the host is lowered to this, not refused.
inline constexpr std::uint32_t kChatHistoryBudgetMax = 12000;
// In bytes, outer white space included; a longer prompt is refused unless it is blank, which
// clears the setting.
inline constexpr std::size_t kMeetingPromptMaxBytes = 4000;

WriteResult<void> set_ai_provider_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                           const std::optional<std::string>& provider);

WriteResult<void> set_ai_enabled_with_dir(const CommandEnv& env, const std::filesystem::path& root, bool enabled);

// On success returns how many entries were refused, capped at UINT32_MAX, so a successful result
// can still mean that part of the mutation was not applied.
WriteResult<std::uint32_t> set_ai_excluded_folders_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                            const set_mutation::SetMutation& mutation);

WriteResult<void> set_chat_history_budget_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                   std::optional<std::uint32_t> budget);

WriteResult<void> set_meeting_ai_prompt_with_dir(const CommandEnv& env, const std::filesystem::path& root,
                                                 const std::optional<std::string>& prompt);

}  // namespace kelo_core::plugins::prefs::ai_settings
