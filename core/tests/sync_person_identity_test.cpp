// The person identity on this device: person-auth.json written as Python's
// json.dumps(indent=2) writes it, privately and atomically; the identity
// marker; identity codes against the public reference libraries and a set
// of near misses; the person status over the record, the session and the
// sealed key pair file; the account number; vault creation asking the
// status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "creation_rig.hpp"
#include "kelo/hex.hpp"
#include "kelo/rng.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/sync_people.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_format/testing/fake_vault_io.hpp"
#include "plugins/sync/account/invite.hpp"
#include "plugins/sync/account/person_auth.hpp"
#include "plugins/sync/people/person_account.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/identity/device_key.hpp"
#include "testkit/oracle.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/unprivileged.hpp"

namespace sync_person_identity_test {

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace pa = sync::person_auth;
namespace pc = sync::person_account;
using kelo_format::IoFailureKind;
using kelo_format::testing::FakeVaultIo;
using kelo_format::testing::Op;
using protocol::person_key::PersonKeyPair;
using protocol::person_key::PersonPublicHalf;
using sync::invite::decode_person_identity_code;
using sync::invite::encode_person_identity_code;

// Exercises the person record from its bytes on disk up to the answers built on it. The helpers
// below turn small numbers into fixed seeds, key pairs and records, so each run sees the same keys
// and outside references can derive them too. File tests use an in-memory store to inject failures
// and a real disk for modes and leftovers. The status tests combine a record, an installed session
// and a sealed key pair file; the record and the file must be in place before the status is asked,
// and so must the session where one is wanted.
const fs::path kConfig = "/cfg";
const fs::path kAuthPath = "/cfg/person-auth.json";
const fs::path kSealedPath = "/cfg/person_keypair.sealed";
// Both ids are 32 hex digits, 16 bytes. They contain letters, which the upper-case rows below need
// in order to differ from the lower-case form.
const std::string kPersonHex = "0123456789abcdef0123456789abcdef";
const std::string kOtherHex = "fedcba9876543210fedcba9876543210";

// Steps by 7 modulo 256: counting<16>(3) starts 3, 10, 17. Since 7 is odd, no value repeats within
// the first 256 bytes, so a shifted or swapped part shows up.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t start) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + 7 * i);
  return a;
}

struct Seeds {
  std::array<std::uint8_t, 64> kem;
  std::array<std::uint8_t, 32> ed;
  std::array<std::uint8_t, 32> mldsa;
};
// The offsets give the three seeds different starting bytes, so mixing them up changes the keys.
// For n = 1 they start at 1, 102 and 204; for n = 200 the casts wrap them to 200, 45 and 147.
Seeds seeds(std::uint8_t n) {
  return {counting<64>(n), counting<32>(static_cast<std::uint8_t>(n + 101)), counting<32>(static_cast<std::uint8_t>(n + 203))};
}
PersonKeyPair pair_of(const Seeds& s) { return PersonKeyPair::generate_raw(s.kem, s.ed, s.mldsa); }

// The decoded value is used without a check, so the text must be exactly 32 hex digits.
std::array<std::uint8_t, 16> id_of(const std::string& hex) { return *kelo::hex::decode_ci<16>(hex); }

// Without keys the three key fields keep their defaults. The status table uses such a record for a
// person whose id is known but whose code cannot be formed.
pa::PersonAuth record(const std::string& person_hex, const PersonPublicHalf* keys = nullptr) {
  pa::PersonAuth r;
  r.person_id_hex = person_hex;
  if (keys) {
    r.kem_ek_hex = kelo::hex::encode_lower(keys->kem_ek());
    r.ed_pk_hex = kelo::hex::encode_lower(keys->ed_pk());
    r.mldsa_vk_hex = kelo::hex::encode_lower(keys->mldsa_vk());
  }
  return r;
}

// The secret strings are copied through their own clone. A field added to PersonAuth has to be
// added here too, or records built from a clone lose it unnoticed.
pa::PersonAuth clone(const pa::PersonAuth& r) {
  pa::PersonAuth c;
  c.person_id_hex = r.person_id_hex;
  c.device_id_hex = r.device_id_hex;
  c.registered = r.registered;
  c.token_hex = r.token_hex.clone();
  c.kem_ek_hex = r.kem_ek_hex;
  c.ed_pk_hex = r.ed_pk_hex;
  c.mldsa_vk_hex = r.mldsa_vk_hex;
  if (r.device_secret_hex) c.device_secret_hex = r.device_secret_hex->clone();
  c.device_salt_hex = r.device_salt_hex;
  c.device_iterations = r.device_iterations;
  c.token_origin = r.token_origin;
  return c;
}

