// The push of sealed blobs (with an optional new head) and the fetch of
// blob bodies, singly and in batches.
#include <string>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "plugins/sync/cycle/engine_wire.hpp"

namespace kelo_core::plugins::sync::engine {

namespace {

using kelo::err;
using wire::JsonValue;

// The span only borrows the string's bytes, so the string must outlive it. That is why push and
// download_blobs build their body in a named local that lives until the request returns.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Appends one quoted key and value with no comma, so the callers place the commas themselves. Free
// text must not pass through here: a quote or backslash in it would break the JSON.
void append_string(std::string& out, std::string_view key, std::string_view value) {
  // Keys and values here are hex and base64: nothing to escape.
  out += '"';
  out += key;
  out += "\":\"";
  out += value;
  out += '"';
}

PullError bad_pull() { return PullError::of(PullErrorKind::BadResponse); }
PushError bad_push() { return PushError::of(PushErrorKind::BadResponse); }

// The elements of an optional array member; absent is empty, another type
// is nothing.
std::optional<const JsonValue::Array*> array_member(const JsonValue& obj, std::string_view key) {
  // Static, so the pointer handed out for an absent member stays valid after the return. Any other
  // pointer leads into obj, which the caller must keep alive while it walks the array.
  static const JsonValue::Array kEmpty;
  const JsonValue* v = wire::member(obj, key);
  if (v == nullptr) return &kEmpty;
  const auto* arr = v->as_array();
  if (arr == nullptr) return std::nullopt;
  return arr;
}

// One malformed element refuses the whole reply as BadResponse, so the caller never sees a partly
// read list. An absent "results" still succeeds, with nothing accepted.
kelo::Result<PushOutcome, PushError> read_push_reply(std::span<const std::uint8_t> body) {
  auto obj = wire::read_object(body);
  if (!obj) return err(bad_push());
  auto results = array_member(*obj, "results");
  if (!results) return err(bad_push());
  PushOutcome out;
  out.accepted.reserve((*results)->size());
  for (const JsonValue& r : **results) {
    if (r.as_object() == nullptr) return err(bad_push());
    auto id = wire::hex_member<16>(r, "blob_id_hex");
    auto version = wire::as_u64(wire::member(r, "version"));
    if (!id || !version) return err(bad_push());
    out.accepted.emplace_back(*id, *version);
  }
  if (const JsonValue* head = wire::member(*obj, "head_id_hex")) {
    const std::string* text = head->as_string();
    if (text == nullptr) return err(bad_push());
    // An absent and an empty head id both leave out.head_id unset, which push_with_head takes as
    // no advance of the head. A value of another type, or hex that does not decode to 32 bytes,
    // refuses the reply.
    if (!text->empty()) {
      auto id = kelo::hex::decode_ci<32>(*text);
      if (!id) return err(bad_push());
      out.head_id = *id;
    }
  }
  return out;
}

// Both lists are optional, but an entry that cannot be read in either one fails the whole batch,
// including bodies already decoded.
kelo::Result<BlobBatch, PullError> read_batch_reply(std::span<const std::uint8_t> body) {
  auto obj = wire::read_object(body);
  if (!obj) return err(bad_pull());
  auto blobs = array_member(*obj, "blobs");
  auto omitted = array_member(*obj, "omitted");
  if (!blobs || !omitted) return err(bad_pull());
  BlobBatch batch;
  for (const JsonValue& b : **blobs) {
    if (b.as_object() == nullptr) return err(bad_pull());
    auto id = wire::hex_member<16>(b, "blob_id_hex");
    const std::string* ct = wire::as_str(wire::member(b, "ciphertext_b64"));
    if (!id || ct == nullptr) return err(bad_pull());
    auto bytes = kelo::base64::decode(*ct);
    if (!bytes) return err(bad_pull());
    batch.blobs.emplace_back(*id, std::move(*bytes));
  }
  for (const JsonValue& o : **omitted) {
    if (o.as_object() == nullptr) return err(bad_pull());
    auto id = wire::hex_member<16>(o, "blob_id_hex");
    if (!id) return err(bad_pull());
    // Stays empty when the entry names no code, which the choice below turns into Other. The view
    // borrows from obj, which lives until the return.
    std::string_view code;
    if (const JsonValue* c = wire::member(o, "error_code")) {
      const std::string* text = c->as_string();
      if (text == nullptr) return err(bad_pull());
      code = *text;
    }
    // A code unknown here becomes Other and does not fail the batch, so one unfamiliar reason does
    // not cost the blobs that were served.
    const OmitReason reason = code == "not_found"        ? OmitReason::NotFound
                              : code == "blob_reclaimed" ? OmitReason::Reclaimed
                                                         : OmitReason::Other;
    batch.omitted.emplace_back(*id, reason);
  }
  return batch;
}

}  // namespace

// Builds the JSON by hand, in a fixed member order. One tombstone at base version 3 without a head
// gives a "blobs" array of one object, with "base_version":3 as a bare number and "tombstone":true
// at its end; no blobs and no head give {"blobs":[]}.
std::string encode_push_body(std::span<const PushBlob> blobs, const std::optional<NewHead>& new_head) {
  std::string out = "{\"blobs\":[";
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const PushBlob& b = blobs[i];
    if (i != 0) out += ',';
    out += '{';
    append_string(out, "blob_id_hex", kelo::hex::encode_lower(b.blob_id));
    out += ",\"base_version\":" + std::to_string(b.base_version) + ',';
    append_string(out, "content_nonce_hex", kelo::hex::encode_lower(b.content_nonce));
    out += ',';
    append_string(out, "ciphertext_b64", kelo::base64::encode(b.ciphertext));
    // Written only when set, like the attachment id below: an ordinary blob carries neither
    // member.
    if (b.tombstone) out += ",\"tombstone\":true";
    if (b.attachment_id) {
      out += ',';
      append_string(out, "attachment_id_hex", kelo::hex::encode_lower(*b.attachment_id));
    }
    out += '}';
  }
  out += ']';
  // The head travels in the same request as the blobs, as a sibling of the array. Its previous
  // hash is what a head_stale refusal is about.
  if (new_head) {
    out += ",\"new_head\":{";
    append_string(out, "prev_head_hash_hex", kelo::hex::encode_lower(new_head->prev_head_hash));
    out += ',';
    append_string(out, "record_b64", kelo::base64::encode(new_head->record));
    out += '}';
  }
  out += '}';
  return out;
}

