/*
 * Sorts theme keys into ornament, token and other, and checks ornament values against fixed word
 * lists. A key is split into a group prefix and a slot name, and the group's flags say whether it
 * offers that slot. is_known builds on that classification and looks the trimmed value up in the
 * slot's words.
 */
#include "theme_validator/ornament.hpp"

#include <algorithm>
#include <array>

#include "theme_validator/value.hpp"

namespace theme_validator::ornament {

namespace {

using W = std::string_view;
constexpr std::array<W, 5> kFrame = {"none", "hairline", "thick", "double", "inset"};
constexpr std::array<W, 4> kShadow = {"none", "soft", "hard", "offset"};
constexpr std::array<W, 5> kTexture = {"none", "paper", "grain", "scanline", "grid"};
constexpr std::array<W, 4> kRuled = {"none", "lines", "grid", "dotted"};
constexpr std::array<W, 4> kEdge = {"plain", "torn", "serrated", "cut"};
constexpr std::array<W, 3> kFold = {"none", "folded", "dogear"};
constexpr std::array<W, 4> kRibbon = {"none", "corner", "band", "label"};
constexpr std::array<W, 4> kPerforation = {"none", "left", "top", "both"};

// The order is tied to Group::has, whose flags go by index: moving or inserting a slot means
// changing each row of kGroups as well.
const std::array<Slot, 8> kSlots = {{{"frame", kFrame},
                                     {"shadow", kShadow},
                                     {"texture", kTexture},
                                     {"ruled", kRuled},
                                     {"edge", kEdge},
                                     {"fold", kFold},
                                     {"ribbon", kRibbon},
                                     {"perforation", kPerforation}}};

struct Group {
  W prefix;  // "--<group>-"
  W name;
  std::array<bool, 8> has;  // by kSlots index
};
// Index 6 is "ribbon", which "surface" lacks, so "--surface-ribbon" is no ornament key while
// "--box-ribbon" is one. "chrome" has just the first three slots.
constexpr std::array<Group, 3> kGroups = {{
    {"--surface-", "surface", {true, true, true, true, true, true, false, true}},
    {"--box-", "box", {true, true, true, true, true, true, true, true}},
    {"--chrome-", "chrome", {true, true, true, false, false, false, false, false}},
}};

constexpr std::array<W, 33> kTokenKeys = {
    "--space-0",        "--space-1",         "--space-2",        "--space-3",      "--space-4",
    "--space-5",        "--space-6",         "--space-7",        "--space-8",      "--space-9",
    "--radius-1",       "--radius-2",        "--radius-3",       "--radius-pill",  "--text-xs",
    "--text-sm",        "--text-base",       "--text-md",        "--text-lg",      "--text-xl",
    "--text-2xl",       "--text-3xl",        "--text-4xl",       "--weight-regular", "--weight-medium",
    "--weight-semibold", "--weight-bold",    "--tracking-tight", "--tracking-normal", "--tracking-wide",
    "--tracking-caps",  "--tint",            "--tint-strength"};

}  // namespace

// The slot pointer in the result leads into kSlots and the group name into kGroups, so both stay
// valid after the call.
KeyClass classify_key(std::string_view key) noexcept {
  if (std::find(kTokenKeys.begin(), kTokenKeys.end(), key) != kTokenKeys.end()) return {KeyKind::Token, {}, nullptr};
  for (const auto& g : kGroups) {
    if (!key.starts_with(g.prefix)) continue;
    const std::string_view rest = key.substr(g.prefix.size());
    for (std::size_t i = 0; i < kSlots.size(); ++i) {
      if (kSlots[i].name == rest && g.has[i]) return {KeyKind::Ornament, g.name, &kSlots[i]};
    }
    // No prefix in kGroups begins another, so once one has matched, the remaining groups cannot.
    return {};
  }
  return {};
}

// Keys that are no ornament pass whatever their value. For "--box-edge", " torn " is known after
// trimming, while "Torn" is not.
bool is_known(std::string_view key, std::string_view v) noexcept {
  const KeyClass c = classify_key(key);
  // The early return also guards the lines below, since slot is null for the other kinds.
  if (c.kind != KeyKind::Ornament) return true;
  const std::string_view t = value::trim(v);
  return std::find(c.slot->words.begin(), c.slot->words.end(), t) != c.slot->words.end();
}

}  // namespace theme_validator::ornament
