#include "desktop/command_args.hpp"

#include <nlohmann/json.hpp>

namespace desktop {

namespace {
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

nlohmann::json* ArgReader::member(std::string_view key) {
  if (!ok_) return nullptr;
  auto& args = inv_.mutable_args();
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string ArgReader::text(std::string_view key) {
  const auto* v = member(key);
  if (!v || !v->is_string()) return refuse(key), std::string();
  return v->get_ref<const std::string&>();
}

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
    if (!item.is_string()) return refuse(key), std::vector<std::string>();
    out.push_back(item.get<std::string>());
  }
  return out;
}

const nlohmann::json* ArgReader::optional_value(std::string_view key) {
  const auto* v = member(key);
  return v && !v->is_null() ? v : nullptr;
}

const nlohmann::json& ArgReader::value(std::string_view key) {
  const auto* v = member(key);
  if (!v) return refuse(key), null_json();
  return *v;
}

namespace {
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
