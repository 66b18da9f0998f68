/*
 * Reads typed arguments out of the JSON of one invocation, and makes the channels through which a
 * command sends events back to its window. The readers look a key up through member() and report a
 * missing or mistyped value through refuse(). The first refusal fails the invocation and clears
 * ok_, after which member() finds nothing and the readers return empty values. A command can
 * therefore read several arguments in a row and still produce a single error.
 */
#include "desktop/command_args.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"

namespace desktop {

namespace {
// value() returns a reference, so its fallback has to outlive the call.
const nlohmann::json& null_json() {
  static const nlohmann::json kNull;
  return kNull;
}
}  // namespace

void ArgReader::refuse(std::string_view key) {
  if (!ok_) return;
  ok_ = false;
  inv_.fail(ShellError::InvalidArgs, key);
}

// Null means the key is absent or an earlier argument was refused. The pointer leads into the
// invocation's own JSON and is not const, because the secret readers wipe the text where it lies.
nlohmann::json* ArgReader::member(std::string_view key) {
  if (!ok_) return nullptr;
  auto& args = inv_.mutable_args();
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

void IpcChannel::send(std::string_view json_text) const {
  if (app_) app_->emit_to(window_, event_name(), json_text);
}

namespace {
// 8-4-4-4-12 hexadecimal digits: the only text that becomes part of an event name.
bool is_channel_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
}  // namespace

IpcChannel ArgReader::channel(std::string_view key) {
  const auto* v = member(key);
  // The comma runs refuse() first and then yields the empty result; the other readers use the same
  // form.
  if (!v || !v->is_object()) return refuse(key), IpcChannel();
  const auto id = v->find("channel");
  if (id == v->end() || !id->is_string() || !is_channel_id(id->get_ref<const std::string&>()))
    return refuse(key), IpcChannel();
  return IpcChannel(inv_.app(), std::string(inv_.window_label()), id->get<std::string>());
}

std::string ArgReader::text(std::string_view key) {
  const auto* v = member(key);
  if (!v || !v->is_string()) return refuse(key), std::string();
  return v->get_ref<const std::string&>();
}

// An absent key and an explicit null both mean "not given" and refuse nothing; another type does
// refuse.
std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  const auto* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return refuse(key), std::nullopt;
  return v->get_ref<const std::string&>();
}

bool ArgReader::boolean(std::string_view key) {
  const auto* v = member(key);
  if (!v || !v->is_boolean()) return refuse(key), false;
  return v->get<bool>();
}

std::vector<std::string> ArgReader::text_list(std::string_view key) {
  const auto* v = member(key);
  std::vector<std::string> out;
  if (!v || !v->is_array()) return refuse(key), out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One item that is not a string refuses the whole list, and the items already copied are
    // dropped. An empty array is accepted.
    if (!item.is_string()) return refuse(key), std::vector<std::string>();
    out.push_back(item.get<std::string>());
  }
  return out;
}

const nlohmann::json* ArgReader::optional_value(std::string_view key) {
  const auto* v = member(key);
  return v && !v->is_null() ? v : nullptr;
}

// Refuses an absent key but passes an explicit null through, where optional_value() treats the two
// alike.
const nlohmann::json& ArgReader::value(std::string_view key) {
  const auto* v = member(key);
  if (!v) return refuse(key), null_json();
  return *v;
}

namespace {
// The caller must have checked that the value is a string, since get_ref() throws otherwise. The
// JSON's copy is wiped once the secret is held, so a secret argument is meant to be read once.
kelo::SecretString take_secret_member(nlohmann::json& v) {
  auto& s = v.get_ref<std::string&>();
  kelo::SecretString out(s);
  kelo::wipe_string(s);
  return out;
}
}  // namespace

kelo::SecretString ArgReader::secret(std::string_view key) {
  auto* v = member(key);
  if (!v || !v->is_string()) return refuse(key), kelo::SecretString();
  return take_secret_member(*v);
}

std::optional<kelo::SecretString> ArgReader::optional_secret(std::string_view key) {
  auto* v = member(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return refuse(key), std::nullopt;
  return take_secret_member(*v);
}

}  // namespace desktop
