// The actions that propose (edits, appends, moves, new notes, setting
// changes), remember, ask for more scope or finish. None of them writes a
// note or a setting: they add to the step's proposal, which the user
// approves later. A proposal for a note outside the scope is never recorded.
#include <algorithm>

#include "kelo/log/log.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/plugins/agent/memory_block.hpp"
#include "kelo_core/plugins/agent/scope.hpp"
#include "kelo_core/plugins/agent/setting.hpp"
#include "kelo_format/title_extract.hpp"
#include "plugins/agent/dispatch.hpp"
#include "kelo_core/plugins/prefs/note_settings.hpp"

namespace kelo_core::plugins::agent::dispatch {

namespace {


// Adds a reply for the model to the transcript. Refusals go through here as well as successes, so
// the model learns why nothing was recorded and can try something else.
void say(Turn& t, std::string_view head) { t.transcript.push_back(tool_result(head)); }


// A title goes into a frontmatter line; any line break there would let the
// model write keys of its own (a hiding marker, a folder).
bool has_line_break(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return true;
  // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR break lines for YAML 1.1 readers.
  return s.find("\xC2\x85") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Returns a view into s, so callers copy it into a std::string before storing it in the proposal.
std::string_view trimmed(std::string_view s) { return kelo_format::title_extract::trim_unicode_ws(s); }

// The wording the model gets when the gate refuses an id. The first two reasons tell it to hand
// the matter to the user; an unknown id tells it to pick another setting.
std::string_view gate_text(setting::WriteGateRefusal r) {
  switch (r) {
    case setting::WriteGateRefusal::EgressControl:
      return "set_setting refused: that setting controls what leaves the device, so you cannot change it. Tell the "
             "user to change it themselves.";
    case setting::WriteGateRefusal::DeviceLocal:
      return "set_setting refused: that setting is specific to this device, so you cannot change it. Tell the user to "
             "change it themselves.";
    // Leaves the switch for the general message below it, which also gives the function a return
    // value for an enum value outside the listed cases.
    case setting::WriteGateRefusal::UnknownIntent:
      break;
  }
  return "set_setting refused: that is not a setting you can change. Use one of the settings you were given, or "
         "finish.";
}

// Short, fixed names for the log, kept apart from gate_text so that rewording a message does not
// change what log searches match.
std::string_view gate_name(setting::WriteGateRefusal r) {
  switch (r) {
    case setting::WriteGateRefusal::EgressControl:
      return "egress_control";
    case setting::WriteGateRefusal::DeviceLocal:
      return "device_local";
    case setting::WriteGateRefusal::UnknownIntent:
      break;
  }
  return "unknown_intent";
}

// One refused value in two forms: name goes to the log, text to the model.
struct CheckText {
  std::string_view name;
  std::string_view text;
};
// Must be called only after Valid has been ruled out, as set_setting does.
CheckText check_text(setting::ValueCheck c) {
  using V = setting::ValueCheck;
  switch (c) {
    case V::Empty:
      return {"empty",
              "set_setting refused: the value is empty. Give the value you want, or use clear_setting to remove the "
              "setting."};
    case V::TooLong:
      return {"too_long", "set_setting refused: the value is too long. Give a shorter one."};
    case V::ControlChar:
      return {"control_char", "set_setting refused: the value contains a control character. Give a plain value."};
    case V::NotAllowed:
      return {"not_allowed",
              "set_setting refused: that is not one of the values this setting accepts. Use one of the values listed "
              "for it."};
    case V::UnexpectedFolder:
      return {"unexpected_folder",
              "set_setting refused: that setting does not take a folder. Send the value on its own."};
    // Valid shares this exit merely to keep the switch complete; passing it in would give the
    // folder_required text.
    case V::FolderRequired:
    case V::Valid:
      break;
  }
  return {"folder_required",
          "set_setting refused: that value needs a folder alongside it. Send the folder as well, or choose a value "
          "that does not need one."};
}

// Compares ids exactly. Being writable is not enough for a setting: it must also be in the list
// given to this turn, and both setting actions check that after the gate.
bool is_offered(const Turn& t, std::string_view id) {
  return std::find(t.offered.begin(), t.offered.end(), id) != t.offered.end();
}

// Runs record_body_edit on the fields of the turn and turns its outcome into a step. Returning
// nullopt means the step carries no LoopEnd, while an error is passed up. A repeated refusal
// leaves productive as it was; a record or a first refusal sets it.
Step body_edit(Turn& t, EditKind kind, std::string_view verb, const std::string& note_id, const std::string& text) {
  auto r = record_body_edit(t.runs, t.run_id, kind, verb, note_id, text, t.call_keys, t.proposal.edits, t.transcript);
  if (!r) return kelo::err(r.error());
  if (*r != BodyEditOutcome::RefusedAgain) t.productive = true;
  return std::nullopt;
}

}  // namespace

// Shared by appends and moves, which differ only in kind, verb and the meaning of text. It takes
// the separate pieces of state instead of a Turn. Scope is asked before anything is written, so a
// failed lookup leaves edits, call_keys and transcript unchanged.
AgentResult<BodyEditOutcome> record_body_edit(const AgentRunState& runs, std::string_view run_id, EditKind kind,
                                              std::string_view verb, std::string_view note_id, std::string_view text,
                                              std::set<std::string>& call_keys, std::vector<ProposedEdit>& edits,
                                              std::vector<Message>& transcript) {
  auto inside = runs.contains(std::string(run_id), std::string(note_id));
  if (!inside) return kelo::err(inside.error());
  if (*inside) {
    // The third field is the anchor, which stays empty because neither an append nor a move
    // replaces a passage.
    edits.push_back({std::string(note_id), kind, std::string(), std::string(text)});
    std::string head(verb);
    // Makes "append recorded" into "Append recorded". The arithmetic holds only for a verb
    // starting with a lower-case ASCII letter, which callers must ensure; the empty check guards
    // the index.
    if (!head.empty()) head[0] = static_cast<char>(head[0] - 'a' + 'A');
    head += " recorded. Propose another change, or finish.";
    transcript.push_back(tool_result(head));
    return BodyEditOutcome::Recorded;
  }
  // insert reports true only for a key not yet in the set. The verb is part of the key, so a
  // refused append and a refused move of the same note each count as a first refusal once.
  const bool first = call_keys.insert(std::string(verb) + "_refused:" + std::string(note_id)).second;
  const std::string tail = " is not one of the notes in your scope, so that " + std::string(verb) +
                           " was discarded. Copy an id from your scope exactly, or use request_scope if the note you "
                           "need is genuinely not among them.";
  // The id came from the model, so it stays a separate part with its own flag instead of being
  // joined into the sentence.
  append_parts(transcript, {{false, "Note "}, {true, note_id}, {false, tail}});
  // Both refusals write the same reply; the difference is for the caller, which uses it to judge
  // progress.
  return first ? BodyEditOutcome::RefusedFirst : BodyEditOutcome::RefusedAgain;
}

// Turns a note id into a request for that one template, or into the message that explains the
// refusal. The messages are string literals, so the returned view stays valid after the call.
std::variant<ScopeRequest, std::string_view> resolve_template_request(std::string_view note_id,
                                                                      const vault_indices::RecordMap& records) {
  const auto it = records.find(std::string(note_id));
  if (it == records.end())
    return std::string_view(
        "request_scope: no note in the vault carries that id. Copy the id from search_vault or list_scope, or send "
        "`all_templates`: true to ask for every template.");
  // Tested before the template flag, so a template that can no longer be granted is reported as
  // gone and not as the wrong kind of note.
  if (!it->second.grantable)
    return std::string_view(
        "request_scope: that note is not in the vault any more (it is in the trash, the archive, or is a conflict "
        "copy), so it cannot be granted.");
  if (!it->second.template_)
    return std::string_view(
        "request_scope: that note is not a template. Send the id of a template, or `all_templates`: true.");
  // The title comes from the record and not from the model, so the request names the note as the
  // vault knows it.
  return ScopeRequest(scope_request::Template{std::string(note_id), it->second.title});
}

// Records a replacement for a note in scope, or explains the refusal in more detail than
// record_body_edit does. The anchor is stored as sent; whether it occurs in the note is not
// checked here.
Step propose_edit(Turn& t, const action::ProposeEdit& a) {
  auto inside = t.runs.contains(t.run_id, a.note_id);
  if (!inside) return kelo::err(inside.error());
  if (*inside) {
    t.proposal.edits.push_back({a.note_id, EditKind::Replace, a.anchor, a.replacement});
    t.productive = true;
    say(t, "Edit recorded. Propose another, or finish.");
    return std::nullopt;
  }
  // Only the first refusal for a given note counts as progress. Sending the same wrong id again
  // leaves productive untouched.
  if (t.call_keys.insert("propose_edit_refused:" + a.note_id).second) t.productive = true;
  // Read only on the refusal path, to tell the model what it may use instead. If the read fails,
  // the step ends in that error and no reply is added.
  auto scope = t.runs.scope(t.run_id);
  if (!scope) return kelo::err(scope.error());
  Message m;
  m.role = Role::User;
  m.content.push_back(Content::make_text("Note "));
  m.content.push_back(Content::make_data(a.note_id));
  m.content.push_back(Content::make_text(" is not one of the notes in your scope, so that edit was discarded. "));
  // With a single note there is just one id it can have meant, so the id is given outright and the
  // model needs no further listing. Any other size, zero included, gets the count and a pointer to
  // list_scope.
  if (scope->size() == 1) {
    m.content.push_back(Content::make_text("Your scope holds exactly one note, and its id is "));
    // Dereferencing begin() relies on the size test above; on an empty scope it would be
    // undefined.
    m.content.push_back(Content::make_data(*scope->begin()));
    m.content.push_back(Content::make_text(". Copy it exactly and propose the edit again."));
  } else {
    m.content.push_back(Content::make_text(
        "Your scope holds " + std::to_string(scope->size()) +
        " notes; their ids are the ones list_scope returned. Copy one of them exactly and propose the edit again."));
  }
  m.content.push_back(
      Content::make_text(" Only ask for a wider scope if the note you need is genuinely not among them."));
  // The parts are collected in one message and added once, so the model sees a single reply.
  t.transcript.push_back(std::move(m));
  return std::nullopt;
}

Step append_to_note(Turn& t, const action::AppendToNote& a) {
  return body_edit(t, EditKind::Append, "append", a.note_id, a.text);
}

// The destination folder travels in the text field of the edit, so code that reads a Move must
// take text as a path.
Step move_note(Turn& t, const action::MoveNote& a) { return body_edit(t, EditKind::Move, "move", a.note_id, a.folder); }

// Adds a new note to the proposal. productive is set before the title check, so a refused title
// counts as progress too. No scope lookup is needed, because the note does not exist yet.
Step propose_note(Turn& t, const action::ProposeNote& a) {
  t.productive = true;
  if (has_line_break(a.title)) {
    // The log entry says that a title was refused but leaves out the title itself, which is the
    // user's content.
    kelo::log::debug(kLogTarget, "", {{"event", "tool"}, {"verb", "propose_note"}, {"refused", "unsafeFrontmatter"}});
    say(t, "propose_note refused: the title holds a line break, and a note title is one line. Send the title on a "
              "single line, or finish.");
    return std::nullopt;
  }
  // The body and the optional folder are passed on as sent; only the title is checked here.
  t.proposal.new_notes.push_back({a.title, a.body, a.folder});
  say(t, "New note recorded. Propose another, or finish.");
  return std::nullopt;
}

// Runs its checks in a fixed order: writable, offered, value present, value valid, template
// resolved. Each refusal logs its own arm, answers the model and returns before the proposal is
// touched, so a setting is recorded only when every check has passed. All these outcomes count as
// productive.
Step set_setting(Turn& t, const action::SetSetting& a) {
  t.productive = true;
  const auto gate = setting::writable(a.intent_id);
  if (!gate) {
    // The id is still the model's own text at this point, so only its length is logged. The later
    // entries can log intent.id, because by then it comes from the matched intent.
    kelo::log::info(kLogTarget, "",
                    {{"event", "setting_refused"},
                     {"verb", "set_setting"},
                     {"arm", "not_writable"},
                     {"refusal", gate_name(gate.error())},
                     {"intent_id_chars", kelo::utf8::scalar_count(a.intent_id)}});
    say(t, gate_text(gate.error()));
    return std::nullopt;
  }
  const setting::SettingIntent& intent = **gate;
  // Uses the id of the matched intent rather than the model's spelling, so the lookup, the log and
  // the proposal agree on one id.
  if (!is_offered(t, intent.id)) {
    kelo::log::info(kLogTarget, "",
                    {{"event", "setting_refused"},
                     {"verb", "set_setting"},
                     {"arm", "not_offered"},
                     {"intent_id", intent.id},
                     {"offered", t.offered.size()}});
    say(t, "set_setting refused: that setting is not one you were offered in this session. Use one of the settings "
              "you were given, or finish.");
    return std::nullopt;
  }
  // A missing value is not read as a removal. In the proposal an absent value means exactly that,
  // so letting one through would record a clearing the model never asked for.
  if (!a.value) {
    kelo::log::info(kLogTarget, "", {{"event", "setting_refused"}, {"verb", "set_setting"}, {"arm", "no_value"}, {"intent_id", intent.id}});
    say(t, "set_setting refused: no value was given. To change a setting, send the value you want; to remove it, "
              "use clear_setting.");
    return std::nullopt;
  }
  // A view into the action, which outlives the call. An absent folder stays distinct from an empty
  // one.
  const std::optional<std::string_view> folder =
      a.folder ? std::optional<std::string_view>(*a.folder) : std::nullopt;
  // Sees the value as sent; trimming comes later, when it is recorded.
  const auto check = setting::validate(intent, *a.value, folder);
  if (check != setting::ValueCheck::Valid) {
    const auto ct = check_text(check);
    kelo::log::info(kLogTarget, "",
                    {{"event", "setting_refused"},
                     {"verb", "set_setting"},
                     {"arm", "invalid_value"},
                     {"error", ct.name},
                     {"intent_id", intent.id},
                     {"folder", a.folder.has_value()}});
    say(t, ct.text);
    return std::nullopt;
  }
  std::string value;
  // A template may be named by title or by id, so it has to be resolved against the records. The
  // resolved reference is recorded in place of the model's wording.
  if (intent.kind == setting::SettingKind::Template) {
    // Asked at the moment of use, not taken from an earlier answer. If it cannot be read the step
    // fails, rather than resolving without the exclusions.
    auto excluded = t.inputs.exclusions.excluded_now();
    if (!excluded) return kelo::err(excluded.error());
    auto id = setting::resolve_template_ref(*a.value, t.inputs.records, *excluded);
    if (!id) {
      const std::string_view ref = trimmed(*a.value);
      // Counted for the log entry alone: it shows whether the records held any templates when the
      // reference failed to resolve.
      std::uint64_t templates = 0;
      for (const auto& [_, r] : t.inputs.records) templates += r.template_ ? 1 : 0;
      kelo::log::info(kLogTarget, "",
                      {{"event", "setting_refused"},
                       {"verb", "set_setting"},
                       {"arm", "template_ref_unresolved"},
                       {"error", "unresolved"},
                       {"intent_id", intent.id},
                       {"snapshot_records", t.inputs.records.size()},
                       {"snapshot_templates", templates},
                       {"value_is_note_id", prefs::note_settings::is_note_id(ref)},
                       {"value_chars", kelo::utf8::scalar_count(ref)}});
      say(t, setting::template_ref_message(intent.id));
      return std::nullopt;
    }
    value = std::move(*id);
  } else {
    // For example, " Inbox " is recorded as "Inbox". The copy is needed because trimmed returns a
    // view into the action.
    value = std::string(trimmed(*a.value));
  }
  // The folder is trimmed like the value, and an absent one stays absent.
  t.proposal.settings.push_back(
      {std::string(intent.id), std::move(value), a.folder ? std::optional<std::string>(std::string(trimmed(*a.folder))) : std::nullopt});
  say(t, "Setting change recorded. It is shown to the user for approval. Propose another, or finish.");
  return std::nullopt;
}

// Goes through the same gate and offer checks as set_setting, then records a removal. There is no
// value to validate, so the remaining question is whether the setting may be without one.
Step clear_setting(Turn& t, const action::ClearSetting& a) {
  t.productive = true;
  auto gate = setting::writable(a.intent_id);
  if (!gate) {
    say(t, gate_text(gate.error()));
    return std::nullopt;
  }
  const setting::SettingIntent& intent = **gate;
  if (!is_offered(t, intent.id)) {
    say(t, "clear_setting refused: that setting is not one you were offered in this session. Use one of the "
              "settings you were given, or finish.");
    return std::nullopt;
  }
  // These two targets can be changed but not emptied, so the refusal points to set_setting.
  if (intent.target == setting::SettingTarget::DailyFolder || intent.target == setting::SettingTarget::DailyDateFormat) {
    say(t, "clear_setting refused: that setting always has a value, so it can be changed but not removed. Use "
              "set_setting with a new value, or finish.");
    return std::nullopt;
  }
  // An absent value is what marks a removal. set_setting always fills that field, so the two kinds
  // of change cannot be confused in the list.
  t.proposal.settings.push_back({std::string(intent.id), std::nullopt, std::nullopt});
  say(t, "Setting removal recorded. It is shown to the user for approval. Propose another, or finish.");
  return std::nullopt;
}

// Unlike the proposals, this saves through the memory store during the step itself. It also hands
// over the folders of the notes read so far, so the store can judge where the fact came from.
Step remember(Turn& t, const action::Remember& a) {
  t.productive = true;
  // Checked first, so after one saved entry any further attempt is turned away without reaching
  // the store.
  if (t.memories_written > 0) {
    say(t, "remember refused: you already wrote one memory entry this run. Finish instead.");
    return std::nullopt;
  }
  if (!t.inputs.memory) {
    say(t, "remember is unavailable: the memory surface is not enabled. Finish instead.");
    return std::nullopt;
  }
  // Collects the distinct folders in the order first met. A note without a record or without a
  // folder adds the empty string: notes in "A", "A" and no folder give "A" and "".
  std::vector<std::string> folders;
  for (const auto& id : t.read_set) {
    const auto it = t.inputs.records.find(id);
    std::string f = it != t.inputs.records.end() && it->second.folder ? *it->second.folder : std::string();
    if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(std::move(f));
  }
  // Works on a copy with the hyphens removed, so "ab-12" becomes "ab12". The run id in the turn
  // must keep its form, since scope lookups use it.
  std::string run = t.run_id;
  run.erase(std::remove(run.begin(), run.end(), '-'), run.end());
  auto saved = t.inputs.memory->remember(RememberAction{kelo::SecretString(a.text), std::move(run), std::move(folders), a.entry_id});
  if (!saved) {
    // Refusals the model can act on become replies and the run goes on. Other errors are passed up
    // as failures of the step.
    switch (saved.error().which) {
      case AgentErrorKind::MemoryScanRejected:
        say(t, "remember was refused by the memory gate (the text failed the scan or the cap). Do not retry the "
                  "same text; finish.");
        return std::nullopt;
      case AgentErrorKind::MemoryAuthorshipRefused:
        say(t, "remember was refused: that entry was written by the user and the agent cannot overwrite it. Write "
                  "a new entry instead, or finish.");
        return std::nullopt;
      case AgentErrorKind::MemoryExcludedSource:
        say(t, "remember was refused: the memory was learned from a note in a folder that is now excluded. Do not "
                  "retry the same text; finish.");
        return std::nullopt;
      default:
        return kelo::err(saved.error());
    }
  }
  // Counted only after a successful save, so a refused attempt leaves room for a different one. An
  // entry held for review counts as written.
  ++t.memories_written;
  // The model is told when an entry is held, so that it does not tell the user the memory is
  // already in use.
  if (saved->held)
    say(t, "remember saved memory entry [" + saved->entry_id +
                  "] but it was held for user review (it tripped the injection scan). It will be visible in the "
                  "user's memory list but will not be used until approved. Finish.");
  else
    say(t, "remember saved memory entry [" + saved->entry_id + "]. It will be visible in the user's memory list.");
  return std::nullopt;
}

// Accepts exactly one of three forms and, when one is found, ends the loop to wait for the user's
// answer. Until a branch has accepted its form req stays empty, and nothing is asked for.
Step request_scope(Turn& t, const action::RequestScope& a) {
  std::optional<ScopeRequest> req;
  // The three branches exclude each other. Sending folder and template together matches none of
  // them, and all_templates with either of the others fails the inner test, so no field is
  // silently preferred.
  if (a.all_templates) {
    if (!a.folder && !a.template_id) req = scope_request::AllTemplates{};
  } else if (a.folder && !a.template_id) {
    req = scope_request::Folder{*a.folder};
  } else if (a.template_id && !a.folder) {
    // An id must be looked up before the user is asked, so that the question can name a real
    // template by its title.
    auto r = resolve_template_request(*a.template_id, t.inputs.records);
    if (auto* found = std::get_if<ScopeRequest>(&r))
      req = std::move(*found);
    else
      say(t, std::get<std::string_view>(r));
  }
  if (!req) {
    say(t, "request_scope needs exactly one of `folder`, `template` or `all_templates`. Send one of them, with a "
              "reason, and nothing else.");
    return std::nullopt;
  }
  // Carries the request and the model's reason out of the loop. No reply is added to the
  // transcript here, because the answer depends on the user.
  return std::optional<LoopEnd>(loop_end::AwaitingScope{std::move(*req), a.reason});
}

// Stores the summary beside whatever was proposed earlier in the run and ends the loop. The
// recorded changes are left in place for approval, and a run with no changes can still finish with
// an answer.
Step finish(Turn& t, const action::Finish& a) {
  t.proposal.summary = a.summary;
  return std::optional<LoopEnd>(loop_end::Finished{});
}

}  // namespace kelo_core::plugins::agent::dispatch
