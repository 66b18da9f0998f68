// Field-clock merging of the preference record: the two primitive clock
// rules, the set and per-key map merges built from them and the merge of a
// pulled record into the local one. The clock stamps of a local write and the
// digest of the record's shared subset are the preference store's own.
//
// A clock is milliseconds since the Unix epoch kept per field, map key or set
// element under its clock key ("date_format", "device_names/<key>",
// "archived_folders/<identity>"); 0 and a missing entry both mean "no clock".
// An entry for an item that is no longer present is a removal clock: it lets
// a newer removal beat an older addition made elsewhere. Every merge records
// the larger of the two sides' clocks, so merging is order-independent and
// repeated merges converge. Callers pass the wall clock in; nothing here
// reads a clock, a file or a lock.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_core/field_clock.hpp"
#include "kelo_core/plugins/prefs/field_clocks.hpp"
#include "protocol/prefs/prefs_view.hpp"

namespace kelo_core::plugins::sync::prefs_merge {

using protocol::prefs::PrefsView;
using StringList = std::vector<std::string>;

enum class Side : std::uint8_t { First, Second };

template <class T>
struct Won {
  T value;
  Side side;
};

// Last writer wins: the greater clock; on equal clocks equal values give the
// first, different values the one with the greater tie text (its compact JSON
// text, an absent value the empty text), the second only when strictly
// greater. The winner's clock is recorded when not 0. Callers pass this
// device's value first.
bool lww_field_keyed_with_winner(std::string_view clock_key, bool first, std::uint64_t first_clock,
                                 bool second, std::uint64_t second_clock, ClockMap& merged);
Won<StringList> lww_field_keyed_with_winner(std::string_view clock_key, const StringList& first,
                                            std::uint64_t first_clock, const StringList& second,
                                            std::uint64_t second_clock, ClockMap& merged);
Won<std::optional<std::string>> lww_field_keyed_with_winner(std::string_view clock_key,
                                                            const std::optional<std::string>& first,
                                                            std::uint64_t first_clock,
                                                            const std::optional<std::string>& second,
                                                            std::uint64_t second_clock, ClockMap& merged);

// Identity of each element (its canonical folder key when `folded`, else the
// text) mapped to its representative, the byte-wise smallest text with it.
std::map<std::string, std::string> set_by_identity(bool folded, const StringList& elements);

// One set field by element identity. With `removals_propagate` every clock of
// either record under "<field>/" is carried into `merged`, and an element one
// side lacks survives only when the holder's clock is not older; without it
// the result is the plain union and no clock is read or written. The result
// holds representatives in ascending byte order.
StringList merge_set_with_removals(std::string_view field, bool folded, bool removals_propagate,
                                   const PrefsView& first, const PrefsView& second,
                                   const StringList& first_elements, const StringList& second_elements,
                                   ClockMap& merged);

// One per-key map field: keys both maps hold by last writer wins, keys one map
// holds by the single-sided rule, each under "<field>/<key>". Every clock of
// either side under "<field>/" is carried into `merged` first, as for sets,
// so a removal survives a merge of two copies that both lack the key.
std::map<std::string, std::string> merge_per_key_map(std::string_view field, const ClockMap& first_clocks,
                                                     const ClockMap& second_clocks,
                                                     const std::map<std::string, std::string>& first,
                                                     const std::map<std::string, std::string>& second,
                                                     ClockMap& merged);
std::map<std::string, StringList> merge_per_key_map(std::string_view field, const ClockMap& first_clocks,
                                                    const ClockMap& second_clocks,
                                                    const std::map<std::string, StringList>& first,
                                                    const std::map<std::string, StringList>& second,
                                                    ClockMap& merged);

// Merges the pulled record into this device's: shared fields by their rules,
// device-local fields (the provider API key among them) from `local`, and
// `field_clocks` built afresh from what the rules record. Never fails.
PrefsView merge_prefs(const PrefsView& local, const PrefsView& pulled);

}  // namespace kelo_core::plugins::sync::prefs_merge