std::string text_of(const kelo_format::Bytes& b) { return std::string(b.begin(), b.end()); }

// Python's json.dumps(dict(pairs), indent=2) of each case.
std::vector<std::string> python_dumps(const nlohmann::json& cases) {
  // The cases travel in a file, which spares the shell command from quoting them. Each case is a
  // list of pairs because Python's dict keeps their order, while an nlohmann json object would
  // sort the keys.
  testkit::TempDir dir;
  const fs::path input = dir / "cases.json";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(input) << cases.dump();
  const std::string cmd = "python3 -c \"import json,sys; cases=json.load(open(sys.argv[1])); "
                          "sys.stdout.write(json.dumps([json.dumps(dict(c), indent=2) for c in cases]))\" '" +
                          input.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Each failure, a non-zero exit included, gives an empty list. The caller compares the count
  // with its own and reports that Python did not answer.
  if (::pclose(pipe) != 0) return {};
  return nlohmann::json::parse(out).get<std::vector<std::string>>();
}

// ---- person-auth.json ---------------------------------------------------------------

TEST(PersonAuthFile, WritesWhatPythonWritesKeysInOrderOptionalOnesOnlyWhenPresent) {
  const auto pair = pair_of(seeds(1));
  const auto half = pair.public_half();
  const std::string token(64, 'a');
  const std::string secret = std::string(63, '5') + "f";
  const std::string salt(32, 'c');

  std::vector<pa::PersonAuth> records;
  records.push_back(record(kPersonHex));  // what a file of the three required keys reads as
  auto seven = record(kPersonHex, &half);
  seven.device_id_hex = kOtherHex;
  seven.registered = true;
  seven.token_hex = kelo::SecretString(token);
  records.push_back(clone(seven));
  auto credential = clone(seven);
  // An empty token beside a device secret: the token key must still be written, since only the
  // last four keys are optional.
  credential.token_hex = kelo::SecretString("");
  credential.device_secret_hex = kelo::SecretString(secret);
  credential.device_salt_hex = salt;
  credential.device_iterations = 4096;
  records.push_back(clone(credential));
  auto origin = clone(credential);
  origin.token_hex = kelo::SecretString(token);
  origin.token_origin = "https://sync.example:8443";
  records.push_back(std::move(origin));

  auto pairs = [&](const pa::PersonAuth& r) {
    // The explicit array call matters: a plain brace list of pairs that begin with strings would
    // become a json object and lose the order under test.
    nlohmann::json p = nlohmann::json::array({{"person_id_hex", r.person_id_hex},
                                              {"device_id_hex", r.device_id_hex},
                                              {"registered", r.registered},
                                              {"token_hex", std::string(r.token_hex.view())},
                                              {"kem_ek_hex", r.kem_ek_hex},
                                              {"ed_pk_hex", r.ed_pk_hex},
                                              {"mldsa_vk_hex", r.mldsa_vk_hex}});
    if (r.device_secret_hex) p.push_back({"device_secret_hex", std::string(r.device_secret_hex->view())});
    if (r.device_salt_hex) p.push_back({"device_salt_hex", *r.device_salt_hex});
    if (r.device_iterations) p.push_back({"device_iterations", *r.device_iterations});
    if (r.token_origin) p.push_back({"token_origin", *r.token_origin});
    return p;
  };
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& r : records) cases.push_back(pairs(r));
  const auto want = python_dumps(cases);
  ASSERT_EQ(want.size(), records.size()) << "python3 did not answer";

  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto bytes = pa::encode_person_auth(records[i]);
    ASSERT_TRUE(bytes) << i;
    EXPECT_EQ(text_of(*bytes), want[i]) << i;
    // json.dumps ends without a newline, and the file must too.
    EXPECT_NE(bytes->back(), '\n') << i;
    auto back = pa::decode_person_auth(*bytes);
    ASSERT_TRUE(back) << i;
    EXPECT_TRUE(*back == records[i]) << i;
  }
  // The credential keys come right after the keys, the origin last.
  const std::string with_origin = want[3];
  EXPECT_LT(with_origin.find("\"mldsa_vk_hex\""), with_origin.find("\"device_secret_hex\""));
  EXPECT_LT(with_origin.find("\"device_iterations\""), with_origin.find("\"token_origin\""));
  // The shorter search text covers the secret and the salt without matching device_id_hex, which
  // is present in each record.
  EXPECT_EQ(text_of(*pa::encode_person_auth(records[1])).find("\"device_s"), std::string::npos);  // no credential keys
}

