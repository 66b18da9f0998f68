/*
 * Brings the person's private assistant state for the active vault into line between this device's
 * cache and the profile the server keeps. A run takes the write lock, reads the cache, fetches and
 * merges the server's record, then rewrites the cache and uploads only where something changed.
 * The merge handles personality, pinned owner code, memory and chats separately, and reuses sealed
 * catalogs and conversations that equal one side, so that unchanged content compares equal as
 * text. A catalog or conversation that the merge has to open and cannot fails the run before
 * anything is written.
 */
#include "plugins/sync/people/person_ai_sync.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/json_wipe.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/memory.hpp"
#include "kelo_core/vault_paths.hpp"
#include "kelo_core/plugins/chats/store.hpp"
#include "kelo_core/plugins/memory/store.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/chat_conversation.hpp"
#include "plugins/sync/cycle/conflict.hpp"
#include "plugins/sync/cycle/cycle_finish.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/records/agent_memory_catalog_blob.hpp"
#include "protocol/records/chats_blob.hpp"
#include "protocol/records/chats_catalog_blob.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"

namespace kelo_core::plugins::sync::person_ai_sync {

namespace fs = std::filesystem;
namespace pai = memory::person_ai;
using kelo::err;
using protocol::aead::AadVersion;
using protocol::subkey::VaultPurpose;
using Files = std::map<std::string, std::string>;

namespace {

constexpr std::string_view kLogTarget = "kelo_core::sync::person_ai";
constexpr std::size_t kMaxMetaBytes = 1u << 20;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::optional<std::vector<std::uint8_t>> unhex(const std::string& value) { return kelo::hex::decode_ci_vec(value); }

// ---- personality

std::uint64_t newest_directive(const memory::PersonalityView& v) {
  std::uint64_t n = 0;
  for (const auto& d : v.directives) n = std::max(n, d.updated_at);
  return n;
}

// None for a side without one; a side whose JSON does not parse fails.
kelo::Result<std::optional<memory::PersonalityView>, Failed> personality_of(const PersonAiState& s) {
  auto bytes = s.personality();
  if (!bytes) return std::optional<memory::PersonalityView>();
  // The decoded plaintext is copied into a SecretBytes and the first buffer cleared before
  // parsing, so a failed parse does not leave that buffer behind either.
  kelo::SecretBytes plain(bytes->begin(), bytes->end());
  kelo::secure_wipe(bytes->data(), bytes->size());
  auto view = memory::parse_personality(text_of(plain));
  if (!view) return err(Failed{});
  return std::optional(std::move(*view));
}

// Picks one whole side by its newest directive; the directives of the two are not mixed. With
// newest times 5 here and 7 on the server the server's personality is taken, with 7 and 7 the
// local one. A side without a personality loses to one that has it, and a side that does not parse
// fails the merge even if the other is good.
kelo::Result<std::optional<std::string>, Failed> merge_personality(const PersonAiState& local,
                                                                   const PersonAiState& remote) {
  auto mine = personality_of(local);
  auto theirs = personality_of(remote);
  if (!mine || !theirs) return err(Failed{});
  const memory::PersonalityView* winner = nullptr;
  if (!*mine) {
    if (*theirs) winner = &**theirs;
  } else if (!*theirs) {
    winner = &**mine;
  } else {
    winner = newest_directive(**theirs) > newest_directive(**mine) ? &**theirs : &**mine;
  }
  if (!winner) return std::optional<std::string>();
  std::string json = memory::personality_json(*winner);
  std::string hex = kelo::hex::encode_lower(bytes_of(json));
  kelo::wipe_string(json);
  return std::optional(std::move(hex));
}

// ---- catalogs

template <class Catalog, class Open, class Parse>
kelo::Result<Catalog, Failed> decode_catalog(const Files& files, std::string_view name, Open&& open, Parse&& parse) {
  auto it = files.find(std::string(name));
  // No file means an empty catalog, not a failure, so that side merges as if it held no rows. Bad
  // hex, a blob that does not open and text that does not parse all fail, since reading them as
  // empty would hide that side's entries from the merge.
  if (it == files.end()) return Catalog{};
  auto blob = unhex(it->second);
  if (!blob) return err(Failed{});
  auto plain = open(*blob);
  if (!plain) return err(Failed{});
  auto catalog = parse(text_of(*plain));
  if (!catalog) return err(Failed{});
  return std::move(*catalog);
}

// The merged catalog's hex: a side's own sealed bytes when the merge left
// that side as it was, else a fresh seal.
template <class Catalog, class Seal, class Serialise>
kelo::Result<std::optional<std::string>, Failed> catalog_hex(const Catalog& merged, const Catalog& local,
                                                             const Catalog& remote, const Files& local_files,
                                                             const Files& remote_files, std::string_view name,
                                                             Seal&& seal, Serialise&& serialise) {
  if (merged.empty()) return std::optional<std::string>();
  // at() cannot miss here: merged is not empty, and decode_catalog gives a non-empty catalog only
  // when the file was found. Local is tested first, so its bytes are kept when both sides equal
  // the merge.
  if (merged == local) return std::optional(local_files.at(std::string(name)));
  if (merged == remote) return std::optional(remote_files.at(std::string(name)));
  std::string json = serialise(merged);
  auto blob = seal(bytes_of(json));
  kelo::wipe_string(json);
  if (!blob) return err(Failed{});
  return std::optional(kelo::hex::encode_lower(*blob));
}

// ---- conversations

kelo::Result<std::string, Failed> merge_conversation(const std::string& id_hex, const std::string& mine,
                                                     const std::string& theirs, AadVersion version,
                                                     std::span<const std::uint8_t, 32> key,
                                                     const protocol::types::AccountNumberHash& vault_id) {
  namespace cc = chat_conversation;
  const auto id = kelo::hex::decode_lower<16>(id_hex);
  if (!id) return err(Failed{});
  auto a_blob = unhex(mine);
  auto b_blob = unhex(theirs);
  if (!a_blob || !b_blob) return err(Failed{});
  auto a = cc::decode_conversation_blob(version, key, vault_id, *id, *a_blob);
  auto b = cc::decode_conversation_blob(version, key, vault_id, *id, *b_blob);
  if (!a || !b) return err(Failed{});
  const auto ids = conflict::merge_chats_turns(a->turn_ids, b->turn_ids);
  std::map<std::string, nlohmann::json> a_turns, b_turns;
  // Turns and ids are parallel lists; keyed by id, the turn bodies can be looked up in the merged
  // order. An id that occurs twice on one side keeps its last body.
  for (std::size_t i = 0; i < a->turn_ids.size(); ++i) a_turns[a->turn_ids[i]] = a->turns[i];
  for (std::size_t i = 0; i < b->turn_ids.size(); ++i) b_turns[b->turn_ids[i]] = b->turns[i];
  // Each id once, at its first place, whatever the two orders were.
  const auto turns = conflict::assemble_turns(ids, a_turns, b_turns);
  const auto title = a->title_derived_from ? a->title_derived_from : b->title_derived_from;
  auto merged = cc::conversation_document(turns, title);
  std::string out;
  // The comparison is made on rebuilt documents, not on sealed text. When the merge adds nothing
  // to one side, that side's stored hex is returned unchanged, so a later comparison of the
  // strings finds no difference; when both match, the local one is kept.
  if (merged == cc::conversation_document(a->turns, a->title_derived_from)) {
    out = mine;
  } else if (merged == cc::conversation_document(b->turns, b->title_derived_from)) {
    out = theirs;
  } else {
    std::string json = merged.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    auto sealed = protocol::chats_blob::encode_chats_blob_versioned(version, key, vault_id, *id, bytes_of(json));
    kelo::wipe_string(json);
    if (!sealed) {
      // The merged document holds chat text in clear, so it is wiped on this early return as well
      // as on the normal one.
      kelo::wipe_json_strings(merged);
      return err(Failed{});
    }
    out = kelo::hex::encode_lower(*sealed);
  }
  kelo::wipe_json_strings(merged);
  return out;
}

// Two states alike for the server: the pending lists are local to each
// device and never read back from a profile.
bool same_for_server(const PersonAiState& a, const PersonAiState& b) {
  if (a.v != b.v || a.personality_hex != b.personality_hex || a.owner_identity_code != b.owner_identity_code)
    return false;
  // Filters copies of both file maps, so a pending list that changed on this device does not by
  // itself cause an upload.
  auto shared = [](const Files& f) {
    Files out;
    for (const auto& [k, v] : f)
      if (!k.starts_with("pending-")) out.emplace(k, v);
    return out;
  };
  return shared(a.files) == shared(b.files);
}

}  // namespace

// An empty code counts as absent on either side. A local code is kept whatever the server sends,
// so the server can only fill in a missing pin: local A with remote B gives A, local none with
// remote B gives B.
std::optional<std::string> merge_owner_identity_code(const std::optional<std::string>& local,
                                                     const std::optional<std::string>& remote) {
  const bool mine = local && !local->empty();
  const bool theirs = remote && !remote->empty();
  if (mine) {
    if (theirs && *remote != *local)
      kelo::log::warn(kLogTarget,
                      "the person profile carries a different pinned owner identity than this device holds; keeping "
                      "the local pin and refusing to re-point the trust anchor",
                      {});
    return local;
  }
  if (theirs) return remote;
  return std::nullopt;
}

// Starts from an empty state, so besides personality and pin only these survive: local pending
// lists, the two merged catalogs, and files named by a live row of a merged catalog. A file that
// no row names is dropped, whichever side held it. The key and vault id must be those both sides
// were sealed with, as the catalogs of both are opened here.
kelo::Result<PersonAiState, Failed> merge_person_ai(const PersonAiState& local, PersonAiState remote,
                                                    AadVersion version, std::span<const std::uint8_t, 32> profile_key,
                                                    const protocol::types::AccountNumberHash& vault_id) {
  PersonAiState out;
  auto personality = merge_personality(local, remote);
  if (!personality) return err(Failed{});
  out.personality_hex = std::move(*personality);
  out.owner_identity_code = merge_owner_identity_code(local.owner_identity_code, remote.owner_identity_code);
  for (const auto& [k, v] : local.files)
    if (k.size() >= 8 && k.starts_with("pending-")) out.files.emplace(k, v);

  // Memory: entry files are carried as they are, never opened.
  {
    const auto key = protocol::subkey::derive_subkey_versioned(profile_key, version, VaultPurpose::AgentMemoryCatalogKey);
    const std::string name(memory::kCatalogFile);
    auto open = [&](const std::vector<std::uint8_t>& b) {
      return protocol::agent_memory_catalog_blob::decode_agent_memory_catalog_blob_versioned(version, key.span(),
                                                                                             vault_id, b);
    };
    auto mine = decode_catalog<memory::MemoryCatalog>(local.files, name, open, memory::parse_catalog);
    auto theirs = decode_catalog<memory::MemoryCatalog>(remote.files, name, open, memory::parse_catalog);
    if (!mine || !theirs) return err(Failed{});
    const auto merged = conflict::merge_memory_catalog(*mine, *theirs);
    auto seal = [&](std::span<const std::uint8_t> p) {
      return protocol::agent_memory_catalog_blob::encode_agent_memory_catalog_blob_versioned(version, key.span(),
                                                                                             vault_id, p);
    };
    auto hex = catalog_hex(merged, *mine, *theirs, local.files, remote.files, name, seal, memory::serialise_catalog);
    if (!hex) return err(Failed{});
    if (*hex) out.files[name] = std::move(**hex);
    for (const auto& [id, row] : merged) {
      // A deleted row stays in the merged catalog as a marker while its entry file is left out, so
      // a side that still has the file does not bring it back.
      if (row.deleted_at) continue;
      const std::string path = std::string(memory::kMemoriesDir) + "/" + id;
      auto a = local.files.find(path);
      auto b = remote.files.find(path);
      if (a == local.files.end() && b == remote.files.end()) continue;
      if (a == local.files.end()) {
        out.files[path] = b->second;
      } else if (b == remote.files.end()) {
        out.files[path] = a->second;
      } else {
        const auto r = theirs->find(id);
        const auto l = mine->find(id);
        // A missing local row counts as version 0. Version 3 here and 4 on the server takes the
        // server's file; 4 and 4, or no server row, keeps the local one.
        const std::uint64_t local_version = l == mine->end() ? 0 : l->second.version;
        out.files[path] = r != theirs->end() && r->second.version > local_version ? b->second : a->second;
      }
    }
  }

  // Chats.
  {
    const auto catalog_key = protocol::subkey::derive_subkey_versioned(profile_key, version, VaultPurpose::ChatsCatalogKey);
    const auto chats_key = protocol::subkey::derive_subkey_versioned(profile_key, version, VaultPurpose::ChatsKey);
    const std::string name(chats::kCatalogFile);
    auto open = [&](const std::vector<std::uint8_t>& b) {
      return protocol::chats_catalog_blob::decode_chats_catalog_blob_versioned(version, catalog_key.span(), vault_id, b);
    };
    auto mine = decode_catalog<chats::ChatsCatalog>(local.files, name, open, chats::parse_catalog);
    auto theirs = decode_catalog<chats::ChatsCatalog>(remote.files, name, open, chats::parse_catalog);
    if (!mine || !theirs) return err(Failed{});
    const auto merged = conflict::merge_chats_catalog(*mine, *theirs);
    auto seal = [&](std::span<const std::uint8_t> p) {
      return protocol::chats_catalog_blob::encode_chats_catalog_blob_versioned(version, catalog_key.span(), vault_id, p);
    };
    auto hex = catalog_hex(merged, *mine, *theirs, local.files, remote.files, name, seal, chats::serialise_catalog);
    if (!hex) return err(Failed{});
    if (*hex) out.files[name] = std::move(**hex);
    for (const auto& [id, entry] : merged) {
      if (entry.deleted_at) continue;
      const std::string path = std::string(chats::kConversationsDir) + "/" + id;
      auto a = local.files.find(path);
      auto b = remote.files.find(path);
      if (a == local.files.end() && b == remote.files.end()) continue;
      if (a == local.files.end()) {
        out.files[path] = b->second;
      } else if (b == remote.files.end()) {
        out.files[path] = a->second;
      } else {
        // Unlike memory entries, two copies of a conversation are opened and merged by turn, so
        // the result can hold turns from both sides. One that cannot be opened fails the whole
        // merge, and neither copy is overwritten.
        auto value = merge_conversation(id, a->second, b->second, version, chats_key.span(), vault_id);
        if (!value) return err(Failed{});
        out.files[path] = std::move(*value);
      }
    }
  }
  return out;
}

kelo::Result<std::optional<kelo::SecretBytes>, Failed> ProfileServer::read(kelo::runtime::Runtime& rt,
                                                                           const HostCtx& host,
                                                                           const kelo_format::VaultIo& io,
                                                                           const VaultRuntimeState& state) const {
  auto plain = person_account::person_profile_open_from_host(rt, host, io, state);
  // Every sync error becomes Failed, but a profile the server does not have passes through as an
  // empty optional, which the caller must tell apart.
  if (!plain) return err(Failed{});
  return std::move(*plain);
}

kelo::Result<void, Failed> ProfileServer::write(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                const kelo_format::VaultIo& io, const VaultRuntimeState& state,
                                                std::span<const std::uint8_t> plaintext) const {
  if (!person_account::person_profile_write_from_host(rt, host, io, state, plaintext)) return err(Failed{});
  return {};
}

const ProfileServer& host_profile_server() {
  static const ProfileServer server;
  return server;
}

kelo::Result<void, Failed> person_ai_sync_from_host(kelo::runtime::Runtime& rt, const HostCtx& host,
                                                    const kelo_format::VaultIo& io, VaultRuntimeState& state,
                                                    const ProfileServer& server) {
  if (!pai::person_ai_is_private(state)) return {};
  // Taken before the cache is read and kept until return, across both server requests, so that
  // another holder of this lock cannot change the cache between the read and the write-back.
  auto lock = pai::lock_write();
  const auto profile = state.clone_person_profile();
  if (!profile) return err(Failed{});
  const auto data = host.app_data_dir();
  if (!data) return err(Failed{});
  const fs::path root = paths::active_vault_root_from_base(*data, state.active_vault_id());

  // One byte beyond the cap is requested so that a larger file shows itself: 1048576 bytes pass,
  // 1048577 are refused. The lower bound of 4 must hold before first(4) is taken.
  auto meta = io.read_prefix(root / "vault.meta", kMaxMetaBytes + 1);
  if (!meta || meta->size() < 4 || meta->size() > kMaxMetaBytes) return err(Failed{});
  const std::string_view magic = text_of(std::span(*meta).first(4));
  if (magic != "KLV1" && magic != "NTV5" && magic != "NTV6" && magic != "NTV7" && magic != "NTV8")
    return err(Failed{});
  auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(*meta);
  if (!parsed) return err(Failed{});
  // The magic selects the version under which subkeys are derived and blobs are opened and sealed:
  // KLV1 gives V0_1, the four NTV forms give V0_2.
  const AadVersion version = magic == "KLV1" ? AadVersion::V0_1 : AadVersion::V0_2;
  const auto vault_id = parsed->account_number_hash;
  const auto key = profile->profile_key.span();

  auto cached = pai::read_person_ai_state(io, root, profile->profile_id, key, vault_id);
  // An unreadable cache stops the run, because treating it as empty would let the merged state
  // overwrite it. Any other outcome without a record starts from an empty state.
  if (cached.outcome == pai::CacheRead::Unreadable) return err(Failed{});
  PersonAiState local = cached.outcome == pai::CacheRead::Record ? std::move(cached.state) : PersonAiState{};

  bool seeded = false;
  // The pin from the sync state only fills a gap, and a sync state that cannot be read just means
  // no seed. Seeding comes before the merge so that this pin counts as local and wins over a
  // different one from the server.
  if (auto sync_state = sync::state::read_sync_state(io, root); sync_state) {
    if ((!local.owner_identity_code || local.owner_identity_code->empty()) && sync_state->owner_identity_code &&
        !sync_state->owner_identity_code->empty()) {
      local.owner_identity_code = sync_state->owner_identity_code;
      seeded = true;
    }
  }
  // The state as it is on disk, for the no-change test: the seeded pin is
  // this run's own change.
  const PersonAiState on_disk = [&] {
    PersonAiState s = local;
    if (seeded) s.owner_identity_code.reset();
    return s;
  }();

  auto fetched = server.read(rt, host, io, state);
  if (!fetched) return err(Failed{});
  std::optional<PersonAiState> remote;
  // Noted before the plaintext is released below. A served blob that does not decode leaves remote
  // empty, just as a missing profile does, and only this flag tells the two apart.
  const bool served = fetched->has_value();
  if (served) remote = pai::decode_person_ai_state(**fetched);
  fetched->reset();

  PersonAiState merged = local;
  if (remote) {
    auto m = merge_person_ai(local, *remote, version, key, vault_id);
    if (!m) return err(Failed{});
    merged = std::move(*m);
  }
  const bool rewrite = seeded || merged != on_disk;
  // A profile that opened but is no record is never written over; one the
  // merge left as it was needs no upload.
  const bool push = remote ? !same_for_server(merged, *remote) : (!served && seeded);
  // With no profile served and nothing seeded, merged equals the cached state, so both flags are
  // false and the run ends here without a write.
  if (!rewrite && !push) return {};
  // The cache goes first: if the upload then fails, the merged state is already on disk and the
  // next run merges from it.
  if (rewrite && !pai::write_person_ai_state(io, root, profile->profile_id, key, vault_id, merged))
    return err(Failed{});
  if (!push) return {};
  auto json = pai::encode_person_ai_state(merged);
  if (!json) return err(Failed{});
  auto sent = server.write(rt, host, io, state, bytes_of(*json));
  // Wiped before the result is tested, so that a failed upload clears the plaintext too.
  kelo::wipe_string(*json);
  if (!sent) return err(Failed{});
  return {};
}

}  // namespace kelo_core::plugins::sync::person_ai_sync

namespace kelo_core::plugins::sync::cycle {

// Failed is returned without a cause, so the text is fixed; none means success, which includes a
// run that had nothing to do.
std::optional<std::string> FinishSteps::person_ai_sync(const CycleEnv& env) const {
  if (person_ai_sync::person_ai_sync_from_host(env.runtime, env.host, env.io, env.state)) return std::nullopt;
  return std::string("failed");
}

}  // namespace kelo_core::plugins::sync::cycle
