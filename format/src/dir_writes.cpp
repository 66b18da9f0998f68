/*
 * Keeps a record of the names our own writes touched in a directory, so that a taker can learn
 * them without treating the whole directory as changed. wrote adds names and moves the known stamp
 * on while a write's before stamp equals it; take hands the names over and starts a new chain.
 * When the stamps alone do not settle it, take compares two listings through differs_only_in.
 */
#include "kelo_format/dir_writes.hpp"

#include <algorithm>

namespace kelo_format::dir_writes {

bool differs_only_in(const Listing& was, const Listing& now, std::vector<std::string> written) {
  std::sort(written.begin(), written.end());
  const auto ours = [&](const std::string& name) { return std::binary_search(written.begin(), written.end(), name); };
  std::size_t a = 0, b = 0;
  while (a < was.size() || b < now.size()) {
    // Merges two listings sorted by name: a name on one side only was added or removed, so it must
    // be a written one.
    if (b == now.size() || (a < was.size() && was[a].first < now[b].first)) {
      if (!ours(was[a++].first)) return false;
    } else if (a == was.size() || now[b].first < was[a].first) {
      if (!ours(now[b++].first)) return false;
    } else {
      if (was[a].second != now[b].second && !ours(was[a].first)) return false;
      ++a;
      ++b;
    }
  }
  return true;
}

void wrote(Record& r, const std::vector<std::string>& names, const std::optional<ChangeStamp>& before,
           const std::optional<ChangeStamp>& after) {
  r.written.insert(r.written.end(), names.begin(), names.end());
  if (!r.known || !before || !after || *before != *r.known) {
    // Another change came between, or another write overlapped this one.
    r.known.reset();
    return;
  }
  if (*after != *before) r.settled = false;
  r.known = after;
}

std::optional<std::vector<std::string>> take(Record& r, const void* taker, std::optional<std::int64_t> horizon,
                                             const std::optional<ChangeStamp>& now,
                                             const std::function<std::optional<Listing>()>& list) {
  const bool chained = r.taker == taker && horizon && now && r.known && *r.known == *now;
  std::vector<std::string> written = std::move(r.written);
  r.written.clear();
  bool vouched = chained && r.settled;
  if (!vouched) {
    // Listed after the stamp was taken: an entry changed meanwhile shows in
    // this listing or, failing that, in the next.
    auto listed = list();
    vouched = chained && listed && r.listing && differs_only_in(*r.listing, *listed, written);
    r.listing = std::move(listed);
  }
  r.taker = taker;
  r.known = horizon ? now : std::nullopt;
  // Settled when both times lie before the horizon: a later change must then give a different
  // stamp.
  r.settled = horizon && now && now->ctime_ns < *horizon && now->mtime_ns < *horizon;
  // The record has been restarted by now, so the next take can chain even though this one could
  // not vouch.
  if (!vouched) return std::nullopt;
  return written;
}

}  // namespace kelo_format::dir_writes
