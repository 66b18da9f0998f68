/*
 * Turns a list of arguments into a request to the running app, and the app's answer into output
 * text and an exit status. run drives it: parse_args yields a Plan or a UsageError, request_for
 * builds the JSON, the caller's exchange function carries it, checked_reply tests the shape of
 * what comes back, and finish has print_reply render it before writing. Parsing, checking and
 * rendering depend on their arguments alone; input, output and path lookup go through the Io
 * handed to run. print_reply fetches members without testing them, so a reply from the app has to
 * pass checked_reply first.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "cli/cli.hpp"
#include "kelo/bounded_json.hpp"
#include "kelo/build_info.hpp"
#include "kelo/utf8.hpp"

namespace cli {

using nlohmann::json;

namespace {

// The exit statuses at the end are what scripts go by, so they have to be kept in step with Exit
// and exit_for_kind.
constexpr std::string_view kUsage =
    "Usage: kelo [--json] COMMAND [ARGUMENTS]\n"
    "\n"
    "Reaches the notes of the running Kelo app, when command-line access is\n"
    "switched on in its Settings, Command line.\n"
    "\n"
    "Commands:\n"
    "  list [FOLDER]               the ids of the notes, or of those in FOLDER\n"
    "  show ID|TITLE               a note's text, by its id or its exact title\n"
    "  search WORDS...             the notes that hold the words: id and title\n"
    "  new [--folder F] TITLE      a new note titled TITLE, its text read from\n"
    "                              standard input; prints the new note's id\n"
    "  daily [--append LINE]       today's note (made when missing), or a line\n"
    "                              added to it\n"
    "  period NAME [--append LINE] the same for a period: daily, weekly, monthly\n"
    "  open FILE.md                opens a markdown file in Kelo's file editor\n"
    "  help [COMMAND]              this text, or one command's\n"
    "\n"
    "Options:\n"
    "  --json      print the app's answer as JSON, on success and on failure\n"
    "  --help      print this text (after a command: that command's)\n"
    "  --version   print the version of this program\n"
    "\n"
    "Printed to a terminal, control characters in note text are shown escaped\n"
    "(ESC as ^[); to a pipe or a file the text is exact.\n"
    "\n"
    "Exit status: 0 done; 1 refused or failed, or the output could not be\n"
    "written; 2 wrong arguments, or input that is not UTF-8 text; 3 Kelo is not\n"
    "running; 4 command-line access is off; 5 the vault is locked; 6 no such\n"
    "note or file; 7 the folder is excluded; 8 too many requests.\n";

// Both views point at string literals, so they stay valid for the whole run. The table also
// decides which names help accepts: a command added to parse_args without an entry here would be
// answered with "no command is named".
struct CommandHelp {
  std::string_view name;
  std::string_view text;
};

// One command's help: what `kelo help CMD` and `kelo CMD --help` print.
constexpr CommandHelp kCommandHelp[] = {
    {"list",
     "Usage: kelo [--json] list [FOLDER]\n"
     "\n"
     "Prints the ids of the notes the command line reaches, one a line; with\n"
     "FOLDER, only those in that folder.\n"},
    {"show",
     "Usage: kelo [--json] show ID|TITLE\n"
     "\n"
     "Prints a note's text, by its id or by its exact title. When several notes\n"
     "have the title, it prints their ids instead (with --json, as the list \"ids\").\n"},
    {"search",
     "Usage: kelo [--json] search WORDS...\n"
     "\n"
     "Prints the notes that hold the words, one a line: the id, a tab, the title.\n"
     "A backslash, tab or line break in a title is written \\\\, \\t or \\n.\n"},
    {"new",
     "Usage: kelo [--json] new [--folder FOLDER] TITLE\n"
     "\n"
     "Makes a note titled TITLE, its text read from standard input (UTF-8), in\n"
     "FOLDER when given (folders inside the vault, such as Projects/Work), and\n"
     "prints its id.\n"},
    {"daily",
     "Usage: kelo [--json] daily [--append LINE]\n"
     "\n"
     "Prints today's note, made when missing; with --append, adds LINE to it.\n"},
    {"period",
     "Usage: kelo [--json] period NAME [--append LINE]\n"
     "\n"
     "The same as daily for the period NAME: daily, weekly or monthly.\n"},
    {"open",
     "Usage: kelo [--json] open FILE.md\n"
     "\n"
     "Opens a markdown file (.md, .markdown) in Kelo's file editor.\n"},
    {"help",
     "Usage: kelo help [COMMAND]\n"
     "\n"
     "Prints the help of kelo, or of one command.\n"},
};

// Lets a title or a query be typed without quotes: {"show", "Seed", "list"} with from 1 gives
// "Seed list". With from at or past the end the result is empty.
std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    // Tests the text so far, not the index, so an empty first word leaves no space in front: ""
    // and "a" give "a".
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// Plain range tests do not depend on the locale and take a negative char as it is, which isxdigit
// does not allow.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The same shape checked_reply demands of a refusal from the app, so failures found in this
// program print and get their status through the same code.
json failure_object(std::string_view kind, std::string message) {
  return {{"ok", false}, {"error", {{"kind", kind}, {"message", std::move(message)}}}};
}

// Arrays and objects a reply may nest: the deepest the bridge writes is a
// search hit inside its list inside the reply.
constexpr std::size_t kReplyMaxDepth = 8;

// The message can be empty because failure_sentence has its own words for this kind and does not
// look at it.
json unreadable_reply() { return failure_object("reply_unreadable", failure_sentence("reply_unreadable", "")); }

// Goes through find because the object is const: indexing a const json by a key it lacks is
// undefined.
bool is_string_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// A member that may be left out but has its type when it is there.
bool absent_or(const json& object, std::string_view key, json::value_t type) {
  // A null counts as present and has its own type, so "used_device_clock": null is turned down
  // while leaving the member out is accepted.
  const auto it = object.find(key);
  return it == object.end() || it->type() == type;
}

// Tests the members print_reply reads for this step, since at and get_ref throw there on a missing
// member or a wrong type. Members it does not know are let through. A step that starts to print
// another member needs its test added here too.
bool success_fits(const json& reply, Step step) {
  // Stands before the switch because print_reply reads this flag on success whatever the step.
  if (!absent_or(reply, "used_device_clock", json::value_t::boolean)) return false;
  switch (step) {
    case Step::List: {
      const auto notes = reply.find("notes");
      if (notes == reply.end() || !notes->is_array()) return false;
      // An empty array passes: a list with no notes is a success that prints nothing.
      for (const auto& id : *notes)
        if (!id.is_string()) return false;
      return true;
    }
    case Step::Search: {
      const auto results = reply.find("results");
      if (results == reply.end() || !results->is_array()) return false;
      // A hit can be any JSON value, 5 or null for instance, so its own type is tested before its
      // members.
      for (const auto& hit : *results)
        if (!hit.is_object() || !is_string_member(hit, "id") || !is_string_member(hit, "title")) return false;
      return true;
    }
    case Step::Show:
    case Step::Period: return is_string_member(reply, "body");
    case Step::New: return is_string_member(reply, "id");
    case Step::Append:
    case Step::Open:
    case Step::Help:
    case Step::Version: return true;
  }
  // Reached only by a step the switch does not name; its reply is then refused rather than printed
  // unchecked.
  return false;
}

// Caret notation for C0 and DEL, <U+XXXX> for C1.
void append_control(std::string& out, char32_t cp) {
  // Adding 0x40 gives the letter of the caret form: ESC is 0x1B, 0x1B + 0x40 = 0x5B, which is '[',
  // so it shows as ^[.
  if (cp < 0x20) {
    out += '^';
    out += static_cast<char>(cp + 0x40);
  } else if (cp == 0x7f) {
    // DEL is written out because 0x7F + 0x40 would leave ASCII.
    out += "^?";
  } else {
    // The longest text for a code point that is_control accepts is <U+009F>, eight characters and
    // the terminator.
    char code[16];
    std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(cp));
    out += code;
  }
}

// C1 counts because terminals may act on it: U+009B is a one-character form of ESC [. The test
// needs whole code points, as the byte 0x9B also occurs inside ordinary UTF-8 characters.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// The value of an option given as "--name VALUE" or "--name=VALUE".
struct OptionValue {
  // False means the argument is not this option, and parse_args goes on to its next test.
  bool matched = false;
  // Set when the option is the last argument and so has no value after it. An empty value, as in
  // "--folder=", is not missing.
  bool missing = false;
  std::string value;
};
// Takes i by reference because the two-word form uses up a second argument: for "--folder Garden"
// i is left on Garden, and the caller's loop then steps past it. The form with '=' leaves i where
// it was.
OptionValue option_value(const std::vector<std::string>& args, std::size_t& i, std::string_view name) {
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) return {true, true, {}};
    // The next argument is the value whatever it looks like, so a line such as "- fed the cat" can
    // be appended although it starts with a dash.
    return {true, false, args[++i]};
  }
  // Requiring '=' right after the name keeps a longer option such as "--folders" from matching
  // "--folder".
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=')
    return {true, false, a.substr(name.size() + 1)};
  return {};
}

}  // namespace

std::string_view usage_text() { return kUsage; }

// Also serves parse_args as the test of whether a word names a command; an unknown name gives
// nullopt.
std::optional<std::string> command_help(std::string_view command) {
  for (const auto& h : kCommandHelp)
    if (h.name == command) return std::string(h.text);
  return std::nullopt;
}

std::string escaped_for_terminal(std::string_view text, Shown shown) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // The loop moves on by d.len, so it ends only if that is at least 1 for invalid input as well.
    const auto d = kelo::utf8::decode_one(text);
    if (d.valid && is_control(d.cp) && d.cp != '\n' && d.cp != '\t') {
      if (shown == Shown::Json) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(d.cp));
        out += code;
      } else {
        append_control(out, d.cp);
      }
    }
    else if (!d.valid)
      for (std::size_t i = 0; i < d.len; ++i) {
        // Not expected of a JSON string; shown as bytes all the same.
        char code[8];
        // Without the cast a byte above 0x7F could be sign-extended where char is signed, and 0xFF
        // would no longer print as two digits.
        std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(text[i]));
        out += code;
      }
    else
      out.append(text.substr(0, d.len));
    text.remove_prefix(d.len);
  }
  return out;
}

// Keeps a search hit to one line with the title as its last field, on a pipe as well as on a
// terminal. The backslash is doubled so that the escapes can be undone: a real line break gives
// \n, while a typed backslash and n give \\n. Working by bytes is enough, as these four values do
// not occur inside a longer UTF-8 character.
std::string escaped_title(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (const char c : title) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Returns the reply unchanged when its shape fits the step, and a reply_unreadable failure in its
// place otherwise. Either way the result has a boolean ok and, when that is false, an error with a
// string kind and message, which is what print_reply builds on.
json checked_reply(json reply, Step step) {
  if (!reply.is_object()) return unreadable_reply();
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) return unreadable_reply();
  if (!ok->get<bool>()) {
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_object() || !is_string_member(*error, "kind") ||
        !is_string_member(*error, "message"))
      return unreadable_reply();
    // ids may be left out. When it is there, print_reply lists it under the message whatever the
    // kind, so its entries have to be strings.
    const auto ids = error->find("ids");
    if (ids != error->end()) {
      if (!ids->is_array()) return unreadable_reply();
      for (const auto& id : *ids)
        if (!id.is_string()) return unreadable_reply();
    }
    return reply;
  }
  // success_fits has finished before the move happens. The move has to be written out because a
  // conditional expression would otherwise copy the reply.
  return success_fits(reply, step) ? std::move(reply) : unreadable_reply();
}

// Takes the raw bytes of an answer. Text the bounded parser turns down and JSON of the wrong shape
// end in the same failure, so a caller has a single case to handle.
json read_reply(std::string_view frame, Step step) {
  auto reply = kelo::bounded_json::parse(frame, kReplyMaxDepth);
  if (!reply) return unreadable_reply();
  return checked_reply(std::move(*reply), step);
}

// Tests the 8-4-4-4-12 layout of a UUID: 32 hex digits and 4 dashes make 36 characters. run uses
// it to choose between showing by id and searching by title, so a title of exactly this form is
// taken as an id.
bool looks_like_note_id(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

// The request for a new note has no title member, so the title goes in as a heading. "Seeds" with
// the text "sow\n" gives "# Seeds\n\nsow\n"; with no text it gives "# Seeds\n", without the blank
// line.
std::string new_note_body(std::string_view title, std::string_view text) {
  if (title.empty()) return std::string(text);
  std::string body = "# ";
  body += title;
  body += '\n';
  if (!text.empty()) {
    body += '\n';
    body += text;
  }
  return body;
}

// "." and ".." would make folders of those names: a folder is a path
// inside the vault, never one that climbs.
bool folder_climbs(std::string_view folder) {
  while (true) {
    // Compares whole parts between slashes, so "a/../b" is caught at its second part while "a..b"
    // and "a/..." pass. When no slash is left, substr up to npos takes the rest, so the last part
    // is tested before the loop ends. Empty parts, as in "/Garden/", are let through.
    const auto slash = folder.find('/');
    const std::string_view part = folder.substr(0, slash);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    folder.remove_prefix(slash + 1);
  }
}

// Works in two stages. The loop sorts the arguments into words and options, which may stand before
// or after the command; then the first word picks the command and the number of its arguments is
// checked. --help goes before --version, and both before mistakes in the words. Nothing is read or
// sent here.
std::variant<Plan, UsageError> parse_args(const std::vector<std::string>& args) {
  Plan plan;
  std::vector<std::string> words;
  // Optional rather than empty strings, so that an option given with an empty value still counts
  // as given when it comes a second time.
  std::optional<std::string> folder;
  std::optional<std::string> append;
  bool options_end = false;
  bool help = false;
  bool version = false;
  // Done for all arguments up front: the messages below quote them, and dump throws on a string
  // that is not UTF-8.
  for (const auto& a : args)
    if (!kelo::utf8::is_valid(a)) return UsageError{"an argument is not UTF-8 text, which notes and Kelo's paths are"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" everything is a word, so "new -- -minus" makes a note titled -minus. An empty
    // argument and a lone "-" are words too.
    if (options_end || a.empty() || a[0] != '-' || a == "-") {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (a == "--json") {
      plan.json = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      help = true;
      continue;
    }
    if (a == "--version") {
      version = true;
      continue;
    }
    if (auto f = option_value(args, i, "--folder"); f.matched) {
      if (f.missing) return UsageError{"--folder needs a folder"};
      if (folder) return UsageError{"--folder is given twice"};
      folder = f.value;
      continue;
    }
    if (auto l = option_value(args, i, "--append"); l.matched) {
      if (l.missing) return UsageError{"--append needs the line to add"};
      if (append) return UsageError{"--append is given twice"};
      append = l.value;
      continue;
    }
    if (help) break;  // what follows --help is not read
    return UsageError{"unknown option " + a};
  }
  if (help) {
    // After a command, that command's help; else the whole text.
    plan.step = Step::Help;
    // A first word that names no command falls back to the whole text, so "frobnicate --help"
    // succeeds where "help frobnicate" is an error.
    if (!words.empty() && command_help(words[0])) plan.text = words[0];
    return plan;
  }
  if (version) {
    plan.step = Step::Version;
    return plan;
  }
  if (words.empty()) return UsageError{"no command given"};
  const std::string command = words[0];
  // words is not empty here, so the subtraction cannot wrap.
  const std::size_t count = words.size() - 1;
  if (command == "help") {
    if (count > 1) return UsageError{"help takes at most one command"};
    if (count == 1 && !command_help(words[1])) return UsageError{"no command is named " + words[1]};
    plan.step = Step::Help;
    if (count == 1) plan.text = words[1];
    return plan;
  }
  // Has to wait until the command is known, because the option may stand before it.
  if (folder && command != "new") return UsageError{"--folder goes with new only; list takes the folder as its argument"};
  if (append && command != "daily" && command != "period") return UsageError{"--append goes with daily and period only"};
  if (folder && folder_climbs(*folder))
    return UsageError{"--folder names a folder inside the vault; \u201c.\u201d and \u201c..\u201d are not folder names"};
  if (command == "list") {
    if (count > 1) return UsageError{"list takes at most one folder (quote a name with spaces)"};
    plan.step = Step::List;
    // Without an argument folder stays unset, and request_for then leaves the member out of the
    // request.
    if (count == 1) plan.folder = words[1];
  } else if (command == "show") {
    if (count == 0) return UsageError{"show needs a note's id or its title"};
    plan.step = Step::Show;
    // Holds an id or a title; run tells them apart later.
    plan.text = joined(words, 1);
  } else if (command == "search") {
    if (count == 0) return UsageError{"search needs the words to look for"};
    plan.step = Step::Search;
    plan.text = joined(words, 1);
  } else if (command == "new") {
    if (count == 0) return UsageError{"new needs the new note's title"};
    plan.step = Step::New;
    plan.text = joined(words, 1);
    plan.folder = folder;
  } else if (command == "daily" || command == "period") {
    std::string period = "daily";
    if (command == "period") {
      // Checks only how many names there are. The name itself is passed on as typed, so "period
      // yearly" is sent and the app decides on it.
      if (count != 1) return UsageError{"period needs one period: daily, weekly or monthly"};
      period = words[1];
    } else if (count != 0) {
      return UsageError{"daily takes no argument; add a line with --append LINE"};
    }
    // The option turns this into another request: Append adds the line and prints nothing on
    // success, Period prints the note.
    plan.step = append ? Step::Append : Step::Period;
    plan.text = period;
    if (append) plan.line = *append;
  } else if (command == "open") {
    if (count != 1) return UsageError{"open needs one markdown file"};
    plan.step = Step::Open;
    plan.text = words[1];
  } else {
    return UsageError{"unknown command " + command};
  }
  return plan;
}

// Matches the kinds the app sends as well as those made in this program. A kind not named here,
// such as ambiguous_title, gives Refused, so an unfamiliar refusal still ends in a failure status.
Exit exit_for_kind(std::string_view kind) {
  if (kind == "app_not_running") return Exit::NotRunning;
  if (kind == "door_disabled") return Exit::AccessOff;
  if (kind == "vault_locked") return Exit::Locked;
  if (kind == "not_found") return Exit::NotFound;
  if (kind == "folder_excluded") return Exit::FolderExcluded;
  if (kind == "rate_limited" || kind == "door_busy") return Exit::RateLimited;
  if (kind == "invalid_request" || kind == "input_not_utf8") return Exit::Usage;
  return Exit::Refused;
}

// vault_locked and input_not_utf8 are worded here only when the message is empty, so the app's
// "the vault locked during this request" is kept. The other kinds named here replace any message,
// and an unnamed kind returns the message as it came.
std::string failure_sentence(std::string_view kind, std::string_view message) {
  // The ways of not reaching the app are this program's to word; every
  // refusal the app itself gives is worded by the app.
  if (kind == "app_not_running") return "Kelo is not running. Start Kelo, unlock the vault, and try again.";
  if (kind == "door_disabled")
    return "Command-line access is off. In Kelo, open Settings, Command line, and switch on \u201cLet the kelo "
           "command reach this vault\u201d.";
  if (kind == "vault_locked" && message.empty()) return "The vault is locked. Unlock it in Kelo and try again.";
  if (kind == "door_unreachable")
    return "Kelo did not answer though command-line access is on. In Kelo, switch command-line access off and on "
           "again under Settings, Command line, then try again.";
  if (kind == "door_busy")
    return "Kelo closed this request unanswered: it is serving as many at once as it takes. Try again in a moment.";
  if (kind == "input_not_utf8" && message.empty())
    return "the request holds text that is not UTF-8, perhaps the path of the working folder; Kelo reads only UTF-8.";
  if (kind == "reply_unreadable")
    return "Kelo's answer could not be read; this kelo and the running Kelo may come from different releases.";
  return std::string(message);
}

// Makes both output texts and the status, and writes nothing itself. With --json the whole reply
// goes to out and err stays empty, on success and on failure, so a script has one stream to parse.
// Otherwise results go to out, and refusals and the clock notice to err.
Printed print_reply(const Plan& plan, const json& reply) {
  Printed p;
  const bool ok = reply.at("ok").get<bool>();
  if (plan.json) p.out = reply.dump() + "\n";
  if (!ok) {
    const json& error = reply.at("error");
    const std::string& kind = error.at("kind").get_ref<const std::string&>();
    p.exit = exit_for_kind(kind);
    if (!plan.json) {
      p.err = "kelo: " + failure_sentence(kind, error.at("message").get_ref<const std::string&>()) + "\n";
      if (const auto ids = error.find("ids"); ids != error.end())
        for (const auto& id : *ids) p.err += "  " + id.get<std::string>() + "\n";
    }
    return p;
  }
  // Only a notice: the note is still printed, and the status stays that of a success.
  if (reply.contains("used_device_clock") && reply.at("used_device_clock").get<bool>() && !plan.json)
    p.err = "kelo: the vault's time zone could not be applied; the period follows this device's clock.\n";
  if (plan.json) return p;
  switch (plan.step) {
    case Step::List:
      for (const auto& id : reply.at("notes")) p.out += id.get_ref<const std::string&>() + "\n";
      break;
    case Step::Search:
      for (const auto& hit : reply.at("results"))
        p.out += hit.at("id").get_ref<const std::string&>() + "\t" +
                 escaped_title(hit.at("title").get_ref<const std::string&>()) + "\n";
      break;
    case Step::Show:
    case Step::Period: {
      p.out = reply.at("body").get<std::string>();
      // Ends the text with a line break so that a shell prompt starts on its own line: "# Today"
      // prints as "# Today\n". An empty note prints nothing.
      if (!p.out.empty() && p.out.back() != '\n') p.out += '\n';
      break;
    }
    case Step::New:
      p.out = reply.at("id").get<std::string>() + "\n";
      break;
    case Step::Append:
    case Step::Open:
    case Step::Help:
    case Step::Version:
      break;
  }
  return p;
}

namespace {

// body is used for New alone, and is taken by value so that a long text is moved into the object
// instead of copied.
json request_for(const Plan& plan, const Io& io, std::string body) {
  switch (plan.step) {
    case Step::List: {
      json r = {{"cmd", "list"}};
      if (plan.folder) r["folder"] = *plan.folder;
      return r;
    }
    case Step::Show: return {{"cmd", "show"}, {"id", plan.text}};
    case Step::Search: return {{"cmd", "search"}, {"query", plan.text}};
    case Step::New: {
      json r = {{"cmd", "new"}, {"body", std::move(body)}};
      if (plan.folder) r["folder"] = *plan.folder;
      return r;
    }
    case Step::Period:
      // daily has a command of its own without a period member. Append has no such case: "daily
      // --append x" sends period_append with the period daily.
      if (plan.text == "daily") return {{"cmd", "daily"}};
      return {{"cmd", "period"}, {"period", plan.text}};
    case Step::Append: return {{"cmd", "period_append"}, {"period", plan.text}, {"line", plan.line}};
    // Resolved on this side because the app is another process with its own working folder:
    // notes.md typed in /work/dir goes out as /work/dir/notes.md.
    case Step::Open: return {{"cmd", "open"}, {"path", io.absolute(plan.text)}};
    case Step::Help:
    case Step::Version: break;
  }
  // run answers Help and Version before it asks anything, so it does not send this empty object.
  return json::object();
}

// Messages can quote the app or the arguments, so they are escaped like note text when standard
// error is a terminal, which is decided apart from standard output.
void say(const Io& io, std::string_view text) {
  io.err(io.err_is_terminal ? escaped_for_terminal(text) : std::string(text));
}

// Standard output, every write and its end checked: output that did not
// arrive is a failure, whatever the app answered.
int write_out(const Io& io, std::string_view text, int status, Shown shown = Shown::Text) {
  // Empty text skips the write, so a refusal that prints only to standard error keeps its status
  // even when writes would fail.
  int failed = text.empty() ? 0 : io.out(io.out_is_terminal ? escaped_for_terminal(text, shown) : std::string(text));
  // Tried only when the write went well; it catches an error that shows at the end of the output.
  // Both calls return 0 or an errno value.
  if (failed == 0) failed = io.finish_out();
  if (failed == 0) return status;
  say(io, std::string("kelo: the output could not be written: ") + std::strerror(failed) + ".\n");
  return static_cast<int>(Exit::Refused);
}

int finish(const Plan& plan, const json& reply, const Io& io) {
  const Printed p = print_reply(plan, reply);
  if (!p.err.empty()) say(io, p.err);
  return write_out(io, p.out, static_cast<int>(p.exit), plan.json ? Shown::Json : Shown::Text);
}

}  // namespace

// The order keeps mistakes away from the app: arguments are checked first, help and version are
// answered locally, standard input is read and tested for new, and only then is a request made.
int run(const std::vector<std::string>& args, const Exchange& exchange, const Io& io) {
  auto parsed = parse_args(args);
  if (auto* bad = std::get_if<UsageError>(&parsed)) {
    say(io, "kelo: " + bad->message + "\nRun kelo --help for the commands.\n");
    return static_cast<int>(Exit::Usage);
  }
  Plan plan = std::get<Plan>(std::move(parsed));
  // The result is dereferenced untested because parse_args puts only names that command_help knows
  // into the text of a Help plan.
  if (plan.step == Step::Help)
    return write_out(io, plan.text.empty() ? std::string(usage_text()) : *command_help(plan.text), 0);
  if (plan.step == Step::Version)
    return write_out(io, "kelo " + std::string(kelo::build_info::version()) + "\n", 0);
  // Every answer is read with the checks of its step, whoever gave it.
  const auto ask = [&](const Plan& for_plan, std::string body) {
    // The step of the plan passed in decides both the request and the shape its answer must have,
    // so a title search is checked as a Search although the user asked for show.
    return checked_reply(exchange(request_for(for_plan, io, std::move(body)), for_plan.step), for_plan.step);
  };
  std::string body;
  if (plan.step == Step::New) {
    auto text = io.read_stdin();
    // An empty input is still a value and makes a note of the heading alone; nullopt stands for a
    // failed read or too much text.
    if (!text) {
      say(io, "kelo: the text on standard input could not be read, or is larger than 16 MB.\n");
      return static_cast<int>(Exit::Usage);
    }
    if (!kelo::utf8::is_valid(*text)) {
      // Made as a refusal rather than a usage message, so that --json reports it as JSON; its kind
      // still maps to the Usage status.
      const json refused =
          failure_object("input_not_utf8", "the text on standard input is not UTF-8 text, which a note must be.");
      return finish(plan, refused, io);
    }
    body = new_note_body(plan.text, *text);
  }
  if (plan.step == Step::Show && !looks_like_note_id(plan.text)) {
    // A title: the app's search names the notes, and only one whose title
    // reads exactly so is shown.
    Plan search = plan;
    // Works on a copy: the title stays in text and becomes the query, while plan remains a Show
    // for the second request.
    search.step = Step::Search;
    const json found = ask(search, {});
    if (!found.at("ok").get<bool>()) return finish(plan, found, io);
    std::vector<std::string> ids;
    // The search also finds notes that merely hold the words: for "Seed list" a hit titled "Seed
    // list old" is dropped here. The comparison is exact, so upper and lower case count.
    for (const auto& hit : found.at("results"))
      if (hit.at("title") == plan.text) ids.push_back(hit.at("id").get<std::string>());
    if (ids.empty())
      return finish(plan, failure_object("not_found", "no note is titled \u201c" + plan.text + "\u201d"), io);
    if (ids.size() > 1) {
      json refused =
          failure_object("ambiguous_title", "several notes are titled \u201c" + plan.text + "\u201d; show one by its id:");
      // Put inside error, where print_reply looks for the ids to list and where --json hands them
      // on as an array.
      refused["error"]["ids"] = ids;
      return finish(plan, refused, io);
    }
    // From here on it is as if the id had been typed.
    plan.text = ids.front();
  }
  return finish(plan, ask(plan, std::move(body)), io);
}

}  // namespace cli
