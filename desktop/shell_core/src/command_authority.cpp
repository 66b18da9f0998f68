/*
 * Decides whether a plugin's command may run for a given window and origin. JSON text is parsed
 * into a Capability, its permission references are resolved against the manifests into allow
 * lists, deny lists and scopes, and these go into a table keyed by plugin and command. check reads
 * that table: a deny that fits the origin wins, and otherwise one allowed grant must fit both the
 * origin and a window or webview label. After construction, the table and the scope id counter are
 * used under one mutex.
 */
#include "desktop/command_authority.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace desktop {

// The 8 extra characters are "plugin:" (7) and "|" (1), so notes and note_read give
// "plugin:notes|note_read", 22 characters. Grants are stored and found by this exact text;
// patterns play no part in the lookup.
std::string command_key(std::string_view plugin, std::string_view command) {
  std::string key;
  key.reserve(8 + plugin.size() + command.size());
  key.append("plugin:").append(plugin).append("|").append(command);
  return key;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: the last "*" seen absorbs one more
  // character on each mismatch.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // For "a*bc" on "abbc" the star first absorbs nothing, "b" matches, then "c" meets the
      // second "b"; the star takes one character and "bc" fits the rest. Earlier stars need no
      // retry, since the last one can absorb whatever they would have.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so any literal left in the pattern is a mismatch: "note-*" fits
  // "note-" but not "note". An empty pattern fits only an empty text.
  return p == pattern.size();
}

namespace {

// The two kinds of origin never cross: a local grant ignores the URL, and a URL pattern, even "*",
// does not admit a local call.
bool origin_matches(const GrantOrigin& grant, const CallOrigin& call) {
  if (grant.local) return call.local;
  return !call.local && glob_match(grant.url_pattern, call.url);
}

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, label); });
}

void append_unique(std::vector<ScopeValue>& into, const std::vector<ScopeValue>& values) {
  for (const auto& v : values)
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
}

void append_unique(std::vector<std::string>& into, const std::vector<std::string>& values) {
  for (const auto& v : values)
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
}

// One capability entry, resolved but not yet written into the table.
struct ResolvedEntry {
  std::string plugin;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  // Starts as the scope written on the capability's own entry; scopes of the permissions it
  // resolves to are merged in.
  std::optional<GrantScope> command_scope;
  std::optional<GrantScope> global_scope;
};

