// The field registry of the preference record: for every PrefsView field its
// synchronisation class. `Shared` fields travel between devices and are
// merged by their rule; `DeviceLocal` fields stay on the device that set them;
// `field_clocks` is the merge metadata itself. Clock stamping, the
// shared-subset hash, the set mutations and the assistant's setting gate read
// the class from here and keep no list of their own; the preference merge
// fixes each field's rule in its own code and a test holds the two together.
//
// `ai_provider_key` is DeviceLocal: a provider API key is a secret of the
// device that holds it, never merged into, nor adopted from, another copy.
//
// Thread safety: an immutable table; read it from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_core::plugins::prefs::prefs_classification {

enum class RuleKind : std::uint8_t { SetUnion, ScalarLww, SequenceLww, WholeValueLww, PerKeyMapMerge };

struct MergeRule {
  RuleKind kind = RuleKind::ScalarLww;
  // SetUnion only: elements compared by canonical folder key.
  bool folded = false;
  // SetUnion only: each element identity carries its own clock.
  bool removals_propagate = false;
  friend constexpr bool operator==(const MergeRule&, const MergeRule&) = default;
};

enum class ClassKind : std::uint8_t { Shared, DeviceLocal, MergeMetadata };

struct FieldClass {
  ClassKind kind = ClassKind::DeviceLocal;
  MergeRule rule{};  // meaningful for Shared only
  friend constexpr bool operator==(const FieldClass&, const FieldClass&) = default;
};

struct Row {
  std::string_view name;  // the field's JSON key
  FieldClass cls;
};

inline constexpr std::size_t kRowCount = 85;

extern const std::array<Row, kRowCount> CLASSIFICATION;

// Exact, case-sensitive lookup; nothing when the name has no row.
std::optional<FieldClass> class_of(std::string_view name);

// Diagnostics only: "DeviceLocal", "MergeMetadata", "Shared(ScalarLww)",
// "Shared(SetUnion { folded: true, removals_propagate: false })".
std::string to_string(const FieldClass& cls);

}  // namespace kelo_core::plugins::prefs::prefs_classification
