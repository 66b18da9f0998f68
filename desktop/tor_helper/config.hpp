// What kelo-tor makes of what kelo-desktop hands it: the command line, the
// two directories of the sidecar's configuration file, and the Tor client
// configuration written from them.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_tor {

struct Invocation {
  std::string config_path;
  std::uint16_t socks_port = 0;
};
// Exactly "proxy" "-c" <file> "-l" "info" "-p" <port>, the port in decimal
// without leading zeros, 1 to 65535.
std::optional<Invocation> parse_args(const std::vector<std::string>& args);

struct Directories {
  std::string state_dir;
  std::string cache_dir;
};
// state_dir and cache_dir of the [storage] table, each a TOML basic string;
// both must be there, absolute, and given once.
std::optional<Directories> parse_sidecar_toml(std::string_view text);

// A client-only Tor with SOCKS on 127.0.0.1:port alone, the two
// directories, notice logging to standard error only, and the owning
// process: Tor ends when that process does.
std::string torrc_text(const Directories& dirs, std::uint16_t socks_port, long owner_pid);

// Tor's own progress line for a finished bootstrap.
bool reports_bootstrapped(std::string_view tor_line);

}  // namespace kelo_tor
