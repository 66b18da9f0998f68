// The pull: one page of blob metadata with the vault head, and the walk of
// pages to the server's stable cursor.
#include <algorithm>
#include <string>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "plugins/sync/cycle/engine.hpp"
#include "plugins/sync/cycle/engine_wire.hpp"

namespace kelo_core::plugins::sync::engine {

namespace {

namespace vh = protocol::vault_head;
using kelo::err;
using wire::JsonValue;

constexpr std::string_view kTarget = "kelo_core::plugins::sync::engine";

PullError bad() { return PullError::of(PullErrorKind::BadResponse); }

// The status decides first, and the code in the body is consulted only for statuses not listed. A
// 403 naming "device_revoked" becomes DeviceRevoked, while a 410 is CursorExpired whatever its
// body says.
PullError by_status(std::uint16_t status, std::span<const std::uint8_t> body) {
  switch (status) {
    case 401: return wire::unauthorized<PullError, PullErrorKind>(body);
    case 410: return PullError::of(PullErrorKind::CursorExpired);
    case 429: return PullError::of(PullErrorKind::RateLimited);
    default: break;
  }
  const std::string code = wire::error_code(body);
  if (code == "unauthenticated") return PullError::of(PullErrorKind::Unauthenticated);
  if (code == "cursor_expired") return PullError::of(PullErrorKind::CursorExpired);
  if (code == "device_revoked") return PullError::of(PullErrorKind::DeviceRevoked);
  return bad();
}

// Id, nonce and version are required. One unreadable entry fails the whole page, so a caller never
// gets a list with silent gaps.
kelo::Result<std::optional<SyncMeta>, PullError> read_meta(const JsonValue& m) {
  if (m.as_object() == nullptr) return err(bad());
  SyncMeta meta;
  auto id = wire::hex_member<16>(m, "uuid_hex");
  auto nonce = wire::hex_member<24>(m, "content_nonce_hex");
  auto version = wire::as_u64(wire::member(m, "version"));
  if (!id || !nonce || !version) return err(bad());
  meta.blob_id = *id;
  meta.content_nonce = *nonce;
  meta.version = *version;
  // A missing size stays 0, but a size that is present and unreadable is an error.
  if (const JsonValue* size = wire::member(m, "size")) {
    auto n = wire::as_u64(size);
    if (!n) return err(bad());
    meta.size = *n;
  }
  // Missing and null both mean the blob has no attachment; any other value must be a full 32-byte
  // hex id.
  if (const JsonValue* att = wire::member(m, "attachment_id_hex"); att != nullptr && !att->is_null()) {
    auto a = wire::hex_member<32>(m, "attachment_id_hex");
    if (!a) return err(bad());
    meta.attachment_id = *a;
  }
  return meta;
}

// Reads the record at fixed offsets with no length check of its own, so the caller must test the
// length first. Only the signer id, the format byte and the cause are logged.
void warn_signer_unresolved(std::span<const std::uint8_t> record, head_authority::HeadOpenError cause) {
  const auto signer = record.subspan(vh::kSignerIdOffset).first<16>();
  kelo::log::warn(kTarget, "the head names a device this vault context cannot verify; fetching the device-binding store",
                  {{"stage", "sync_pull"},
                   {"event", "head_signer_unresolved"},
                   {"cause", cause == head_authority::HeadOpenError::SignatureMismatch ? "signature_mismatch"
                                                                                       : "author_unknown"},
                   {"format", static_cast<std::uint64_t>(record[vh::kSignatureFormatOffset])},
                   {"signer", hex_lower(signer)}});
}

// Fills the page's head or unverified head id, or refuses the page.
kelo::Result<void, PullError> check_head(const PullRequest& req, const JsonValue& head, PullPage& page) {
  if (head.as_object() == nullptr) return err(bad());
  const std::string* record_b64 = wire::as_str(wire::member(head, "record_b64"));
  if (record_b64 == nullptr) return err(bad());
  auto record = kelo::base64::decode(*record_b64);
  if (!record) return err(bad());
  // Computed from the decoded bytes. This value, not the served text, is what the page carries on.
  const Id32 computed = vh::compute_head_id(*record);
  auto served = wire::hex_member<32>(head, "head_id_hex");
  if (!served) return err(bad());
  // The id decides before the opening does: a server that swaps records
  // under an id is told apart from a head we cannot read, and no signature
  // is checked for a record the server itself misnames.
  if (*served != computed) return err(PullError::of(PullErrorKind::HeadIdMismatch));
  auto opened = req.authority.open_with(*record, req.extra_signers);
  if (!opened) {
    // Covers every opening failure, Invalid included. The page then has no head and no rollback
    // check was made; only the id is passed on, so callers must not treat it as verified.
    if (req.tolerate_unopened_head) {
      page.unverified_head_id = computed;
      return {};
    }
    const auto e = opened.error();
    // The length test has to come before the index into the record. Only a device-signed record
    // can be cured by learning more devices, so the rest become HeadInvalid.
    if (e != head_authority::HeadOpenError::Invalid && record->size() > vh::kSignatureFormatOffset &&
        (*record)[vh::kSignatureFormatOffset] == vh::kModeDevice) {
      warn_signer_unresolved(*record, e);
      return err(PullError::of(PullErrorKind::HeadSignerUnknown));
    }
    return err(PullError::of(PullErrorKind::HeadInvalid));
  }
  VvComparison cmp = VvComparison::NotAhead;
  // With no history of its own the caller cannot notice a rollback, so the head is accepted and
  // marked EmptyCaller for the caller to judge.
  if (req.version_vector.empty()) {
    cmp = VvComparison::EmptyCaller;
  } else {
    switch (vh::vv_dominance(req.version_vector, opened->version_vector)) {
      // The caller has already seen everything in this head and more, so the server is serving an
      // older state. For example, a caller at 5 for its one device refuses a head that says 4.
      case vh::VvDominance::Dominates: return err(PullError::of(PullErrorKind::RollbackRejected));
      case vh::VvDominance::Concurrent: cmp = VvComparison::Concurrent; break;
      case vh::VvDominance::Empty: cmp = VvComparison::EmptyCaller; break;
      case vh::VvDominance::NotAhead: break;
    }
  }
  // The opened head and the record are moved out here, so this must stay the last use of both.
  page.head = VerifiedHead{std::move(*opened), std::move(*record), computed, cmp};
  return {};
}

}  // namespace

std::string_view to_string(PullErrorKind k) noexcept {
  return KELO_ENUM_NAMES(PullErrorKind, KELO_SYNC_PULL_ERROR_KINDS).name(k, "BadResponse");
}
std::string_view to_string(PushErrorKind k) noexcept {
  return KELO_ENUM_NAMES(PushErrorKind, KELO_SYNC_PUSH_ERROR_KINDS).name(k, "BadResponse");
}

std::string hex_lower(std::span<const std::uint8_t, 16> id) { return kelo::hex::encode_lower(id); }

// The head is checked before the metadata is read, so a page with a refused head yields no entries
// at all.
kelo::Result<PullPage, PullError> pull_page(const PullRequest& req) {
  std::string path = "/sync/pull?cursor=" + std::to_string(req.cursor);
  if (req.reconcile) path += "&reconcile=1";
  auto resp = req.transport.request(transport::HttpMethod::Get, path, {}, req.bearer);
  if (!resp) return err(PullError::of(resp.error()));
  if (resp->status != 200) return err(by_status(resp->status, resp->body));

  auto body = wire::read_object(resp->body);
  if (!body) return err(bad());
  PullPage page;
  auto next = wire::as_u64(wire::member(*body, "next_cursor"));
  if (!next) return err(bad());
  page.next_cursor = *next;
  if (const JsonValue* head = wire::member(*body, "head"); head != nullptr && !head->is_null()) {
    if (auto checked = check_head(req, *head, page); !checked) return err(checked.error());
  }
  if (const JsonValue* metas = wire::member(*body, "metas")) {
    const auto* list = metas->as_array();
    if (list == nullptr) return err(bad());
    page.all.reserve(list->size());
    for (const JsonValue& m : *list) {
      auto meta = read_meta(m);
      if (!meta) return err(meta.error());
      const auto known = req.known_nonces.find((*meta)->blob_id);
      // A blob counts as changed when its id is unknown or its nonce differs; the version plays no
      // part. This copy must be taken before the next line moves the entry away.
      if (known == req.known_nonces.end() || known->second != (*meta)->content_nonce) page.changed.push_back(**meta);
      page.all.push_back(std::move(**meta));
    }
  }
  return page;
}

// Any failing page fails the whole walk, and what earlier pages gathered is discarded.
kelo::Result<PullPage, PullError> pull_to_stable(const PullRequest& req) {
  // Keyed by id: std::array orders by unsigned bytes, the order returned.
  std::map<BlobId, SyncMeta> changed;
  std::map<BlobId, SyncMeta> all;
  PullPage out;
  // The copy shares the caller's transport, authority and nonce map by reference; only its cursor
  // changes between pages.
  PullRequest page_req = req;
  for (std::size_t pages = 0;; ++pages) {
    if (pages >= kMaxPullPages) return err(bad());
    auto page = pull_page(page_req);
    if (!page) return err(page.error());
    for (auto& m : page->changed) changed.insert_or_assign(m.blob_id, m);
    for (auto& m : page->all) all.insert_or_assign(m.blob_id, m);
    // Counts distinct ids after merging, so an id repeated across pages is counted once. Repeats
    // without end are stopped by the page bound instead.
    if (all.size() > kMaxPullRecords) return err(bad());
    // A page without a head leaves the earlier one in place, so the result holds the last head
    // served.
    if (page->head) out.head = std::move(page->head);
    if (page->unverified_head_id) out.unverified_head_id = page->unverified_head_id;
    out.next_cursor = page->next_cursor;
    // The page is merged before this test, so the last one counts too. Starting at 0 with replies
    // 40, 75 and 75, the third request stops the walk. A cursor that goes backwards also ends it.
    if (page->next_cursor <= page_req.cursor) break;
    page_req.cursor = page->next_cursor;
  }
  out.changed.reserve(changed.size());
  for (auto& [id, m] : changed) out.changed.push_back(std::move(m));
  out.all.reserve(all.size());
  for (auto& [id, m] : all) out.all.push_back(std::move(m));
  return out;
}

}  // namespace kelo_core::plugins::sync::engine
