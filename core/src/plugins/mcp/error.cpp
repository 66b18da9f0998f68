/*
 * Turns a tool refusal into two things a client can use: a short reason name and a full sentence
 * that says what to do next. The factory functions build an McpToolError from a code and at most
 * one carried value, a text or a number, and value_kind tells which of the two a code uses.
 * message() then switches on the code, and for some codes the carried value picks between
 * sentences through the tables here, a tool-name test or a threshold. The carried value is never
 * printed into a sentence, so message() hands out string literals and allocates nothing.
 */
#include "kelo_core/mcp.hpp"

#include <string_view>

#include "kelo_format/note_id.hpp"
#include "kelo_core/plugins/vault_indices/calendar_event.hpp"

namespace kelo_core::plugins::mcp {

namespace {

struct SentenceChoice {
  std::string_view value;
  std::string_view sentence;
};

// The sentences a carried text selects; the last row, with no value, holds
// for every other text. Only exact texts select: a prefix of a known detail
// gets the general sentence.
template <std::size_t N>
std::string_view choose_sentence(const SentenceChoice (&choices)[N], std::string_view value) noexcept {
  // `i + 1 < N` stops one row early, so in the six-row note id table only rows 0 to 4 are
  // compared. A row added below the one without a value would itself become the fallback, and the
  // empty row would then match only an empty text.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (choices[i].value == value) return choices[i].sentence;
  }
  return choices[N - 1].sentence;
}

// The keys are the snake_case spellings McpToolError::invalid_note_id produces, so they have to
// change together with the cause names it converts. A cause without a row still gets an answer,
// the general one at the end.
constexpr SentenceChoice kNoteIdSentences[] = {
    {"wrong_length",
     "That note id is not 36 characters long, so copy the canonical lowercase UUIDv7 a Kelo "
     "search result reported, hyphens included."},
    {"invalid_char",
     "That note id holds a character a note id cannot hold, since a Kelo note id is lowercase "
     "letters, digits and hyphens only."},
    {"parse_failed",
     "That note id has the right shape but is not a UUID, because one of its groups holds a "
     "character that is not a hexadecimal digit."},
    {"wrong_version",
     "That note id is a UUID but not version 7, and every Kelo note id is a UUIDv7 as a search "
     "result spells it."},
    {"wrong_hyphen_position",
     "That note id has its hyphens in the wrong places, where a Kelo note id puts them after "
     "the 8th, 13th, 18th and 23rd characters."},
    {{},
     "That note id is not a note id, so copy the value a search result returned and change "
     "nothing about it."},
};

// The keys name the argument at fault, not the date that was sent: VaultNoteSource::calendar
// passes "from" or "to". Any other text, the empty one included, gets the sentence that blames
// neither.
constexpr SentenceChoice kDateSentences[] = {
    {"to",
     "The `to` date is not a day that exists, so send a real calendar day as YYYY-MM-DD and "
     "leave the vault alone, since nothing about Kelo is wrong."},
    {"from",
     "The `from` date is not a day that exists, so send a real calendar day as YYYY-MM-DD and "
     "leave the vault alone, since nothing about Kelo is wrong."},
    {{},
     "One of the two dates is not a day that exists, so send real calendar days as YYYY-MM-DD "
     "and leave the vault alone."},
};

// The keys keep the hyphens of the calendar's own refusal names, because event_write_refused
// copies those names without converting them. A key respelled with underscores, as in the note id
// table, would stop matching and its refusal would get the general sentence.
constexpr SentenceChoice kEventSentences[] = {
    {"start-missing",
     "That note claims `kind: event` but carries no `start`, so Kelo refused the write: add "
     "`start` as YYYY-MM-DD or YYYY-MM-DD HH:MM."},
    {"end-unreadable",
     "That event's `end` is not a date and time Kelo can read, so the write was refused: use "
     "YYYY-MM-DD or YYYY-MM-DD HH:MM, with no zone or offset."},
    {"start-unreadable",
     "That event's `start` is not a date and time Kelo can read, so the write was refused: use "
     "YYYY-MM-DD or YYYY-MM-DD HH:MM, with no zone or offset."},
    {"end-before-start",
     "That event ends before it starts, so Kelo refused the write: send an `end` on or after "
     "`start`."},
    {"end-time-without-start-time",
     "That event's `start` is all-day but its `end` carries a time, so Kelo refused the write: "
     "make both all-day dates, or give `start` a time too."},
    {"timezone-missing",
     "That note is a timed event and carries no `timezone`, so Kelo refused the write: add an "
     "IANA `timezone` such as Europe/Berlin, or make `start` a bare date for an all-day event."},
    {"timezone-unreadable",
     "That note's `timezone` is not a zone Kelo can read, so the write was refused: send an "
     "IANA name such as Europe/Berlin."},
    {"calendar-missing",
     "That event carries no `calendar`, so Kelo refused the write: name the calendar it belongs "
     "to."},
    {"calendar-unreadable",
     "That event's `calendar` is not a name Kelo can store, so the write was refused: send one "
     "folder-like segment with no slash or trailing dot."},
    {{},
     "That event note does not satisfy Kelo's event fields, so the write was refused: check "
     "`start`, `end`, `timezone` and `calendar`."},
};

}  // namespace

