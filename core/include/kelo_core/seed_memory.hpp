// Memory seeding: the model proposes assistant-memory entries from the vault.
// It first sees only an outline built from the note index (folders, counts,
// capped titles, tags; nothing of an AI-excluded folder), then, when it asks,
// excerpts of the listed notes of up to ten folders within a character
// budget. The run writes nothing: the page stores what the person keeps
// through the memory plugin's seed apply.
//
// The run takes its engine once, after a fresh read of the preferences, and
// asks for consent by that engine's class; every model call of the run goes
// to that engine with the job's own flag as its cancel check, and the lock
// raises every job's flag.
//
// Thread safety: project_seed_tree is pure; SeedJobs may be used from any
// thread (one mutex, held for one lookup or change); a run blocks its caller
// while its model calls run on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_core/vault_indices.hpp"

namespace kelo_core::plugins::local_inference::seed_memory {

inline constexpr std::size_t kTitlesPerFolder = 40;
inline constexpr std::size_t kTitlesInAll = 800;
inline constexpr std::size_t kMaxCandidates = 10;
inline constexpr std::size_t kMaxReadRequests = 10;
inline constexpr std::size_t kExcerptBudget = 60000;
inline constexpr std::size_t kRepairReplyChars = 4000;
inline constexpr std::size_t kMaxExistingMemory = 100;

// ---- the outline ------------------------------------------------------------------

struct SeedFolder {
  std::string label;
  // (note id, title) in outline order, at most 40.
  std::vector<std::pair<std::string, std::string>> listed;
};

struct SeedProjection {
  std::string outline;
  std::vector<std::string> tags;  // ascending bytes, distinct
  std::uint64_t live_notes = 0;
  std::uint64_t folders = 0;
  std::uint64_t excluded_notes = 0;
  std::uint64_t titles_omitted = 0;
  // Canonical folder key -> folder, ascending bytes (the vault root first).
  std::map<std::string, SeedFolder> folder_table;

