/*
 * Builds the text of a new note, putting a frontmatter block before the body, and brings folder
 * paths to the one form the bridge compares and stores.
 */
#include <string>

#include "kelo_core/cli_bridge.hpp"
#include "kelo_core/plugins/notes/frontmatter_patch.hpp"

namespace kelo_core::plugins::cli_bridge {

std::string_view to_string(CliNoteError e) noexcept {
  return KELO_ENUM_NAMES(CliNoteError, KELO_CLI_NOTE_ERROR_KINDS).name(e, "Internal");
}

// Drops empty segments and ends each kept one with a slash: "/Work//Plans" becomes "Work/Plans/".
// "" and "/" leave nothing and give none, which callers treat as no folder.
std::optional<std::string> normalize_folder_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) {
      out.append(path.substr(start, end - start));
      out.push_back('/');
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Without a folder the body passes through unchanged, so frontmatter it brings itself stays at the
// top and counts as the note's own.
std::string compose_plaintext(std::string_view body, const std::optional<std::string>& folder) {
  if (!folder) return std::string(body);
  std::string out = "---\nfolder: ";
  out += notes::frontmatter_patch::format_string_scalar(*folder);
  out += "\n---\n";
  out.append(body);
  return out;
}

std::string compose_daily_plaintext(std::string_view body, std::string_view title,
                                    const std::optional<std::string>& folder) {
  std::string out = "---\ntitle: \"";
  for (const char c : title) {
    // The title sits in double quotes, so a quote or backslash in it is escaped to keep the scalar
    // from ending early.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"\n";
  if (folder) {
    out += "folder: ";
    out += notes::frontmatter_patch::format_string_scalar(*folder);
    out += "\n";
  }
  out += "---\n";
  out.append(body);
  return out;
}

}  // namespace kelo_core::plugins::cli_bridge
