// The set mutations' own rules below parse_set_mutation: the field registry's set fields, removal clocks, the
// addition budget and the plaintext cap.
#pragma once

#include "kelo_core/prefs.hpp"
#include "kelo_core/plugins/prefs/set_mutation.hpp"

namespace kelo_core::plugins::prefs::set_mutation {

// The same from raw JSON text, where a repeated key is still visible.
std::optional<SetMutation> parse_set_mutation_text(std::string_view text, ParseFailure* failure = nullptr);

inline constexpr std::uint64_t kAdditionBudget = 61440;
inline constexpr std::uint64_t kAssumedClockDigits = 13;
inline constexpr std::uint64_t kPlaintextCap = 65536;

// Read and write access to a set field by its registry name.
const std::vector<std::string>& set_field(const PrefsView& record, std::string_view field);
std::vector<std::string>& set_field_mut(PrefsView& record, std::string_view field);

// "{field}/{element}".
std::string clock_key(std::string_view field, std::string_view element);

// Applies the mutation to the field's list; returns how many additions the
// budget refused. Never touches field_clocks.
std::uint64_t apply_set_mutation(PrefsView& record, std::string_view field, const SetMutation& mutation);

// The field lacks the element's identity and its removal clock is on record.
bool removal_on_record(const PrefsView& record, std::string_view field, std::string_view element);

std::uint64_t register_deliberate_folder(PrefsView& record, std::string_view folder);

// Whether the folder (none: the vault root) lies under one of the
// exclusions, by whole canonical segments.
bool folder_is_excluded(const std::optional<std::string>& folder, const std::vector<std::string>& exclusions);

// Distinct non-blank trimmed texts in byte order.
std::vector<std::string> trimmed_string_set(const std::vector<std::string>& texts);
// Distinct canonical folder keys in byte order.
std::vector<std::string> canonical_input_folder_set(const std::vector<std::string>& folders);

}  // namespace kelo_core::plugins::prefs::set_mutation