  SeedProjection() = default;
  SeedProjection(SeedProjection&&) = default;
  SeedProjection& operator=(SeedProjection&&) = default;
  // Titles and tags are note text.
  ~SeedProjection();
};

// From the index alone; `excluded_keys` are canonical folder keys.
SeedProjection project_seed_tree(const plugins::vault_indices::RecordMap& snapshot,
                                 const std::vector<std::string>& excluded_keys);

// ---- errors and records -------------------------------------------------------------

#define KELO_SEED_ERROR_KINDS(X) \
  X(AiDisabled)                  \
  X(SlotNotUnlocked)             \
  X(JobBusy)                     \
  X(RemoteConsentRequired)       \
  X(VaultUnreadable)             \
  X(Engine)                      \
  X(MalformedOutput)             \
  X(Cancelled)                   \
  X(NoBodiesReadable)
enum class SeedErrorKind : std::uint8_t { KELO_SEED_ERROR_KINDS(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(SeedErrorKind kind) noexcept;

struct SeedError {
  SeedErrorKind kind = SeedErrorKind::VaultUnreadable;
  std::string engine;  // Engine only: the engine error's kind code, or "join_failed"
  SeedError() = default;
  SeedError(SeedErrorKind k) noexcept : kind(k) {}  // NOLINT: implicit on purpose
  static SeedError engine_error(std::string_view code) {
    SeedError e(SeedErrorKind::Engine);
    e.engine = std::string(code);
    return e;
  }
  friend bool operator==(const SeedError&, const SeedError&) = default;
};
// {"kind": name}, and for Engine {"kind":"Engine","detail": code}.
nlohmann::json to_json_value(const SeedError& e);

struct SeedProgress {
  std::string_view phase;  // "projecting", "asking", "reading", "finalizing"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const SeedProgress&, const SeedProgress&) = default;
};
// {"phase","done","total"}.
std::string progress_json(const SeedProgress& p);
using ProgressSink = std::function<void(const SeedProgress&)>;

struct SeedResult {
  std::vector<kelo::SecretString> candidates;
  std::uint64_t notes_read = 0;
  std::vector<std::string> folders_read;
};
// {"candidates":[{"text"}],"notesRead","foldersRead"}.
kelo::SecretString seed_result_json(const SeedResult& r);

struct SeedPayload {
  std::uint64_t notes = 0, folders = 0, tags = 0, excluded_notes = 0, titles_omitted = 0;
  kelo::SecretString payload;
  std::uint64_t chars = 0;
};
// {"notes","folders","tags","excludedNotes","titlesOmitted","payload","chars"}.
kelo::SecretString seed_payload_json(const SeedPayload& p);

struct SeedStatus {
  std::uint64_t notes = 0, folders = 0, tags = 0, seed_entries = 0;
  std::optional<std::uint64_t> seeded_at;
  std::string provider;
  bool remote = false;
};
// {"notes","folders","tags","seedEntries","seededAt","provider","remote"}.
std::string seed_status_json(const SeedStatus& s);

// ---- the jobs -----------------------------------------------------------------------

using SeedFlag = std::shared_ptr<std::atomic<bool>>;

// The running jobs by the page's job id, each with its cancel flag.
class SeedJobs {
 public:
  // None when the id runs already.
  SeedFlag start(std::string_view job_id);
  void finish(std::string_view job_id);
  // An id that is not running is passed over.
  void cancel(std::string_view job_id);
  // The lock: every running job's flag.
  void cancel_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SeedFlag, std::less<>> jobs_;
};

// ---- the commands ---------------------------------------------------------------------

// `env.states->vault_indices` gives the snapshot (none: an empty index).
kelo::Result<SeedPayload, SeedError> seed_memory_payload(const CommandEnv& env);
// Refreshes the selection first, so the provider it reports is the one a
// run started now would take.
kelo::Result<SeedStatus, SeedError> seed_memory_status(const CommandEnv& env, LocalInferenceState& inference);
// The whole run with `cancel` as its flag.
kelo::Result<SeedResult, SeedError> run_seed_job(const CommandEnv& env, LocalInferenceState& inference,
                                                 const SeedFlag& cancel, bool remote_consent,
                                                 const ProgressSink& progress);
// Registers `job_id` (JobBusy when it runs), runs it, and frees the id
// whatever the outcome.
kelo::Result<SeedResult, SeedError> seed_memory_generate(const CommandEnv& env, LocalInferenceState& inference,
                                                         SeedJobs& jobs, std::string_view job_id,
                                                         bool remote_consent, const ProgressSink& progress);

// ---- the parts of a run, for their tests ------------------------------------------------

struct ReadRequest {
  std::string folder;
  std::string reason;
};
struct PhaseReply {
  std::vector<kelo::SecretString> entries;  // the texts as given
  std::vector<ReadRequest> read;
};
// From the first "{" through the last "}" when that comes after it.
std::optional<std::string_view> extract_json(std::string_view reply);
// None: no object, invalid JSON, a mistyped member or a key given twice.
std::optional<PhaseReply> parse_phase_one(std::string_view reply);
std::optional<PhaseReply> parse_phase_two(std::string_view reply);
// Trimmed, blanks dropped, the first ten.
std::vector<kelo::SecretString> candidates_of(const std::vector<kelo::SecretString>& entries);

std::string_view phase_one_text() noexcept;
std::string_view phase_two_text() noexcept;
std::string_view repair_text() noexcept;
kelo::SecretString phase_one_prompt(const SeedProjection& projection, const std::vector<kelo::SecretString>& memory);
kelo::SecretString phase_two_prompt(const std::vector<kelo::SecretString>& drafts, std::string_view excerpts);
kelo::SecretString repair_prompt(std::string_view failed_reply);

}  // namespace kelo_core::plugins::local_inference::seed_memory
