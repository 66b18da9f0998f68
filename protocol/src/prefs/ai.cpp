/*
 * Writes the AI members of a preferences record as canonical JSON text, reads them back, and
 * builds and checks the consent string that is tied to a device. Writer and reader keep one fixed
 * member order. Each member ends with a comma, and the reader steps over it with a single offset,
 * so a member out of its place is not searched for. The reader also hands back two offsets from
 * which its caller can go on.
 */
#include "protocol/prefs/ai.hpp"

#include "protocol/prefs/prefs_view.hpp"
#include "protocol/prefs/scan.hpp"
#include "protocol/prefs/write.hpp"

namespace protocol::prefs::ai {
namespace {

// Each marker holds both quotes and the colon, so the one for ai_provider cannot match at
// "ai_provider_consent":, which begins with the same letters.
constexpr std::string_view kEnabled = "\"ai_enabled\":";
constexpr std::string_view kExcluded = "\"ai_excluded_folders\":";
constexpr std::string_view kProvider = "\"ai_provider\":";
constexpr std::string_view kConsent = "\"ai_provider_consent\":";
constexpr std::string_view kKey = "\"ai_provider_key\":";
constexpr std::string_view kModel = "\"ai_provider_model\":";
constexpr std::string_view kDeviceSuffix = "@device";

void push_optional_text(TextBuffer& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  push_marker(out, key);
  push_nfc_string(out, *v);
  out.push_back(',');
}

// An anchored string member: absent unless its key starts at `pos`. `parse`
// reads the value; a value followed by anything but a comma is dropped (the
// key's wiping string wipes itself).
template <class Parse>
auto anchored_value(std::string_view text, std::size_t& pos, std::string_view marker, Parse parse)
    -> kelo::Result<std::optional<decltype(parse(text)->value)>, DecodeError> {
  using Value = decltype(parse(text)->value);
  // A missing member counts as success with an empty optional and leaves pos alone, so the next
  // member is tried at the same place.
  if (!text.substr(pos).starts_with(marker)) return std::optional<Value>{};
  auto s = parse(text.substr(pos + marker.size()));
  if (!s) return kelo::err(DecodeError{});
  std::size_t end = pos + marker.size() + s->consumed;
  if (!comma_at(text, end)) return kelo::err(DecodeError{});
  pos = end + 1;
  return std::optional<Value>{std::move(s->value)};
}

kelo::Result<std::optional<std::string>, DecodeError> anchored_string(std::string_view text,
                                                                      std::size_t& pos,
                                                                      std::string_view marker) {
  return anchored_value(text, pos, marker, [](std::string_view t) { return parse_json_string(t); });
}

}  // namespace

void push_ai_family(TextBuffer& out, const PrefsView& view) {
  // Only true is written, so a record with AI switched off carries no ai_enabled member at all.
  if (view.ai_enabled) {
    push_marker(out, "ai_enabled");
    out.append("true,");
  }
  push_set_member(out, "ai_excluded_folders", view.ai_excluded_folders);
  push_optional_text(out, "ai_provider", view.ai_provider);
  push_optional_text(out, "ai_provider_consent", view.ai_provider_consent);
  if (view.ai_provider_key) {
    push_marker(out, "ai_provider_key");
    push_nfc_string(out, view.ai_provider_key->view());
    out.push_back(',');
  }
  push_optional_text(out, "ai_provider_model", view.ai_provider_model);
}

kelo::Result<AiFamily, DecodeError> parse_ai_family(std::string_view text) {
  AiFamily f;
  // No marker is shorter than kEnabled, so a shorter text cannot hold any member of the family.
  if (text.size() < kEnabled.size()) return f;
  std::size_t pos = 0;
  if (text.starts_with(kEnabled)) {
    auto b = parse_json_bool(text.substr(kEnabled.size()));
    if (!b || !comma_at(text, kEnabled.size() + b->consumed)) return kelo::err(DecodeError{});
    f.ai_enabled = b->value;
    // For "ai_enabled":true, the marker takes 13 characters and the value 4, so the comma sits at
    // offset 17 and pos becomes 18.
    pos = kEnabled.size() + b->consumed + 1;
  }
  if (text.substr(pos).starts_with(kExcluded)) {
    auto a = parse_json_string_array(text.substr(pos + kExcluded.size()));
    if (!a) return kelo::err(DecodeError{});
    std::size_t end = pos + kExcluded.size() + a->consumed;
    if (!comma_at(text, end)) return kelo::err(DecodeError{});
    f.ai_excluded_folders = std::move(a->value);
    pos = end + 1;
  }
  // Kept apart from resume_after_block because the caller may start its forward search here,
  // before the provider members.
  f.resume_after_folders = pos;

  auto provider = anchored_string(text, pos, kProvider);
  if (!provider) return kelo::err(DecodeError{});
  f.ai_provider = std::move(*provider);
  auto consent = anchored_string(text, pos, kConsent);
  if (!consent) return kelo::err(DecodeError{});
  f.ai_provider_consent = std::move(*consent);
  // Decoded straight into a wiping string, so no path leaves a copy of the
  // key (or of the part read before a fault) in freed memory.
  auto key = anchored_value(text, pos, kKey,
                            [](std::string_view t) { return parse_json_secret_string(t); });
  if (!key) return kelo::err(DecodeError{});
  f.ai_provider_key = std::move(*key);
  auto model = anchored_string(text, pos, kModel);
  if (!model) return kelo::err(DecodeError{});
  f.ai_provider_model = std::move(*model);
  f.resume_after_block = pos;
  return f;
}

std::string device_scoped_consent(std::string_view provider) {
  std::string out(provider);
  out.append(kDeviceSuffix);
  return out;
}

bool consent_is_device_scoped(const std::optional<std::string>& stored,
                              std::string_view provider) noexcept {
  if (!stored) return false;
  std::string_view s = *stored;
  if (s.size() < kDeviceSuffix.size() || !s.ends_with(kDeviceSuffix)) return false;
  // The exact length ties the consent to one provider: for "acme" only "acme@device" fits, 4 + 7 =
  // 11 characters, while "acme2@device" has 12 and is refused. It also keeps the prefix comparison
  // below within the stored string.
  if (s.size() != provider.size() + kDeviceSuffix.size()) return false;
  return s.substr(0, provider.size()) == provider;
}

}  // namespace protocol::prefs::ai
