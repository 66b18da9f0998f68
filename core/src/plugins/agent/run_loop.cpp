/*
 * Drives an agent run: it seeds the transcript with the scope, then repeatedly asks the engine for
 * a reply, parses it into actions and dispatches them in order. Each reply gets its own Turn,
 * through which the tools work and whose counts are copied back afterwards. The loop ends with an
 * outcome on cancellation, at the reply limit, after too many unproductive replies in a row, or
 * when an action returns an end. An error from a dependency leaves at once without an outcome.
 */
#include "kelo_core/plugins/agent/run_loop.hpp"

#include <nlohmann/json.hpp>

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/plugins/agent/memory_block.hpp"
#include "kelo_core/plugins/agent/prompt.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "kelo_core/plugins/agent/setting.hpp"
#include "plugins/agent/dispatch.hpp"

namespace kelo_core::plugins::agent {

namespace {

using json = nlohmann::ordered_json;


// Chooses between three openings: a notice for an empty scope, the full text for a single note, a
// listing for several. If the single note cannot be read, the listing is used for it as well.
Message opening_message(const std::vector<ScopeEntry>& entries, const LoopInputs& inputs, const AgentRunState& runs,
                        std::string_view run_id, std::set<std::string>& read_set, std::uint64_t& notes_read) {
  if (entries.empty())
    return tool_result("Your scope is empty: there are no notes here to read or edit. Finish and say so.");
  if (entries.size() == 1) {
    // Needed only for the count in the message. When the files cannot be listed the result is
    // empty, and the sentence about them is left out.
    const auto files = files_in_reach(inputs, runs, run_id);
    const std::string& id = entries.front().id;
    auto body = tools::read_note(runs, run_id, id, inputs.reader, inputs.exclusions);
    if (body) {
      // The model gets the text without asking for it, so the note is entered as read and counted
      // here.
      read_set.insert(id);
      ++notes_read;
      // Counts Unicode scalar values, not bytes: a text of one "é" is 1 character though it takes
      // 2 bytes in UTF-8.
      const std::size_t chars = kelo::utf8::scalar_count(*body);
      kelo::log::debug(dispatch::kLogTarget, "", {{"event", "tool"}, {"verb", "opening_body"}, {"body_chars", chars}});
      std::string head = "Your scope is one note. Its id is " + id +
                         " and its whole text follows, so you do not need list_scope or read_note.";
      if (!files.empty())
        head += " The vault also holds " + std::to_string(files.size()) + " readable file(s); list_scope lists them.";
      head += " Answer the user's question from it, or propose an edit whose anchor is copied exactly from it, then "
              "finish. The text is " +
              std::to_string(chars) + " characters:";
      Message m = tool_result(head, *body);
      // Must follow tool_result, which still needs the text.
      kelo::wipe_string(*body);
      return m;
    }
    // Whatever kept the note back, the model still learns what its scope holds.
  }
  std::string listing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) listing += '\n';
    listing += tools::render_scope_entry(entries[i]);
  }
  return tool_result(
      "Your scope holds " + std::to_string(entries.size()) +
          " notes, one per line as `<note_id> | <folder> | <title>`. The folder is the note's `folder:` field, and "
          "`(root)` means it has none; a folder holds every note whose path starts with it, subfolders included. So a "
          "question about a folder can be answered from this list (filter it by that folder) and you do not need "
          "list_scope. Read one with read_note, or finish if you already have what you need.",
      listing);
}

// Gives the log the verb names alone, such as "read_note,finish", without arguments.
std::string verbs_of(const std::vector<AgentAction>& actions) {
  std::string out;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i) out += ',';
    out += verb(actions[i]);
  }
  return out;
}

}  // namespace

// An error means the run is not registered, which is different from `true` for a run that was
// cancelled.
AgentResult<bool> Turn::cancelled() const { return runs.is_cancelled(run_id); }

// An empty optional means carry on with the next action; a value ends the run with that LoopEnd.
AgentResult<std::optional<LoopEnd>> Turn::dispatch(const AgentAction& action) {
  namespace d = dispatch;
  // The explicit return type gives the branches one common type. The last `else` takes whatever
  // was not named before it, so a new action needs its own branch above.
  return std::visit(
      [&](const auto& a) -> d::Step {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::ListScope>) return d::list_scope(*this);
        else if constexpr (std::is_same_v<A, action::ReadNote>) return d::read_note(*this, a);
        else if constexpr (std::is_same_v<A, action::SearchScope>) return d::search_scope(*this, a);
        else if constexpr (std::is_same_v<A, action::SearchVault>) return d::search_vault(*this, a);
        else if constexpr (std::is_same_v<A, action::CalendarRange>) return d::calendar_range(*this, a);
        else if constexpr (std::is_same_v<A, action::ProposeEdit>) return d::propose_edit(*this, a);
        else if constexpr (std::is_same_v<A, action::AppendToNote>) return d::append_to_note(*this, a);
        else if constexpr (std::is_same_v<A, action::MoveNote>) return d::move_note(*this, a);
        else if constexpr (std::is_same_v<A, action::SetSetting>) return d::set_setting(*this, a);
        else if constexpr (std::is_same_v<A, action::ClearSetting>) return d::clear_setting(*this, a);
        else if constexpr (std::is_same_v<A, action::ProposeNote>) return d::propose_note(*this, a);
        else if constexpr (std::is_same_v<A, action::Remember>) return d::remember(*this, a);
        else if constexpr (std::is_same_v<A, action::RequestScope>) return d::request_scope(*this, a);
        else return d::finish(*this, a);
      },
      action);
}

