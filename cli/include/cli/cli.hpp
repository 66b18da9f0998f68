// `kelo`, the command line of a running Kelo: each command is one request
// to the application's command-line bridge (its socket "cli.sock" in the
// application's data directory) and one reply, printed for a person or, with
// --json, as the reply itself. The program holds no rule about notes: what a
// note is, which notes it may see and what a period is are the
// application's answers.
//
// Thread safety: single-threaded; one request at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace cli {

// What the program's exit status says.
enum class Exit : int {
  Ok = 0,
  Refused = 1,         // the application refused or failed for another reason, or output failed
  Usage = 2,           // the arguments make no command, or the input is not UTF-8 text
  NotRunning = 3,      // no application answers
  AccessOff = 4,       // command-line access is switched off in the application
  Locked = 5,          // no vault is unlocked
  NotFound = 6,        // no such note or file
  FolderExcluded = 7,  // the folder is out of the command line's reach
  RateLimited = 8,     // too many requests in a short time, or too many at once
};

enum class Step : std::uint8_t {
  List,
  Show,      // by id, or by exact title through a search first
  Search,
  New,
  Period,    // "daily" is the period "daily"
  Append,    // a line added to a period's note
  Open,
  Help,     // the whole text, or one command's (Plan::text names it)
  Version,
};

// One command line, read.
struct Plan {
  Step step = Step::Help;
  bool json = false;
  std::string text;                   // id or title, query, title, period name, path
  std::optional<std::string> folder;  // list and new
  std::string line;                   // the line an Append adds
};

struct UsageError {
  std::string message;
};

// Reads the arguments after the program name. Reading standard input is
// not done here: a New plan's text is its title.
std::variant<Plan, UsageError> parse_args(const std::vector<std::string>& args);

std::string_view usage_text();
// The help of one command ("list", "show", ...); none for another word.
std::optional<std::string> command_help(std::string_view command);

// The text of a note whose title the person gave on the command line.
std::string new_note_body(std::string_view title, std::string_view text);

// Whether an argument reads as a note id (a UUID in its text form, any case).
bool looks_like_note_id(std::string_view text);

// The outcome of one exchange with the application.
struct Reply {
  nlohmann::json value;  // the reply object, or a failure the program made itself
};

// What the program prints and returns for a reply.
struct Printed {
  std::string out;
  std::string err;
  Exit exit = Exit::Ok;
};

// The reply frame's bytes read as the bridge's reply to a request of `step`:
// the bounded reader, then "ok" and every member the step prints checked for
// its type. Anything else is the failure "reply_unreadable"; nothing read
// from the frame is trusted before this.
nlohmann::json read_reply(std::string_view frame, Step step);
// The same checks on a reply already read (the failures the program makes
// itself pass unchanged).
nlohmann::json checked_reply(nlohmann::json reply, Step step);

// Text bound for a terminal: control characters other than tab and line
// feed are shown in caret notation (ESC as ^[, DEL as ^?) and the C1
// controls as <U+0085>, so a note cannot drive the terminal. The text is
// valid UTF-8. JSON text keeps being JSON: DEL and the C1 controls (which
// JSON leaves raw) become \\u escapes, the same string to a reader.
enum class Shown : std::uint8_t { Text, Json };
std::string escaped_for_terminal(std::string_view text, Shown shown = Shown::Text);
// A title on one line of search's output: backslash, tab, line feed and
// carriage return written \\, \t, \n and \r, so the lines stay "id TAB title".
std::string escaped_title(std::string_view title);

// Printing a checked reply for a person (or as JSON).
Printed print_reply(const Plan& plan, const nlohmann::json& reply);
// The exit status a failure reply's kind gives.
Exit exit_for_kind(std::string_view kind);
// The sentence printed for a failure the program itself meets, or for a
// refusal whose kind it knows a better sentence for than the reply's.
std::string failure_sentence(std::string_view kind, std::string_view message);

// One request and its reply over the bridge, as read_reply reads it: a
// failure object with the kinds "app_not_running", "door_disabled",
// "vault_locked", "door_unreachable" or "door_busy" when the socket does not
// answer.
using Exchange = std::function<nlohmann::json(const nlohmann::json& request, Step step)>;

// The socket's directory, found as the application finds it; none without a
// home directory.
std::optional<std::filesystem::path> door_directory();
nlohmann::json exchange(const std::optional<std::filesystem::path>& dir, const nlohmann::json& request, Step step);

// The whole program over given streams and an exchange: returns the exit
// status.
// `out` and `finish_out` give 0 or the errno of a failed write; `finish_out`
// runs once, after the last write, and reports what the system reports only
// then (a file system that writes on close).
struct Io {
  std::function<std::optional<std::string>()> read_stdin;  // none: too large or unreadable
  std::function<int(std::string_view)> out;
  std::function<int()> finish_out = [] { return 0; };
  std::function<void(std::string_view)> err;
  std::function<std::string(std::string_view)> absolute;  // a path made absolute against the working directory
  bool out_is_terminal = false;
  bool err_is_terminal = false;
};
int run(const std::vector<std::string>& args, const Exchange& exchange, const Io& io);

// Standard input up to `cap` bytes; none when more arrive or it cannot be read.
std::optional<std::string> read_all_stdin(std::size_t cap);

}  // namespace cli
