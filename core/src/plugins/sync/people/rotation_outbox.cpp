#include "plugins/sync/people/rotation_outbox.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo_core/sync_state.hpp"
#include "json_document.hpp"

namespace kelo_core::plugins::sync::rotation_outbox {

namespace {

namespace fs = std::filesystem;
using protocol::json_tree::JsonValue;
using Members = std::map<std::string_view, const JsonValue*>;
using Ordered = nlohmann::ordered_json;

constexpr std::size_t kMaxDepth = 8;

Ordered text_list(const std::vector<std::string>& texts) {
  Ordered out = Ordered::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

Ordered retirement_json(const RetirementObligation& r) {
  Ordered out = Ordered::object();
  out["retired_epoch"] = r.retired_epoch;
  out["replacement_epoch"] = r.replacement_epoch;
  out["reclaim_sync_ids_hex"] = text_list(r.reclaim_sync_ids_hex);
  return out;
}

std::optional<std::uint64_t> u64_of(const JsonValue* v) {
  if (!v) return std::nullopt;
  const auto* i = v->as_integer();
  if (!i || i->negative) return std::nullopt;  // "-0" is no unsigned count either
  return i->magnitude;
}

std::optional<std::string> text_of(const JsonValue* v) {
  if (!v) return std::nullopt;
  const auto* s = v->as_string();
  if (!s) return std::nullopt;
  return *s;
}

// Absent reads as empty; present must be an array of strings.
std::optional<std::vector<std::string>> texts_of(const JsonValue* v, bool required) {
  if (!v) {
    if (required) return std::nullopt;
    return std::vector<std::string>{};
  }
  const auto* a = v->as_array();
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    const auto* s = e.as_string();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::optional<RetirementObligation> retirement_of(const JsonValue& v) {
  const auto m = json_document::members_of(v);
  if (!m) return std::nullopt;
  RetirementObligation r;
  const auto retired = u64_of(json_document::member(*m, "retired_epoch"));
  const auto replacement = u64_of(json_document::member(*m, "replacement_epoch"));
  auto ids = texts_of(json_document::member(*m, "reclaim_sync_ids_hex"), /*required=*/true);
  if (!retired || !replacement || !ids) return std::nullopt;
  r.retired_epoch = *retired;
  r.replacement_epoch = *replacement;
  r.reclaim_sync_ids_hex = std::move(*ids);
  return r;
}

std::optional<PendingRotationPackage> package_of(const JsonValue& v) {
  const auto m = json_document::members_of(v);
  if (!m) return std::nullopt;
  auto person = text_of(json_document::member(*m, "person_id_hex"));
  auto package = text_of(json_document::member(*m, "package_b64"));
  if (!person || !package) return std::nullopt;
  return PendingRotationPackage{std::move(*person), std::move(*package)};
}

template <class T, class F>
std::optional<std::vector<T>> list_of(const JsonValue* v, bool required, F&& each) {
  if (!v) {
    if (required) return std::nullopt;
    return std::vector<T>{};
  }
  const auto* a = v->as_array();
  if (!a) return std::nullopt;
  std::vector<T> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto item = each(e);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

fs::path outbox_path(const fs::path& root) { return root / kOutboxFileName; }

std::optional<std::string> encode_outbox(const RotationOutbox& record) {
  Ordered out = Ordered::object();
  out["version"] = record.version;
  out["account_hash_hex"] = record.account_hash_hex;
  out["retired_epoch"] = record.retired_epoch;
  out["replacement_epoch"] = record.replacement_epoch;
  if (!record.reclaim_sync_ids_hex.empty()) out["reclaim_sync_ids_hex"] = text_list(record.reclaim_sync_ids_hex);
  if (record.removed_person_id_hex) out["removed_person_id_hex"] = *record.removed_person_id_hex;
  Ordered pending = Ordered::array();
  for (const auto& p : record.pending) {
    Ordered item = Ordered::object();
    item["person_id_hex"] = p.person_id_hex;
    item["package_b64"] = p.package_b64;
    pending.push_back(std::move(item));
  }
  out["pending"] = std::move(pending);
  if (!record.inherited_removals.empty()) out["inherited_removals"] = text_list(record.inherited_removals);
  if (!record.inherited_retirements.empty()) {
    Ordered list = Ordered::array();
    for (const auto& r : record.inherited_retirements) list.push_back(retirement_json(r));
    out["inherited_retirements"] = std::move(list);
  }
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

std::optional<RotationOutbox> decode_outbox(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto tree = json_document::parse_whole(bytes, kMaxDepth);
  if (!tree) return std::nullopt;
  const auto m = json_document::members_of(*tree);
  if (!m) return std::nullopt;
  const auto field = [&](std::string_view key) { return json_document::member(*m, key); };

  RotationOutbox r;
  const auto version = u64_of(field("version"));
  auto account = text_of(field("account_hash_hex"));
  const auto retired = u64_of(field("retired_epoch"));
  const auto replacement = u64_of(field("replacement_epoch"));
  if (!version || !account || !retired || !replacement) return std::nullopt;
  r.version = *version;
  r.account_hash_hex = std::move(*account);
  r.retired_epoch = *retired;
  r.replacement_epoch = *replacement;

  auto reclaim = texts_of(field("reclaim_sync_ids_hex"), false);
  if (!reclaim) return std::nullopt;
  r.reclaim_sync_ids_hex = std::move(*reclaim);
  if (const auto* removed = field("removed_person_id_hex"); removed && !removed->is_null()) {
    auto t = text_of(removed);
    if (!t) return std::nullopt;
    r.removed_person_id_hex = std::move(*t);
  }
  auto pending = list_of<PendingRotationPackage>(field("pending"), true, package_of);
  if (!pending) return std::nullopt;
  r.pending = std::move(*pending);
  auto removals = texts_of(field("inherited_removals"), false);
  if (!removals) return std::nullopt;
  r.inherited_removals = std::move(*removals);
  auto retirements = list_of<RetirementObligation>(field("inherited_retirements"), false, retirement_of);
  if (!retirements) return std::nullopt;
  r.inherited_retirements = std::move(*retirements);
  return r;
}

OutboxResult<std::optional<RotationOutbox>> read_rotation_outbox(const kelo_format::VaultIo& io, const fs::path& root) {
  const fs::path path = outbox_path(root);
  if (auto st = io.stat(path); st && *st && (*st)->len > kMaxOutboxBytes) return kelo::err(SyncDeviceError::Internal);
  auto bytes = io.read(path);
  if (!bytes) {
    if (bytes.error() == kelo_format::IoFailureKind::NotFound) return std::optional<RotationOutbox>{};
    return kelo::err(SyncDeviceError::Internal);
  }
  if (bytes->size() > kMaxOutboxBytes) return kelo::err(SyncDeviceError::Internal);
  auto record = decode_outbox(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return kelo::err(SyncDeviceError::Internal);
  if (record->version != kOutboxVersion) return std::optional<RotationOutbox>{};
  return std::optional<RotationOutbox>(std::move(*record));
}

OutboxResult<void> write_rotation_outbox(const kelo_format::VaultIo& io, const fs::path& root,
                                         const RotationOutbox& record) {
  auto text = encode_outbox(record);
  if (!text) return kelo::err(SyncDeviceError::Internal);
  if (!io.write(outbox_path(root), kelo_format::Bytes(text->begin(), text->end()),
                kelo_format::WriteOptions::vault_file()))
    return kelo::err(SyncDeviceError::Internal);
  return {};
}

OutboxResult<void> remove_rotation_outbox(const kelo_format::VaultIo& io, const fs::path& root) {
  auto removed = io.remove_file(outbox_path(root));
  if (!removed && removed.error() != kelo_format::IoFailureKind::NotFound) return kelo::err(SyncDeviceError::Internal);
  return {};
}

OutboxResult<void> record_rotation_outbox(const kelo_format::VaultIo& io, const fs::path& root, RotationOutbox next) {
  std::optional<RotationOutbox> on_disk;
  KELO_TRY(on_disk, read_rotation_outbox(io, root));
  if (on_disk) {
    // A later rotation's record is never replaced by an earlier one.
    if (on_disk->replacement_epoch > next.replacement_epoch) return {};
    next.inherited_removals = std::move(on_disk->inherited_removals);
    if (on_disk->removed_person_id_hex) next.inherited_removals.push_back(std::move(*on_disk->removed_person_id_hex));
    next.inherited_retirements = std::move(on_disk->inherited_retirements);
    if (on_disk->retired_epoch != 0 && !on_disk->reclaim_sync_ids_hex.empty())
      next.inherited_retirements.push_back(RetirementObligation{on_disk->retired_epoch, on_disk->replacement_epoch,
                                                                std::move(on_disk->reclaim_sync_ids_hex)});
  }
  return write_rotation_outbox(io, root, next);
}

OutboxResult<void> record_rotation_outbox_for_delivery(const kelo_format::VaultIo& io, const fs::path& root,
                                                       const RotationRecordRequest& req) {
  auto sync_state = state::read_sync_state(io, root);
  if (!sync_state) return kelo::err(SyncDeviceError::Internal);
  if (!sync_state->account_hash_hex || sync_state->account_hash_hex->empty()) return {};

  RotationOutbox next;
  next.account_hash_hex = kelo::hex::encode_lower(req.vault_account_hash);
  next.retired_epoch = req.new_epoch == 0 ? 0 : req.new_epoch - 1;
  next.replacement_epoch = req.new_epoch;
  next.reclaim_sync_ids_hex = req.retired_sync_ids;
  next.removed_person_id_hex = req.removed_person_id_hex;
  next.pending.reserve(req.deliveries.size());
  for (const auto& d : req.deliveries) {
    auto frame = protocol::person_invite::encode_signed_group_package(d.package);
    if (!frame) return kelo::err(SyncDeviceError::Internal);
    next.pending.push_back({d.person_id_hex, kelo::base64::encode(*frame)});
  }
  return record_rotation_outbox(io, root, std::move(next));
}

}  // namespace kelo_core::plugins::sync::rotation_outbox
