#include "kelo_core/note_nonce.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "kelo/log/log.hpp"
#include "kelo/runtime/in_order.hpp"

namespace kelo_core::plugins::notes::commands {
namespace {

using kelo_format::NoteId;

constexpr std::string_view kListedNoteSuffix = ".kln";
// The notes' own reads log target: listing is one of their reads.
constexpr std::string_view kListingTarget = "kelo_core::plugins::notes::commands";


std::optional<NoteId> note_id_of_name(std::string_view name) {
  if (!name.ends_with(kListedNoteSuffix)) {
    kelo::log::debug(kListingTarget, "", {{"stage", "skip_orphan"}});
    return std::nullopt;
  }
  auto id = NoteId::parse(name.substr(0, name.size() - kListedNoteSuffix.size()));
  if (!id) {
    kelo::log::warn(kListingTarget, "", {{"stage", "skip_malformed_uuid"}, {"cause", to_string(id.error())}});
    return std::nullopt;
  }
  return *id;
}

// Ascending as NoteId orders them (its bytes, first to last), compared as
// two big-endian words rather than byte by byte. Equal ids are equal in
// every way, so no sort can tell them apart.
void sort_note_ids(std::vector<NoteId>& ids) {
  const auto key = [](const NoteId& id) {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    std::memcpy(&hi, id.bytes().data(), 8);
    std::memcpy(&lo, id.bytes().data() + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
      hi = __builtin_bswap64(hi);
      lo = __builtin_bswap64(lo);
    }
    return std::pair{hi, lo};
  };
  std::sort(ids.begin(), ids.end(), [&key](const NoteId& a, const NoteId& b) { return key(a) < key(b); });
}

}  // namespace

std::vector<NoteId> note_ids_from_entries(const std::vector<kelo_format::DirEntry>& entries) {
  std::vector<NoteId> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) {
    if (auto id = note_id_of_name(e.name)) ids.push_back(*id);
  }
  sort_note_ids(ids);
  return ids;
}

std::optional<std::vector<NoteId>> note_ids_in(kelo::runtime::Runtime& rt, const kelo_format::VaultIo& io,
                                               const kelo_format::HeldDir& notes) {
  // The names side by side in one buffer, not a string each, then parsed
  // on the pool a run at a time: a name parses in a fraction of a hand-off.
  std::string names;
  std::vector<std::pair<std::size_t, std::size_t>> at;  // offset, length
  const auto listed = io.list_in(notes, [&](std::string_view name, bool) {
    at.emplace_back(names.size(), name.size());
    names.append(name);
  });
  if (!listed) return std::nullopt;
  constexpr std::size_t kRun = 64;
  std::vector<std::optional<NoteId>> parsed(at.size());
  kelo::runtime::for_each_in_order(
      rt, (at.size() + kRun - 1) / kRun,
      [&](std::size_t run) {
        for (std::size_t i = run * kRun; i < std::min(at.size(), (run + 1) * kRun); ++i)
          parsed[i] = note_id_of_name(std::string_view(names).substr(at[i].first, at[i].second));
      },
      [](std::size_t) {});
  std::vector<NoteId> ids;
  ids.reserve(parsed.size());
  for (const auto& id : parsed) {
    if (id) ids.push_back(*id);
  }
  sort_note_ids(ids);
  return ids;
}

}  // namespace kelo_core::plugins::notes::commands
