// vault.meta across devices: the generation frames of a file's group tail,
// the cycle's reconciliation of vault.meta with the server's copy (what it
// asks, writes, stages and logs for each pair of files), the refusals of a
// served copy this vault's keys do not vouch for, a concurrent writer, the
// probe for a newer generation and the union of two member rosters.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/lifecycle_hooks.hpp"
#include "kelo_core/live.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/log_capture.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/sync/account/meta_kind.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/cycle/cycle_attempt.hpp"
#include "plugins/sync/cycle/meta_phase.hpp"
#include "plugins/sync/cycle/orchestrator.hpp"
#include "plugins/sync/cycle/roster.hpp"
#include "vault_meta_incoming.hpp"
#include "protocol/identity/group_roster.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"
#include "vault_meta_lock.hpp"

namespace sync_meta_phase_test {
namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace mk = sync::meta_kind;
namespace orc = sync::orchestrator;
namespace v2 = protocol::vault_meta_v0_2;
using kelo_core::http::HttpMethod;
using orc::MetaPhaseOutcome;
using unlock_fixtures::Bytes;
using unlock_fixtures::filled;
using unlock_fixtures::Vault;

const Vault& vault() { return unlock_fixtures::vault(); }
// A vault that differs by its account hash, for copies which are well formed but belong elsewhere.
// It is built once and shared by the cases.
const Vault& other_vault() {
  static const Vault v(protocol::types::AccountNumberHash{filled<16>(0x41)});
  return v;
}

// A view of the characters without a copy, so the text must outlive the span.
std::span<const std::uint8_t> sv(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- files of every generation ------------------------------------------------

// A group tail whose group key and roster really open: the group key under
// the vault's root key at `epoch`, a roster frame sealed under that key.
v2::B2bVaultMeta group_tail(const Vault& v, std::uint64_t epoch,
                            protocol::types::KdfParams kdf = unlock_fixtures::kTestKdf) {
  namespace aead = protocol::aead;
  v2::B2bVaultMeta b;
  b.meta = v.sealed_core(aead::AadVersion::V0_2, true);
  // Replaces the recorded parameters after the core was sealed. A case can thus name 4 GiB of
  // memory without anything here deriving a key at that cost.
  b.meta.kdf_params = kdf;
  b.meta.recovery_salt = {};
  b.meta.recovery_nonce = {};
  b.meta.recovery_wrapped_root_key = {};
  b.group_key_epoch = epoch;
  // The nonce depends on the epoch alone, 0xB2 for epoch 2. Files of different epochs therefore
  // differ, while two calls for one epoch give identical bytes, which the comparisons with a
  // second ntv6() call depend on.
  b.group_key_nonce = filled<24>(static_cast<std::uint8_t>(0xB0 + epoch));
  const auto owner = protocol::subkey::derive_owner_subkey_v0_2(v.root_key, protocol::subkey::OwnerPurpose::GroupKeyWrap);
  // The associated data binds the wrap to the account hash and the epoch. A tail whose epoch
  // number was merely edited would no longer open, so each epoch's file has to be sealed here for
  // itself.
  auto wg = aead::aead_seal_ctx(owner.span(), b.group_key_nonce, v.group_key,
                                aead::aad_vault_group_key_wrap_v0_2(b.meta.account_number_hash, epoch));
  std::copy(wg->begin(), wg->end(), b.wrapped_group_key.begin());
  protocol::person_invite::SignedGroupRoster signed_roster;
  const std::string text = R"({"members":[]})";
  signed_roster.roster_text.assign(text.begin(), text.end());
  // Filler of the full signature length, not made with any signing key. What has to be genuine in
  // this fixture is the seal around the roster.
  signed_roster.signature.mldsa_sig.assign(protocol::person_key::kMldsaSigBytes, 0x07);
  const auto nonce = filled<24>(static_cast<std::uint8_t>(0x10 + epoch));
  b.sealed_group_roster = *protocol::person_invite::seal_group_roster(
      protocol::subkey::GroupKey(v.group_key), b.meta.account_number_hash.bytes, epoch, nonce, signed_roster);
  return b;
}

// Borrowed from the "NTV7" fixture and parsed once. The static storage keeps the returned
// reference valid for the whole run.
const protocol::person_key::PersonWrappedKey& person_key() {
  static const auto k = protocol::vault_meta_ntv7::parse_vault_meta_ntv7(vault().ntv7)->person_wrapped_root_key;
  return k;
}

// Adds the person-wrapped key for "NTV7" only, as serialize_tail_frame refuses it in the other
// frames and refuses "NTV7" without it. The result is dereferenced unchecked, so callers must pass
// a frame that has a tail.
Bytes group_file(mk::TailFrame frame, const v2::B2bVaultMeta& tail) {
  std::optional<protocol::person_key::PersonWrappedKey> key;
  if (frame == mk::TailFrame::Ntv7) key = person_key();
  return *mk::serialize_tail_frame(frame, tail, key);
}
Bytes ntv6(std::uint64_t epoch, const Vault& v = vault()) { return group_file(mk::TailFrame::Ntv6, group_tail(v, epoch)); }

// The fixture's "KLV1" core with another password side, as a password change
// on another device leaves it (the wrap itself is not opened here).
Bytes klv1_repassworded(std::uint8_t salt_seed) {
  // Only the password fields change, so the copy still belongs to the same vault. The seed also
  // fixes the order of two copies in a merge: one made from 0xD4 has a greater sealed root key
  // than one made from 0x21.
  auto m = vault().sealed_core(protocol::aead::AadVersion::V0_1, false);
  m.password_salt = filled<16>(salt_seed);
  m.password_nonce = filled<24>(salt_seed);
  m.password_wrapped_root_key = filled<64>(salt_seed);
  const auto core = protocol::vault_meta::serialize_vault_meta(m);
  return Bytes(core.begin(), core.end());
}

// An "NTV6" copy whose password side moved (same epoch, same keys).
Bytes ntv6_repassworded(std::uint64_t epoch) {
  auto t = group_tail(vault(), epoch);
  // One changed salt is enough to give the file another hash while its epoch and group keys stay
  // equal, which leaves the baseline to decide which side moved.
  t.meta.password_salt = filled<16>(0xEE);
  return group_file(mk::TailFrame::Ntv6, t);
}

// ---- the server ------------------------------------------------------------------

struct Seen {
  // One recorded request. Path, bearer and body are owned copies, because the views passed to the
  // transport need not outlive the call.
  HttpMethod method;
  std::string path;
  std::optional<std::string> bearer;
  Bytes body;
};

// A server reduced to one scripted answer for GET and one status for PUT, whatever the path.
// `seen` is mutable because the transport interface is const.
class ScriptedTransport final : public sync::transport::SyncTransport {
 public:
  std::optional<std::uint16_t> get_status = 200;  // none: the exchange fails
  Bytes served;
  std::uint16_t put_status = 200;
  std::function<void()> on_get;  // runs while the GET is "in flight"
  mutable std::vector<Seen> seen;

  kelo::Result<sync::transport::TransportResponseExt, sync::transport::TransportError> request_ext(
      HttpMethod method, std::string_view path, const sync::transport::HeaderList&, std::span<const std::uint8_t> body,
      std::optional<std::string_view> bearer) const override {
    // Recorded before any answer is chosen, so an exchange that fails still counts as a request
    // made.
    seen.push_back({method, std::string(path), bearer ? std::optional<std::string>(*bearer) : std::nullopt,
                    Bytes(body.begin(), body.end())});
    // A PUT neither runs `on_get` nor changes `served`: a later GET returns the scripted copy,
    // even after an upload answered with 200.
    if (method == HttpMethod::Put) return sync::transport::TransportResponseExt{{}, {}, put_status};
    if (on_get) on_get();
    if (!get_status) return kelo::err(sync::transport::TransportError::Network);
    return sync::transport::TransportResponseExt{served, {}, *get_status};
  }
  kelo::Result<sync::transport::SseStream, sync::transport::SseOpenError> open_sse(
      std::string_view, std::optional<std::string_view>, std::optional<std::chrono::milliseconds>) const override {
    return kelo::err(sync::transport::SseOpenError::of(sync::transport::TransportError::Network));
  }

  std::vector<Seen> puts() const {
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.method == HttpMethod::Put) out.push_back(s);
    return out;
  }
};

// ---- the phase's rig ---------------------------------------------------------------

const fs::path kRoot = "/v";
// Built from `kRoot`, which must stay above it, since constants of one file are initialised in the
// order they appear.
const fs::path kMeta = kRoot / "vault.meta";

// One vault directory in memory, one scripted server and one working state. They persist between
// calls of run(), so calling it twice plays two successive cycles.
struct Rig {
  kelo_format::testing::FakeVaultIo io;
  ScriptedTransport server;
  kelo_format::sync_state::SyncState working;
  // Chooses the key the phase receives: the root key for an owner, the group key for a member.
  bool owner = true;
  bool push_allowed = true;
  // The host's limit on key-derivation memory, in KiB: 1048576 is 1 GiB. Without a value the host
  // sets no limit.
  std::optional<std::uint32_t> ceiling;