TEST(PersonAuthFile, ReadingBackDropsUnknownKeysAndARecordThatWouldNotReadBackIsRefused) {
  FakeVaultIo io;
  // This record lacks registered and the three public keys, and still reads. Writing it back fills
  // in registered as false and drops future_key, so a read followed by a write does not keep what
  // this code does not know.
  io.add_file(kAuthPath, R"({"person_id_hex":")" + kPersonHex +
                             R"(","device_id_hex":"","token_hex":"","future_key":[1,2]})");
  auto read = pa::read_person_auth(io, kAuthPath);
  ASSERT_TRUE(read && *read);
  ASSERT_TRUE(pa::write_person_auth(io, kAuthPath, **read));
  const auto text = *io.file_text(kAuthPath);
  EXPECT_EQ(text.find("future_key"), std::string::npos);
  EXPECT_NE(text.find("\"registered\": false"), std::string::npos);

  auto bad = record(kPersonHex);
  bad.token_origin = std::string("https://\xff.example");  // not UTF-8
  EXPECT_FALSE(pa::encode_person_auth(bad));
  // The refusal comes from encoding, before the store is touched, so the record written earlier is
  // still there afterwards.
  EXPECT_EQ(pa::write_person_auth(io, kAuthPath, bad).error(), IoFailureKind::Other);
  EXPECT_EQ(*io.file_text(kAuthPath), text);
}

TEST(PersonAuthFile, EveryWriteIsPrivateAndAtomic) {
  kelo::runtime::Runtime rt({1, 1});
  kelo_format::StdVaultIo disk(rt);
  testkit::TempDir tmp;
  const fs::path config = tmp / "nested" / "config";
  kelo_core::testing::FakeHost host(tmp / "data", config);

  auto path = pa::person_auth_path(host, disk);  // creates the directory
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::is_directory(config));
  EXPECT_EQ(*path, config / "person-auth.json");
  auto first = record(kPersonHex);
  auto second = record(kOtherHex);
  // The second write replaces an existing file. The listing below then holds one name, so neither
  // write leaves its temporary file behind.
  ASSERT_TRUE(pa::write_person_auth(disk, *path, first));
  ASSERT_TRUE(pa::write_person_auth(disk, *path, second));
  EXPECT_EQ(testkit::file_mode(*path), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"person-auth.json"});
  EXPECT_EQ(testkit::read_text(*path), text_of(*pa::encode_person_auth(second)));

  // A write that cannot make its temporary file leaves the old record.
  fs::create_directory(config / "person-auth.json.tmp");
  // The directory made above occupies the name of the temporary file, so the write fails before
  // the final name is touched and the second record stays whole.
  EXPECT_FALSE(pa::write_person_auth(disk, *path, first));
  EXPECT_EQ(testkit::read_text(*path), text_of(*pa::encode_person_auth(second)));

  FakeVaultIo io;
  io.add_dir(kConfig);
  ASSERT_TRUE(pa::write_person_auth(io, kAuthPath, first));
  EXPECT_TRUE(io.is_private(kAuthPath));
  EXPECT_EQ(io.write_options(kAuthPath), kelo_format::WriteOptions::vault_file());
  // The count starts at this call: one write has already succeeded, and the next one fails. The
  // error reaches the caller unchanged and the first record remains.
  io.fail_call(Op::Write, 1, IoFailureKind::NoSpace);
  EXPECT_EQ(pa::write_person_auth(io, kAuthPath, second).error(), IoFailureKind::NoSpace);
  EXPECT_EQ(*io.file(kAuthPath), *pa::encode_person_auth(first));
}