// Tells a caller which carried field means something for a code: Text for the string, Number for
// the count, None for neither. It has to agree with the factories, and nothing ties the two
// together at compile time: with_text accepts whichever code it is given, so a code that starts to
// carry a text must also be listed here.
McpToolErrorValue value_kind(McpToolErrorCode code) noexcept {
  using C = McpToolErrorCode;
  switch (code) {
    case C::invalid_note_id:
    case C::unknown_note:
    case C::out_of_scope:
    case C::unknown_file:
    case C::out_of_scope_file:
    case C::invalid_date:
    case C::event_write_refused:
    case C::view_not_approved:
    case C::field_not_writable:
    case C::field_reserved:
    case C::invalid_field:
    case C::note_changed:
    case C::note_open_in_editor:
    case C::out_of_scope_folder:
    case C::write_queued_for_review:
    case C::verb_disabled:
      return McpToolErrorValue::Text;
    case C::calendar_window_too_wide:
    case C::budget_exhausted:
      return McpToolErrorValue::Number;
    default:
      return McpToolErrorValue::None;
  }
}

// "vault_unavailable" goes in beside the code as the fallback name, which matches message(), whose
// closing sentence is the one for that same code.
std::string_view reason(McpToolErrorCode code) noexcept {
  return KELO_ENUM_NAMES(McpToolErrorCode, KELO_MCP_TOOL_ERROR_CODES).name(code, "vault_unavailable");
}

// Leaves the text empty and the number 0. For a code whose sentence depends on a table this
// selects the general row, so plain(invalid_date) says "One of the two dates" rather than naming
// one.
McpToolError McpToolError::plain(McpToolErrorCode code) { return McpToolError(code, {}, 0); }

// The text is taken by value and moved in, so the error owns it and does not depend on the
// caller's string. Its content is not checked against the code; for a code with a table, a text
// the table does not know yields the general sentence.
McpToolError McpToolError::with_text(McpToolErrorCode code, std::string text) {
  return McpToolError(code, std::move(text), 0);
}

McpToolError McpToolError::budget_exhausted(std::uint64_t seconds) {
  return McpToolError(McpToolErrorCode::budget_exhausted, {}, seconds);
}

// The day count travels as the number only; the sentence for this code is fixed and does not quote
// it.
McpToolError McpToolError::calendar_window_too_wide(std::uint64_t days) {
  return McpToolError(McpToolErrorCode::calendar_window_too_wide, {}, days);
}

// The converted name becomes the carried text, and that text is the key message() looks up in
// kNoteIdSentences.
McpToolError McpToolError::invalid_note_id(kelo_format::NoteIdParseError why) {
  // The check names its causes in CamelCase; a client reads snake_case.
  std::string code;
  // A cause spelled WrongLength runs as follows: `W` meets an empty code and gives `w`, `rong` is
  // copied, `L` gives `_l`, `ength` is copied, and the result is `wrong_length`. Each capital
  // starts a new part, so two in a row, as in `BadID`, would give `bad_i_d`.
  for (const char c : kelo_format::to_string(why)) {
    if (c >= 'A' && c <= 'Z') {
      if (!code.empty()) code.push_back('_');
      code.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      code.push_back(c);
    }
  }
  return with_text(McpToolErrorCode::invalid_note_id, std::move(code));
}

