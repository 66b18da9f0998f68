/*
 * Serves the command-line bridge's note requests: listing, showing, searching, creating, and
 * finding or appending to the note of a day, week or month. Each request reads the preferences
 * afresh through read_prefs, which refuses it when access is off, and then applies the excluded
 * folders from that same read. Listing, showing and searching also hide trashed, deleted and
 * template notes through note_is_out_of_scope. Periodic requests go through
 * resolve_or_create_period_id, which holds a mutex per vault and period kind so that lookup and
 * creation act as one step. Errors of the lower layers are narrowed to CliNoteError on the way
 * out.
 */
#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "folder_key.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/cli_bridge.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/notes.hpp"
#include "kelo_core/prefs.hpp"
#include "kelo_core/search.hpp"
#include "kelo_core/text.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/note_id.hpp"
#include "kelo_format/title_extract.hpp"
#include "plugins/cli_bridge/daily.hpp"
#include "kelo_core/plugins/notes/daily_match.hpp"
#include "kelo_core/plugins/notes/period_append.hpp"

namespace kelo_core::plugins::cli_bridge {

namespace {

namespace dm = notes::daily_match;
namespace cmd = notes::commands;
namespace tx = kelo_format::title_extract;
using notes::error::NoteCreateErrorKind;
using notes::error::NoteListErrorKind;
using notes::error::NoteReadErrorKind;

constexpr std::string_view kScopeTarget = "kelo_core::cli_bridge::scope";

struct PeriodDefaults {
  std::string_view folder;
  std::string_view format;
};
// Indexed by the numeric value of dm::PeriodKind, so the rows must follow the enum's order. The
// folders are already in the form normalize_folder_path returns.
constexpr PeriodDefaults kDefaults[] = {{"Daily/", "YYYY-MM-DD"}, {"Weekly/", "gggg-[W]ww"}, {"Monthly/", "YYYY-MM"}};

// The preferences of this request, refused when access is off.
kelo::Result<protocol::prefs::PrefsView, CliNoteError> read_prefs(const CommandEnv& env) {
  auto read = prefs::commands::prefs_read(env.host, env.state, env.io);
  if (!read) {
    return kelo::err(read.error().kind == prefs::PrefsReadErrorKind::SlotNotUnlocked ? CliNoteError::VaultLocked
                                                                                      : CliNoteError::Internal);
  }
  // This is the access check for every operation; those that call read_prefs directly need no
  // check_access as well.
  if (!read->cli_enabled) return kelo::err(CliNoteError::DoorDisabled);
  return std::move(*read);
}

// A note without a folder is never excluded. The list is canonicalised on each call, so callers
// pass it as the preferences hold it.
bool folder_excluded(const std::optional<std::string>& folder, const std::vector<std::string>& excluded) {
  if (!folder) return false;
  return folder_key::folder_matches_excluded(*folder, folder_key::canonical_excluded(excluded));
}

CliNoteError read_failure(NoteReadErrorKind kind) {
  switch (kind) {
    case NoteReadErrorKind::NoteNotFound:
    // A malformed id gets the same answer as an unknown one.
    case NoteReadErrorKind::InvalidNoteId: return CliNoteError::NotFound;
    case NoteReadErrorKind::VaultNotUnlocked: return CliNoteError::VaultLocked;
    default: return CliNoteError::Internal;
  }
}

// The ids of `ids` whose notes are in scope, in order; unreadable notes are
// left out.
kelo::Result<std::vector<std::string>, CliNoteError> filter_in_scope(const CommandEnv& env,
                                                                     const std::vector<std::string>& ids,
                                                                     const std::vector<std::string>& excluded) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    auto text = cmd::note_read(env, id);
    if (!text) {
      // A lock in the middle of the scan fails the whole request, because going on would pass off
      // a shortened list as complete. Other read errors cost just the one note.
      if (text.error().kind == NoteReadErrorKind::VaultNotUnlocked) return kelo::err(CliNoteError::VaultLocked);
      kelo::log::debug(kScopeTarget, "",
                       {{"stage", "cli_bridge_scope"}, {"outcome", "note_unreadable_during_scope_scan"}});
      continue;
    }
    if (!note_is_out_of_scope(text->view(), excluded)) kept.push_back(id);
  }
  return kept;
}