TEST(PersonAuthFile, WithoutAConfigDirectoryNothingIsFoundOrWritten) {
  // This host has no config directory. The write path is an error, the read and marker paths are
  // empty, and marking returns without a single call to the store.
  FakeVaultIo io;
  kelo_core::testing::FakeHost host;
  EXPECT_EQ(pa::person_auth_path(host, io).error(), IoFailureKind::Other);
  EXPECT_FALSE(pa::person_auth_path_for_read(host));
  EXPECT_FALSE(pa::identity_marker_path(host));
  pa::mark_identity_created(host, io);
  EXPECT_TRUE(io.file_paths().empty());
  EXPECT_TRUE(io.calls().empty());

  // A directory that cannot be made fails the path too.
  host.set_app_config_dir(kConfig);
  io.fail_call(Op::CreateDirAll, 1, IoFailureKind::PermissionDenied);
  EXPECT_EQ(pa::person_auth_path(host, io).error(), IoFailureKind::PermissionDenied);
}

TEST(IdentityMarker, HoldsTheTimeOfTheLastMarkPrivately) {
  FakeVaultIo io;
  io.add_dir(kConfig);
  kelo_core::testing::FakeHost host("/data", kConfig);
  ASSERT_EQ(pa::identity_marker_path(host), kConfig / "person-identity-created");
  host.set_now_millis(1'700'000'000'123);
  pa::mark_identity_created(host, io);
  // 1700000000123 + 877 = 1700000001000. The second mark replaces the first, and the file holds
  // plain decimal milliseconds without a newline.
  host.advance_millis(877);
  pa::mark_identity_created(host, io);
  EXPECT_EQ(io.file_text(kConfig / "person-identity-created"), "1700000001000");
  EXPECT_TRUE(io.is_private(kConfig / "person-identity-created"));
  // A failed write is not the caller's concern.
  io.fail_call(Op::Write, 1, IoFailureKind::NoSpace);
  pa::mark_identity_created(host, io);
  EXPECT_EQ(io.file_text(kConfig / "person-identity-created"), "1700000001000");
}

// ---- identity codes -------------------------------------------------------------------