// An absent member reads as an empty list, while a wrong type or a single item that is not a
// string refuses the whole list.
std::optional<std::vector<std::string>> string_list(const nlohmann::json& doc, const char* member) {
  auto it = doc.find(member);
  if (it == doc.end()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

kelo::Result<Capability, CapabilityError> parse_capability(std::string_view text) {
  auto unparsable = [](std::string detail) {
    return kelo::err(CapabilityError{CapabilityErrorKind::Unparsable, std::move(detail)});
  };
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value, which is not an object, so this
  // test covers syntax errors too.
  if (!doc.is_object()) return unparsable("not a JSON object");
  for (const auto& [key, value] : doc.items()) {
    // Without this refusal a misspelt "windows" would read as an empty list, and the capability
    // would load but match no window.
    if (key != "identifier" && key != "description" && key != "windows" && key != "webviews" &&
        key != "permissions")
      return unparsable("unknown member " + key);
  }
  const auto id = doc.find("identifier");
  if (id == doc.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return unparsable("identifier");
  if (auto d = doc.find("description"); d != doc.end() && !d->is_string()) return unparsable("description");
  auto windows = string_list(doc, "windows");
  if (!windows) return unparsable("windows");
  auto webviews = string_list(doc, "webviews");
  if (!webviews) return unparsable("webviews");
  // string_list takes an absent member as empty, so presence is tested separately; an empty
  // "permissions" list is accepted.
  if (!doc.contains("permissions")) return unparsable("permissions");
  auto permissions = string_list(doc, "permissions");
  if (!permissions) return unparsable("permissions");

  Capability cap{id->get<std::string>(), std::move(*windows), std::move(*webviews), {}};
  // Permissions in the text are plain strings, so an entry parsed here has no scope of its own.
  for (auto& reference : *permissions) cap.permissions.push_back({std::move(reference), std::nullopt});
  return cap;
}

kelo::Result<void, CapabilityError> add_capability_grants(CommandAuthorityTable& table,
                                                          const ManifestTable& manifests,
                                                          const Capability& capability,
                                                          std::uint64_t& next_scope_id) {
  // Resolve everything first, so a reference that names nothing adds nothing.
  std::vector<ResolvedEntry> entries;
  for (const auto& entry : capability.permissions) {
    auto permissions = resolve_permission_reference(manifests, entry.reference);
    if (!permissions)
      return kelo::err(CapabilityError{CapabilityErrorKind::UnresolvedReference, entry.reference});
    ResolvedEntry resolved{entry.reference.substr(0, entry.reference.find(':')), {}, {}, entry.scope, {}};
    for (const CommandPermission* p : *permissions) {
      append_unique(resolved.allowed, p->allowed_commands);
      append_unique(resolved.denied, p->denied_commands);
      if (!p->has_scope()) continue;
      // A scope on a permission without commands is its plugin's global
      // scope; on one with commands it scopes those commands.
      const bool global = p->allowed_commands.empty() && p->denied_commands.empty();
      auto& target = global ? resolved.global_scope : resolved.command_scope;
      // Created only when absent, so that values gathered from the entry or from an earlier
      // permission are kept.
      if (!target) target.emplace();
      if (p->scope_allow) append_unique(target->allow, *p->scope_allow);
      if (p->scope_deny) append_unique(target->deny, *p->scope_deny);
    }
    entries.push_back(std::move(resolved));
  }

  std::set<std::string, std::less<>> allowed_here, denied_here;
  for (auto& entry : entries) {
    std::optional<std::uint64_t> scope_id;
    // One id serves all the entry's allowed commands. An entry that allows nothing has no grant to
    // carry an id, so it uses none up.
    if (entry.command_scope && !entry.allowed.empty()) {
      scope_id = next_scope_id++;
      table.command_scopes.emplace(*scope_id, std::move(*entry.command_scope));
    }
    if (entry.global_scope) {
      // Merged per plugin across capabilities; check hands the result to each allowed call of that
      // plugin, whichever capability allowed it.
      auto& global = table.global_scopes[entry.plugin];
      append_unique(global.allow, entry.global_scope->allow);
      append_unique(global.deny, entry.global_scope->deny);
    }
    auto grant = [&](std::optional<std::uint64_t> id) {
      return CommandGrant{capability.windows, capability.webviews, GrantOrigin{}, id};
    };
    for (const auto& command : entry.allowed) {
      std::string key = command_key(entry.plugin, command);
      // The first entry wins: if two entries of a capability allow the same command, the later
      // one's scope is not attached to it.
      if (!allowed_here.insert(key).second) continue;  // one grant per key and capability
      table.allowed[std::move(key)].push_back(grant(scope_id));
    }
    for (const auto& command : entry.denied) {
      std::string key = command_key(entry.plugin, command);
      if (!denied_here.insert(key).second) continue;
      table.denied[std::move(key)].push_back(grant(std::nullopt));
    }
  }
  return {};
}

CommandAuthority::CommandAuthority(ManifestTable manifests, CommandAuthorityTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)), next_scope_id_(1) {
  // Continues above the highest stored id: with 1 and 4 in the table the next is 5. emplace does
  // not replace an existing id, so a reused one would tie new grants to an old scope.
  if (!table_.command_scopes.empty()) next_scope_id_ = table_.command_scopes.rbegin()->first + 1;
}

kelo::Result<void, CapabilityError> CommandAuthority::add_capability(std::string_view text) {
  // Parsing needs no shared state, so it is done before the lock is taken.
  auto capability = parse_capability(text);
  if (!capability) return kelo::err(capability.error());
  return add_capability(*capability);
}

kelo::Result<void, CapabilityError> CommandAuthority::add_capability(const Capability& capability) {
  std::lock_guard lock(mu_);
  return add_capability_grants(table_, manifests_, capability, next_scope_id_);
}

kelo::Result<CommandScopes, AccessRefusal> CommandAuthority::check(const AccessRequest& request) const {
  const std::string key = command_key(request.plugin, request.command);
  std::lock_guard lock(mu_);

  // Denied first, by origin alone.
  if (auto denied = table_.denied.find(key); denied != table_.denied.end()) {
    for (const auto& g : denied->second)
      if (origin_matches(g.origin, request.origin)) return kelo::err(AccessRefusal::Denied);
  }

  const auto allowed = table_.allowed.find(key);
  if (allowed == table_.allowed.end()) return kelo::err(AccessRefusal::NotAllowed);
  CommandScopes scopes;
  std::vector<std::uint64_t> scope_ids;
  // Tracked apart from the scopes, because a grant without a scope still allows the call and
  // leaves scopes.command empty.
  bool kept = false;
  for (const auto& g : allowed->second) {
    if (!origin_matches(g.origin, request.origin)) continue;
    if (!any_match(g.window_patterns, request.window_label) && !any_match(g.webview_patterns, request.webview_label))
      continue;
    kept = true;
    // A scope is returned once, even when several matching grants share its id.
    if (g.scope_id && std::find(scope_ids.begin(), scope_ids.end(), *g.scope_id) == scope_ids.end()) {
      scope_ids.push_back(*g.scope_id);
      if (auto s = table_.command_scopes.find(*g.scope_id); s != table_.command_scopes.end())
        scopes.command.push_back(s->second);
    }
  }
  if (!kept) return kelo::err(AccessRefusal::NotAllowed);
  if (auto global = table_.global_scopes.find(request.plugin); global != table_.global_scopes.end())
    scopes.global = global->second;
  return scopes;
}

CommandAuthorityTable CommandAuthority::table() const {
  // The lock is held while the copy is made, so the caller gets a consistent snapshot that later
  // grants do not change.
  std::lock_guard lock(mu_);
  return table_;
}

std::string_view to_string(CapabilityErrorKind e) noexcept {
  return KELO_ENUM_NAMES(CapabilityErrorKind, KELO_CAPABILITY_ERROR_KINDS).name(e, "Unparsable");
}

}  // namespace desktop