  Rig() {
    io.add_dir(kRoot);
    // A single placeholder entry whose disappearance shows that the phase dropped the blob
    // records, as it does when it adopts another generation or epoch.
    working.blobs["0102"] = {};
  }
  void local(const Bytes& b) { io.add_file(kMeta, b); }
  // Sets the marker through the same function the program uses, so the test does not depend on the
  // marker's content.
  void dirty() { ASSERT_TRUE(sync::state::mark_vault_meta_dirty(io, kRoot)); }
  bool marker() const { return io.has_file(kRoot / "vault.meta-dirty"); }
  std::optional<Bytes> meta() const { return io.file(kMeta); }
  // A staged copy lies in a file of its own beside vault.meta, so staging can be checked apart
  // from adoption.
  std::optional<Bytes> staged() const { return io.file(kelo_core::plugins::vault_migrate::adopt::incoming_meta_path(kRoot)); }

  MetaPhaseOutcome run() {
    // Exactly one of the two keys is set. "cafe" is the device's bearer, which gives way to the
    // owner's member token when the state has one.
    const orc::MetaPhaseInput in{io,
                                 kRoot,
                                 server,
                                 "cafe",
                                 working,
                                 owner ? std::optional<kelo_core::KeySpan32>(vault().root_key) : std::nullopt,
                                 owner ? std::nullopt : std::optional<kelo_core::KeySpan32>(vault().group_key),
                                 push_allowed,
                                 ceiling};
    return orc::sync_meta_phase(in);
  }
};

// Finds the text anywhere in any captured line, so cases can name an event or a reason without
// repeating the full line.
bool logged(const kelo_core::testing::LogCapture& logs, std::string_view text) {
  return std::any_of(logs.lines->begin(), logs.lines->end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---- generation frames ------------------------------------------------------------

TEST(MetaKind, MagicDecidesTheFrame) {
  const struct {
    Bytes bytes;
    bool person_born;
    bool tail;
    mk::TailFrame frame;
  } cases[] = {
      {vault().klv1, false, false, mk::TailFrame::NoTail}, {vault().ntv5, false, false, mk::TailFrame::NoTail},
      {vault().ntv6, false, true, mk::TailFrame::Ntv6},    {vault().ntv7, true, true, mk::TailFrame::Ntv7},
      {vault().ntv8, true, true, mk::TailFrame::Ntv8},     {Bytes{'N', 'T', 'V'}, false, false, mk::TailFrame::NoTail},
      {Bytes{'N', 'T', 'V', '8'}, true, true, mk::TailFrame::Ntv8},
  };
  // The magic alone decides the frame. Three bytes are too short for one and count as no tail,
  // while the four bytes "NTV8" already name a frame though nothing follows them.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes.begin(), c.bytes.begin() + std::min<std::size_t>(4, c.bytes.size())));
    EXPECT_EQ(mk::is_person_born(c.bytes), c.person_born);
    EXPECT_EQ(mk::carries_b2b_tail(c.bytes), c.tail);
    EXPECT_EQ(mk::TailFrame::of(c.bytes), c.frame);
    // Having a tail by magic is not enough to parse one, so the four-byte file is classified as
    // "NTV8" and still yields no tail.
    EXPECT_EQ(mk::b2b_tail(c.bytes).has_value(), c.tail && c.bytes.size() > 4);
  }
  EXPECT_EQ(mk::b2b_tail(vault().ntv6)->group_key_epoch, 1u);
}

TEST(MetaKind, ATailIsWrittenBackInItsOwnFrameOnly) {
  // One parsed tail serves every row. Written in the "NTV7" and "NTV8" frames it must reproduce
  // those fixtures byte for byte, so the frames differ only around the tail.
  const auto tail = *mk::b2b_tail(vault().ntv6);
  // Named variables because the table keeps pointers to them, and the pointers must stay valid
  // through the loop.
  const std::optional<protocol::person_key::PersonWrappedKey> none;
  const std::optional<protocol::person_key::PersonWrappedKey> key = person_key();
  const struct {
    const char* name;
    mk::TailFrame frame;
    const std::optional<protocol::person_key::PersonWrappedKey>* person;
    std::optional<Bytes> want;  // none: InvalidVaultMeta
  } cases[] = {
      {"NTV6", mk::TailFrame::Ntv6, &none, vault().ntv6},
      {"NTV7", mk::TailFrame::Ntv7, &key, vault().ntv7},
      {"NTV8", mk::TailFrame::Ntv8, &none, vault().ntv8},
      {"NTV7 without a person-wrapped key", mk::TailFrame::Ntv7, &none, std::nullopt},
      {"NTV6 with a person-wrapped key", mk::TailFrame::Ntv6, &key, std::nullopt},
      {"NTV8 with a person-wrapped key", mk::TailFrame::Ntv8, &key, std::nullopt},
      {"no tail", mk::TailFrame::NoTail, &none, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = mk::serialize_tail_frame(c.frame, tail, *c.person);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), protocol::ProtocolError::InvalidVaultMeta);
    }
  }
}