TEST(IdentityCode, RoundTripsRealKeysWhoseFingerprintTheReferenceLibrariesAgreeOn) {
  ASSERT_TRUE(testkit::oracles_available());
  kelo_core::rng::OsRng rng;
  for (std::uint8_t n : {std::uint8_t{1}, std::uint8_t{60}, std::uint8_t{200}}) {
    SCOPED_TRACE(static_cast<int>(n));
    const Seeds s = seeds(n);
    const auto pair = pair_of(s);
    const auto half = pair.public_half();
    const auto person_id = counting<16>(static_cast<std::uint8_t>(n + 17));
    const auto code = encode_person_identity_code(person_id, half);
    // The length follows from the parts: a prefix of 14, an id of 32, keys of 2368, 64 and 3904
    // hex digits, and 3 colons between those four fields, 6385 in all.
    EXPECT_EQ(code.size(), 6385u);
    EXPECT_TRUE(std::none_of(code.begin() + 14, code.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    EXPECT_TRUE(code.starts_with("KELO-PERSON-1:"));

    auto decoded = decode_person_identity_code(code);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->person_id, person_id);
    EXPECT_EQ(decoded->public_half.kem_ek(), half.kem_ek());
    EXPECT_EQ(decoded->public_half.ed_pk(), half.ed_pk());
    EXPECT_EQ(decoded->public_half.mldsa_vk(), half.mldsa_vk());
    EXPECT_EQ(decoded->public_half.fingerprint(), pair.fingerprint());

    // The oracle derives the keys from the seeds itself; its other answers
    // need a wrap and two signatures to look at.
    const std::array<std::uint8_t, 16> ctx = counting<16>(3);
    // The context, the message and the wrap take part only because the oracle wants a complete
    // input; the checks below look at the fingerprint and the public keys.
    const std::vector<std::uint8_t> message{'i', 'd'};
    auto wrapped = half.wrap_key(counting<32>(9), ctx, rng);
    auto sig = pair.sign(message, rng);
    const auto device = protocol::device_key::DeviceKeyPair::generate_raw(counting<32>(11), counting<32>(13));
    auto dev_sig = device.sign(message, rng);
    ASSERT_TRUE(wrapped && sig && dev_sig);
    // The oracle gets the device seeds from this plaintext form: 32 bytes at offset 0 for Ed25519
    // and 32 at offset 64 for ML-DSA. Bytes 32 to 63 are not passed on.
    const auto dev_form = device.to_plaintext_bytes();
    using kelo::hex::encode_lower;
    const nlohmann::json in = {
        {"kem_seed", encode_lower(s.kem)},
        {"ed_seed", encode_lower(s.ed)},
        {"mldsa_seed", encode_lower(s.mldsa)},
        {"context_id", encode_lower(ctx)},
        {"scope_id", encode_lower(ctx)},
        {"message", encode_lower(message)},
        {"signature", encode_lower(sig->to_bytes())},
        {"wrapped",
         {{"sealed", encode_lower(std::span(wrapped->sealed.data(), wrapped->sealed.size()))},
          {"kem_ct", encode_lower(wrapped->kem_ct)},
          {"ephemeral_pk", encode_lower(wrapped->ephemeral_pk)},
          {"nonce", encode_lower(wrapped->nonce)}}},
        {"wrap_key", encode_lower(counting<32>(5))},
        {"device",
         {{"ed_seed", encode_lower(std::span(dev_form.data(), 32))},
          {"mldsa_seed", encode_lower(std::span(dev_form.data() + 64, 32))},
          {"signature", encode_lower(dev_sig->to_bytes())}}},
    };
    const auto run = testkit::run_oracle("person_key_interop.mjs", in.dump());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto out = nlohmann::json::parse(run.out);
    // The fingerprint is taken from the decoded code, so this joins both halves: the code survives
    // the round trip, and the keys in it are those the oracle derives from the seeds.
    EXPECT_EQ(out["fingerprint"], encode_lower(decoded->public_half.fingerprint()));
    const std::string body = code.substr(14 + 33);
    EXPECT_EQ(body, out["kem_ek"].get<std::string>() + ":" + out["ed_pk"].get<std::string>() + ":" +
                        out["mldsa_vk"].get<std::string>());
  }
}

TEST(IdentityCode, EveryNearMissIsRefusedWhole) {
  const auto half = pair_of(seeds(7)).public_half();
  const auto id = id_of(kPersonHex);
  const std::string code = encode_person_identity_code(id, half);
  // Each field is followed by one colon except the last, so the fields start at 47, 2416 and 2481.
  // The cases below cut and insert at these offsets and depend on the layout staying so.
  const std::size_t kem_at = 14 + 33, ed_at = kem_at + 2369, mldsa_at = ed_at + 65;
  // Changes the first letter at or after `from` to upper case.
  auto upper_from = [&](std::size_t from) {
    std::string c = code;
    const auto at = c.find_first_of("abcdef", from);
    c[at] = static_cast<char>(c[at] - 'a' + 'A');
    return c;
  };
  auto cut = [&](std::size_t at) { return code.substr(0, at) + code.substr(at + 1); };
  auto insert = [&](std::size_t at, std::string_view s) { return code.substr(0, at) + std::string(s) + code.substr(at); };
  // Each case but the last few short ones stays as close to a valid code as it can, so one check
  // has to catch it. Moving a digit from the encapsulation key to the Ed25519 key gives 2367 and
  // 65 digits at an unchanged total of 6385, so each field needs its own length check. The
  // non-ASCII digit takes two bytes and replaces two digits, so the byte length does not give it
  // away.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"line feed at the end", code + "\n"},
      {"leading space", " " + code},
      {"trailing space", code + " "},
      {"prefix in lower case", "kelo-person-1:" + code.substr(14)},
      {"upper case in the encapsulation key", upper_from(kem_at)},
      {"upper case in the Ed25519 key", upper_from(ed_at)},
      {"upper case in the ML-DSA key", upper_from(mldsa_at)},
      {"a fourth colon", code + ":"},
      {"three fields", code.substr(0, ed_at - 1) + code.substr(ed_at + 64)},
      {"31-digit id", cut(14)},
      {"33-digit id", insert(14, "0")},
      {"encapsulation key one short", cut(kem_at)},
      {"encapsulation key one long", insert(kem_at, "0")},
      {"Ed25519 key one short", cut(ed_at)},
      {"Ed25519 key one long", insert(ed_at, "0")},
      {"ML-DSA key one short", cut(mldsa_at)},
      {"ML-DSA key one long", insert(mldsa_at, "0")},
      {"one short, one long: the length alone is right", insert(ed_at, "0").substr(0, kem_at) +
                                                             insert(ed_at, "0").substr(kem_at + 1)},
      {"the prefix alone", "KELO-PERSON-1:"},
      {"empty", ""},
      {"a non-ASCII digit in the id", code.substr(0, 14) + "\xd9\xa3" + code.substr(16)},
      {"a non-hex letter in the id", code.substr(0, 14) + "g" + code.substr(15)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_person_identity_code(c.text)) << c.name;

  std::string upper_id = code;
  // Positions 14 to 45 are the 32 digits of the id. The id may be in either case, while the keys
  // may not, as the cases above show.
  for (std::size_t i = 14; i < 46; ++i) upper_id[i] = static_cast<char>(std::toupper(upper_id[i]));
  auto decoded = decode_person_identity_code(upper_id);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->person_id, id);
}

