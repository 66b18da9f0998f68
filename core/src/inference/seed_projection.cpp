// The seeding outline: one pass over the index in note-id order, then the
// folders in key order under the per-folder and overall title caps.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "folder_key.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/seed_memory.hpp"
#include "kelo_core/text.hpp"

namespace kelo_core::plugins::local_inference::seed_memory {

namespace {

constexpr std::string_view kRootLabel = "(vault root)";
constexpr std::string_view kUntitled = "(untitled)";

// An invalid sequence counts as visible, so a title with broken UTF-8 is kept as it is. Empty or
// all-blank text gives false.
bool has_visible_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = kelo::utf8::decode_one(text.substr(i));
    if (!d.valid || !kelo::utf8::is_white_space(d.cp)) return true;
    i += d.len;
  }
  return false;
}

// Full lower-casing; ASCII needs no tables and is most titles.
std::string lowered(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return text::default_lower(text);
}

// Only the ends are cut: "//a/b/" becomes "a/b". The result still points into the caller's text.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The id and title are borrowed from the snapshot (or from kUntitled), so a Pending must not
// outlive the call that built it. The key stays empty until its folder is sorted.
struct Pending {
  const std::string* id;
  std::string_view title;
  std::string key;  // lower-cased title
};

struct WorkFolder {
  std::string label;
  std::vector<Pending> notes;
};

}  // namespace

SeedProjection::~SeedProjection() {
  kelo::wipe_string(outline);
  for (auto& t : tags) kelo::wipe_string(t);
  for (auto& [key, folder] : folder_table)
    for (auto& [id, title] : folder.listed) kelo::wipe_string(title);
}

// Groups the live notes by canonical folder key, then picks the titles to list, then writes the
// text from those results. The outline depends on all totals being final before its first line is
// written.
SeedProjection project_seed_tree(const plugins::vault_indices::RecordMap& snapshot,
                                 const std::vector<std::string>& excluded_keys) {
  SeedProjection p;
  std::set<std::string> tags;
  // Map nodes do not move, so the key addresses kept in headings stay good until the outline is
  // written.
  std::map<std::string, WorkFolder> work;
  // Most notes share a few folder texts: each is canonicalised once.
  std::unordered_map<std::string, std::pair<std::string, bool>> keys;
  const std::string empty;
  for (const auto& [id, record] : snapshot) {
    if (!record.live) continue;
    const std::string& folder = record.folder ? *record.folder : empty;
    auto found = keys.find(folder);
    if (found == keys.end()) {
      std::string key = folder_key::canonical_folder(folder);
      // A plain prefix test: the excluded key "work/" also covers "work/2024/". Empty entries are
      // skipped because an empty prefix would match every folder.
      const bool excluded = std::any_of(excluded_keys.begin(), excluded_keys.end(), [&](const std::string& ex) {
        return !ex.empty() && key.size() >= ex.size() && key.compare(0, ex.size(), ex) == 0;
      });
      found = keys.emplace(folder, std::make_pair(std::move(key), excluded)).first;
    }
    const auto& [key, excluded] = found->second;
    // Skipping here, before tags and titles are gathered, keeps an excluded note's tags, title and
    // folder out of the outline. Only the count shows.
    if (excluded) {
      ++p.excluded_notes;
      continue;
    }
    for (const auto& tag : record.tags) tags.insert(tag.display);
    auto [slot, fresh] = work.try_emplace(key);
    // Different folder texts can share one key. The first note met for a key sets the label that
    // is shown.
    if (fresh) slot->second.label = key.empty() ? std::string(kRootLabel) : std::string(trim_slashes(folder));
    const std::string_view title =
        record.title && has_visible_char(*record.title) ? std::string_view(*record.title) : kUntitled;
    slot->second.notes.push_back({&id, title, {}});
  }

  std::size_t listed_in_all = 0;
  std::vector<std::pair<const std::string*, std::uint64_t>> headings;  // key, omitted
  for (auto& [key, folder] : work) {
    p.live_notes += folder.notes.size();
    SeedFolder out;
    out.label = std::move(folder.label);
    std::uint64_t omitted = 0;
    // With the overall cap spent, the folder still gets its heading and note count, but sorting is
    // skipped because no title can be listed.
    if (listed_in_all >= kTitlesInAll) {
      omitted = folder.notes.size();
    } else {
      for (auto& n : folder.notes) n.key = lowered(n.title);
      // Stable, so titles equal after lower-casing keep the order in which the snapshot gave them.
      std::stable_sort(folder.notes.begin(), folder.notes.end(),
                       [](const Pending& a, const Pending& b) { return a.key < b.key; });
      std::size_t i = 0;
      for (; i < folder.notes.size(); ++i) {
        if (out.listed.size() >= kTitlesPerFolder || listed_in_all >= kTitlesInAll) break;
        out.listed.emplace_back(*folder.notes[i].id, std::string(folder.notes[i].title));
        ++listed_in_all;
      }
      // The loop leaves i at the number of titles listed: 10 notes with a stop at i = 4 gives 6
      // omitted.
      omitted = folder.notes.size() - i;
      // The keys are lower-cased copies of titles, so they are wiped as soon as the order is
      // settled.
      for (auto& n : folder.notes) kelo::wipe_string(n.key);
    }
    p.titles_omitted += omitted;
    headings.emplace_back(&key, omitted);
    p.folder_table.emplace(key, std::move(out));
  }
  p.folders = work.size();
  p.tags.assign(tags.begin(), tags.end());

  std::string& o = p.outline;
  o += "VAULT OUTLINE\n";
  o += "Live notes: " + std::to_string(p.live_notes) + "\n";
  o += "Folders: " + std::to_string(p.folders) + "\n";
  if (p.excluded_notes > 0)
    o += "Notes omitted because their folder is excluded from AI: " + std::to_string(p.excluded_notes) + "\n";
  o += "Tags: ";
  if (p.tags.empty()) o += "(none)";
  for (std::size_t i = 0; i < p.tags.size(); ++i) {
    if (i) o += ", ";
    o += p.tags[i];
  }
  o += "\n\n";
  for (const auto& [key, omitted] : headings) {
    const auto& folder = p.folder_table.at(*key);
    o += "- ";
    o += folder.label;
    if (folder.label != kRootLabel) o += "/";
    // The count covers all the folder's live notes, listed or not, which is why work must keep its
    // notes until here.
    o += " (" + std::to_string(work.at(*key).notes.size()) + " notes";
    if (omitted > 0) o += ", " + std::to_string(omitted) + " titles omitted";
    o += ")\n";
    for (const auto& [id, title] : folder.listed) {
      o += "  - ";
      o += title;
      o += "\n";
    }
  }
  return p;
}

}  // namespace kelo_core::plugins::local_inference::seed_memory
