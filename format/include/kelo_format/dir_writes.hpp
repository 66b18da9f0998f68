// A directory's record of the writes this program made in it, so that a
// reader of the directory learns what changed without listing or stamping
// every file (VaultIo::take_dir_writes). The record's claim: every change
// to the directory's entries up to the moment its stamp was `known` was
// made by a write of a name in `written`, or came before the taker's last
// take. The file-system implementation keeps one record per directory and
// feeds it the stamps and listings it takes; the decisions are here.
//
// Thread safety: none; the owner serialises calls on one record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelo_format/vault_io.hpp"

namespace kelo_format::dir_writes {

// Entry names with their inode numbers, ascending by name. A file put in
// place under a name has another inode than the one it replaced.
using Listing = std::vector<std::pair<std::string, std::uint64_t>>;

struct Record {
  const void* taker = nullptr;  // none before the first take
  std::optional<ChangeStamp> known;  // none: the claim does not hold
  // `known` was taken after its change time had passed the horizon: any
  // later change stamps the directory anew, so an equal stamp proves that
  // nothing changed. Otherwise a change in the same clock tick could leave
  // the stamp as it was, and the entries are listed to see.
  bool settled = false;
  std::vector<std::string> written;
  std::optional<Listing> listing;  // as listed by the last take that listed
};

// Whether every difference between two listings lies in a name of `written`.
bool differs_only_in(const Listing& was, const Listing& now, std::vector<std::string> written);

// A write of `names`, the directory stamped just before it (`before`) and
// once it was over (`after`), whether or not it succeeded.
void wrote(Record& r, const std::vector<std::string>& names, const std::optional<ChangeStamp>& before,
           const std::optional<ChangeStamp>& after);

// The names written since `taker`'s last take, or none when they may not
// account for every change (see VaultIo::take_dir_writes); the record
// starts afresh for `taker`. `horizon` and `now` are taken in that order
// before the call (none: no horizon, or the directory did not stamp);
// `list` lists the directory, none when it cannot, and is called only when
// the stamp alone proves nothing.
std::optional<std::vector<std::string>> take(Record& r, const void* taker, std::optional<std::int64_t> horizon,
                                             const std::optional<ChangeStamp>& now,
                                             const std::function<std::optional<Listing>()>& list);

}  // namespace kelo_format::dir_writes