// ---- the phase, case by case ------------------------------------------------------

enum class Base : std::uint8_t { None, Local, Server, Other };
// What vault.meta must hold after the phase: the bytes it had, the served ones, or no file at all.
enum class File : std::uint8_t { Local, Server, Absent };

// One state before the phase and all that must hold after it. The flags from `gets` on are
// expectations, those before `want` are input.
struct PhaseCase {
  const char* name;
  std::optional<Bytes> local;
  std::uint16_t status;
  Bytes served;
  bool owner;
  bool dirty;
  // Whose hash the state remembers from the last agreement. The local file's hash means only the
  // server moved, the server's means only this side moved, `Other` means both did, and `None`
  // gives no way to tell.
  Base baseline;
  // False plays a pull-only cycle. That does not forbid each upload: with the marker set and a 404
  // from the server, the file is still sent.
  bool push;
  MetaPhaseOutcome want;
  bool gets;  // a GET was made
  bool put;   // the local file was uploaded
  File file;
  // The marker means an upload is still owed. It goes once the server is known to hold the file,
  // and stays after a refusal or a failure so that a later cycle tries again.
  bool marker_after;
  Base baseline_after;
  const char* event;  // logged; empty: no line of the phase at all
  bool blobs_dropped;
};

TEST(MetaPhase, OutcomeOfEveryPairOfFiles) {
  using O = MetaPhaseOutcome;
  const auto klv1 = vault().klv1;
  // Same vault and same generation as `klv1`, with another password side. Without a baseline
  // nobody can say which password is the newer, so the phase reports the ambiguity and touches
  // neither file.
  const auto moved = klv1_repassworded(0xC1);
  // Generation is weighed first, then the epoch, then the baseline. Take local epoch 4 and served
  // epoch 5: an owner adopts, a member keeps its file and waits. With served epoch 3 both refuse,
  // although the baseline says that only the server moved. At equal epochs the baseline decides,
  // and a member never uploads.
  const PhaseCase cases[] = {
      {"no local file", std::nullopt, 200, klv1, true, false, Base::None, true, O::Unchanged, false, false, File::Absent,
       false, Base::None, "", false},
      {"404 and the marker on a pull-only cycle", klv1, 404, {}, true, true, Base::None, false, O::Pushed, true, true,
       File::Local, false, Base::Local, "", false},
      {"404 without the marker", klv1, 404, {}, true, false, Base::None, true, O::Unchanged, true, false, File::Local,
       false, Base::None, "", false},
      {"identical bytes on a pull-only cycle", klv1, 200, klv1, true, true, Base::None, false, O::Unchanged, true, false,
       File::Local, false, Base::Local, "", false},
      {"a server failure", klv1, 500, {}, true, true, Base::None, true, O::Refused, true, false, File::Local, true,
       Base::None, "", false},
      {"local NTV6 over server KLV1, owner", ntv6(1), 200, klv1, true, false, Base::None, true, O::Pushed, true, true,
       File::Local, false, Base::Local, "meta_generation_pushed", false},
      {"local NTV6 over server KLV1, member", ntv6(1), 200, klv1, false, false, Base::None, true, O::Refused, true,
       false, File::Local, false, Base::None, "", false},
      {"local KLV1, server NTV6, owner", klv1, 200, ntv6(1), true, true, Base::None, true, O::Adopted, true, false,
       File::Server, false, Base::Server, "meta_generation_adopted", true},
      {"local NTV6, server NTV8, member", ntv6(1), 200,
       group_file(mk::TailFrame::Ntv8, group_tail(vault(), 1)), false, false, Base::None, true, O::Refused, true, false,
       File::Local, false, Base::None, "meta_generation_held_for_member", false},
      {"epoch 5 over 4 on a member", ntv6(4), 200, ntv6(5), false, false, Base::Local, true, O::Refused, true, false,
       File::Local, false, Base::Local, "ntv6_epoch_held_for_member", false},
      {"epoch 3 under 4 on a member", ntv6(4), 200, ntv6(3), false, false, Base::Local, true, O::Refused, true, false,
       File::Local, false, Base::Local, "ntv6_epoch_rollback_refused", false},
      {"epoch 5 over 4 on an owner", ntv6(4), 200, ntv6(5), true, true, Base::Local, true, O::Adopted, true, false,
       File::Server, false, Base::Server, "ntv6_epoch_adopted", true},
      {"epoch 3 under 4 on an owner", ntv6(4), 200, ntv6(3), true, false, Base::Local, true, O::Refused, true, false,
       File::Local, false, Base::Local, "ntv6_epoch_rollback_refused", false},
      {"same epoch, moved on the server, member", ntv6(2), 200, ntv6_repassworded(2), false, false, Base::Local, true,
       O::Adopted, true, false, File::Server, false, Base::Server, "", false},
      {"same epoch, moved here, member", ntv6(2), 200, ntv6_repassworded(2), false, true, Base::Server, true,
       O::Unchanged, true, false, File::Local, true, Base::Server, "", false},
      {"same epoch, moved here, owner", ntv6(2), 200, ntv6_repassworded(2), true, true, Base::Server, true, O::Pushed,
       true, true, File::Local, false, Base::Local, "", false},
      {"same epoch, moved on both sides", ntv6(2), 200, ntv6_repassworded(2), true, true, Base::Other, true,
       O::Refused, true, false, File::Local, true, Base::Other, "", false},
      {"KLV1, another password side and no baseline", klv1, 200, moved, true, false, Base::None, true,
       O::CredentialAmbiguous, true, false, File::Local, false, Base::None, "credential_ambiguous", false},
      {"KLV1, another password side, the baseline is ours", klv1, 200, moved, true, false, Base::Local, true,
       O::Adopted, true, false, File::Server, false, Base::Server, "", false},
      {"KLV1 moved here, push allowed", klv1, 200, moved, true, true, Base::Server, true, O::Pushed, true, true,
       File::Local, false, Base::Local, "", false},
      {"KLV1 moved here, pull-only without the marker", klv1, 200, moved, true, false, Base::Server, false,
       O::Unchanged, true, false, File::Local, false, Base::Server, "", false},
      {"KLV1 of another vault on both sides changed", klv1, 200, other_vault().klv1, true, true, Base::Other, true,
       O::Refused, true, false, File::Local, true, Base::Other, "meta_adoption_refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelo_core::testing::LogCapture logs;
    Rig rig;
    if (c.local) rig.local(*c.local);
    rig.server.get_status = c.status;
    rig.server.served = c.served;
    rig.owner = c.owner;
    rig.push_allowed = c.push;
    if (c.dirty) rig.dirty();
    // Turns a baseline label into the hash for this row. `Local` dereferences the local file, so a
    // row without one may not use that label.
    const auto hash_of = [&](Base b) -> std::optional<std::string> {
      switch (b) {
        case Base::None: return std::nullopt;
        case Base::Local: return orc::sha256_hex(*c.local);
        case Base::Server: return orc::sha256_hex(c.served);
        // Sixty-four zeros match neither file's hash, which makes both sides look changed since
        // the last agreement.
        case Base::Other: return std::string(64, '0');
      }
      return std::nullopt;
    };
    rig.working.meta_baseline_hex = hash_of(c.baseline);

    const auto got = rig.run();
    EXPECT_EQ(got, c.want) << orc::to_string(got);
    if (!c.gets) {
      EXPECT_TRUE(rig.server.seen.empty());
    } else {
      // The phase asks before it uploads, so the first request has to be the GET.
      ASSERT_FALSE(rig.server.seen.empty());
      EXPECT_EQ(rig.server.seen.front().method, HttpMethod::Get);
      EXPECT_EQ(rig.server.seen.front().path, "/vault.meta");
      EXPECT_EQ(rig.server.seen.front().bearer, "cafe");
    }
    const auto puts = rig.server.puts();
    if (c.put) {
      ASSERT_FALSE(puts.empty());
      EXPECT_EQ(puts.front().body, *c.local);
    } else {
      EXPECT_TRUE(puts.empty());
    }
    switch (c.file) {
      case File::Local: EXPECT_EQ(rig.meta(), c.local); break;
      case File::Server: EXPECT_EQ(rig.meta(), c.served); break;
      case File::Absent: EXPECT_FALSE(rig.meta()); break;
    }
    EXPECT_EQ(rig.marker(), c.marker_after);
    // Compared on every row, because a baseline moved without an actual agreement would make the
    // next cycle misjudge which side changed.
    EXPECT_EQ(rig.working.meta_baseline_hex, hash_of(c.baseline_after));
    EXPECT_EQ(rig.working.blobs.empty(), c.blobs_dropped);
    if (*c.event != '\0') {
      EXPECT_TRUE(logged(logs, c.event));
    } else {
      // Rows without an event expect silence, not just the absence of one particular line.
      EXPECT_FALSE(logged(logs, "meta_phase"));
    }
    // No row of this table stages anything. Staging needs a newer generation with a person-wrapped
    // key, which the next test covers.
    EXPECT_FALSE(rig.staged());
  }
}

TEST(MetaPhase, ANewerPersonWrappedGenerationIsStagedNotWritten) {
  // The same epoch as the local file, so the generation alone sets the two apart.
  const auto served = group_file(mk::TailFrame::Ntv7, group_tail(vault(), 1));
  for (const bool owner : {true, false}) {
    SCOPED_TRACE(owner ? "owner" : "member");
    kelo_core::testing::LogCapture logs;
    Rig rig;
    rig.owner = owner;
    rig.local(ntv6(1));
    rig.server.served = served;
    EXPECT_EQ(rig.run(), MetaPhaseOutcome::Refused);
    EXPECT_EQ(rig.meta(), ntv6(1));
    // Staging is not agreement. The baseline stays unset, since vault.meta still holds the old
    // generation.
    EXPECT_FALSE(rig.working.meta_baseline_hex);
    if (owner) {
      EXPECT_EQ(rig.staged(), served);
      EXPECT_TRUE(logged(logs, "meta_generation_staged"));
    } else {
      EXPECT_FALSE(rig.staged());
      EXPECT_TRUE(logged(logs, "meta_generation_held_for_member"));
    }
  }
}

TEST(MetaPhase, BothChangedCopiesMergeAndReachTheServerUnlessItHasTheMerge) {
  // Of two password sides the greater sealed root key wins, whichever side
  // holds it.
  auto a = klv1_repassworded(0x21);
  // Every byte is 0xD4 against 0x21 in `a`, so this copy wins the merge from either side.
  auto b = klv1_repassworded(0xD4);
  const struct {
    const char* name;
    Bytes local, served;
    bool push;
    std::uint16_t put_status;
    bool uploads;
    // The upload is still owed after the phase. This holds when the merge differs from the
    // server's copy and was not accepted there.
    bool marker_after;
  } cases[] = {
      {"the server's side wins: nothing to upload", a, b, true, 200, false, false},
      {"the local side wins: the merge is uploaded", b, a, true, 200, true, false},
      {"the local side wins, the upload fails", b, a, true, 500, true, true},
      {"the local side wins on a pull-only cycle", b, a, false, 200, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.local(c.local);
    rig.server.served = c.served;
    rig.server.put_status = c.put_status;
    rig.push_allowed = c.push;
    // A baseline that matches neither copy is what sends the phase into the merge instead of an
    // adoption or an upload.
    rig.working.meta_baseline_hex = std::string(64, '0');
    // The pull-only row starts without the marker and must end with it: the phase sets it itself,
    // so that the unsent merge is not forgotten.
    if (c.push) rig.dirty();
    EXPECT_EQ(rig.run(), MetaPhaseOutcome::Merged);
    const auto& winner = c.local == b ? c.local : c.served;
    EXPECT_EQ(rig.meta(), winner);
    // The baseline becomes the merge's hash even when the upload failed or was not allowed. The
    // marker is then the only trace that the server lacks it.
    EXPECT_EQ(rig.working.meta_baseline_hex, orc::sha256_hex(winner));
    const auto puts = rig.server.puts();
    EXPECT_EQ(puts.size(), c.uploads ? 1u : 0u);
    if (!puts.empty()) {
      EXPECT_EQ(puts.front().body, winner);
    }
    EXPECT_EQ(rig.marker(), c.marker_after);
  }
}

TEST(MetaPhase, AServedCopyTheKeysDoNotVouchForIsRefusedAndNothingWritten) {
  // Memory is counted in KiB: 4194304 is 4 GiB and still a valid parameter. The set below asks for
  // a single KiB more and is out of range whatever the host allows.
  const auto huge = protocol::types::KdfParams{4194304, 1, 1, 0x13};
  const auto too_big = protocol::types::KdfParams{4194305, 1, 1, 0x13};
  auto foreign_items = group_tail(vault(), 2);
  // Only the items key is spoiled. The group key still opens, so the refusal comes from the last
  // step of the key check and not from an earlier one.
  foreign_items.meta.wrapped_items_key = filled<64>(0x99);
  const struct {
    const char* name;
    Bytes served;
    std::optional<std::uint32_t> ceiling;
    bool owner;
    // The reason expected in the log. For the same spoiled items key it depends on the role: an
    // owner reports "items_key", a member "group_tail".
    const char* reason;
  } cases[] = {
      {"another vault's copy, same generation and epoch", ntv6(2, other_vault()), std::nullopt, true, "vault_id"},
      {"another vault's copy on a member", ntv6(2, other_vault()), std::nullopt, false, "vault_id"},
      {"4 GiB of key-derivation memory over the host's ceiling",
       group_file(mk::TailFrame::Ntv6, group_tail(vault(), 2, huge)), 1048576, true, "kdf_ceiling"},
      {"parameters out of range", group_file(mk::TailFrame::Ntv6, group_tail(vault(), 2, too_big)), std::nullopt,
       true, "kdf_params"},
      {"an items key the owner's keys do not open", group_file(mk::TailFrame::Ntv6, foreign_items), std::nullopt,
       true, "items_key"},
      {"an items key the member's group key does not open", group_file(mk::TailFrame::Ntv6, foreign_items),
       std::nullopt, false, "group_tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelo_core::testing::LogCapture logs;
    Rig rig;
    rig.local(ntv6(2));
    rig.owner = c.owner;
    rig.ceiling = c.ceiling;
    rig.server.served = c.served;
    // With the baseline equal to the local file only the server has moved, so the copy would be
    // adopted if the key checks did not stop it.
    rig.working.meta_baseline_hex = orc::sha256_hex(ntv6(2));
    EXPECT_EQ(rig.run(), MetaPhaseOutcome::Refused);
    EXPECT_EQ(rig.meta(), ntv6(2));
    EXPECT_EQ(rig.working.meta_baseline_hex, orc::sha256_hex(ntv6(2)));
    EXPECT_FALSE(rig.working.blobs.empty());
    EXPECT_TRUE(logged(logs, "meta_adoption_refused"));
    EXPECT_TRUE(logged(logs, c.reason));
  }
  // The same copy within the ceiling is adopted.
  Rig rig;
  rig.local(ntv6(2));
  // Exactly what the served copy asks for: the ceiling is inclusive.
  rig.ceiling = 4194304;
  rig.server.served = group_file(mk::TailFrame::Ntv6, group_tail(vault(), 2, huge));
  rig.working.meta_baseline_hex = orc::sha256_hex(ntv6(2));
  EXPECT_EQ(rig.run(), MetaPhaseOutcome::Adopted);
  EXPECT_EQ(rig.meta(), rig.server.served);
}

// A writer that holds the vault.meta writer lock, as the password change
// does, rewriting the file while the phase waits for the server.
void rewrite_meanwhile(Rig& rig, const Bytes& bytes) {
  // The bytes are copied into the hook but the rig is held by reference, so the rig must outlive
  // its transport's use of the hook.
  rig.server.on_get = [&rig, bytes] {
    // The hook runs inside the phase's own request. Were the phase to hold a plain mutex across
    // the exchange, this line would hang, and so would a real password change waiting on a slow
    // server.
    std::lock_guard lock(kelo_core::vault_meta_lock::vault_meta_writer_lock());
    rig.io.add_file(kMeta, bytes);
  };
}

TEST(MetaPhase, AFileRewrittenDuringTheRequestIsLeftForTheNextCycle) {
  const auto before = vault().klv1;
  const auto rewritten = klv1_repassworded(0x35);
  const struct {
    const char* name;
    Bytes served;
    bool dirty;
  } cases[] = {
      {"the server's copy would have been adopted", klv1_repassworded(0x77), false},
      {"the server agreed with the old file", before, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.local(before);
    if (c.dirty) rig.dirty();
    rig.server.served = c.served;
    // The baseline is the old file's hash. Judged by the bytes read before the request, the first
    // case would adopt the server's copy and overwrite the new password side.
    rig.working.meta_baseline_hex = orc::sha256_hex(before);
    rewrite_meanwhile(rig, rewritten);
    EXPECT_EQ(rig.run(), MetaPhaseOutcome::Unchanged);
    EXPECT_EQ(rig.meta(), rewritten);
    // In the second case the server matches the old file, which would normally clear the marker.
    // Clearing it here would lose the upload owed for the file written meanwhile.
    EXPECT_EQ(rig.marker(), c.dirty);
    EXPECT_TRUE(rig.server.puts().empty());
  }
  // The next cycle finds only this side moved and uploads the new file.
  Rig rig;
  rig.local(before);
  rig.server.served = before;
  rig.working.meta_baseline_hex = orc::sha256_hex(before);
  rewrite_meanwhile(rig, rewritten);
  EXPECT_EQ(rig.run(), MetaPhaseOutcome::Unchanged);
  // Without the hook the second run sees a settled file: its hash differs from the baseline, the
  // served copy still matches it, so only this side moved and the file is uploaded even without a
  // marker.
  rig.server.on_get = nullptr;
  EXPECT_EQ(rig.run(), MetaPhaseOutcome::Pushed);
  // Counts both runs together, so it also shows that the first one uploaded nothing.
  ASSERT_EQ(rig.server.puts().size(), 1u);
  EXPECT_EQ(rig.server.puts().front().body, rewritten);
  EXPECT_EQ(rig.working.meta_baseline_hex, orc::sha256_hex(rewritten));
}

TEST(MetaPhase, TheOwnersMemberTokenIsTheBearerWhenTheStateHasOne) {
  // The empty text is stored as a present but empty token. It must count as none, or the requests
  // would go out with an empty bearer.
  for (const char* member : {"", "beef"}) {
    SCOPED_TRACE(member);
    Rig rig;
    rig.local(vault().klv1);
    rig.dirty();
    rig.server.get_status = 404;
    rig.working.owner_member_token_hex = member;
    EXPECT_EQ(rig.run(), MetaPhaseOutcome::Pushed);
    // The GET answered by 404 and the upload that follows it. Both have to carry the same bearer.
    ASSERT_EQ(rig.server.seen.size(), 2u);
    const std::string want = *member != '\0' ? member : "cafe";
    EXPECT_EQ(rig.server.seen[0].bearer, want);
    EXPECT_EQ(rig.server.seen[1].bearer, want);
  }
}

// ---- the phase inside a cycle ------------------------------------------------------

TEST(MetaPhaseInTheCycle, AnAmbiguousCopyReachesTheSummaryAndItsEvent) {
  testkit::FakeSyncServer server;
  const std::string account = kelo::hex::encode_lower(vault().account_hash.bytes);
  // Another password side than the local file, in a vault whose sync state records no baseline,
  // which is the ambiguous case of the table above.
  const auto served = klv1_repassworded(0xC7);
  const auto reply = server.command("provision", nlohmann::json{{"account", account},
                                                                 {"device", std::string(32, 'd')},
                                                                 {"vault_meta_b64", kelo::base64::encode(served)}}
                                                     .dump());
  ASSERT_TRUE(reply.ok) << reply.json;
  const std::string token = nlohmann::json::parse(reply.json)["token"];

  testkit::TempDir dir;
  kelo::runtime::Runtime rt{kelo::runtime::Runtime::Sizes{1, 2}};
  kelo_format::StdVaultIo io{rt};
  kelo_core::testing::FakeHost host{"/d", "/c"};
  fs::create_directories(dir.path() / "notes");
  // Written to a real directory, as the whole cycle runs here with real file access and the
  // loopback server instead of the rig.
  ASSERT_TRUE(io.write(dir.path() / "vault.meta", vault().klv1, kelo_format::WriteOptions::vault_file()));

  sync::cycle::CyclePlan plan;
  plan.endpoint_url = server.endpoint();
  plan.vault_root = dir.path();
  plan.notes_dir = dir.path() / "notes";
  plan.token_hex = kelo::SecretString(token);
  plan.owner_root_key.emplace(vault().root_key);
  // Built from the span of `owner_root_key`, which therefore has to be filled first.
  plan.shared_singleton_key.emplace(kelo_core::SingletonTier::Owner, plan.owner_root_key->span());
  plan.owner_key_held = true;
  plan.upload_gate = sync::cycle::UploadGate::Open;
  sync::attempt::EngineOrchestrator orchestrator;
  // The plan is moved into the cycle and must not be read afterwards.
  auto result = orchestrator.run_orchestrator(std::move(plan), host, io, 0, sync::cycle::UploadGate::Open, {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->credential_ambiguous);
  // The cycle succeeds as a whole, yet the local file keeps its bytes: the ambiguity is reported
  // for the person to settle, not resolved by the cycle.
  EXPECT_EQ(*io.read(dir.path() / "vault.meta"), vault().klv1);

  kelo_core::VaultRuntimeState state;
  kelo_core::NoopHooks hooks;
  kelo_core::plugins::live::LiveSessionRegistry live;
  // Holds references to the objects above, so they have to stay alive until finish_cycle()
  // returns.
  const sync::cycle::CycleEnv env{rt, host, io, state, hooks, live};
  sync::cycle::CycleTail tail;
  tail.vault_root = dir.path();
  tail.notes_dir = dir.path() / "notes";
  const auto outcome = sync::cycle::finish_cycle(env, tail, std::move(result));
  // An ambiguous copy does not turn the cycle into a failure. It ends as one that ran and reports
  // the question through a single event.
  EXPECT_EQ(outcome.kind, sync::cycle::CycleOutcome::Kind::Ran);
  EXPECT_EQ(host.events_named("sync://credential-ambiguous").size(), 1u);
}

// ---- the probe for a newer generation ----------------------------------------------

TEST(ServerMetaOfNewerGeneration, OnlyAV01FileAsksAndOnlyALaterProtocolAnswers) {
  // `asks` says whether a request may be made at all, `answers` whether bytes come back. A local
  // file already past "KLV1", or none, ends the probe before the network. A 404, a failed exchange
  // and a three-byte body each count as no answer.
  const struct {
    const char* name;
    std::optional<Bytes> local;
    std::optional<std::uint16_t> status;
    Bytes served;
    bool asks;
    bool answers;
  } cases[] = {
      {"local NTV5", vault().ntv5, 200, vault().ntv6, false, false},
      {"no local file", std::nullopt, 200, vault().ntv6, false, false},
      {"server KLV1", vault().klv1, 200, vault().klv1, true, false},
      {"server NTV5", vault().klv1, 200, vault().ntv5, true, true},
      {"server NTV8", vault().klv1, 200, vault().ntv8, true, true},
      {"server 404", vault().klv1, 404, {}, true, false},
      {"exchange fails", vault().klv1, std::nullopt, {}, true, false},
      {"a short answer", vault().klv1, 200, Bytes{'N', 'T', 'V'}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.local) rig.local(*c.local);
    rig.server.get_status = c.status;
    rig.server.served = c.served;
    const auto got = orc::server_meta_of_newer_generation(rig.server, std::string_view("cafe"), rig.io, kRoot);
    EXPECT_EQ(!rig.server.seen.empty(), c.asks);
    // Fatal on a mismatch, so the comparison below runs only when the presence is as expected.
    ASSERT_EQ(got.has_value(), c.answers);
    if (got) {
      EXPECT_EQ(*got, c.served);
    }
  }
}

// ---- the union of two rosters ----------------------------------------------------

const std::string kKem(2368, '1');
const std::string kEd(64, '2');
const std::string kMldsa(3904, '3');

// Key fields are the same for everyone. Entries differ only by fingerprint, name and version, the
// parts the union tests look at.
sync::roster::RosterMemberEntry member(char fp, std::string name, std::uint64_t version = 1) {
  sync::roster::RosterMemberEntry e;
  e.fingerprint_hex = std::string(64, fp);
  e.display_name = std::move(name);
  e.wrapped_items_key_hex = "w1";
  e.member_kem_ek_hex = kKem;
  e.member_ed_pk_hex = kEd;
  e.member_mldsa_vk_hex = kMldsa;
  e.version = version;
  e.joined_at = 1700000000;
  return e;
}

sync::roster::LocalRoster roster_of(std::initializer_list<sync::roster::RosterMemberEntry> entries) {
  sync::roster::LocalRoster r;
  // Keyed by fingerprint, so a second entry with the same one would replace the first.
  for (const auto& e : entries) r[e.fingerprint_hex] = e;
  return r;
}

const protocol::vault_meta::Id16& vault_id() { return vault().account_hash.bytes; }

// The fixed nonce makes the sealed bytes repeatable. Giving each roster another seed lets a test
// tell which envelope was kept.
protocol::vault_meta::SealedRoster seal(const sync::roster::LocalRoster& r, std::uint8_t nonce_seed) {
  const auto text = sync::roster::encode_roster(r);
  return *v2::seal_membership_roster_raw(vault().root_key, *text, vault_id(), filled<24>(nonce_seed));
}

// Gives nothing both when the envelope does not open and when its text is no roster, so a caller
// learns only whether it could be read.
std::optional<sync::roster::LocalRoster> open(const protocol::vault_meta::SealedRoster& s) {
  auto plain = v2::unseal_membership_roster(vault().root_key, s, vault_id());
  if (!plain) return std::nullopt;
  return sync::roster::parse_roster(*plain);
}

// The other two fields of the section are filler. The roster is the part these tests merge.
protocol::vault_meta::VaultMeta with_membership(std::optional<protocol::vault_meta::SealedRoster> roster) {
  auto m = vault().sealed_core(protocol::aead::AadVersion::V0_2, false);
  m.membership = protocol::vault_meta::MembershipSection{filled<24>(0x61), filled<48>(0x62), std::move(roster)};
  return m;
}

// Reports failure without touching the buffer, to reach the path where no nonce can be drawn.
class FailingRng final : public kelo_core::rng::RandomSource {
 public:
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t>) override {
    return kelo::err(kelo_core::rng::OsRngError{});
  }
};

TEST(RosterExtension, TheMergedCopyCarriesTheUnionOfBothRosters) {
  const auto ab = seal(roster_of({member('a', "Ann"), member('b', "Bo")}), 0x01);
  // Shares member b with the first roster, here at version 2. The union takes the higher version,
  // so "Bob" replaces "Bo", and keeps a and c, which one side each knows.
  const auto bc = seal(roster_of({member('b', "Bob", 2), member('c', "Cy")}), 0x02);
  auto merged = with_membership(ab);
  orc::merge_roster_extension(kelo_core::KeySpan32(vault().root_key), merged, ab, bc, vault_id());
  ASSERT_TRUE(merged.membership && merged.membership->roster);
  const auto& sealed = *merged.membership->roster;
  // The union is a new text sealed under the same root key, so it needs a nonce of its own. Taking
  // over either side's would encrypt two texts with one key and nonce.
  EXPECT_NE(sealed.nonce, ab.nonce);
  EXPECT_NE(sealed.nonce, bc.nonce);
  const auto opened = open(sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, roster_of({member('a', "Ann"), member('b', "Bob", 2), member('c', "Cy")}));

  // A union that is one side's roster keeps that side's sealed bytes.
  const auto abc = seal(*opened, 0x03);
  auto again = with_membership(ab);
  orc::merge_roster_extension(kelo_core::KeySpan32(vault().root_key), again, ab, abc, vault_id());
  // Comparing the sealed bytes shows that nothing was sealed again. A new envelope would change
  // the file, and with it its hash, for a roster that stayed the same.
  EXPECT_EQ(again.membership->roster, abc);
  auto only_local = with_membership(std::nullopt);
  orc::merge_roster_extension(kelo_core::KeySpan32(vault().root_key), only_local, ab, std::nullopt, vault_id());
  EXPECT_EQ(only_local.membership->roster, ab);

  // A copy without a membership section takes none.
  auto bare = vault().sealed_core(protocol::aead::AadVersion::V0_2, false);
  // The section also holds fields the rosters cannot supply, so the merge must not make one up.
  orc::merge_roster_extension(kelo_core::KeySpan32(vault().root_key), bare, ab, bc, vault_id());
  EXPECT_FALSE(bare.membership);
}

TEST(RosterExtension, EveryProblemLeavesTheMembershipAsItWasAndSaysWhy) {
  const auto ab = seal(roster_of({member('a', "Ann"), member('b', "Bo")}), 0x01);
  const auto bc = seal(roster_of({member('b', "Bob", 2), member('c', "Cy")}), 0x02);
  auto garbage = bc;
  // One flipped bit makes the authenticated envelope fail to open.
  garbage.sealed[3] ^= 0x01;
  // The opposite failure: properly sealed and opening well, but its text is a list and not a
  // roster. The log gives it the same reason as an envelope that does not open.
  auto not_a_roster = *v2::seal_membership_roster_raw(vault().root_key, sv("[]"), vault_id(), filled<24>(0x09));
  FailingRng no_randomness;
  kelo_core::rng::OsRng os;
  const std::optional<kelo_core::KeySpan32> root = kelo_core::KeySpan32(vault().root_key);
  const struct {
    const char* name;
    std::optional<kelo_core::KeySpan32> root;
    std::optional<protocol::vault_meta::SealedRoster> local, server;
    kelo_core::rng::RandomSource* rng;
    // All of these must appear. The two had_roster flags record which sides held a roster when the
    // merge was skipped.
    std::vector<const char*> logged_texts;
  } cases[] = {
      {"no root key", std::nullopt, ab, bc, &os, {"no_root_key"}},
      {"the server's envelope does not open", root, ab, garbage, &os,
       {"unreadable_envelope", "remote_had_roster=true", "local_had_roster=true"}},
      {"the local roster does not parse", root, not_a_roster, std::nullopt, &os,
       {"unreadable_envelope", "remote_had_roster=false"}},
      {"no randomness for the nonce", root, ab, bc, &no_randomness, {"csprng"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelo_core::testing::LogCapture logs;
    auto merged = with_membership(ab);
    // The whole core is compared afterwards, so a change to any other field would show too, not
    // only one to the roster.
    const auto before = merged;
    orc::merge_roster_extension(c.root, merged, c.local, c.server, vault_id(), *c.rng);
    EXPECT_EQ(merged, before);
    EXPECT_TRUE(logged(logs, "roster_merge_skipped"));
    for (const char* text : c.logged_texts) EXPECT_TRUE(logged(logs, text)) << text;
  }
  // Neither side with a roster: nothing to do, nothing said.
  kelo_core::testing::LogCapture logs;
  auto merged = with_membership(std::nullopt);
  orc::merge_roster_extension(root, merged, std::nullopt, std::nullopt, vault_id());
  EXPECT_FALSE(merged.membership->roster);
  // Two copies without a roster are an ordinary state, so not even the skip is logged.
  EXPECT_TRUE(logs.lines->empty());
}

}  // namespace
}  // namespace sync_meta_phase_test
