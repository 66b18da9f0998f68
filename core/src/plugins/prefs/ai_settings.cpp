/*
 * Changes the AI settings in the prefs record of the active vault and logs each write that
 * succeeded. The _from_host functions find the vault directory through commands::setter_root, and
 * some pass it to a _with_dir twin that does the write for a given directory. Each write goes
 * through ai_update with a lambda that edits the record, so limits and trimming are settled before
 * it runs. A failed write returns its error and leaves no log line.
 */
#include "kelo_core/prefs.hpp"

#include <array>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "protocol/prefs/ai.hpp"
#include "plugins/prefs/ai_settings.hpp"
#include "plugins/prefs/set_mutation.hpp"
#include "plugins/prefs/store.hpp"

namespace kelo_core::plugins::prefs::ai_settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAiLogTarget = commands::kLogTarget;
constexpr std::array<std::string_view, 4> kProviderIds = {"ollama-cloud", "openrouter", "opencode-zen", "opencode-go"};

// The text without Unicode white space at either end; a view into `s`, so a
// secret is never copied to trim it.
std::string_view ai_trim_view(std::string_view s) {
  // Works by code point, so a multi-byte space such as U+3000 goes as its three bytes together. An
  // invalid byte ends the trim and stays in the text.
  while (!s.empty()) {
    const auto d = kelo::utf8::decode_one(s);
    if (!d.valid || !kelo::utf8::is_white_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the start of the last character: for a text ending in
    // U+00A0 (C2 A0), from A0 to C2, and both bytes are dropped.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto d = kelo::utf8::decode_one(s.substr(start));
    // The decoded character must reach the very end. With a space followed by a stray 0x80,
    // `start` lands on the space, whose length of 1 falls one byte short, so nothing is cut.
    if (!d.valid || start + d.len != s.size() || !kelo::utf8::is_white_space(d.cp)) break;
    s.remove_suffix(d.len);
  }
  return s;
}

// Takes a bool and not the setting itself, so neither a key nor a model name can reach the log
// through here. `name` is the log key the flag goes under.
void ai_log_written(std::string_view field, std::string_view name, bool value) {
  kelo::log::info(kAiLogTarget, "", {{"event", "prefs_written"}, {"field", std::string(field)}, {name, value}});
}

// The lambdas given as `change` capture locals of the caller by reference, and some callers read
// those locals after the return, so `change` must not be kept for later.
WriteResult<void> ai_update(const CommandEnv& env, const fs::path& root, const commands::PrefsChange& change) {
  return commands::update_prefs_with_dir(root, env.io, env.host, env.state, env.hooks, change);
}

// Wipes the key in place before the optional is emptied; on a record without a key it does
// nothing.
void ai_clear_key(PrefsView& record) noexcept {
  if (record.ai_provider_key) record.ai_provider_key->wipe();
  record.ai_provider_key.reset();
}

}  // namespace

// Exact, case-sensitive match: "OpenRouter" is not "openrouter".
bool is_provider_id(std::string_view id) noexcept {
  for (const auto p : kProviderIds)
    if (p == id) return true;
  return false;
}

// Edits just the record passed in; nothing is written to the store.
void withhold_provider_key(PrefsView& record) noexcept { ai_clear_key(record); }

WriteResult<void> set_ai_provider_with_dir(const CommandEnv& env, const fs::path& root,
                                           const std::optional<std::string>& provider) {
  // Null passes the check: it means no provider is chosen.
  if (provider && !is_provider_id(*provider)) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  auto written = ai_update(env, root, [&](PrefsView& record) {
    // Compared before the assignment below, after which the two would always be equal.
    const bool changed = record.ai_provider != provider;
    record.ai_provider = provider;
    // Key, consent and model belong to one provider. Going from "openrouter" to "opencode-go"
    // drops all three, as does null; choosing the same provider again keeps them.
    if (!provider || changed) {
      ai_clear_key(record);
      record.ai_provider_consent.reset();
      record.ai_provider_model.reset();
    }
  });
  if (!written) return written;
  ai_log_written("ai_provider", "value", !provider.has_value());
  return {};
}

WriteResult<void> set_ai_provider_from_host(const CommandEnv& env, const std::optional<std::string>& provider) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return set_ai_provider_with_dir(env, *root, provider);
}

WriteResult<void> set_ai_provider_consent_from_host(const CommandEnv& env,
                                                    const std::optional<std::string>& granted_for) {
  if (granted_for && !is_provider_id(*granted_for)) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
  std::optional<std::string> consent;
  // The record gets what device_scoped_consent makes of the id, not the id as passed. With null,
  // `consent` stays empty and the write clears the field.
  if (granted_for) consent = protocol::prefs::ai::device_scoped_consent(*granted_for);
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  auto written = ai_update(env, *root, [&](PrefsView& record) { record.ai_provider_consent = consent; });
  if (!written) return written;
  ai_log_written("ai_provider_consent", "value", consent.has_value());
  return {};
}

WriteResult<void> set_ai_enabled_with_dir(const CommandEnv& env, const fs::path& root, bool enabled) {
  auto written = ai_update(env, root, [&](PrefsView& record) { record.ai_enabled = enabled; });
  if (!written) return written;
  ai_log_written("ai_enabled", "enabled", enabled);
  return {};
}

WriteResult<void> set_ai_enabled_from_host(const CommandEnv& env, bool enabled) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return set_ai_enabled_with_dir(env, *root, enabled);
}

