// The process-wide table of live agent runs (at most eight; the oldest gives
// way) and the slot of the last applied run, which undo reverses. Two
// mutexes, each held only for one short in-memory operation; clear() holds
// both, always the run table first. Previous setting values are user data:
// they live in wiping containers and are wiped whenever a record leaves the
// slot.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/zeroizing.hpp"
#include "kelo_core/plugins/agent/errors.hpp"

namespace kelo_core::plugins::agent {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kMaxLiveRuns = 8;

// A fresh run id: a UUIDv7 in canonical text.
std::string new_run_id();

struct AgentRunView {
  std::string run_id;
  std::uint64_t scope_total = 0;
  std::uint32_t user_grants = 0;
  std::uint32_t model_grants = 0;
  bool cancelled = false;
};
nlohmann::ordered_json to_json_value(const AgentRunView& v);

struct AppliedSetting {
  std::string intent_id;
  std::optional<kelo::SecretString> previous;
  std::optional<kelo::SecretString> previous_folder;

  AppliedSetting clone() const;
  void wipe();
};

// The SHA-256 of a note's text.
using TextDigest = std::array<std::uint8_t, 32>;

struct AppliedRun {
  std::string run_id;
  std::vector<std::pair<std::string, std::string>> restore_points;  // (note id, restore-point id)
  std::vector<AppliedSetting> settings;
  std::uint64_t notes_created = 0;
  // Memory only, never in the JSON form: beside each restore point, the
  // digest of the text the apply last wrote over that note. An undo puts a
  // note back only while it still holds that text, so the person's later
  // writing is never replaced. May be shorter than restore_points (a record
  // made without digests): a point without one is restored unchecked.
  std::vector<std::optional<TextDigest>> written_digests{};

  AppliedRun clone() const;
};
nlohmann::ordered_json to_json_value(const AppliedRun& r);
nlohmann::ordered_json to_json_value(const AppliedSetting& s);

class AgentRunState {
 public:
  CancelFlag start(const std::string& run_id, std::set<std::string> scope);
  bool cancel(const std::string& run_id);
  void end(const std::string& run_id);
  void clear();

  AgentResult<CancelFlag> cancel_flag(const std::string& run_id) const;
  AgentResult<bool> is_cancelled(const std::string& run_id) const;
  AgentResult<void> is_writable(const std::string& run_id) const;
  AgentResult<bool> contains(const std::string& run_id, const std::string& note_id) const;
  AgentResult<std::vector<bool>> contains_all(const std::string& run_id, std::span<const std::string> note_ids) const;
  AgentResult<std::set<std::string>> scope(const std::string& run_id) const;
  AgentResult<std::uint64_t> expand(const std::string& run_id, const std::set<std::string>& notes, bool model_request);
  AgentResult<AgentRunView> view(const std::string& run_id) const;
  std::set<std::string> live_ids() const;

  // Merging into a record of the same run keeps each note's earliest
  // restore point (the text before the run touched it) and its latest
  // written digest (the text the run left there).
  void record_applied(AppliedRun run);
  // As record_applied, but only into an empty slot or one holding the same
  // run: false, recording nothing (the run's settings wiped), when another
  // run's record is there.
  bool record_applied_if_free(AppliedRun run);
  std::optional<AppliedRun> last_applied() const;
  AgentResult<AppliedRun> take_applied(const std::string& run_id);

  // Tests only: called with each setting of a leaving record right after its values were wiped.
  void set_wipe_observer(std::function<void(const AppliedSetting&)> observer);

 private:
  struct Run {
    std::set<std::string> scope;
    CancelFlag flag;
    std::uint32_t user_grants = 1;
    std::uint32_t model_grants = 0;
  };
  void wipe_settings(AppliedRun& run);  // under applied_mu_
  void record_locked(AppliedRun run);   // under applied_mu_

  mutable std::mutex runs_mu_;  // taken first
  std::map<std::string, Run> runs_;
  mutable std::mutex applied_mu_;
  std::optional<AppliedRun> applied_;
  std::function<void(const AppliedSetting&)> wipe_observer_;
};

}  // namespace kelo_core::plugins::agent
