// One request of the command-line bridge, from its frame to its reply: the
// request records a client may send, the reply records the application
// writes, the table of failure kinds and messages, the interface through
// which the bridge reaches the application (NoteLister), and serve_connection,
// which reads one frame, applies the rate limit, decodes, runs and answers.
//
// Requests are read strictly: exactly one JSON value, nesting at most 127
// levels, "cmd" exactly once, every field of the command at most once and
// of its type; keys that are no field of the command are ignored. Every
// refusal reads "invalid_request" / "malformed request" to the client.
// Replies are compact JSON, UTF-8, keys ascending at every level.
//
// Thread safety: the functions are reentrant; a NoteLister is shared by all
// connection threads and guards its own state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/cli_bridge/framing.hpp"
#include "kelo/enum_names.hpp"
#include "kelo/result.hpp"
#include "protocol/json/json_tree.hpp"

namespace desktop::cli_bridge {

class SharedRateLimiter;

inline constexpr std::size_t kRequestMaxDepth = 127;

// ---- Failures and their replies ----

// Every failure reply the bridge writes. The values are the list order,
// from 0; new failures go at the end with a row in kFailureRows.
#define KELO_CLI_BRIDGE_FAILURES(X) \
  X(MalformedRequest)               \
  X(RateLimited)                    \
  X(VaultLocked)                    \
  X(NotFound)                       \
  X(FolderExcluded)                 \
  X(InvalidFolder)                  \
  X(UnsupportedPeriod)              \
  X(UnknownTool)                    \
  X(PlainFileOff)                   \
  X(UnsupportedFile)                \
  X(NoSuchFile)                     \
  X(TooLarge)                       \
  X(Internal)                       \
  X(EncodeFailure)                  \
  X(NoteBusy)                       \
  X(DoorDisabled)                   \
  X(NotUtf8)                        \
  X(NotAFile)
enum class Failure : std::uint8_t { KELO_CLI_BRIDGE_FAILURES(KELO_ENUM_ENUMERATOR) };
std::string_view to_string(Failure f) noexcept;

struct FailureRow {
  Failure failure;
  std::string_view kind;
  std::string_view message;
};

// The kind for programs and the sentence for the user, one row per failure.
inline constexpr FailureRow kFailureRows[] = {
    {Failure::MalformedRequest, "invalid_request", "malformed request"},
    {Failure::RateLimited, "rate_limited",
     "too many requests in a short time; wait a moment, or turn the CLI rate limit off in Settings"},
    {Failure::VaultLocked, "vault_locked", "the vault locked during this request"},
    {Failure::NotFound, "not_found", "no matching note"},
    {Failure::FolderExcluded, "folder_excluded", "that folder is excluded from CLI access"},
    {Failure::InvalidFolder, "invalid_request", "a folder path cannot contain a control character"},
    {Failure::UnsupportedPeriod, "invalid_request", "this app does not know that period"},
    {Failure::UnknownTool, "invalid_request", "this app does not know that tool"},
    {Failure::PlainFileOff, "plain_file_off", "the local-file editor is off; enable it in the app's Settings"},
    {Failure::UnsupportedFile, "unsupported_file", "only .md and .markdown files open here"},
    {Failure::NoSuchFile, "not_found", "no such file"},
    {Failure::TooLarge, "too_large", "that file is too large to open"},
    {Failure::Internal, "io", "an internal error occurred"},
    {Failure::EncodeFailure, "io", "response encode failure"},
    {Failure::NoteBusy, "note_busy", "that note is open for live editing; try again when the session ends"},
    {Failure::DoorDisabled, "door_disabled", "command-line access is off for this vault"},
    {Failure::NotUtf8, "not_utf8", "the file is not UTF-8 text"},
    {Failure::NotAFile, "not_a_file", "that is not a plain file; only plain markdown files open here"},
};

const FailureRow& failure_row(Failure f) noexcept;

// ---- Requests ----

struct ListRequest {
  std::optional<std::string> folder;  // absent and null alike: every note
};
struct ShowRequest {
  std::string id;
};
struct SearchRequest {
  std::string query;
};
struct NewRequest {
  std::string body;
  std::optional<std::string> folder;  // absent and null alike
};
struct DailyRequest {};
struct DailyAppendRequest {
  std::string line;
};
struct PeriodRequest {
  std::string period;
};
struct PeriodAppendRequest {
  std::string period;
  std::string line;
};
struct OpenRequest {
  std::string path;
};
// The arguments stay the tree the request held, members in document order
// with repeats kept, so the tool layer's strict reader still sees a key
// given twice. Absent: null.
struct McpCallRequest {
  std::string connection;
  std::string tool;
  protocol::json_tree::JsonValue arguments;
};

using Request = std::variant<ListRequest, ShowRequest, SearchRequest, NewRequest, DailyRequest, DailyAppendRequest,
                             PeriodRequest, PeriodAppendRequest, OpenRequest, McpCallRequest>;

// The request a frame holds; none for anything else.
std::optional<Request> decode_request(std::span<const std::uint8_t> frame);

// ---- What the application answers ----

struct SearchHit {
  std::string id;
  std::string title;
};

struct PeriodNote {
  std::string text;
  bool used_device_clock = false;
};

enum class OpenOutcome : std::uint8_t {
  Opened,
  EditorOff,
  UnsupportedFile,
  NoSuchFile,
  TooLarge,
  Internal,
  NotUtf8,
  NotAFile,
};

// One MCP tool call's outcome inside the application.
struct McpValue {
  nlohmann::json result;  // the call result object
};
struct McpToolRefusal {
  std::string reason;   // the refusal's stable code
  std::string message;  // its sentence
};
enum class McpCallFailure : std::uint8_t {
  NoSuchTool, QueuedWrite, MalformedArguments, VaultLocked, Internal, DoorDisabled,
};
using McpCallOutcome = std::variant<McpValue, McpToolRefusal, McpCallFailure>;

// The application behind the bridge. Each operation blocks its calling
// connection thread until the application's work is done; failures are the
// rows of kFailureRows the operation may report.
class NoteLister {
 public:
  virtual ~NoteLister() = default;
  virtual kelo::Result<std::vector<std::string>, Failure> list_notes() = 0;
  // The notes of one folder and those below it. A lister without folders
  // has nothing to answer with.
  virtual kelo::Result<std::vector<std::string>, Failure> list_notes_in(const std::string& folder) {
    (void)folder;
    return kelo::err(Failure::Internal);
  }
  virtual kelo::Result<std::string, Failure> show_note(const std::string& id) = 0;
  virtual kelo::Result<std::vector<SearchHit>, Failure> search_notes(const std::string& query) = 0;
  virtual kelo::Result<std::string, Failure> create_note(const std::string& body,
                                                         const std::optional<std::string>& folder) = 0;
  virtual kelo::Result<PeriodNote, Failure> period(const std::string& name) = 0;
  // The flag used_device_clock.
  virtual kelo::Result<bool, Failure> period_append(const std::string& name, const std::string& line) = 0;
  virtual OpenOutcome open_plain_file(const std::string& path) = 0;
  virtual McpCallOutcome mcp_call(McpCallRequest request) = 0;
};

// ---- Replies ----
// Each answers the bytes of one reply. A reply with content that cannot be
// written (text that is not UTF-8) is replaced by the EncodeFailure reply;
// the fixed replies always encode.

std::string encode_err(std::string_view kind, std::string_view message);
std::string encode_failure(Failure f);
std::string encode_ok();
std::string encode_ok_id(const std::string& id);
std::string encode_ok_body(const std::string& text, bool used_device_clock);
std::string encode_ok_notes(const std::vector<std::string>& ids);
std::string encode_ok_search(const std::vector<SearchHit>& hits);
std::string encode_ok_result(const nlohmann::json& value);

std::string reply_for(OpenOutcome outcome);
std::string reply_for(const McpCallOutcome& outcome);

// "daily" and "period": the periodic note's text, flagged when the device
// clock was used. A name other than "daily", "weekly" and "monthly" (exact)
// is refused before the lister is asked.
std::string dispatch_period(NoteLister& lister, const std::string& period);
// "daily_append" and "period_append".
std::string dispatch_period_append(NoteLister& lister, const std::string& period, const std::string& line);
// The reply to a decoded request.
std::string dispatch(NoteLister& lister, Request request);

// The whole of one request: one frame read from `reader` within `deadline`,
// counted by `limiter`, decoded, run, and one reply frame written to
// `writer`. A frame that cannot be read gets no reply; a reply over the
// frame cap is replaced by the EncodeFailure reply. Logs only at debug
// level (stage "cli_bridge_conn").
void serve_connection(int reader, int writer, NoteLister& lister, SharedRateLimiter& limiter,
                      const framing::ReadDeadline& deadline);

}  // namespace desktop::cli_bridge