WriteResult<void> set_ai_provider_key_from_host(const CommandEnv& env, std::optional<kelo::SecretString> key) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());  // `key` is wiped as it goes
  std::optional<kelo::SecretString> normalized;
  if (key) {
    // `trimmed` is a view into `key`, so the copy has to be made before `key` is reset. A blank
    // key leaves `normalized` empty, which clears the stored one.
    if (const auto trimmed = ai_trim_view(key->view()); !trimmed.empty()) normalized.emplace(trimmed);
    key.reset();
  }
  // Read before the update, because the lambda empties `normalized`.
  const bool stored = normalized.has_value();
  auto written = ai_update(env, *root, [&](PrefsView& record) {
    // Moving in wipes the value it replaces.
    if (normalized) {
      record.ai_provider_key = std::move(normalized);
      // A moved-from optional still counts as holding a value, so it is emptied explicitly.
      normalized.reset();
    } else {
      ai_clear_key(record);
    }
  });
  if (!written) return written;
  ai_log_written("ai_provider_key", "value", stored);
  return {};
}

WriteResult<void> set_ai_provider_model_from_host(const CommandEnv& env, const std::optional<std::string>& model) {
  std::optional<std::string> normalized;
  if (model) {
    const auto trimmed = ai_trim_view(*model);
    // Blank text clears the model whatever its length. Otherwise 199 letters and two spaces make
    // 201 bytes and are refused, though the trimmed text would fit in 200.
    if (!trimmed.empty()) {
      // Measured as received: trimming must not let an over-long text pass.
      if (model->size() > kModelMaxBytes) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
      normalized.emplace(trimmed);
    }
  }
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  auto written = ai_update(env, *root, [&](PrefsView& record) { record.ai_provider_model = normalized; });
  if (!written) return written;
  ai_log_written("ai_provider_model", "value", normalized.has_value());
  return {};
}

// A failed read is reported as no key, so false does not prove that none is stored.
bool ai_provider_has_key(const CommandEnv& env) {
  auto read = commands::prefs_read(env.host, env.state, env.io);
  if (!read) return false;
  const bool has = read->ai_provider_key.has_value();
  // The answer needs just the flag taken above, so the key that was read is wiped at once.
  ai_clear_key(*read);
  return has;
}

WriteResult<std::uint32_t> set_ai_excluded_folders_with_dir(const CommandEnv& env, const fs::path& root,
                                                            const set_mutation::SetMutation& mutation) {
  std::uint64_t refused = 0;
  auto written = ai_update(env, root, [&](PrefsView& record) {
    refused = set_mutation::apply_set_mutation(record, "ai_excluded_folders", mutation);
  });
  if (!written) return kelo::err(written.error());
  // Capped before narrowing: a count of 4294967296 becomes 4294967295, where a bare cast would
  // give 0.
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(refused, UINT32_MAX));
  // Logs counts and no folder names. `added` and `removed` are the sizes of the request, not of
  // what changed in the record.
  kelo::log::info(kAiLogTarget, "",
                  {{"event", "prefs_written"},
                   {"field", "ai_excluded_folders"},
                   {"added", mutation.add.size()},
                   {"removed", mutation.remove.size()},
                   {"refused", count}});
  return count;
}

WriteResult<std::uint32_t> set_ai_excluded_folders_from_host(const CommandEnv& env,
                                                             const set_mutation::SetMutation& mutation) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return set_ai_excluded_folders_with_dir(env, *root, mutation);
}

// Stores the budget as given; the clamp is in set_chat_history_budget_from_host.
WriteResult<void> set_chat_history_budget_with_dir(const CommandEnv& env, const fs::path& root,
                                                   std::optional<std::uint32_t> budget) {
  auto written = ai_update(env, root, [&](PrefsView& record) { record.chat_history_budget = budget; });
  if (!written) return written;
  if (budget) {
    kelo::log::info(kAiLogTarget, "", {{"event", "prefs_written"}, {"field", "chat_history_budget"}, {"value", *budget}});
  } else {
    kelo::log::info(kAiLogTarget, "", {{"event", "prefs_written"}, {"field", "chat_history_budget"}, {"value", "none"}});
  }
  return {};
}

WriteResult<void> set_chat_history_budget_from_host(const CommandEnv& env, std::optional<std::uint64_t> budget) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  std::optional<std::uint32_t> clamped;
  // The minimum is taken in 64 bits: 4294967297 becomes 12000, where narrowing first would turn it
  // into 1. Null stays null and removes the budget.
  if (budget) clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(*budget, kChatHistoryBudgetMax));
  return set_chat_history_budget_with_dir(env, *root, clamped);
}

WriteResult<void> set_meeting_ai_prompt_with_dir(const CommandEnv& env, const fs::path& root,
                                                 const std::optional<std::string>& prompt) {
  std::optional<std::string> stored;
  // Trimming serves just to detect a blank prompt, which clears the setting. Any other prompt is
  // measured and stored with its outer white space.
  if (prompt && !ai_trim_view(*prompt).empty()) {
    if (prompt->size() > kMeetingPromptMaxBytes) return kelo::err(PrefsWriteError(PrefsWriteErrorKind::InvalidValue));
    stored = *prompt;
  }
  auto written = ai_update(env, root, [&](PrefsView& record) { record.meeting_ai_prompt = std::move(stored); });
  if (!written) return written;
  kelo::log::info(kAiLogTarget, "", {{"event", "prefs_written"}, {"field", "meeting_ai_prompt"}});
  return {};
}

WriteResult<void> set_meeting_ai_prompt_from_host(const CommandEnv& env, const std::optional<std::string>& prompt) {
  auto root = commands::setter_root(env);
  if (!root) return kelo::err(root.error());
  return set_meeting_ai_prompt_with_dir(env, *root, prompt);
}

}  // namespace kelo_core::plugins::prefs::ai_settings