// ---- person status --------------------------------------------------------------------

enum class Sealed { Absent, Erased, Short, Real, Unreadable };

// One simulated device. env hands the code under test the rig's own members, so a test sets the
// scene through io, host and state and then asks; the rig must outlive the env.
struct StatusRig {
  kelo::runtime::Runtime rt{{1, 1}};
  FakeVaultIo io;
  kelo_core::testing::FakeHost host{"/data", kConfig};
  kelo_core::VaultRuntimeState state;
  kelo_core::testing::RecordingHooks hooks;

  StatusRig() { io.add_dir(kConfig); }
  kelo_core::CommandEnv env() { return {rt, state, host, io, hooks}; }
  void sign_in(const std::string& person_hex, const PersonKeyPair& pair) {
    kelo_core::PersonSessionInstall install;
    install.key_pair = std::make_unique<PersonKeyPair>(pair.clone());
    install.person_id = id_of(person_hex);
    // The generation is read right at the call, so the condition for the install holds. ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(state.install_person_session_if_generation(std::move(install), state.person_session_generation()));
  }
  // Erased is 211 zero bytes and does not count as a key pair. Short, 210 zero bytes, does count,
  // so zeros alone do not mean erased. Absent adds nothing.
  void sealed(Sealed s) {
    if (s == Sealed::Erased) io.add_file(kSealedPath, kelo_format::Bytes(211, 0));
    if (s == Sealed::Short) io.add_file(kSealedPath, kelo_format::Bytes(210, 0));
    if (s == Sealed::Real) io.add_file(kSealedPath, kelo_format::Bytes(211, 0x5a));
    if (s == Sealed::Unreadable) io.fail_on(Op::Read, kSealedPath, IoFailureKind::PermissionDenied);
  }
};

