// The places in Kelo's settings that refusal texts send a person to, each
// written as the texts write it: "Settings, " and the title the settings page
// gives the section. Every refusal text that names a place in the settings
// names one of these; tests hold the texts to this table and the table to
// the section titles of the web UI, so a renamed section cannot leave a text
// pointing nowhere.
//
// Thread safety: constants.
#pragma once

#include <array>
#include <string_view>

namespace kelo::settings_places {

// The switch "Let the kelo command reach this vault", which opens the door
// that both the kelo command and kelo-mcp come through.
inline constexpr std::string_view kCommandLine = "Settings, Command line";
// Approved programs, the folders they may read and write, their requests
// and their read budget.
inline constexpr std::string_view kMcpConnections = "Settings, MCP connections";

inline constexpr std::array<std::string_view, 2> kAll{kCommandLine, kMcpConnections};

// The section title of a place: the text after "Settings, ".
constexpr std::string_view section_title(std::string_view place) { return place.substr(place.find(", ") + 2); }

}  // namespace kelo::settings_places