McpToolError McpToolError::event_write_refused(vault_indices::calendar::EventWriteRefusal why) {
  return with_text(McpToolErrorCode::event_write_refused, std::string(vault_indices::calendar::to_string(why)));
}

// The `mcp::` is needed: inside the class the bare name finds this member, which takes no argument
// and hides the free function.
std::string_view McpToolError::reason() const noexcept { return mcp::reason(code_); }

std::string_view McpToolError::message() const noexcept {
  using C = McpToolErrorCode;
  // Having no default label lets a compiler that checks enum switches point at a code without a
  // sentence. A value that matches no case leaves the switch and gets the closing sentence, so the
  // function never returns an empty view.
  switch (code_) {
    case C::no_grant:
      return "This connection has no approved scope in Kelo: ask the user to approve it under Settings, "
             "MCP connections in the Kelo app, then call this tool again.";
    case C::reapproval_required:
      return "This connection was approved under an older scope model in Kelo: ask the user to approve it "
             "again under Settings, MCP connections, then call this tool again.";
    case C::empty_query:
      return "The search had no query text: send the words to look for, since an empty search is a "
             "request to Kelo to list everything this connection may read.";
    case C::invalid_note_id: return choose_sentence(kNoteIdSentences, text_);
    // A malformed id reaches this sentence too when it comes from VaultNoteSource::read_body,
    // which reports InvalidNoteId and NoteNotFound alike as unknown_note.
    case C::unknown_note:
      return "No note with that id exists in this vault: call note_search to find the note's id, then "
             "read that id.";
    case C::out_of_scope:
      return "That note is in a folder the user left out of this connection's approval: ask the user to "
             "stop leaving that folder out, under Settings, MCP connections in the Kelo app.";
    case C::unknown_file:
      return "No file with that id exists in this vault: call attachment_list to find the file's id, "
             "then read that id.";
    case C::out_of_scope_file:
      return "That file is in a folder the user left out of this connection's approval: ask the user to "
             "stop leaving that folder out, under Settings, MCP connections in the Kelo app.";
    case C::calendar_window_too_wide:
      return "That date range is wider than Kelo reads in one call: ask for a shorter range, at most a "
             "year at a time.";
    case C::invalid_date: return choose_sentence(kDateSentences, text_);
    // The claim that both dates are real holds for VaultNoteSource::calendar because it parses
    // each date first and answers invalid_date if one fails; the range itself is judged only
    // afterwards.
    case C::calendar_window_unreadable:
      return "That date range is backwards, so the start has to be on or before the end, and nothing "
             "about Kelo is wrong because both dates are real days.";
    case C::calendar_zone_unreadable:
      return "That time zone is not one Kelo can read, so nothing was answered: send an IANA zone name "
             "such as Europe/Berlin, or leave `zone` out to read in UTC.";
    case C::event_write_refused: return choose_sentence(kEventSentences, text_);
    case C::view_not_approved:
      return "That saved view is not approved on this device, or its definition changed: ask the user "
             "to approve it on the Views page of the Kelo app, or call view_list for a view that is "
             "already approved.";
    case C::field_not_writable:
      return "The view does not declare that field as writable: call view_list to see the views this "
             "vault has, and set a field the approved view writes.";
    case C::field_reserved:
      return "That field is one of the markers that move a note out of Kelo's note list, and no tool "
             "here may set one: a property write must not be able to hide a note.";
    case C::invalid_field:
      return "That field name is not one Kelo can write and read back: send a plain key made of "
             "letters, digits, underscores and dashes.";
    case C::value_too_large:
      return "That value is too large for one note in Kelo: send a shorter value.";
    case C::empty_title:
      return "The new note had no title: send a title with the create, since a note that cannot be "
             "named in Kelo's note list cannot be found again to fix.";
    case C::empty_append:
      return "The append carried no text: send the markdown to add, since an empty append would leave "
             "the note exactly as it was and Kelo would report a change that did not happen.";
    case C::append_would_write_frontmatter:
      return "That text would have started a frontmatter block in a note that has none, and Kelo writes "
             "frontmatter only when it creates a note, so nothing was appended: send the text without a "
             "leading three-dash line.";
    case C::anchor_not_found:
      return "That exact passage is not in the note now: read the note again and copy the passage out "
             "of what it currently says, since Kelo refuses a near-miss rather than placing it "
             "approximately.";
    case C::anchor_not_unique:
      return "That passage occurs more than once in the note, so Kelo will not choose which one to "
             "replace: send a longer passage that includes enough of the surroundings to occur exactly "
             "once.";
    case C::empty_source:
      return "The edit named no passage to replace, and Kelo cannot rewrite a whole note body: send the "
             "exact existing text to change and what replaces it, or use note_append to add text "
             "instead.";
    case C::edit_would_move:
      return "The replacement would change the note's folder line, and a folder is not something an "
             "edit may set: call note_move instead, where Kelo checks the destination against the write "
             "grant.";
    case C::edit_would_hide:
      return "The replacement would add an archive, trash, delete, template or conflict marker, which "
             "puts the note out of the user's sight: Kelo offers no tool that hides a note, so this "
             "edit was refused.";
    case C::move_to_same_folder:
      return "The note is already in that folder, so Kelo moved nothing: send a destination folder that "
             "differs from the one the note is in, which its folder line shows.";
    case C::unwritable_title:
      return "The title or folder carries a quote, a backslash, a line break or surrounding space, and "
             "Kelo will not write it when two readers would then disagree about the value: send it "
             "again without those characters.";
    case C::restore_point_failed:
      return "Kelo could not keep a copy of the note before changing it, so it refused the write and "
             "nothing was applied: free some disk space in the vault, then call this tool again.";
    // Two checks in the vault writer end here: a base that no longer matches in overwrite_note,
    // and a field reported as changed by set_field or its precheck.
    case C::note_changed:
      return "The note changed after this connection read it, so Kelo refused the write rather than "
             "applying it to text that has moved on: read the note again and repeat the change against "
             "what it now says.";
    case C::note_open_in_editor:
      return "The note is open in Kelo's editor, which owns writing it while it is open, so the write "
             "was refused and nothing was applied: ask the user to close the note, then call this tool "
             "again.";
    case C::out_of_scope_folder:
      return "That folder is one the user left out of this connection's approval: ask the user to stop "
             "leaving it out, under Settings, MCP connections in the Kelo app.";
    case C::write_queued_for_review:
      // At most 240 bytes: kelo-mcp cuts a longer refusal.
      return "That folder is not one the user named for writing, so nothing was written and Kelo kept no "
             "copy: it asks the user, under Settings, MCP connections, to let this connection write there. "
             "Once allowed, send the same change again.";
    case C::verb_disabled:
      // text_ is taken as the name of the tool that was switched off. A write tool gets the
      // sentence about a change, and whatever is_write_tool does not accept gets the one about
      // reading.
      return is_write_tool(text_)
                 ? "That change was switched off for this connection in Kelo: ask the user to approve this "
                   "connection again under Settings, MCP connections, which turns its tools back on, then call "
                   "this tool again."
                 : "Reading through that tool was switched off for this connection in Kelo: ask the user to "
                   "approve this connection again under Settings, MCP connections, which turns its tools back "
                   "on, then call this tool again.";
    case C::budget_exhausted:
      // number_ holds the seconds given to budget_exhausted(). From 120 upwards the client is told
      // to ask the user, at 119 or less just to wait, so an error built with plain(), whose number
      // is 0, gets the short advice.
      return number_ >= 120
                 ? "This connection has read as many notes as Kelo allows in one window, so nothing was "
                   "returned: ask the user whether to wait for the budget to refill (Settings, MCP connections "
                   "shows the window), or to read fewer notes per call."
                 : "This connection has read as many notes as Kelo allows in one window, so nothing was "
                   "returned: wait for the budget to refill, then call this tool again.";
    case C::vault_unavailable: break;
  }
  return "Kelo could not read the vault for this call: unlock the vault in the Kelo app and call "
         "this tool again.";
}

}  // namespace kelo_core::plugins::mcp