// Any failure gives an empty list, even when some files had already passed: a file is reported
// only if the exclusions and the reach of every listed file could be checked.
std::vector<FileScopeEntry> files_in_reach(const LoopInputs& inputs, const AgentRunState& runs, std::string_view run_id) {
  if (!inputs.files) return {};
  auto excluded = tools::excluded_now(inputs.exclusions);
  if (!excluded) return {};
  auto all = inputs.files->list();
  if (!all) return {};
  const tools::FileReach reach{runs, run_id, inputs.records, *excluded, inputs.grants};
  std::vector<FileScopeEntry> out;
  for (auto& f : *all) {
    auto in = tools::file_in_reach(reach, *inputs.files, f);
    if (!in) return {};
    if (*in) out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::string> render_files(const std::vector<FileScopeEntry>& files) {
  if (files.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += '\n';
    out += tools::render_file_scope_entry(files[i]);
  }
  return out;
}

// The caller owns `transcript` and `read_set`, so they carry over between calls. The proposal, the
// call keys and the counters start afresh, which makes the reply limit apply to one call.
AgentResult<LoopOutcome> drive_inner(std::string_view run_id, std::string_view request, AgentRunState& runs,
                                     std::vector<Message>& transcript, const LoopInputs& inputs,
                                     std::set<std::string>& read_set) {
  const std::string run(run_id);
  Proposal proposal;
  std::set<std::string> call_keys;
  std::optional<std::uint64_t> chars_off_device;
  std::uint64_t iterations = 0;
  std::uint64_t notes_read = 0;
  std::uint64_t memories_written = 0;
  std::uint32_t streak = 0;

  // The history was seeded under the exclusions of this moment; once they
  // change it may quote a note the user has since withdrawn.
  std::optional<std::vector<std::string>> snapshot;
  if (!inputs.history.empty()) {
    auto now = inputs.exclusions.excluded_now();
    if (!now) return kelo::err(now.error());
    snapshot = std::move(*now);
  }
  bool history_on = !inputs.history.empty();

  // A transcript with content belongs to a run being continued, which already has its opening.
  if (transcript.empty()) {
    auto entries = tools::list_scope(runs, run, inputs.records, inputs.exclusions);
    if (!entries) return kelo::err(entries.error());
    kelo::log::debug(dispatch::kLogTarget, "", {{"event", "tool"}, {"verb", "opening_scope"}, {"entries", entries->size()}});
    transcript.push_back(opening_message(*entries, inputs, runs, run, read_set, notes_read));
  }

  // Rendered once, before the loop, so an entry remembered during this call does not show up in
  // its own requests. It is declared out here because every request is built from a view of it.
  kelo::SecretString memory_block;
  if (inputs.memory) {
    auto entries = inputs.memory->memory_for_injection();
    if (!entries) return kelo::err(entries.error());
    auto voice = inputs.memory->personality_for_injection();
    if (!voice) return kelo::err(voice.error());
    memory_block = render_memory_block(*entries, *voice);
  }

  std::vector<std::string> offered;
  for (const auto id : setting::offered_ids(inputs.offered)) offered.emplace_back(id);

  for (;;) {
    auto cancelled = runs.is_cancelled(run);
    if (!cancelled) return kelo::err(cancelled.error());
    // Tested before the reply limit, so a run that is cancelled at the limit is reported as
    // cancelled.
    if (*cancelled) return LoopOutcome{chars_off_device, std::move(proposal), loop_end::Cancelled{}, iterations, notes_read, memories_written};
    // Tested before the engine is asked, so the last permitted reply still has its actions carried
    // out.
    if (iterations >= kMaxReplies)
      return LoopOutcome{chars_off_device, std::move(proposal), loop_end::ExhaustedIterations{}, iterations, notes_read,
                         memories_written};
    if (snapshot && history_on) {
      auto now = inputs.exclusions.excluded_now();
      if (!now) return kelo::err(now.error());
      // One-way: once off, the history stays off for this call, even if the exclusions return to
      // the snapshot.
      if (*now != *snapshot) history_on = false;
    }

    AgentRequest req = build_request({request, transcript, inputs.language,
                                      history_on ? std::span<const Message>(inputs.history) : std::span<const Message>(),
                                      memory_block.view(), offered, inputs.documents});
    auto done = inputs.engine.complete(false, req);
    if (!done) return kelo::err(done.error());
    ++iterations;
    // Stays empty until some reply reports a number. Reports of none, 120, none and 30 add up to
    // 150, while a reported 0 gives 0 and not empty.
    if (done->chars_off_device) chars_off_device = chars_off_device.value_or(0) + *done->chars_off_device;
    // Runs before this reply's actions, so notes_read is still the count from earlier replies.
    if (inputs.progress) inputs.progress(LoopProgress{chars_off_device, iterations, notes_read});

    // A view into done->reply.text: whatever reads it has to come before the wipe below. The
    // parsed actions own their strings and can be used after it.
    const std::string_view reply = done->reply.text;
    const auto actions = parse_actions(reply);
    const ReplyShape shape = reply_shape(reply);
    // Only counts and verb names are logged, not the reply's text.
    kelo::log::debug(dispatch::kLogTarget, "",
                     {{"event", "reply"},
                      {"iteration", iterations},
                      {"lines", shape.lines},
                      {"brace_lines", shape.brace_lines},
                      {"objects", shape.objects},
                      {"actions", shape.actions},
                      {"unknown_verbs", shape.unknown_verbs},
                      {"verbs", verbs_of(actions)}});
    // The reply enters the transcript before the no-action notice and before its actions run, so
    // what answers it comes after it.
    Message said;
    said.role = Role::Assistant;
    said.content.push_back(Content::make_data(reply));
    transcript.push_back(std::move(said));
    const bool truncated = done->reply.truncated;
    kelo::wipe_string(done->reply.text);
    // The model is told why nothing happened. A cut-off reply that still held a valid action gets
    // no such notice.
    if (actions.empty())
      transcript.push_back(tool_result(truncated ? "Your reply was cut off before it finished. Answer more briefly: "
                                                   "fewer actions per reply, and shorter text in each."
                                                 : "No valid action found. Reply with one JSON action per line."));

    // Made anew for each reply, so `productive` speaks of this reply alone.
    Turn turn{runs, run, inputs, offered, transcript, proposal, call_keys, read_set, notes_read, memories_written, false};
    std::optional<LoopEnd> end;
    for (const auto& action : actions) {
      // Asked before each action, so a cancel that arrives partway through a reply stops the
      // actions still waiting.
      auto stop = turn.cancelled();
      if (!stop) return kelo::err(stop.error());
      if (*stop) {
        end = loop_end::Cancelled{};
        break;
      }
      auto r = turn.dispatch(action);
      if (!r) return kelo::err(r.error());
      if (*r) {
        // The first * opens the result, the second the optional inside it. Actions after this one
        // are not run: a read_note that follows a successful finish is dropped.
        end = std::move(**r);
        break;
      }
    }
    // Copied back before the return below, so the outcome includes what this reply did.
    notes_read = turn.notes_read;
    memories_written = turn.memories_written;
    if (end) return LoopOutcome{chars_off_device, std::move(proposal), std::move(*end), iterations, notes_read, memories_written};
    // Counts consecutive barren replies. Barren, barren, productive gives 1, 2, 0, so one
    // productive reply clears the streak.
    const std::uint32_t next = turn.productive ? 0 : streak + 1;
    kelo::log::debug(dispatch::kLogTarget, "",
                     {{"event", "iteration"},
                      {"iteration", iterations},
                      {"productive", turn.productive},
                      {"barren_streak", next},
                      {"notes_read", notes_read},
                      {"edits", proposal.edits.size()}});
    streak = next;
    if (streak >= kStallStreak)
      return LoopOutcome{chars_off_device, std::move(proposal), loop_end::Stalled{streak}, iterations, notes_read,
                         memories_written};
  }
}

// charsOffDevice is null when no reply reported a number, which keeps that apart from 0.
json to_json_value(const AgentStepResult& r) {
  json j = json::object();
  j["view"] = to_json_value(r.view);
  j["proposal"] = to_json_value(r.proposal);
  j["end"] = to_json_value(r.end);
  j["iterations"] = r.iterations;
  j["notesRead"] = r.notes_read;
  j["charsOffDevice"] = r.chars_off_device ? json(*r.chars_off_device) : json(nullptr);
  j["excludedCount"] = r.excluded_count;
  j["memoryUpdated"] = r.memory_updated;
  return j;
}

}  // namespace kelo_core::plugins::agent
