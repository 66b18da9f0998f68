#include <string>
#include <utility>

#include "cli/cli.hpp"

namespace cli {

using nlohmann::json;

namespace {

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
    "\n"
    "Options:\n"
    "  --json   print the app's answer as JSON, on success and on failure\n"
    "  --help   print this text\n"
    "\n"
    "Exit status: 0 done; 1 refused or failed; 2 wrong arguments; 3 Kelo is not\n"
    "running; 4 command-line access is off; 5 the vault is locked; 6 no such\n"
    "note or file; 7 the folder is excluded; 8 too many requests.\n";

std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

json failure_object(std::string_view kind, std::string message) {
  return {{"ok", false}, {"error", {{"kind", kind}, {"message", std::move(message)}}}};
}

// The value of an option given as "--name VALUE" or "--name=VALUE".
struct OptionValue {
  bool matched = false;
  bool missing = false;
  std::string value;
};
OptionValue option_value(const std::vector<std::string>& args, std::size_t& i, std::string_view name) {
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) return {true, true, {}};
    return {true, false, args[++i]};
  }
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=')
    return {true, false, a.substr(name.size() + 1)};
  return {};
}

}  // namespace

std::string_view usage_text() { return kUsage; }

bool looks_like_note_id(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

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

std::variant<Plan, UsageError> parse_args(const std::vector<std::string>& args) {
  Plan plan;
  std::vector<std::string> words;
  std::optional<std::string> folder;
  std::optional<std::string> append;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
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
      plan.step = Step::Help;
      return plan;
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
    return UsageError{"unknown option " + a};
  }
  if (words.empty()) return UsageError{"no command given"};
  const std::string command = words[0];
  const std::size_t count = words.size() - 1;
  if (folder && command != "new") return UsageError{"--folder goes with new only; list takes the folder as its argument"};
  if (append && command != "daily" && command != "period") return UsageError{"--append goes with daily and period only"};
  if (command == "list") {
    if (count > 1) return UsageError{"list takes at most one folder (quote a name with spaces)"};
    plan.step = Step::List;
    if (count == 1) plan.folder = words[1];
  } else if (command == "show") {
    if (count == 0) return UsageError{"show needs a note's id or its title"};
    plan.step = Step::Show;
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
      if (count != 1) return UsageError{"period needs one period: daily, weekly or monthly"};
      period = words[1];
    } else if (count != 0) {
      return UsageError{"daily takes no argument; add a line with --append LINE"};
    }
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

Exit exit_for_kind(std::string_view kind) {
  if (kind == "app_not_running") return Exit::NotRunning;
  if (kind == "door_disabled") return Exit::AccessOff;
  if (kind == "vault_locked") return Exit::Locked;
  if (kind == "not_found") return Exit::NotFound;
  if (kind == "folder_excluded") return Exit::FolderExcluded;
  if (kind == "rate_limited") return Exit::RateLimited;
  if (kind == "invalid_request") return Exit::Usage;
  return Exit::Refused;
}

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
  return std::string(message);
}

Printed print_reply(const Plan& plan, const json& reply) {
  Printed p;
  const bool ok = reply.value("ok", false);
  if (plan.json) p.out = reply.dump() + "\n";
  if (!ok) {
    const json error = reply.value("error", json::object());
    const std::string kind = error.value("kind", "");
    p.exit = exit_for_kind(kind);
    if (!plan.json) p.err = "kelo: " + failure_sentence(kind, error.value("message", "")) + "\n";
    return p;
  }
  if (reply.value("used_device_clock", false) && !plan.json)
    p.err = "kelo: the vault's time zone could not be applied; the period follows this device's clock.\n";
  if (plan.json) return p;
  switch (plan.step) {
    case Step::List:
      for (const auto& id : reply.value("notes", json::array()))
        if (id.is_string()) p.out += id.get<std::string>() + "\n";
      break;
    case Step::Search:
      for (const auto& hit : reply.value("results", json::array()))
        if (hit.is_object()) p.out += hit.value("id", "") + "\t" + hit.value("title", "") + "\n";
      break;
    case Step::Show:
    case Step::Period: {
      p.out = reply.value("body", "");
      if (!p.out.empty() && p.out.back() != '\n') p.out += '\n';
      break;
    }
    case Step::New:
      p.out = reply.value("id", "") + "\n";
      break;
    case Step::Append:
    case Step::Open:
    case Step::Help:
      break;
  }
  return p;
}

namespace {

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
      if (plan.text == "daily") return {{"cmd", "daily"}};
      return {{"cmd", "period"}, {"period", plan.text}};
    case Step::Append: return {{"cmd", "period_append"}, {"period", plan.text}, {"line", plan.line}};
    case Step::Open: return {{"cmd", "open"}, {"path", io.absolute(plan.text)}};
    case Step::Help: break;
  }
  return json::object();
}

int finish(const Plan& plan, const json& reply, const Io& io) {
  const Printed p = print_reply(plan, reply);
  if (!p.out.empty()) io.out(p.out);
  if (!p.err.empty()) io.err(p.err);
  return static_cast<int>(p.exit);
}

}  // namespace

int run(const std::vector<std::string>& args, const Exchange& exchange, const Io& io) {
  auto parsed = parse_args(args);
  if (auto* bad = std::get_if<UsageError>(&parsed)) {
    io.err("kelo: " + bad->message + "\nRun kelo --help for the commands.\n");
    return static_cast<int>(Exit::Usage);
  }
  Plan plan = std::get<Plan>(std::move(parsed));
  if (plan.step == Step::Help) {
    io.out(usage_text());
    return static_cast<int>(Exit::Ok);
  }
  std::string body;
  if (plan.step == Step::New) {
    auto text = io.read_stdin();
    if (!text) {
      io.err("kelo: the text on standard input could not be read, or is larger than 16 MB.\n");
      return static_cast<int>(Exit::Usage);
    }
    body = new_note_body(plan.text, *text);
  }
  if (plan.step == Step::Show && !looks_like_note_id(plan.text)) {
    // A title: the app's search names the notes, and only one whose title
    // reads exactly so is shown.
    Plan search = plan;
    search.step = Step::Search;
    const json found = exchange(request_for(search, io, {}));
    if (!found.value("ok", false)) return finish(plan, found, io);
    std::vector<std::string> ids;
    for (const auto& hit : found.value("results", json::array()))
      if (hit.is_object() && hit.value("title", "") == plan.text) ids.push_back(hit.value("id", ""));
    if (ids.empty())
      return finish(plan, failure_object("not_found", "no note is titled \u201c" + plan.text + "\u201d"), io);
    if (ids.size() > 1) {
      std::string message = "several notes are titled \u201c" + plan.text + "\u201d; show one by its id:";
      for (const auto& id : ids) message += "\n  " + id;
      return finish(plan, failure_object("ambiguous_title", message), io);
    }
    plan.text = ids.front();
  }
  return finish(plan, exchange(request_for(plan, io, std::move(body))), io);
}

}  // namespace cli