TEST(PersonStatus, RecordTimesSessionTimesSealedKeyPair) {
  const auto mine = pair_of(seeds(21));
  const auto other = pair_of(seeds(42));
  const auto mine_half = mine.public_half();
  const auto other_half = other.public_half();
  const auto code_of = [](const std::string& hex, const PersonPublicHalf& h) {
    return encode_person_identity_code(id_of(hex), h);
  };
  enum class Session { None, Mine, Other };
  struct Row {
    const char* name;
    std::optional<std::string> file;  // person-auth.json
    Session session;
    bool enrolled;
    // none: "reserved" with a sealed key pair present, else null
    std::optional<std::optional<pc::PersonAccountState>> state;
    bool unlocked;
    std::optional<std::string> person_id_hex;
    std::optional<std::string> code;
  };
  // The text comes from the real encoder, so a malformed id or missing keys pass through it and
  // have to be handled by the status.
  auto file = [](pa::PersonAuth r, std::string_view token, bool registered) {
    r.token_hex = kelo::SecretString(token);
    r.registered = registered;
    return text_of(*pa::encode_person_auth(r));
  };
  using S = pc::PersonAccountState;
  std::string upper = kPersonHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The state follows the record: a token gives Enrolled even when registered is false, registered
  // without a token gives Pending, and neither gives Reserved. Unlocked needs a session for the
  // same well-formed id, whatever its case, and the id is reported in lower case. A 31-digit id
  // leaves the state standing but yields no id and no code. A session without a record unlocks
  // nothing.
  const Row rows[] = {
      {"no record, no session", std::nullopt, Session::None, false, std::nullopt, false, std::nullopt, std::nullopt},
      {"no record, a session", std::nullopt, Session::Mine, false, std::nullopt, false, std::nullopt, std::nullopt},
      {"registered, no token", file(record(kPersonHex, &mine_half), "", true), Session::None, false, S::Pending, false,
       kPersonHex, code_of(kPersonHex, mine_half)},
      // The record's keys are stale: the code is the session's.
      {"a token, not registered, same person", file(record(kPersonHex, &other_half), "00ff", false), Session::Mine,
       true, S::Enrolled, true, kPersonHex, code_of(kPersonHex, mine_half)},
      {"31-digit id", file(record(kPersonHex.substr(1), &mine_half), "", false), Session::Mine, false, S::Reserved,
       false, std::nullopt, std::nullopt},
      {"31-digit id with a token", file(record(kPersonHex.substr(1), &mine_half), "00ff", true), Session::Mine, true,
       S::Enrolled, false, std::nullopt, std::nullopt},
      {"upper-case id, same person", file(record(upper, &mine_half), "", true), Session::Mine, false, S::Pending, true,
       kPersonHex, code_of(kPersonHex, mine_half)},
      {"the session is another person's", file(record(kPersonHex, &mine_half), "", true), Session::Other, false,
       S::Pending, false, kPersonHex, code_of(kPersonHex, mine_half)},
      {"keys that are not lower-case hex", file(record(kPersonHex), "", true), Session::None, false, S::Pending, false,
       kPersonHex, std::nullopt},
  };
  for (const auto& row : rows) {
    for (Sealed sealed : {Sealed::Absent, Sealed::Erased, Sealed::Short, Sealed::Real, Sealed::Unreadable}) {
      SCOPED_TRACE(std::string(row.name) + " / sealed " + std::to_string(static_cast<int>(sealed)));
      // A fresh rig for each of the 45 combinations, so no file or session carries over.
      StatusRig rig;
      if (row.file) rig.io.add_file(kAuthPath, *row.file);
      if (row.session == Session::Mine) rig.sign_in(kPersonHex, mine);
      if (row.session == Session::Other) rig.sign_in(kOtherHex, other);
      rig.sealed(sealed);
      // A file that cannot be read counts as present: reporting it as missing could lead a caller
      // to create a second identity over it.
      const bool present = sealed == Sealed::Short || sealed == Sealed::Real || sealed == Sealed::Unreadable;

      auto view = pc::sync_person_status(rig.env());
      ASSERT_TRUE(view);
      EXPECT_EQ(view->enrolled, row.enrolled);
      // A state given by the row holds whatever the sealed file is. The file decides only when
      // there is no record: Reserved if present, otherwise none.
      const auto want_state = row.state ? *row.state : (present ? std::optional(S::Reserved) : std::nullopt);
      EXPECT_EQ(view->state, want_state);
      EXPECT_EQ(view->identity_unlocked, row.unlocked);
      EXPECT_EQ(view->person_id_hex, row.person_id_hex);
      EXPECT_EQ(view->identity_code, row.code);
      EXPECT_EQ(view->sealed_keypair_present, present);

      const auto number = pc::sync_person_account_number(rig.env());
      // The account number depends on the record's id alone, so a row without a usable id has
      // none, with or without a session. The canonical form has 20 characters.
      if (row.person_id_hex) {
        ASSERT_TRUE(number);
        EXPECT_EQ(number->size(), 20u);
        EXPECT_EQ(*number, protocol::account_number::account_number_from_person_id(id_of(kPersonHex)).canonical);
      } else {
        EXPECT_FALSE(number);
      }
    }
  }
}

