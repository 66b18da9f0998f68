// The two small plain sync records: the endpoint configuration and the
// content epoch. They share the reader's shape rules.
#include <string_view>
#include <vector>

#include "kelo/utf8.hpp"
#include "kelo_format/content_epoch_record.hpp"
#include "kelo_format/pretty_json.hpp"
#include "kelo_format/sync_config_record.hpp"
#include "plain_json_read.hpp"
#include "protocol/json/canonical_json.hpp"
#include "protocol/json/json_tree.hpp"

namespace kelo_format {
namespace {

using protocol::json_tree::JsonValue;

// Flat records: anything nested deeper than this is not one of them.
constexpr std::size_t kMaxDepth = 16;

using plain_json::keys_unique;
using plain_json::as_u64;

// Looks the keys up in an object (duplicates refused) or takes the elements
// of an array of exactly that many values. False for any other shape.
template <std::size_t N>
bool members_of(const JsonValue& doc, const std::array<std::string_view, N>& keys,
                std::array<const JsonValue*, N>& out) {
  out.fill(nullptr);
  if (const auto* arr = doc.as_array()) {
    if (arr->size() != N) return false;
    for (std::size_t i = 0; i < N; ++i) out[i] = &(*arr)[i];
    return true;
  }
  const auto* obj = doc.as_object();
  if (obj == nullptr || !keys_unique(*obj)) return false;
  for (std::size_t i = 0; i < N; ++i) out[i] = protocol::json_tree::find(*obj, keys[i]);
  return true;
}

// Missing or null: absent. False for a value of another kind.
bool read_opt_text(const JsonValue* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  const auto* s = v->as_string();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

}  // namespace

namespace sync_config {

kelo::Result<std::string, SyncConfigEncodeError> encode_sync_config(const SyncEndpointConfig& config) {
  for (const auto* field : {&config.endpoint_url, &config.cert_pin_hex, &config.invite_code})
    if (*field && !kelo::utf8::is_valid(**field)) return kelo::err(SyncConfigEncodeError{});
  PrettyJsonWriter w;
  w.begin_object();
  w.key("endpoint_url");
  w.optional_string(config.endpoint_url ? &*config.endpoint_url : nullptr);
  if (config.cert_pin_hex) {
    w.key("cert_pin_hex");
    w.string(*config.cert_pin_hex);
  }
  if (config.invite_code) {
    w.key("invite_code");
    w.string(*config.invite_code);
  }
  w.end_object();
  return w.take();
}

kelo::Result<SyncEndpointConfig, SyncConfigDecodeError> decode_sync_config(std::span<const std::uint8_t> bytes) {
  const auto doc = plain_json::parse_document(bytes, kMaxDepth);
  static constexpr std::array<std::string_view, 3> kKeys{"endpoint_url", "cert_pin_hex", "invite_code"};
  std::array<const JsonValue*, 3> v{};
  if (!doc || !members_of(*doc, kKeys, v)) return kelo::err(SyncConfigDecodeError{});
  SyncEndpointConfig out;
  if (!read_opt_text(v[0], out.endpoint_url) || !read_opt_text(v[1], out.cert_pin_hex) ||
      !read_opt_text(v[2], out.invite_code))
    return kelo::err(SyncConfigDecodeError{});
  if (!out.endpoint_url) return SyncEndpointConfig{};
  return out;
}

}  // namespace sync_config

namespace content_epoch {

std::string encode_content_epoch(std::uint64_t epoch) {
  std::string out = "{\"version\":";
  protocol::canonical_json::push_json_uint64(out, kRecordVersion);
  out += ",\"epoch\":";
  protocol::canonical_json::push_json_uint64(out, epoch);
  out.push_back('}');
  return out;
}

kelo::Result<std::uint64_t, ContentEpochDecodeError> decode_content_epoch(std::span<const std::uint8_t> bytes) {
  const auto doc = plain_json::parse_document(bytes, kMaxDepth);
  static constexpr std::array<std::string_view, 2> kKeys{"version", "epoch"};
  std::array<const JsonValue*, 2> v{};
  if (!doc || !members_of(*doc, kKeys, v)) return kelo::err(ContentEpochDecodeError{});
  const auto version = as_u64(v[0]);
  const auto epoch = as_u64(v[1]);
  if (!version || !epoch || *version != kRecordVersion) return kelo::err(ContentEpochDecodeError{});
  return *epoch;
}

}  // namespace content_epoch
}  // namespace kelo_format
