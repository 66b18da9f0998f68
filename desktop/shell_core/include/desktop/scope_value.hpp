// Scope values: the data a grant hands to a command beside the permission
// itself (which paths the opener may open, which URLs it may visit). They are
// JSON-shaped but kept as our own small type, so the headers that carry them
// need no JSON library.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace desktop {

struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::map<std::string, ScopeValue, std::less<>>;

  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, List, Map> v;

  static ScopeValue text(std::string s) { return ScopeValue{std::move(s)}; }
  // A one-member map, the shape of every scope entry this application writes
  // ({"path": ...}, {"url": ...}).
  static ScopeValue entry(std::string key, std::string value) {
    Map m;
    m.emplace(std::move(key), text(std::move(value)));
    return ScopeValue{std::move(m)};
  }

  // The text under `key` when this is a map holding a text there.
  const std::string* text_member(std::string_view key) const;

  friend bool operator==(const ScopeValue&, const ScopeValue&) = default;
};

struct GrantScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
  friend bool operator==(const GrantScope&, const GrantScope&) = default;
};

}  // namespace desktop