TEST(PersonStatus, AnUnusableRecordFailsTheStatusAndGivesNoAccountNumber) {
  // Three ways to be unusable: no JSON, required keys absent, and an id of the wrong type. A file
  // that does not exist is different and gives an ordinary answer, as the table above shows.
  for (const char* text : {"not json", "{}", R"({"person_id_hex":1,"device_id_hex":"","token_hex":""})"}) {
    StatusRig rig;
    rig.io.add_file(kAuthPath, text);
    EXPECT_EQ(pc::sync_person_status(rig.env()).error(), sync::SyncDeviceError::Internal) << text;
    EXPECT_FALSE(pc::sync_person_account_number(rig.env())) << text;
  }
  StatusRig unreadable;
  // The record is read through ReadCandidates, so the failure has to be planted on that operation.
  // A refused read must not pass for an absent record.
  unreadable.io.fail_on(Op::ReadCandidates, kAuthPath, IoFailureKind::PermissionDenied);
  EXPECT_EQ(pc::sync_person_status(unreadable.env()).error(), sync::SyncDeviceError::Internal);
  StatusRig no_config;
  no_config.host.set_app_config_dir(std::nullopt);
  EXPECT_EQ(pc::sync_person_status(no_config.env()).error(), sync::SyncDeviceError::Internal);
  EXPECT_FALSE(pc::sync_person_account_number(no_config.env()));
}

TEST(PersonStatus, AKeyPairFileNobodyMayReadCountsAsPresent) {
  testkit::TempDir tmp;
  const fs::path config = tmp / "config";
  testkit::put_file(config / "person_keypair.sealed", std::string(211, 'x'));
  ::chmod((config / "person_keypair.sealed").c_str(), 0);
  // A process running as root could read the file in spite of its mode, so the check runs
  // unprivileged. The body answers with text, and the status is therefore turned into JSON inside
  // it.
  const auto answer = testkit::run_unprivileged(tmp.path(), [&] {
    kelo::runtime::Runtime rt({1, 1});
    kelo_format::StdVaultIo disk(rt);
    kelo_core::testing::FakeHost host(tmp / "data", config);
    kelo_core::VaultRuntimeState state;
    // Guards the premise: if the file can be read after all, the answer is this word and the
    // comparison below fails plainly instead of passing for the wrong reason.
    if (disk.read(config / "person_keypair.sealed")) return std::string("readable");
    auto view = pc::person_status_from_host(host, disk, state);
    return view ? pc::person_status_json_text(*view) : std::string("failed");
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"enrolled":false,"state":"reserved","identity_unlocked":false,"person_id_hex":null,)"
                     R"("identity_code":null,"sealed_keypair_present":true})");
}

// ---- vault creation ---------------------------------------------------------------------

TEST(PersonStatus, VaultCreationIsRefusedBesideALockedIdentityAndMadeForTheUnlockedPerson) {
  creation_rig::CreationRig rig;
  const auto pair = pair_of(seeds(9));
  const auto half = pair.public_half();
  auto r = record(kPersonHex, &half);
  r.registered = true;
  // The record goes to the real disk of the rig, where begin will look for it; no session is
  // installed yet, so the identity is known but locked.
  ASSERT_TRUE(pa::write_person_auth(rig.disk, rig.tmp / "config" / "person-auth.json", r));
  namespace vc = kelo_core::plugins::vault_creation;
  // No request services: the build's own, this status among them.
  auto begin = [&] {
    return vc::begin(rig.creation_env(), {rig.sessions, kelo::SecretString(std::string("a long enough password")),
                                          unlock_fixtures::kTestKdf, nullptr});
  };
  // The same call is made twice with the same arguments. Only the session installed in between
  // differs, so it alone turns PersonLocked into a started creation.
  auto locked = begin();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, vc::AppErrorKind::PersonLocked);

  kelo_core::PersonSessionInstall install;
  install.key_pair = std::make_unique<PersonKeyPair>(pair.clone());
  install.person_id = id_of(kPersonHex);
  ASSERT_TRUE(rig.state.install_person_session_if_generation(std::move(install), rig.state.person_session_generation()));
  auto begun = begin();
  ASSERT_TRUE(begun);
  // The vault is made for the person already unlocked, so no phrase is handed out, and the account
  // number is the one derived from the record's id, here in its display form.
  EXPECT_FALSE(begun->phrase);
  EXPECT_EQ(begun->account_number,
            protocol::account_number::account_number_from_person_id(id_of(kPersonHex)).display);
}

}  // namespace

}  // namespace sync_person_identity_test