kelo::Result<PushOutcome, PushError> push(const SyncTransport& t, Bearer bearer, std::span<const PushBlob> blobs,
                                          const std::optional<NewHead>& new_head) {
  const std::string body = encode_push_body(blobs, new_head);
  auto resp = t.request(transport::HttpMethod::Post, "/sync/push", bytes_of(body), bearer);
  if (!resp) return err(PushError::of(resp.error()));
  switch (resp->status) {
    case 200: return read_push_reply(resp->body);
    case 401: return err(wire::unauthorized<PushError, PushErrorKind>(resp->body));
    case 403: return err(PushError::of(PushErrorKind::Frozen));
    // Only the exact code "head_stale" means the head lost. Any other 409, including one whose
    // body cannot be read and so yields an empty code, is reported as a stale blob.
    case 409:
      return err(PushError::of(wire::error_code(resp->body) == "head_stale" ? PushErrorKind::HeadStale
                                                                           : PushErrorKind::BlobStale));
    case 413: return err(PushError::of(PushErrorKind::PayloadTooLarge));
    case 429: return err(PushError::of(PushErrorKind::RateLimited));
    case 507: return err(PushError::of(PushErrorKind::QuotaExceeded));
    default: return err(bad_push());
  }
}

// Fetches one body, still sealed: it is decoded from base64 but not decrypted here. A 404 and a
// 410 stay separate errors, matching the NotFound and Reclaimed reasons of a batch.
kelo::Result<std::vector<std::uint8_t>, PullError> download_blob(const SyncTransport& t, Bearer bearer,
                                                                 const BlobId& id) {
  auto resp = t.request(transport::HttpMethod::Get, "/sync/blob?id=" + hex_lower(id), {}, bearer);
  if (!resp) return err(PullError::of(resp.error()));
  switch (resp->status) {
    case 200: {
      auto obj = wire::read_object(resp->body);
      if (!obj) return err(bad_pull());
      const std::string* ct = wire::as_str(wire::member(*obj, "ciphertext_b64"));
      if (ct == nullptr) return err(bad_pull());
      auto bytes = kelo::base64::decode(*ct);
      if (!bytes) return err(bad_pull());
      return std::move(*bytes);
    }
    case 401: return err(wire::unauthorized<PullError, PullErrorKind>(resp->body));
    case 404: return err(PullError::of(PullErrorKind::BlobNotFound));
    case 410: return err(PullError::of(PullErrorKind::BlobReclaimed));
    case 429: return err(PullError::of(PullErrorKind::RateLimited));
    default: return err(bad_pull());
  }
}

// The result has three shapes: an error, a batch, or success with an empty optional. An empty list
// of ids is still sent as a request.
kelo::Result<std::optional<BlobBatch>, PullError> download_blobs(const SyncTransport& t, Bearer bearer,
                                                                 std::span<const BlobId> ids) {
  std::string body = "{\"blob_ids_hex\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) body += ',';
    body += '"' + hex_lower(ids[i]) + '"';
  }
  body += "]}";
  auto resp = t.request(transport::HttpMethod::Post, "/sync/blobs", bytes_of(body), bearer);
  if (!resp) return err(PullError::of(resp.error()));
  switch (resp->status) {
    case 200: {
      auto batch = read_batch_reply(resp->body);
      if (!batch) return err(batch.error());
      return std::optional<BlobBatch>(std::move(*batch));
    }
    case 401: return err(wire::unauthorized<PullError, PullErrorKind>(resp->body));
    // A 404 or 405 here concerns the batch route and not a single blob, since missing blobs are
    // listed as omitted in a 200 reply. The empty optional lets the caller tell this from a batch
    // with nothing in it.
    case 404:
    case 405: return std::optional<BlobBatch>();
    case 429: return err(PullError::of(PullErrorKind::RateLimited));
    default: return err(bad_pull());
  }
}

// Walks the served list first and then the omitted one, so an id present in both counts as served.
// Nothing is returned for an id the reply did not mention. Each call is linear in the batch size.
std::optional<std::variant<BlobBatch::Served, OmitReason>> BlobBatch::outcome(const BlobId& id) const {
  for (const auto& [bid, bytes] : blobs)
    if (bid == id) return std::variant<Served, OmitReason>(std::in_place_index<0>, bytes);
  for (const auto& [bid, reason] : omitted)
    if (bid == id) return std::variant<Served, OmitReason>(std::in_place_index<1>, reason);
  return std::nullopt;
}

}  // namespace kelo_core::plugins::sync::engine
