// The three singleton phases whose content is a map merged entry by entry:
// custom themes, member names and device bindings. They download whenever
// the local copy is not the server's, and their failures end the cycle.
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/device_binding.hpp"
#include "kelo_core/group_tier.hpp"
#include "kelo_core/member_names.hpp"
#include "kelo_core/singleton_quiesce.hpp"
#include "kelo_core/themes.hpp"
#include "plugins/sync/cycle/conflict.hpp"
#include "plugins/sync/cycle/identity_resolver.hpp"
#include "plugins/sync/cycle/singleton_steps.hpp"
#include "kelo_core/plugins/themes/library.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/identity/device_binding_blob.hpp"
#include "protocol/identity/member_names_blob.hpp"
#include "protocol/records/themes_blob.hpp"

namespace kelo_core::plugins::sync::singletons::steps {

namespace fs = std::filesystem;
using orchestrator::SingletonDownload;

namespace {

// A phase's locks, released in reverse order of taking.
struct Locks {
  // These members are declared in the order material, quiesce, file, so default destruction would
  // run file, quiesce, material. That suits themes only; the group files take the quiesce lock
  // last, which is why the destructor releases by hand.
  std::optional<SharedSingletonMaterial> material;
  std::optional<singleton_quiesce::SharedGuard> quiesce;
  std::unique_lock<std::mutex> file;
  // Read by the destructor, so take_locks sets it before it takes either of the two locks whose
  // order it describes.
  bool quiesce_inside = false;  // taken after the file's mutex
  Locks() = default;
  // Declaring the move constructor removes copying and assignment, so a Locks can be returned from
  // take_locks but not duplicated. A moved-from unique_lock owns nothing, so the source's
  // destructor does not unlock the mutex a second time.
  Locks(Locks&&) = default;
  ~Locks() {
    // With quiesce_inside set, the taking order was material, file, quiesce, so quiesce goes first
    // here. The later quiesce.reset() then finds an empty optional and does nothing.
    if (quiesce_inside) quiesce.reset();
    // unlock() on a lock that owns nothing throws, and this destructor also runs when hold_key
    // failed before the mutex was taken, hence the test.
    if (file.owns_lock()) file.unlock();
    quiesce.reset();
    material.reset();
  }
};

// Themes: the slot guard, the quiesce lock, the library's mutex. Member names
// and device bindings: the slot guard, the store's mutex, the quiesce lock.
kelo::Result<Locks, Failure> take_locks(const SingletonInputs& in, std::mutex& file, bool quiesce_inside) {
  // An early return destroys this object and so releases whatever was taken up to that point.
  Locks locks;
  // Comes first because hold_key also checks that the vault and key are still those the cycle
  // started with; on a mismatch neither the quiesce lock nor the file's mutex is touched.
  auto material = hold_key(in);
  if (!material) return kelo::err(material.error());
  locks.material.emplace(std::move(*material));
  locks.quiesce_inside = quiesce_inside;
  if (!quiesce_inside) locks.quiesce.emplace(singleton_quiesce::shared());
  locks.file = std::unique_lock(file);
  if (quiesce_inside) locks.quiesce.emplace(singleton_quiesce::shared());
  return locks;
}

// What run_map_phase needs to know about one file. The reader, mutex and three closures start
// empty and are used without a check, so a phase must fill them before the run. The closures may
// refer to locals of the phase function, so a MapKind must not outlive the call that built it.
template <class Map>
struct MapKind {
  std::string_view stage;
  std::string_view label;  // of the download
  std::string_view word;   // the file's name in log lines
  std::string_view file;
  fs::path path;
  orchestrator::NonceReader reader = nullptr;
  std::mutex* mutex = nullptr;
  bool quiesce_inside = false;
  // Decodes and parses in one step; an empty answer covers both a blob that does not decrypt and a
  // plaintext that does not parse.
  std::function<std::optional<Map>(std::span<const std::uint8_t>)> open;
  std::function<std::optional<Blob>(const Map&)> seal;
  // The merge of local with remote; none stands the phase down (it logged).
  std::function<std::optional<Map>(const Map&, const Map&)> merge;
};

// One reading of the local file. Bytes, map and nonce all come from the same copy and are filled
// only when kind is Opened; otherwise the map is the default one and the nonce is absent.
template <class Map>
struct LocalMap {
  Read kind = Read::Absent;
  Blob bytes;
  Map map;
  std::optional<engine::Nonce> nonce;
};

// Called twice by run_map_phase: without locks to decide on a download, then under the locks for
// the state that is merged or pushed.
template <class Map>
LocalMap<Map> read_local(const kelo_format::VaultIo& io, const MapKind<Map>& kind) {
  LocalMap<Map> out;
  std::optional<Map> opened;
  // The test keeps the map it decoded, so the accepted copy is not decoded a second time below.
  auto copy = first_openable_copy(io, kind.path, [&](const Blob& bytes) {
    opened = kind.open(bytes);
    return opened.has_value();
  });
  out.kind = read_of(copy.kind);
  if (out.kind != Read::Opened) return out;
  out.nonce = kind.reader(copy.bytes);
  out.bytes = std::move(copy.bytes);
  out.map = std::move(*opened);
  return out;
}

// A local copy that exists but does not open, or does not read, is never
// taken as absent: a downloaded copy would replace changes never uploaded.
template <class Map>
bool local_refused(const LocalMap<Map>& local, const MapKind<Map>& kind) {
  // Absent passes as well as Opened: a missing file merges as an empty map, so a first download
  // can fill it.
  if (local.kind != Read::Unopenable && local.kind != Read::Unreadable) return false;
  warn(std::string(kind.file) + " could not be read; no local mutation this cycle", kind.stage, "local_refused",
       local.kind == Read::Unopenable ? "no copy opens" : "read failed");
  return true;
}

// The common frame: download before the locks when the local copy is not
// the server's, then under them merge against the local copy as it is.
template <class Map>
kelo::Result<SingletonOutcome, Failure> run_map_phase(const SingletonInputs& in, const BlobId& id,
                                                      const MapKind<Map>& kind) {
  const std::string id_hex = kelo::hex::encode_lower(id);
  // A snapshot without locks, used only for the refusal and the download decision. The file may
  // change while the network call runs, so nothing from it is merged or written.
  const LocalMap<Map> before = read_local(in.io, kind);
  if (local_refused(before, kind)) return SingletonOutcome{};
  const auto entry = remote_entry(in.pulled, id);
  // Compares the file's own nonce, not the recorded baseline. With local nonce N2 after an edit
  // and N1 on the server, this downloads N1 and merges, even if N1 was already seen. A file
  // without a nonce also asks for the download.
  const bool want = entry && (!before.nonce || *before.nonce != entry->content_nonce);
  auto dl = orchestrator::verified_singleton_download(in.waits, in.transport, in.bearer, entry, want, kind.reader,
                                                      kind.label);
  if (dl.kind == SingletonDownload::Kind::Failed) return kelo::err(download_failure(dl.error));
  std::optional<Map> remote;
  if (dl.kind == SingletonDownload::Kind::Verified) {
    // Decoded before the locks are taken, so a blob that does not open costs no waiting for other
    // writers.
    remote = kind.open(dl.bytes);
    if (!remote) {
      warn("the served " + std::string(kind.word) + " blob did not decode; no local mutation", kind.stage,
           "remote_refused");
      // An empty outcome, not an error: the cycle goes on, and since neither file nor baseline
      // changed, the next cycle compares the same nonces again.
      return SingletonOutcome{};
    }
  }

  // Held until the function returns, so the second read, the merge, the write and the baseline
  // form one step for other users of these locks.
  auto locks = take_locks(in, *kind.mutex, kind.quiesce_inside);
  if (!locks) return kelo::err(locks.error());
  const LocalMap<Map> local = read_local(in.io, kind);
  if (local_refused(local, kind)) return SingletonOutcome{};

  if (remote) {
    // If the file is absent, local.map is the default map and the merge works from the remote
    // entries alone.
    auto merged = kind.merge(local.map, *remote);
    if (!merged) return SingletonOutcome{};
    SingletonOutcome out;
    // The two flags are independent. If local {A} and remote {B} merge to {A, B}, both are true;
    // if local {A} and remote {A, B} merge to {A, B}, only changed is true; with the two sides
    // swapped, only push is true.
    out.changed = *merged != local.map;
    out.push = *merged != *remote;
    Blob bytes;
    if (!out.push) {
      // The merge equals the server's content, so the served bytes are stored as they are. The
      // file then carries the server's nonce, and the next cycle sees no difference.
      bytes = std::move(dl.bytes);
    } else {
      auto sealed = kind.seal(*merged);
      if (!sealed) return kelo::err(Failure::local("sealing " + std::string(kind.file) + " failed"));
      bytes = std::move(*sealed);
    }
    // Passed as a copy, because the same bytes are moved into the outcome below for the upload.
    if (auto w = write_file(in.io, kind.path, bytes); !w) return kelo::err(w.error());
    // Recorded only after the write succeeded, and also when a push follows:
    // singleton_push_records takes the upload's base version from the entry kept for this id in
    // sync_state.
    orchestrator::record_blob_baseline(in.sync_state, id_hex, *dl.entry);
    if (out.push) out.blob = std::move(bytes);
    return out;
  }

  SingletonOutcome out;
  // Only Absent gets here, since the refused kinds returned above; there is no file to push.
  if (local.kind != Read::Opened) return out;
  // Reached when the file already carries the server's nonce, when the server listed no entry, or
  // when the download gave no verified bytes.
  out.push = push_without_download(local.nonce, orchestrator::state_baseline_nonce(in.sync_state, id_hex),
                                   !local.map.empty());
  // The stored file goes up as sealed; without a merge there is nothing to seal again.
  if (out.push) out.blob = local.bytes;
  return out;
}

// The keyspace of a group file kind, or a stand-down (logged).
std::optional<group_tier::TierAndMeta> group_keyspace(const SingletonInputs& in,
                                                      protocol::subkey::GroupPurpose purpose,
                                                      std::string_view stage, std::string_view what) {
  auto resolved = group_tier::resolve_group_tier(in.io, in.vault_root, in.key.key(), purpose);
  if (!resolved) {
    warn("the " + std::string(what) + " keyspace could not be resolved; syncing without it", stage, "phase_skipped",
         group_tier::to_string(resolved.error().kind));
    return std::nullopt;
  }
  // Epoch zero is treated as no usable keyspace, so the phase stops before any blob is opened or
  // sealed under that tier.
  if (resolved->tier.key_epoch == 0) {
    warn("vault.meta carries a zero group epoch; the " + std::string(what) + " store is not addressable", stage,
         "phase_skipped");
    return std::nullopt;
  }
  return std::move(*resolved);
}

// The roster's signers, needed only to merge; none stands the phase down.
std::optional<identity_resolver::AttributionVerifiers> roster_signers(const SingletonInputs& in,
                                                                      const group_tier::TierAndMeta& space,
                                                                      std::string_view stage) {
  // The clone is kept in a local so that the pointer passed on the next line stays valid during
  // the call.
  const auto person = in.state.clone_person_identity();
  auto verifiers = identity_resolver::load_verifiers(in.io, in.vault_root, person.get(), in.key.key(), space.meta);
  if (!verifiers)
    warn("the vault roster does not open or verify, so no row can be checked; no local mutation", stage,
         "remote_refused");
  return verifiers;
}

// A group file kind under its tier: opened and sealed with the tier's key,
// vault id and epoch; the quiesce lock taken inside the store's mutex.
template <class Map, class Decode, class Encode>
MapKind<Map> group_kind(const group_tier::GroupTier& tier, Decode decode, Encode encode) {
  // The closures hold the tier by reference: the TierAndMeta it belongs to must stay alive until
  // run_map_phase returns. Both callers keep it in a local declared before the kind. The decode
  // and encode callables are held by value.
  MapKind<Map> kind;
  kind.quiesce_inside = true;
  kind.open = [&tier, decode](std::span<const std::uint8_t> bytes) -> std::optional<Map> {
    auto map = decode(tier.key.span(), tier.vault_id, tier.key_epoch, bytes);
    if (!map) return std::nullopt;
    return std::move(*map);
  };
  kind.seal = [&tier, encode](const Map& map) -> std::optional<Blob> {
    auto sealed = encode(tier.key.span(), tier.vault_id, tier.key_epoch, map);
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  };
  return kind;
}

}  // namespace

// Unlike the two group files, themes take their key from the vault key and vault.meta, so a
// failure to read vault.meta is an error here and not a stand-down.
kelo::Result<SingletonOutcome, Failure> sync_themes_phase(const SingletonInputs& in, const BlobId& id) {
  namespace tc = themes::commands;
  auto meta = read_meta(in.io, in.vault_root);
  if (!meta) return kelo::err(meta.error());
  // Derived once before the locks. hold_key later confirms that the vault's key is still in.key,
  // so this derived key still belongs to the key in use when the file is written.
  const Key32 key = in.key.derive(meta->version, protocol::subkey::VaultPurpose::CustomThemesKey);
  MapKind<themes::ThemeMap> kind;
  kind.stage = "themes";
  kind.label = "themes";
  kind.word = "themes";
  kind.file = "vault.themes";
  kind.path = orchestrator::themes_file_path(in.vault_root);
  kind.reader = orchestrator::read_themes_nonce;
  kind.mutex = &tc::write_mutex();
  // Captures key and meta by reference; both are locals of this function and outlive the run
  // below.
  kind.open = [&](std::span<const std::uint8_t> bytes) -> std::optional<themes::ThemeMap> {
    // The plaintext is a wiping buffer, cleared when it goes.
    auto plaintext = protocol::themes_blob::decode_themes_blob(key.span(), meta->hash, bytes);
    if (!plaintext) return std::nullopt;
    return themes::parse_themes_map(std::span<const std::uint8_t>(plaintext->data(), plaintext->size()));
  };
  kind.seal = [&](const themes::ThemeMap& map) -> std::optional<Blob> {
    auto sealed = tc::encode_themes_map(meta->version, key.span(), meta->hash, map);
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  };
  kind.merge = [](const themes::ThemeMap& local, const themes::ThemeMap& remote) -> std::optional<themes::ThemeMap> {
    return conflict::merge_custom_themes(local, remote);
  };
  return run_map_phase(in, id, kind);
}

// The keyspace is resolved first because everything else depends on its tier. Without one the
// outcome is empty, and run_singleton_phases carries on to the device bindings.
kelo::Result<SingletonOutcome, Failure> sync_member_names_phase(const SingletonInputs& in, const BlobId& id) {
  namespace nb = protocol::member_names_blob;
  constexpr std::string_view kStage = "member_names";
  auto space = group_keyspace(in, protocol::subkey::GroupPurpose::MemberNamesKey, kStage, "member-names");
  if (!space) return SingletonOutcome{};
  auto kind = group_kind<nb::MemberNamesMap>(
      space->tier, [](auto&&... a) { return nb::decode_member_names_blob(a...); },
      [](auto&&... a) { return nb::encode_member_names_blob(a...); });
  kind.stage = kStage;
  kind.label = "member-names";
  kind.word = "member-names";
  kind.file = "vault.member-names";
  kind.path = orchestrator::member_names_file_path(in.vault_root);
  kind.reader = orchestrator::read_member_names_nonce;
  kind.mutex = &member_names::write_mutex();
  // The signers are loaded here and not up front, since a cycle without a download has no use for
  // them. An empty answer makes run_map_phase leave file and baseline as they were.
  kind.merge = [&](const nb::MemberNamesMap& local,
                   const nb::MemberNamesMap& remote) -> std::optional<nb::MemberNamesMap> {
    auto verifiers = roster_signers(in, *space, kStage);
    if (!verifiers) return std::nullopt;
    return nb::merge_member_names(local, remote, verifiers->name_signers());
  };
  return run_map_phase(in, id, kind);
}

// Conflicting ids leave through the reference parameter, because a conflict also makes the merge
// answer nothing and the returned outcome is then empty.
kelo::Result<SingletonOutcome, Failure> sync_device_bindings_phase(const SingletonInputs& in, const BlobId& id,
                                                                   std::vector<std::string>& conflicts) {
  namespace bb = protocol::device_binding_blob;
  constexpr std::string_view kStage = "device_bindings";
  auto space = group_keyspace(in, protocol::subkey::GroupPurpose::DeviceBindingKey, kStage, "device-binding");
  if (!space) return SingletonOutcome{};
  auto kind = group_kind<bb::DeviceBindingsMap>(
      space->tier, [](auto&&... a) { return bb::decode_device_binding_blob(a...); },
      [](auto&&... a) { return bb::encode_device_binding_blob(a...); });
  kind.stage = kStage;
  kind.label = "device-bindings";
  kind.word = "device-binding";
  kind.file = "vault.device-bindings";
  kind.path = orchestrator::device_bindings_file_path(in.vault_root);
  kind.reader = orchestrator::read_device_bindings_nonce;
  kind.mutex = &device_binding::write_mutex();
  kind.merge = [&](const bb::DeviceBindingsMap& local,
                   const bb::DeviceBindingsMap& remote) -> std::optional<bb::DeviceBindingsMap> {
    auto verifiers = roster_signers(in, *space, kStage);
    if (!verifiers) return std::nullopt;
    const auto signers = verifiers->binding_signers();
    // Looked for before merging, so that the ids can be reported one by one; merge_device_bindings
    // reports a failure only as a single error.
    auto ids = bb::conflicting_device_ids(local, remote, signers);
    if (!ids.empty()) {
      // Copied into the JSON list before ids is moved out below.
      const nlohmann::json list = ids;
      kelo::log::warn(kTarget,
                      "two copies bind one device to two people at the same version; no local mutation, the cycle "
                      "boundary re-claims this device's own row if it is one of them",
                      {{"stage", kStage}, {"event", "merge_conflict"}, {"conflicts", kelo::log::Debug{list.dump()}}});
      conflicts = std::move(ids);
      // The whole merge is dropped, including rows that do not conflict. The file keeps its nonce,
      // so while the server still lists another one the next cycle downloads and tries again.
      return std::nullopt;
    }
    auto merged = bb::merge_device_bindings(local, remote, signers);
    if (!merged) {
      warn("the device bindings did not merge; no local mutation", kStage, "merge_conflict",
           bb::to_string(merged.error()));
      return std::nullopt;
    }
    return std::move(*merged);
  };
  return run_map_phase(in, id, kind);
}

}  // namespace kelo_core::plugins::sync::singletons::steps