// Reduces search rows to one hit per note, then drops the notes out of scope. Scope is judged on
// the note's current text, not on the row, so a hit whose note can't be read disappears too.
kelo::Result<std::vector<SearchHit>, CliNoteError> scope_rows(const CommandEnv& env,
                                                              const std::vector<notes::search_sync_core::SearchResult>& rows,
                                                              const std::vector<std::string>& excluded) {
  std::map<std::string, std::string> titles;
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    // emplace succeeds just for the first row of a note, so ids keeps the order of the rows and a
    // later row of the same note changes neither its place nor its title.
    if (titles.emplace(row.note_id, row.title).second) ids.push_back(row.note_id);
  }
  auto kept = filter_in_scope(env, ids, excluded);
  if (!kept) return kelo::err(kept.error());
  std::vector<SearchHit> hits;
  hits.reserve(kept->size());
  for (auto& id : *kept) {
    // Looked up before the next line moves id away.
    std::string title = titles[id];
    hits.push_back({std::move(id), std::move(title)});
  }
  return hits;
}

// One mutex per (vault, period kind) for the life of the process: the
// lookup and the creation of a period's note run under it.
std::mutex& period_mutex(const std::string& vault, dm::PeriodKind kind) {
  // map_mu guards the map alone and is released on return. Entries are never erased, so the
  // reference handed out stays valid.
  static std::mutex map_mu;
  static std::map<std::pair<std::string, dm::PeriodKind>, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(map_mu);
  auto& slot = mutexes[{vault, kind}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// used_device_clock and created travel with the id so that the caller can report how the note was
// found.
struct Resolved {
  std::string id;
  bool used_device_clock = false;
  bool created = false;
};

// Finds the period's note by folder and title, or creates it. Preferences, the excluded folder and
// the clock are settled first, so a refused request neither scans notes nor creates one.
kelo::Result<Resolved, CliNoteError> resolve_or_create_period_id(const CommandEnv& env, dm::PeriodKind kind) {
  auto prefs = read_prefs(env);
  if (!prefs) return kelo::err(prefs.error());
  const dm::PeriodSettings daily{prefs->daily_folder, prefs->daily_date_format, prefs->daily_template};
  const dm::PeriodSettings settings = dm::period_settings(kind, daily, prefs->periodic_notes);
  const PeriodDefaults& defaults = kDefaults[static_cast<std::size_t>(kind)];

  // An unset folder takes the default, such as "Daily/", while one set to "" or "/" normalises to
  // none and places the note in no folder.
  const std::optional<std::string> folder = normalize_folder_path(settings.folder.value_or(defaults.folder));
  if (folder_excluded(folder, prefs->cli_excluded_folders)) return kelo::err(CliNoteError::FolderExcluded);

  // Read once: the range, the title and the template values all come from this moment, so a
  // request that runs across midnight can't mix two days.
  const auto now = local_moment(static_cast<std::int64_t>(env.host.now_unix_millis()));
  if (!now) return kelo::err(CliNoteError::Internal);
  const dm::PeriodRange range = dm::period_range(now->date, kind);
  const std::string title = dm::format_daily_date(range.start, settings.format.value_or(defaults.format));
  // The period is computed from the device's local time even when the preferences name a time
  // zone; the flag tells the caller that this happened.
  const bool used_device_clock = prefs->timezone.has_value() && !prefs->timezone->empty();
  // The wanted folder and title are folded once here; no folder is an empty string for the
  // comparison.
  const std::string want_folder = folder ? dm::fold(*folder) : std::string();
  const std::string want_title = dm::fold(title);

  const auto vault = env.state.active_vault_id();
  if (!vault) return kelo::err(CliNoteError::VaultLocked);
  // Held until the function returns. The listing has to come after it: a second request that
  // waited here then sees the note the first one created, instead of creating another.
  std::lock_guard serial(period_mutex(vault->to_string(), kind));

  auto ids = cmd::note_list(env);
  if (!ids) {
    return kelo::err(ids.error().kind == NoteListErrorKind::VaultNotUnlocked ? CliNoteError::VaultLocked
                                                                               : CliNoteError::Internal);
  }
  for (const auto& id : *ids) {
    const std::string text_id = id.to_string();
    auto text = cmd::note_read(env, text_id);
    if (!text) {
      if (text.error().kind == NoteReadErrorKind::VaultNotUnlocked) return kelo::err(CliNoteError::VaultLocked);
      // An unreadable note can't be compared, so it counts as no match and the scan goes on.
      continue;
    }
    const auto slices = tx::extract_title_slices(text->view());
    std::optional<std::string> note_folder;
    if (slices.frontmatter) {
      // The note's folder gets the same normal form as the wanted one, so "Daily" in a note and
      // "Daily/" in the settings compare alike.
      if (auto f = tx::fm_folder(*slices.frontmatter)) note_folder = normalize_folder_path(*f);
    }
    const std::optional<std::string_view> folder_view =
        note_folder ? std::optional<std::string_view>(*note_folder) : std::nullopt;
    // The first match in list order wins, even if several notes fit.
    if (dm::note_matches_daily(slices.frontmatter, folder_view, want_folder, want_title))
      return Resolved{text_id, used_device_clock, false};
  }

  const auto context = render_context_for_period(*now, title, range.start, range.end);
  std::string body;
  if (settings.template_id) {
    // A template that can't be read is no error: the note is created with an empty body. The
    // template's own frontmatter is cut off, since compose_daily_plaintext writes a new block.
    if (auto tmpl = cmd::note_read(env, *settings.template_id)) {
      body = protocol::template_::render(tx::body_after_frontmatter(tmpl->view()), context);
    }
  }
  const kelo::SecretString composed(compose_daily_plaintext(body, title, folder));
  // The rendered text sits in an ordinary string, so its buffer is overwritten once composed has
  // been built from it.
  kelo::secure_wipe(body.data(), body.size());
  auto created = cmd::note_create(env, composed.view());
  if (!created) {
    return kelo::err(created.error().kind == NoteCreateErrorKind::VaultNotUnlocked ? CliNoteError::VaultLocked
                                                                                     : CliNoteError::Internal);
  }
  return Resolved{std::move(*created), used_device_clock, true};
}

CliNoteError from_period_error(cmd::PeriodError e) {
  switch (e) {
    case cmd::PeriodError::FolderExcluded: return CliNoteError::FolderExcluded;
    case cmd::PeriodError::VaultLocked: return CliNoteError::VaultLocked;
    case cmd::PeriodError::NoteBusy: return CliNoteError::NoteBusy;
    case cmd::PeriodError::Internal: break;
  }
  return CliNoteError::Internal;
}

// PeriodError has fewer cases: DoorDisabled, among others, becomes Internal here and can't be
// recovered by from_period_error.
cmd::PeriodError to_period_error(CliNoteError e) {
  switch (e) {
    case CliNoteError::FolderExcluded: return cmd::PeriodError::FolderExcluded;
    case CliNoteError::VaultLocked: return cmd::PeriodError::VaultLocked;
    case CliNoteError::NoteBusy: return cmd::PeriodError::NoteBusy;
    default: return cmd::PeriodError::Internal;
  }
}

// A folder named "." or ".." would stand for no folder or the one above in
// every view that walks folders as paths (the tree, an export): refused.
bool has_dot_segment(std::string_view folder) {
  std::size_t start = 0;
  while (start <= folder.size()) {
    // For the last piece find gives npos, which min turns into the length; start then passes the
    // end and the loop stops. In "a/.." the pieces are "a" and "..", so it is refused, while
    // ".hidden" passes because whole pieces are compared.
    const std::size_t slash = std::min(folder.find('/', start), folder.size());
    const std::string_view piece = folder.substr(start, slash - start);
    if (piece == "." || piece == "..") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

// Text without frontmatter is in scope, since it has neither a flag nor a folder to hide it. A
// trashed, deleted or template flag hides a note whatever its folder is.
bool note_is_out_of_scope(std::string_view text, const std::vector<std::string>& excluded) {
  const auto slices = tx::extract_title_slices(text);
  if (!slices.frontmatter) return false;
  const std::string_view fm = *slices.frontmatter;
  if (dm::fm_trashed_value_strict(fm) || dm::fm_deleted_value_strict(fm) || dm::fm_template_value_strict(fm))
    return true;
  return folder_excluded(tx::fm_folder(fm), excluded);
}

kelo::Result<void, CliNoteError> check_access(const CommandEnv& env) {
  auto prefs = read_prefs(env);
  if (!prefs) return kelo::err(prefs.error());
  return {};
}

kelo::Result<std::vector<std::string>, CliNoteError> list_notes(const CommandEnv& env) {
  auto prefs = read_prefs(env);
  if (!prefs) return kelo::err(prefs.error());
  auto ids = cmd::note_list(env);
  if (!ids) {
    return kelo::err(ids.error().kind == NoteListErrorKind::VaultNotUnlocked ? CliNoteError::VaultLocked
                                                                               : CliNoteError::Internal);
  }
  std::vector<std::string> texts;
  texts.reserve(ids->size());
  for (const auto& id : *ids) texts.push_back(id.to_string());
  // Reads every note once to judge its scope, so the cost grows with the size of the vault.
  return filter_in_scope(env, texts, prefs->cli_excluded_folders);
}

kelo::Result<std::vector<std::string>, CliNoteError> list_notes_in(const CommandEnv& env, std::string_view folder) {
  // Checked before the preferences, so a malformed folder gets InvalidFolder even while access is
  // off.
  if (kelo_core::text::has_control_character(folder)) return kelo::err(CliNoteError::InvalidFolder);
  auto prefs = read_prefs(env);
  if (!prefs) return kelo::err(prefs.error());
  const auto wanted = normalize_folder_path(folder);
  // Asking for an excluded folder is an error rather than an empty list. Notes inside other
  // excluded folders are dropped one by one in the loop.
  if (folder_excluded(wanted, prefs->cli_excluded_folders)) return kelo::err(CliNoteError::FolderExcluded);
  auto ids = cmd::note_list(env);
  if (!ids) {
    return kelo::err(ids.error().kind == NoteListErrorKind::VaultNotUnlocked ? CliNoteError::VaultLocked
                                                                               : CliNoteError::Internal);
  }
  // The wanted folder is handed to folder_excluded as a list of one, so a note belongs to it by
  // the same matching rule that hides excluded folders.
  const std::vector<std::string> within = wanted ? std::vector<std::string>{*wanted} : std::vector<std::string>{};
  std::vector<std::string> kept;
  for (const auto& note_id : *ids) {
    const std::string id = note_id.to_string();
    auto text = cmd::note_read(env, id);
    if (!text) {
      if (text.error().kind == NoteReadErrorKind::VaultNotUnlocked) return kelo::err(CliNoteError::VaultLocked);
      continue;
    }
    if (note_is_out_of_scope(text->view(), prefs->cli_excluded_folders)) continue;
    // The vault root holds every note.
    if (wanted) {
      const auto slices = tx::extract_title_slices(text->view());
      // A note with no frontmatter or no folder field can't be inside a named folder.
      if (!slices.frontmatter || !folder_excluded(tx::fm_folder(*slices.frontmatter), within)) continue;
    }
    kept.push_back(id);
  }
  return kept;
}

kelo::Result<kelo::SecretString, CliNoteError> show_note(const CommandEnv& env, std::string_view id) {
  auto prefs = read_prefs(env);
  if (!prefs) return kelo::err(prefs.error());
  // The id as MCP takes it too: any letter case, blanks around it.
  auto text = cmd::note_read(env, kelo_format::canonical_note_id_text(id));
  if (!text) return kelo::err(read_failure(text.error().kind));
  // A hidden note answers as a missing one: its existence is not told.
  if (note_is_out_of_scope(text->view(), prefs->cli_excluded_folders)) return kelo::err(CliNoteError::NotFound);
  return std::move(*text);
}

kelo::Result<std::vector<SearchHit>, CliNoteError> search_notes(const CommandEnv& env, std::string_view query) {
  if (env.states == nullptr || !env.states->search) return kelo::err(CliNoteError::Internal);
  auto prefs = read_prefs(env);
  if (!prefs) return kelo::err(prefs.error());
  // The search returns rows without an error, so the lock is tested first; otherwise a locked
  // vault could look like a search with no hits.
  if (env.state.slot_kind_active() != SlotKind::Unlocked) return kelo::err(CliNoteError::VaultLocked);
  const auto& index = *env.states->search;
  auto exact = scope_rows(env, notes::search_sync_core::note_search_pass_core(env.state, index, query, false),
                          prefs->cli_excluded_folders);
  // The second pass runs just when the first succeeded with no hit left. Hits hidden by scope
  // don't count, so a query that matched hidden notes alone still gets it.
  if (!exact || !exact->empty()) return exact;
  return scope_rows(env, notes::search_sync_core::note_search_pass_core(env.state, index, query, true), prefs->cli_excluded_folders);
}

kelo::Result<std::string, CliNoteError> create_note(const CommandEnv& env, std::string_view body,
                                                    const std::optional<std::string>& folder) {
  std::optional<std::string> normalized;
  if (folder) {
    if (kelo_core::text::has_control_character(*folder) || has_dot_segment(*folder))
      return kelo::err(CliNoteError::InvalidFolder);
    normalized = normalize_folder_path(*folder);
  }
  const kelo::SecretString composed(compose_plaintext(body, normalized));
  // The folder is read back from the composed text, not taken from the argument: with no folder
  // given, the body may carry frontmatter that names an excluded one.
  const auto slices = tx::extract_title_slices(composed.view());
  const std::optional<std::string> effective =
      slices.frontmatter ? tx::fm_folder(*slices.frontmatter) : std::nullopt;
  auto prefs = read_prefs(env);
  if (!prefs) return kelo::err(prefs.error());
  // Must come before note_create, so that a refusal leaves no note behind.
  if (folder_excluded(effective, prefs->cli_excluded_folders)) return kelo::err(CliNoteError::FolderExcluded);
  auto created = cmd::note_create(env, composed.view());
  if (!created) {
    return kelo::err(created.error().kind == NoteCreateErrorKind::VaultNotUnlocked ? CliNoteError::VaultLocked
                                                                                     : CliNoteError::Internal);
  }
  return std::move(*created);
}

// May create the note, although it is a request to show. The text is read after the period mutex
// is released, so it can already hold a later change.
kelo::Result<PeriodShown, CliNoteError> period_show(const CommandEnv& env, std::string_view period) {
  const auto kind = period_kind_from_name(period);
  if (!kind) return kelo::err(CliNoteError::UnsupportedPeriod);
  auto resolved = resolve_or_create_period_id(env, *kind);
  if (!resolved) return kelo::err(resolved.error());
  auto text = cmd::note_read(env, resolved->id);
  if (!text) {
    return kelo::err(text.error().kind == NoteReadErrorKind::VaultNotUnlocked ? CliNoteError::VaultLocked
                                                                                : CliNoteError::Internal);
  }
  return PeriodShown{std::move(*text), resolved->used_device_clock, resolved->created};
}

kelo::Result<PeriodAppended, CliNoteError> period_append(const CommandEnv& env, std::string_view period,
                                                         std::string_view text) {
  const auto kind = period_kind_from_name(period);
  if (!kind) return kelo::err(CliNoteError::UnsupportedPeriod);
  // Access off reads as a refusal, not as the resolver's internal error.
  if (auto access = check_access(env); !access) return kelo::err(access.error());
  // cmd::period_append receives the lookup as a callback. It captures env and kind by reference,
  // so it must not outlive this call.
  const cmd::PeriodResolver resolve = [&]() -> kelo::Result<cmd::PeriodNote, cmd::PeriodError> {
    auto resolved = resolve_or_create_period_id(env, *kind);
    if (!resolved) return kelo::err(to_period_error(resolved.error()));
    return cmd::PeriodNote{std::move(resolved->id), resolved->used_device_clock};
  };
  // Null when the environment has no states or no live-session check.
  const notes::LiveSessionCheck* live = env.states != nullptr ? env.states->live_sessions.get() : nullptr;
  auto appended = cmd::period_append(env.runtime, env.host, env.state, env.hooks, env.io, live, resolve, text);
  if (!appended) return kelo::err(from_period_error(appended.error()));
  return PeriodAppended{*appended};
}

}  // namespace kelo_core::plugins::cli_bridge
