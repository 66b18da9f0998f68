/*
 * Turns untrusted text, the arguments and a small subset of TOML, into checked values, and those
 * values into a torrc. The parsers give either a complete result or `nullopt`, never a partial
 * one. The path from `parse_args` leads to the file whose text goes to `parse_sidecar_toml`, and
 * its directories go on to `torrc_text`. Decoded paths may hold quotes or line breaks, so they are
 * escaped again on the way out. Nothing is shared between calls.
 */
#include "config.hpp"

#include <cstdio>

namespace kelo_tor {

namespace {

// The result views the caller's text. A carriage return is dropped only at the end, which makes
// CRLF files work.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Expects a code point the caller has already checked for range and surrogates. U+00E9 becomes C3
// A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A TOML basic string, the whole of `s`.
std::optional<std::string> basic_string(std::string_view s) {
  // The size check refuses a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end means the closing quote was itself escaped, so the string never
    // ended.
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u':
      case 'U': {
        const std::size_t n = s[i] == 'u' ? 4 : 8;
        if (s.size() - (i + 1) < n) return std::nullopt;
        std::uint32_t cp = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          const char h = s[i + k];
          // Eight digits fill the 32 bits exactly, so no digit is shifted out before the range
          // check.
          cp <<= 4;
          if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
          else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
          else return std::nullopt;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        append_utf8(out, cp);
        // Leaves `i` on the last digit; the loop's own increment then moves past it.
        i += n;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// A value for torrc: quoted, with Tor's C-style escapes for what would end
// or bend the line.
std::string torrc_quoted(std::string_view v) {
  std::string out = "\"";
  for (const char c : v) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and taken for control
    // characters. A newline becomes \x0a, which keeps the value on one line.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<Invocation> parse_args(const std::vector<std::string>& a) {
  if (a.size() != 7 || a[0] != "proxy" || a[1] != "-c" || a[3] != "-l" || a[4] != "info" || a[5] != "-p")
    return std::nullopt;
  const std::string& p = a[6];
  // At most five digits keep the sum below 100000, so it cannot overflow; 65536 still reaches the
  // range check and fails there.
  if (p.empty() || p.size() > 5 || p[0] == '0') return std::nullopt;
  unsigned long port = 0;
  for (const char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535 || a[2].empty()) return std::nullopt;
  return Invocation{a[2], static_cast<std::uint16_t>(port)};
}

std::optional<Directories> parse_sidecar_toml(std::string_view text) {
  std::optional<std::string> state, cache;
  std::string_view table;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Kept with its brackets and compared as a whole, so "[ storage ]" would not match.
      table = line;
      continue;
    }
    // Splits at the first equals sign, so a path may contain others.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    // Skips before the value is parsed, so other tables may hold numbers or arrays, as long as
    // each line has an equals sign.
    if (table != "[storage]") continue;
    std::optional<std::string>* slot = key == "state_dir" ? &state : key == "cache_dir" ? &cache : nullptr;
    if (!slot) continue;
    // A second occurrence refuses the file instead of letting the last one win.
    if (slot->has_value()) return std::nullopt;
    *slot = basic_string(value);
    if (!*slot || (*slot)->empty() || (*slot)->front() != '/') return std::nullopt;
  }
  if (!state || !cache) return std::nullopt;
  return Directories{*state, *cache};
}

std::string torrc_text(const Directories& dirs, std::uint16_t socks_port, long owner_pid) {
  std::string t;
  t += "# Written by kelo-tor at every start.\n";
  t += "SocksPort 127.0.0.1:" + std::to_string(socks_port) + "\n";
  t += "ControlPort 0\n";
  t += "ORPort 0\n";
  t += "DirPort 0\n";
  t += "ClientOnly 1\n";
  t += "DataDirectory " + torrc_quoted(dirs.state_dir) + "\n";
  t += "CacheDirectory " + torrc_quoted(dirs.cache_dir) + "\n";
  t += "Log notice stderr\n";
  t += "RunAsDaemon 0\n";
  t += "__OwningControllerProcess " + std::to_string(owner_pid) + "\n";
  return t;
}

bool reports_bootstrapped(std::string_view tor_line) {
  // Searches within the line because Tor puts a time and a level before the message.
  return tor_line.find("Bootstrapped 100%") != std::string_view::npos;
}

}  // namespace kelo_tor
