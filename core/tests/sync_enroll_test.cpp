// The SCRAM login, verifier registration and device credentials against a
// scripted transport and the fake sync server's own SCRAM code, and
// enrolling the open vault end to end on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_peers.hpp"
#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_core/sync_net.hpp"
#include "kelo_core/testing/fake_host.hpp"
#include "kelo_core/testing/recording_hooks.hpp"
#include "kelo_core/vault_runtime_state.hpp"
#include "kelo_format/std_vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/enroll.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "plugins/sync/net/tls_transport.hpp"
#include "protocol/account/account_number.hpp"
#include "protocol/account/phrase.hpp"
#include "protocol/account/scram.hpp"
#include "protocol/crypto/aead.hpp"
#include "protocol/crypto/associated_data.hpp"
#include "protocol/crypto/kdf.hpp"
#include "protocol/crypto/subkey.hpp"
#include "testkit/fake_sync_server.hpp"
#include "testkit/temp_dir.hpp"
#include "unlock_fixtures.hpp"
#include "unlock_rig.hpp"
#include "vault_meta_hash.hpp"

namespace sync_enroll_test {

namespace {

namespace fs = std::filesystem;
namespace sync = kelo_core::plugins::sync;
namespace en = sync::enroll;
using en::EnrollErrorKind;
using nlohmann::json;
using sync::SyncDeviceError;
using sync::transport::HttpMethod;

// Returns a view into the caller's bytes and owns nothing, so the string has to outlive the call
// that receives it. String literals and the global constants satisfy that, and a temporary lives
// until the end of the full expression.
std::span<const std::uint8_t> sv(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::vector<std::uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Serves as the account hash and, in lowercase hex, as the SCRAM username as well. The server's
// proof covers the username, so good_signature() must use this same value or accepted logins would
// stop matching.
const en::Id16 kAccount = unlock_fixtures::filled<16>(0x10);
const en::Id16 kDevice = unlock_fixtures::filled<16>(0x20);
const std::string kSecret = "server-auth secret of the vault!";
// Fixed instead of drawn, because the expected server signature is computed ahead of the login and
// covers both nonces. init_body() extends this text, as the client demands of the combined nonce.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

// Answers requests from a script, in order, and keeps what was sent.
struct ScriptedTransport final : sync::transport::SyncTransport {
  // Headers and the bearer token are not kept, so checks on what was sent can cover the method,
  // path and body only.
  struct Sent {
    HttpMethod method;
    std::string path;
    std::string body;
  };
  // The transport interface declares its request methods const, so both the script and the record
  // must be mutable to be consumed and extended from there.
  mutable std::deque<sync::transport::TransportResponse> script;
  mutable std::vector<Sent> sent;

  void answer(std::uint16_t status, std::string body) { script.push_back({vec(body), status}); }

  kelo::Result<sync::transport::TransportResponseExt, sync::transport::TransportError> request_ext(
      HttpMethod method, std::string_view path, const sync::transport::HeaderList&, std::span<const std::uint8_t> body,
      std::optional<std::string_view>) const override {
    // Recorded before the script is looked at, so a request that finds no answer left still counts
    // as sent. Checks that `sent` is empty therefore prove that no request was attempted through
    // this method.
    sent.push_back({method, std::string(path), text_of(body)});
    // An exhausted script reads as a network failure. A transport with nothing scripted thus
    // doubles as a dead connection, and a login that sends more requests than expected ends in a
    // Transport error and not in a read from an empty deque.
    if (script.empty()) return kelo::err(sync::transport::TransportError::Network);
    auto r = std::move(script.front());
    script.pop_front();
    return sync::transport::TransportResponseExt{std::move(r.body), {}, r.status};
  }
  kelo::Result<sync::transport::SseStream, sync::transport::SseOpenError> open_sse(
      std::string_view, std::optional<std::string_view>, std::optional<std::chrono::milliseconds>) const override {
    return kelo::err(sync::transport::SseOpenError::of(sync::transport::TransportError::Network));
  }
};

const std::vector<std::uint8_t> kSalt = [] {
  const auto a = unlock_fixtures::filled<16>(0x30);
  return std::vector<std::uint8_t>(a.begin(), a.end());
}();

// The defaults form a start answer the client accepts: the nonce is kNonce followed by "server",
// and 4096 is a count that passes where 4095 is refused. Changing the default nonce, salt or count
// requires the same change in good_signature().
std::string init_body(std::string nonce = kNonce + "server", std::uint32_t iterations = 4096) {
  return json{{"handshake_id", "h1"}, {"combined_nonce", nonce}, {"salt_hex", kelo::hex::encode_lower(kSalt)},
              {"iterations", iterations}}
      .dump();
}

// The signature a server holding the verifier of kSecret sends for the
// default init over a transport without keying material.
std::string good_signature() {
  // Computed with the same proof function the protocol code offers, over the same secret, salt,
  // count, username and nonces the login will use. The last argument is the channel binding data,
  // empty here; a login that bound itself to a channel would expect another signature.
  const auto out = protocol::scram::scram_client_proof(sv(kSecret), kSalt, 4096, kelo::hex::encode_lower(kAccount),
                                                       kNonce, kNonce + "server", {});
  return kelo::base64::encode(out.server_signature.span());
}

// The `false` selects the password path, which the finish body reports as "path":"password";
// passing true yields "recovery". Device id and nonce are fixed, so repeated calls send the same
// start.
en::EnrollResult<en::EnrollOutcome> login(const sync::transport::SyncTransport& t) {
  return en::enroll(t, kAccount, sv(kSecret), false, kNonce, kDevice);
}

// Only for a failed result: it reads error() without checking, so callers assert the failure
// first.
EnrollErrorKind kind_of(const en::EnrollResult<en::EnrollOutcome>& r) { return r.error().kind; }

// Fails every draw.
struct FailingRng final : kelo_core::rng::RandomSource {
  kelo::Result<void, kelo_core::rng::OsRngError> try_fill_bytes(std::span<std::uint8_t>) override {
    return kelo::err(kelo_core::rng::OsRngError{});
  }
};

}  // namespace

// Two things are checked per row: the error kind and the number of requests. The count is needed
// because a 401 to the start and a 401 to the finish both give Unauthenticated. The rows also fix
// that a 403 here is a plain BadResponse even with a "frozen" code, that salt hex may be
// uppercase, and that a salt of three digits is refused.
TEST(ScramLogin, TheStartAnswerDecidesWhetherAFinishIsSent) {
  struct Row {
    std::uint16_t status;
    std::string body;
    std::optional<EnrollErrorKind> want;  // none: a finish follows
  } rows[] = {
      {200, init_body(), std::nullopt},
      {401, "{}", EnrollErrorKind::Unauthenticated},
      {403, R"({"error_code":"frozen"})", EnrollErrorKind::BadResponse},
      {409, "{}", EnrollErrorKind::BadResponse},
      {500, "{}", EnrollErrorKind::BadResponse},
      {200, "not json", EnrollErrorKind::BadResponse},
      {200, R"({"combined_nonce":"x","salt_hex":"00","iterations":4096})", EnrollErrorKind::BadResponse},
      {200, R"({"handshake_id":"h1","combined_nonce":")" + kNonce + R"(s","salt_hex":"abc","iterations":4096})",
       EnrollErrorKind::BadResponse},
      {200, R"({"handshake_id":"h1","combined_nonce":")" + kNonce + R"(s","salt_hex":"ABCDEF","iterations":4096})",
       std::nullopt},
      // The server's nonce must extend ours, and its count be sane.
      {200, init_body("ffff" + kNonce), EnrollErrorKind::BadResponse},
      {200, init_body(kNonce), EnrollErrorKind::BadResponse},
      {200, init_body(kNonce + "s", 0), EnrollErrorKind::BadResponse},
      {200, init_body(kNonce + "s", 4095), EnrollErrorKind::BadResponse},
      {200, init_body(kNonce + "s", 10'000'001), EnrollErrorKind::BadResponse},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    ScriptedTransport t;
    t.answer(row.status, row.body);
    // Queued for every row but consumed only when the start was accepted. With the row {200,
    // init_body()} the finish takes this 401, giving Unauthenticated and two requests sent; with
    // {500, "{}"} it stays in the script and one request is recorded.
    t.answer(401, "{}");
    const auto r = login(t);
    ASSERT_FALSE(r);
    ASSERT_GE(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].path, "/auth/scram/init");
    // Compared as text, so the order of the keys in the start body is part of the expectation as
    // well as the values. Account hash and username carry the same hex.
    EXPECT_EQ(t.sent[0].body, R"({"account_hash_hex":")" + kelo::hex::encode_lower(kAccount) + R"(","username":")" +
                                  kelo::hex::encode_lower(kAccount) + R"(","client_nonce":")" + kNonce + R"("})");
    if (row.want) {
      EXPECT_EQ(kind_of(r), *row.want);
      EXPECT_EQ(t.sent.size(), 1u);
    } else {
      EXPECT_EQ(kind_of(r), EnrollErrorKind::Unauthenticated);
      EXPECT_EQ(t.sent.size(), 2u);
    }
  }
}

// Each table row puts a different finish answer behind a good start. Only a 403 has its error_code
// read; an unknown code or a body that is not JSON falls back to Unauthenticated. On a 200, a
// missing, short or altered signature is a ServerSignatureMismatch, while text that is not base64,
// odd-length token hex or a missing "approved" is a BadResponse.
TEST(ScramLogin, TheFinishAnswerIsMappedAndTheServerMustProveItself) {
  const std::string sig = good_signature();
  // Valid base64 that decodes to 16 bytes, half the length of a SHA-256 signature, so it reaches
  // the comparison with the wrong length and must not pass as a matching prefix.
  const std::string short_sig = kelo::base64::encode(std::vector<std::uint8_t>(16, 1));
  std::string wrong = sig;
  // Swapping the first character keeps the text valid base64 of the same length while changing the
  // top six bits of the first byte. The row then tests the comparison and not the decoder. The
  // conditional guarantees a change even where the signature already starts with 'A'.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  struct Row {
    std::uint16_t status;
    std::string body;
    std::optional<EnrollErrorKind> want;
  } rows[] = {
      {401, "{}", EnrollErrorKind::Unauthenticated},
      {403, R"({"error_code":"frozen"})", EnrollErrorKind::Frozen},
      {403, R"({"error_code":"device_limit"})", EnrollErrorKind::DeviceLimit},
      {403, R"({"error_code":"pending_approval"})", EnrollErrorKind::PendingApproval},
      {403, R"({"error_code":"invite_code_required"})", EnrollErrorKind::InviteCodeRequired},
      {403, R"({"error_code":"invite_code_invalid"})", EnrollErrorKind::InviteCodeInvalid},
      {403, R"({"error_code":"something_else"})", EnrollErrorKind::Unauthenticated},
      {403, "<html>", EnrollErrorKind::Unauthenticated},
      {409, "{}", EnrollErrorKind::BadResponse},
      {200, R"({"token_hex":"00","server_signature_b64":")" + sig + "\"}", EnrollErrorKind::BadResponse},
      {200, R"({"approved":true,"token_hex":"00"})", EnrollErrorKind::ServerSignatureMismatch},
      {200, R"({"approved":true,"token_hex":"00","server_signature_b64":")" + short_sig + "\"}",
       EnrollErrorKind::ServerSignatureMismatch},
      {200, R"({"approved":true,"token_hex":"00","server_signature_b64":")" + wrong + "\"}",
       EnrollErrorKind::ServerSignatureMismatch},
      {200, R"({"approved":true,"token_hex":"abc","server_signature_b64":")" + sig + "\"}",
       EnrollErrorKind::BadResponse},
      {200, R"({"approved":true,"token_hex":"00","server_signature_b64":"not base64"})",
       EnrollErrorKind::BadResponse},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    ScriptedTransport t;
    t.answer(200, init_body());
    t.answer(row.status, row.body);
    const auto r = login(t);
    ASSERT_FALSE(r);
    // Dereferencing is fine because each row of this table names an error; the accepted answers
    // are checked separately below.
    EXPECT_EQ(kind_of(r), *row.want);
  }

  ScriptedTransport t;
  t.answer(200, init_body());
  // The token is given in mixed case on purpose: "A0ff" has to decode to the two bytes A0 and FF.
  t.answer(200, R"({"approved":true,"token_hex":"A0ff","server_signature_b64":")" + sig + "\"}");
  // Calls enroll directly because login() fixes the password path, and this case needs the
  // recovery flag to reach the "path" field of the finish.
  const auto ok = en::enroll(t, kAccount, sv(kSecret), true, kNonce, kDevice);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->approved);
  EXPECT_EQ(std::vector<std::uint8_t>(ok->token.begin(), ok->token.end()), (std::vector<std::uint8_t>{0xA0, 0xFF}));
  EXPECT_EQ(ok->device_id, kDevice);
  // Without keying material the binding data is empty, even where the
  // server asked for "tls-exporter".
  const auto finish = json::parse(t.sent[1].body);
  // A find result of 0 means the body starts with this text, which also fixes the key order. The
  // proof that follows the nonce is left out of the comparison.
  EXPECT_EQ(t.sent[1].body.find(R"({"handshake_id":"h1","client_final":"c=cD10bHMtZXhwb3J0ZXIsLA==,r=)"), 0u);
  EXPECT_EQ(finish.at("device_id_hex"), kelo::hex::encode_lower(kDevice));
  EXPECT_EQ(finish.at("path"), "recovery");

  ScriptedTransport pending;
  auto asks_binding = json::parse(init_body());
  asks_binding["cbind"] = "tls-exporter";
  pending.answer(200, asks_binding.dump());
  // An unapproved device gets no token_hex. The client accepts its absence as long as "approved"
  // is false, returning an empty token, but still requires the server's signature.
  pending.answer(200, R"({"approved":false,"server_signature_b64":")" + sig + "\"}");
  const auto waiting = login(pending);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->approved);
  EXPECT_TRUE(waiting->token.empty());
  // The 26 characters are "c=" plus 24 of base64, the complete binding field, equal to the one
  // sent above when the start did not ask for binding.
  EXPECT_EQ(json::parse(pending.sent[1].body).at("client_final").get<std::string>().substr(0, 26),
            "c=cD10bHMtZXhwb3J0ZXIsLA==");
}

TEST(ScramLogin, RefusalsAndStatusesOfTheOtherRequests) {
  // Further keys beside error_code are ignored, while a reason under another key, such as "code",
  // is not read and gives the Unauthenticated fallback.
  EXPECT_EQ(en::forbidden_reason(sv(R"({"error_code":"device_limit","x":1})")).kind, EnrollErrorKind::DeviceLimit);
  EXPECT_EQ(en::forbidden_reason(sv(R"({"code":"frozen"})")).kind, EnrollErrorKind::Unauthenticated);
  // Decoding is all or nothing: an odd number of digits or one character outside the hex range
  // gives no value, never the bytes decoded so far.
  EXPECT_EQ(en::hex_decode("aB0"), std::nullopt);
  EXPECT_EQ(en::hex_decode("aBzz"), std::nullopt);
  EXPECT_EQ(en::hex_decode("aB01"), (std::vector<std::uint8_t>{0xAB, 0x01}));

  kelo_core::rng::OsRng rng;
  struct Row {
    std::uint16_t status;
    std::string body;
    bool ok;
    // Only read when `ok` is false; the successful rows leave it value-initialized as a
    // placeholder.
    EnrollErrorKind want;
  } reg[] = {
      {200, "{}", true, {}},
      {409, "{}", true, {}},
      {401, "{}", false, EnrollErrorKind::Unauthenticated},
      {403, R"({"error_code":"invite_code_invalid"})", false, EnrollErrorKind::InviteCodeInvalid},
      {500, "{}", false, EnrollErrorKind::BadResponse},
  };
  // A 409 counts as success because it means that the account already has a verifier. Callers can
  // therefore register on every enrolment without asking first, and a wrong secret shows up only
  // at the login that follows.
  for (const auto& row : reg) {
    ScriptedTransport t;
    t.answer(row.status, row.body);
    const auto r = en::register_verifier_with_code(t, kAccount, sv(kSecret), std::string_view("code-1"), rng);
    EXPECT_EQ(bool(r), row.ok) << row.status;
    if (!row.ok) { EXPECT_EQ(r.error().kind, row.want) << row.status; }
    const auto body = json::parse(t.sent.at(0).body);
    EXPECT_EQ(body.at("invite_code"), "code-1");
    EXPECT_EQ(body.at("iterations"), 4096);
  }
  // An empty invite code is treated like none: the key is left out of the body altogether instead
  // of being sent as an empty string.
  ScriptedTransport no_code;
  no_code.answer(200, "{}");
  ASSERT_TRUE(en::register_verifier_with_code(no_code, kAccount, sv(kSecret), std::string_view(""), rng));
  EXPECT_FALSE(json::parse(no_code.sent.at(0).body).contains("invite_code"));

  FailingRng broken;
  ScriptedTransport unused;
  // Random bytes are drawn before anything is sent, so a failing source ends the registration with
  // no request made. Neither call may carry on with a salt that was never filled.
  EXPECT_EQ(en::register_verifier(unused, kAccount, sv(kSecret), broken).error().kind, EnrollErrorKind::BadResponse);
  EXPECT_EQ(en::mint_device_credential(sv(kSecret), broken).error().kind, EnrollErrorKind::BadResponse);
  EXPECT_TRUE(unused.sent.empty());

  // Replacement and the metadata upload know no 403 or 409 refusal.
  for (const std::uint16_t status : {403, 409}) {
    ScriptedTransport t;
    t.answer(status, R"({"error_code":"frozen"})");
    // The two answers are queued one at a time, each right before the call that consumes it, so
    // the replacement and the upload both see the status of this round. The "frozen" code shows
    // that the body is not consulted here.
    EXPECT_EQ(en::replace_verifier(t, "aa", kAccount, sv(kSecret), rng).error().kind, EnrollErrorKind::BadResponse);
    t.answer(status, "{}");
    EXPECT_EQ(en::put_vault_meta(t, "aa", sv("meta")).error().kind, EnrollErrorKind::BadResponse);
  }
  ScriptedTransport dead;
  const auto gone = en::put_vault_meta(dead, "aa", sv("meta"));
  // Compares the whole error, so the underlying transport cause must survive next to the kind and
  // not be flattened into it.
  EXPECT_EQ(gone.error(), (en::EnrollError{EnrollErrorKind::Transport, sync::transport::TransportError::Network}));
}

// RFC 7677's inputs: the password "pencil", its salt and 4096 iterations.
TEST(DeviceCredentials, TheVerifierMatchesFixedVectorsAndRefusesABadSalt) {
  // The two empty strings are not needed by verifier(), which works from the salt, the iteration
  // count and the secret passed in. It returns a pair of 32-byte keys as lowercase hex.
  en::DeviceCredential c{"5b4bf11a3a8b607211e7eb693f544af2", "", "", 4096};
  const auto keys = c.verifier(sv("pencil"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->first, "586e5df283e6dceb5c3e791d8b8528ec191e664045ce971792e2e6b5bb13e2a6");
  EXPECT_EQ(keys->second, "c1f3cbc1c13a9d35a14c0990eed97629ea225863e566a4314ab99f3f00e5d9d5");

  // Three digits cannot form whole bytes. verifier() refuses them, and installing the same
  // credential must end before a request goes out, which the empty `sent` confirms.
  c.salt_hex = "5b6";
  EXPECT_EQ(c.verifier(sv("pencil")).error().kind, EnrollErrorKind::BadResponse);
  ScriptedTransport t;
  EXPECT_EQ(en::install_device_credential(t, "aa", kDevice, c).error().kind, EnrollErrorKind::BadResponse);
  EXPECT_TRUE(t.sent.empty());
}

namespace {

// The start answered from a script, the finish sent for real over TLS to
// openssl s_server, which prints the keying material it exports and the
// bytes it receives.
struct ScriptedStartOverTls final : sync::transport::SyncTransport {
  ScriptedTransport start;
  // Borrowed, and dereferenced without a null check when the finish is sent. It must be set before
  // the login starts and the transport behind it must outlive that login.
  const sync::transport::SyncTransport* tls = nullptr;
  kelo::Result<sync::transport::TransportResponseExt, sync::transport::TransportError> request_ext(
      HttpMethod method, std::string_view path, const sync::transport::HeaderList& h,
      std::span<const std::uint8_t> body, std::optional<std::string_view> bearer) const override {
    return start.request_ext(method, path, h, body, bearer);
  }
  kelo::Result<sync::transport::SseStream, sync::transport::SseOpenError> open_sse(
      std::string_view p, std::optional<std::string_view> b, std::optional<std::chrono::milliseconds> t) const override {
    return start.open_sse(p, b, t);
  }
  // Splits the exchange by the kind of call: ordinary requests go to the script, while a request
  // whose body depends on exported keying material goes to the TLS peer. The builder is passed on
  // untouched, because only the TLS side can supply the bytes it needs once the channel exists.
  kelo::Result<sync::transport::TransportResponse, sync::transport::TransportError> request_bound_to_exporter(
      HttpMethod method, std::string_view path, std::optional<std::string_view> bearer, std::string_view label,
      std::size_t length, const sync::transport::ExporterBodyBuilder& build) const override {
    return tls->request_bound_to_exporter(method, path, bearer, label, length, build);
  }
};

}  // namespace

// Over TLS the finish is bound to the channel whether or not the start asked
// for it: a relay that strips "cbind" cannot obtain an unbound proof.
TEST(ScramLogin, OverTlsTheFinishCarriesTheExportedKeyingMaterial) {
  using namespace std::chrono_literals;
  testkit::TempDir dir;
  const auto pki = testkit::make_test_tls(dir.path());
  // The transport below is handed the CA certificate in DER form, so the file is converted first.
  // This needs the openssl program on the path; a nonzero exit stops here instead of surfacing
  // later as a failed handshake.
  ASSERT_EQ(std::system(("openssl x509 -in " + pki.ca.string() + " -outform DER -out " +
                         (dir.path() / "ca.der").string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ifstream der_in(dir.path() / "ca.der", std::ios::binary);
  // The empty braces stand for the default-constructed iterator, which marks the end of the
  // stream. Binary mode matters because DER is not text.
  const std::vector<std::uint8_t> der{std::istreambuf_iterator<char>(der_in), {}};
  for (const bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "cbind in the start" : "no cbind");
    std::unique_ptr<kelo_core::testing::PeerProcess> server;
    std::uint16_t port = 0;
    // The port is chosen before s_server binds it, so another process can take it in between. A
    // server that does not print ACCEPT within five seconds is dropped and a new port tried, up to
    // five times.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
      port = kelo_core::testing::free_loopback_port();
      auto p = std::make_unique<kelo_core::testing::PeerProcess>(std::vector<std::string>{
          "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki.cert.string(), "-key",
          pki.key.string(), "-keymatexport", "EXPORTER-Channel-Binding", "-keymatexportlen", "32"});
      if (p->wait_for("ACCEPT", 5s)) server = std::move(p);
    }
    ASSERT_TRUE(server);
    const sync::tls_transport::TlsTransport tls("127.0.0.1", port, {der}, sync::proxy_gate::ProxyGate());
    ScriptedStartOverTls t;
    t.tls = &tls;
    auto start = json::parse(init_body());
    if (asks) start["cbind"] = "tls-exporter";
    t.start.answer(200, start.dump());
    // Runs on its own thread because the login blocks until an answer arrives, and that answer is
    // typed into s_server further down. The future is declared after `t` and `tls`, so on an early
    // return it is destroyed first, and its destructor waits for the thread that still uses them.
    auto call = std::async(std::launch::async, [&] { return login(t); });
    // This text ends the finish body, so seeing it means the whole request has arrived. Answering
    // earlier could close the exchange before the body was printed, and the check on client_final
    // reads that output.
    ASSERT_TRUE(server->wait_for("\"path\":\"password\"}", 10s)) << server->output();
    // s_server forwards its input to the client, so this is the complete HTTP response;
    // Content-Length 2 covers the "{}". A 401 suffices, since only the request is of interest and
    // no valid server signature has to be made.
    server->send_input("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get().error().kind, EnrollErrorKind::Unauthenticated);
    const auto exported = server->line_after("Keying material: ");
    ASSERT_TRUE(exported);
    const auto km = kelo::hex::decode_ci_vec(*exported);
    ASSERT_TRUE(km);
    ASSERT_EQ(km->size(), 32u);
    // The expected binding is built from the peer's own view of the channel: the 16-byte header
    // text followed by the 32 exported bytes, 48 in all. If client and server exported different
    // material, the base64 text would not be found in what the server received.
    std::vector<std::uint8_t> cbind = vec("p=tls-exporter,,");
    cbind.insert(cbind.end(), km->begin(), km->end());
    EXPECT_TRUE(server->wait_for("\"client_final\":\"c=" + kelo::base64::encode(cbind) + ",r=" + kNonce, 5s))
        << server->output();
  }
}

// ---- against the fake sync server ------------------------------------------

namespace {

struct ServerRig {
  testkit::FakeSyncServer server;
  std::unique_ptr<sync::transport::SyncTransport> t;
  std::string account_hex = kelo::hex::encode_lower(kAccount);

  // Unwraps the result without checking, so a transport that cannot be built for the fake server's
  // endpoint is a setup failure, not a case under test. The server is declared first and is
  // therefore running when its endpoint is asked for.
  ServerRig() { t = std::move(*sync::http_transport::build_transport(server.endpoint())); }
  json dump() { return json::parse(server.command("dump", json{{"account", account_hex}}.dump()).json); }
  void mark(std::string_view name) { server.command("mark", json{{"name", name}}.dump()); }
  // Returns the requests the server logged after mark() was called with the same name, so setup
  // traffic does not enter the counts.
  json log_since(std::string_view name) {
    return json::parse(server.command("log", json{{"since", name}}.dump()).json).at("entries");
  }
};

}  // namespace

TEST(ScramLogin, TheFakeServerVerifiesRegistrationLoginAndDeviceCredentials) {
  ServerRig rig;
  kelo_core::rng::OsRng rng;
  ASSERT_TRUE(en::register_verifier(*rig.t, kAccount, sv(kSecret), rng));
  // Create-only: a second registration is answered 409, which passes.
  ASSERT_TRUE(en::register_verifier(*rig.t, kAccount, sv("another secret"), rng));

  // The second registration reported success but did not replace the verifier: its secret is
  // refused here, and the first one logs in right after.
  const auto wrong = en::enroll(*rig.t, kAccount, sv("another secret"), false, kNonce, kDevice);
  EXPECT_EQ(wrong.error().kind, EnrollErrorKind::Unauthenticated);
  const auto first = en::enroll(*rig.t, kAccount, sv(kSecret), false, kNonce, kDevice);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->approved);
  ASSERT_FALSE(first->token.empty());
  const std::string token = kelo::hex::encode_lower(first->token);

  const auto cred = en::mint_device_credential(sv("device secret"), rng);
  ASSERT_TRUE(cred);
  const en::Id16 second = unlock_fixtures::filled<16>(0x21);
  ASSERT_TRUE(en::install_device_credential(*rig.t, token, second, *cred));
  // Unlike the account's verifier, a device credential that exists already is reported as an
  // error, even when the very same one is installed again.
  EXPECT_EQ(en::install_device_credential(*rig.t, token, second, *cred).error().kind,
            EnrollErrorKind::AlreadyInstalled);
  // The server checks "dev:" and the id against the device of the finish.
  const auto dev = en::device_login(*rig.t, kAccount, second, sv("device secret"), kNonce);
  ASSERT_TRUE(dev);
  // Holding a valid device credential proves who the device is, not that it was approved; this id
  // never went through an approval, so the login succeeds while staying unapproved.
  EXPECT_FALSE(dev->approved);

  // Replacement needs the token of an approved device, where the first registration needed none.
  // Afterwards the login works with the new secret.
  ASSERT_TRUE(en::replace_verifier(*rig.t, token, kAccount, sv("rekeyed"), rng));
  EXPECT_TRUE(en::enroll(*rig.t, kAccount, sv("rekeyed"), false, kNonce, kDevice));
  ASSERT_TRUE(en::put_vault_meta(*rig.t, token, sv("META")));
  // A token the server never issued. The refusal comes back as Unauthenticated, separate from the
  // BadResponse that a 403 or 409 gives for the same upload.
  EXPECT_EQ(en::put_vault_meta(*rig.t, "00", sv("META")).error().kind, EnrollErrorKind::Unauthenticated);
  EXPECT_EQ(rig.server.take_violations(), "[]");
}

// Walks one account through its life: the first join registers it and is approved with a token,
// the second one waits, an approval on the server lets it claim a token, and the claimed token
// then authorizes an upload. The order matters, as each step relies on the server state the
// previous one left.
TEST(ScramLogin, TheLoginStepsOtherOperationsRun) {
  ServerRig rig;
  const std::string url = rig.server.endpoint();
  const auto root = unlock_fixtures::filled<32>(0x55);
  constexpr auto v2 = protocol::aead::AadVersion::V0_2;
  const auto first = en::join_login(url, kAccount, root, v2, true);
  ASSERT_TRUE(first) << static_cast<int>(first.error());
  EXPECT_TRUE(first->approved);
  EXPECT_TRUE(first->recovery);
  ASSERT_TRUE(first->token);
  // The account has its verifier now: the next join registers with a 409
  // and waits for approval.
  const auto second = en::join_login(url, kAccount, root, v2, false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->approved);
  EXPECT_FALSE(second->token);
  const auto device = *kelo::hex::decode_lower<16>(second->device_id_hex);
  // Claiming before the approval gives nothing, and the same call with the same arguments succeeds
  // after it. The approve command in between is the only difference.
  EXPECT_FALSE(en::try_claim_token(url, kAccount, device, root, v2));
  rig.server.command("approve", json{{"account", rig.account_hex}, {"device", second->device_id_hex}}.dump());
  const auto claimed = en::try_claim_token(url, kAccount, device, root, v2);
  ASSERT_TRUE(claimed);
  // Another generation's secret is another secret.
  EXPECT_FALSE(en::try_claim_token(url, kAccount, device, root, protocol::aead::AadVersion::V0_1));

  // Derives by hand the secret that join_login worked out from the root key. The accepted claim
  // below shows that both come from the same subkey purpose and generation; a different purpose
  // would fail like the four-byte secret does.
  const auto secret = protocol::subkey::derive_subkey_versioned(root, v2, protocol::subkey::VaultPurpose::ServerAuthSecret);
  const auto person = en::person_claim_device(url, kAccount, unlock_fixtures::filled<16>(0x23),
                                              kelo::SecretBytes(secret.begin(), secret.end()));
  ASSERT_TRUE(person);
  EXPECT_FALSE(person->approved);
  EXPECT_EQ(en::person_claim_device(url, kAccount, kDevice, kelo::SecretBytes(4, 1)).error(),
            SyncDeviceError::Unauthenticated);
  EXPECT_EQ(en::person_claim_device("http://example.org", kAccount, kDevice, {}).error(), SyncDeviceError::Transport);

  // The return value reads the other way round from the calls above: it holds something on failure
  // and nothing on success. The valid token therefore expects false and the bad one true.
  EXPECT_FALSE(en::push_vault_meta_now(url, kelo::hex::encode_lower(*claimed), sv("META")));
  EXPECT_TRUE(en::push_vault_meta_now(url, "00", sv("META")));
  EXPECT_EQ(rig.server.take_violations(), "[]");
}

// The server holds the right secret, so only the iteration count is at fault. The single
// scram_init in its log shows that the client stopped after reading the count, before it sent any
// proof.
TEST(ScramLogin, AFirstMessageThatFailsItsChecksSendsNoFinish) {
  ServerRig rig;
  // A verifier of an iteration count this client refuses to compute.
  rig.server.command("provision", json{{"account", rig.account_hex}, {"secret_hex", kelo::hex::encode_lower(sv(kSecret))},
                                       {"iterations", 4095}}
                                      .dump());
  rig.mark("start");
  const auto r = en::enroll(*rig.t, kAccount, sv(kSecret), false, kNonce, kDevice);
  EXPECT_EQ(r.error().kind, EnrollErrorKind::BadResponse);
  const auto log = rig.log_since("start");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("route"), "scram_init");
}

// ---- enrolling the open vault ----------------------------------------------

namespace {

const auto kNumber = protocol::account_number::from_entropy_95(0x1234567, 0x89abcdef01234567ull);
const std::string kPhrase = unlock_fixtures::kPhrase;

// The fixture's vault under a real account number, its recovery side sealed
// too.
struct EnrolVault {
  unlock_fixtures::Vault v{kNumber.hash};
  std::vector<std::uint8_t> klv1;

  // Builds the recovery side by hand on top of the sealed core: the normalized phrase gives the
  // wrap key, which seals the root key, and the result goes into the metadata before it is
  // serialized. Normalizing has to match what enrolment does with typed input, or the phrase would
  // derive another key and not open the wrap.
  EnrolVault() {
    auto m = v.sealed_core(protocol::aead::AadVersion::V0_1, false);
    const auto phrase = protocol::phrase::normalize_user_phrase(kPhrase);
    auto wrap = protocol::kdf::derive_recovery_wrap_key_from_normalized(phrase.bytes(), m.account_number_hash,
                                                                        m.recovery_salt, m.kdf_params);
    // The KDF parameters are bound in as associated data, so the wrap opens only under the
    // parameters stored beside it. The nonce must be the one in the metadata for the same reason.
    auto sealed = protocol::aead::aead_seal_ctx(wrap->span(), m.recovery_nonce, v.root_key,
                                                protocol::aead::aad_recovery_wrap(m.kdf_params));
    // Copies without a bounds check, so the sealed output must have exactly the size of the field.
    std::copy(sealed->begin(), sealed->end(), m.recovery_wrapped_root_key.begin());
    const auto bytes = protocol::vault_meta::serialize_vault_meta(m);
    klv1.assign(bytes.begin(), bytes.end());
  }
};

const EnrolVault& enrol_vault() {
  // Built on first use and shared by the tests, since making it runs the deliberately costly key
  // derivation. Everyone gets the same const object, so tests copy its bytes to disk and never
  // change it.
  static const EnrolVault v;
  return v;
}

struct EnrolRig : unlock_rig::Rig {
  testkit::FakeSyncServer server;
  std::string account_hex = kelo::hex::encode_lower(kNumber.hash.bytes);

  EnrolRig() { fs::create_directories(vault_root()); }
  fs::path vault_root() const { return tmp / "data" / "vault"; }
  // Writes the endpoint and the optional invite code through the real config code, so enrolment
  // finds them the way it would in use. It returns void because gtest's ASSERT macros need that; a
  // failure leaves this helper only.
  void configure(std::optional<std::string> invite = std::nullopt) {
    auto path = sync::config::config_path_from_host(host, disk);
    ASSERT_TRUE(path);
    ASSERT_TRUE(sync::config::write_config(disk, *path, {server.endpoint(), std::nullopt, std::move(invite)}));
  }
  void put_local_meta(const std::vector<std::uint8_t>& bytes) { put(vault_root() / "vault.meta", bytes); }
  kelo::Result<en::EnrolledDevice, SyncDeviceError> enrol(std::string password = unlock_fixtures::kPassword,
                                                          en::EnrollCredential kind = en::EnrollCredential::Password,
                                                          std::string number = kNumber.display) {
    return en::enroll_device_from_host(env(), number, kelo::SecretString(password), kind);
  }
  // Expects a readable record and unwraps it unchecked. Tests where the state file is absent or
  // damaged look at the file itself.
  sync::state::SyncState state_record() { return *sync::state::read_sync_state(disk, vault_root()); }
  // A failed read and an absent token both give no value, so a nullopt here does not tell them
  // apart.
  std::optional<std::string> token_hex() {
    auto t = sync::token_store::FileTokenStore::read(disk, vault_root());
    if (!t || !*t) return std::nullopt;
    return kelo::hex::encode_lower(**t);
  }
  json dump() { return json::parse(server.command("dump", json{{"account", account_hex}}.dump()).json); }
  void mark(std::string_view name) { server.command("mark", json{{"name", name}}.dump()); }
  json log_since(std::string_view name) {
    return json::parse(server.command("log", json{{"since", name}}.dump()).json).at("entries");
  }
  std::size_t bumps() const { return hooks.count("bump_local_change"); }
  // The device the server knows the stored token as.
  std::optional<std::string> token_device() {
    const auto token = token_hex();
    if (!token) return std::nullopt;
    auto t = sync::http_transport::build_transport(server.endpoint());
    auto r = (*t)->request(HttpMethod::Get, "/auth/devices", {}, *token);
    if (!r || r->status != 200) return std::string("refused");
    const auto listed = json::parse(text_of(r->body));
    for (const auto& d : listed.at("devices"))
      if (d.at("is_current").get<bool>()) return d.at("device_id_hex").get<std::string>();
    return std::string("none");
  }
};

std::string sha256_hex(const std::vector<std::uint8_t>& b) {
  return kelo::hex::encode_lower(kelo_core::vault_meta_hash::vault_meta_sha256(b));
}

}  // namespace

TEST(VaultEnrolment, ANewAccountIsRegisteredLoggedInAndGetsTheMetadata) {
  EnrolRig rig;
  rig.configure();
  rig.put_local_meta(enrol_vault().klv1);
  // The spaces and the newline around the number check that pasted input is trimmed before it is
  // parsed.
  const auto r = rig.enrol(unlock_fixtures::kPassword, en::EnrollCredential::Password, "  " + kNumber.display + "\n");
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  EXPECT_TRUE(r->approved);
  ASSERT_EQ(r->device_id_hex.size(), 32u);
  // Both sides are parsed first, so neither key order nor spacing affects the comparison.
  EXPECT_EQ(json::parse(en::enrolled_device_json_text(*r)),
            json::parse(R"({"approved":true,"device_id_hex":")" + r->device_id_hex + "\"}"));

  const auto s = rig.state_record();
  EXPECT_EQ(s.account_hash_hex, rig.account_hex);
  EXPECT_EQ(s.device_id_hex, r->device_id_hex);
  EXPECT_EQ(s.token_origin, sync::http_transport::endpoint_origin(rig.server.endpoint()));
  struct stat st{};
  ASSERT_EQ(::stat((rig.vault_root() / "sync-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rig.token_device(), r->device_id_hex);
  EXPECT_EQ(rig.bumps(), 1u);
  const auto d = rig.dump().at("accounts").at(rig.account_hex);
  // Comparing hashes shows that the server received the local metadata byte for byte, not a
  // version that was parsed and serialized again.
  EXPECT_EQ(d.at("vault_meta_sha256"), sha256_hex(enrol_vault().klv1));
  EXPECT_TRUE(d.at("devices").at(r->device_id_hex).at("approved").get<bool>());
  EXPECT_EQ(rig.server.take_violations(), "[]");
}

TEST(VaultEnrolment, AnotherDeviceOfAnApprovedAccountWaitsWithoutAToken) {
  EnrolRig rig;
  rig.configure();
  rig.put_local_meta(enrol_vault().klv1);
  const auto first = rig.enrol();
  ASSERT_TRUE(first);
  rig.mark("again");
  // The recovery phrase opens the recovery wrap and the login says so.
  const auto second = rig.enrol(kPhrase, en::EnrollCredential::Recovery);
  ASSERT_TRUE(second) << static_cast<int>(second.error());
  EXPECT_FALSE(second->approved);
  EXPECT_NE(second->device_id_hex, first->device_id_hex);
  EXPECT_EQ(rig.state_record().device_id_hex, second->device_id_hex);
  // The first device's token does not stay beside the second's id.
  EXPECT_EQ(rig.token_hex(), std::nullopt);
  // Still one, from the first enrolment: a device that waits for approval cannot sync yet and
  // triggers no further bump.
  EXPECT_EQ(rig.bumps(), 1u);
  std::vector<std::string> routes;
  for (const auto& e : rig.log_since("again")) routes.push_back(e.at("route"));
  // The metadata is asked for first, because the secret used in the registration and login can
  // only be derived once the vault opens. No upload follows the finish, as this device holds no
  // token.
  EXPECT_EQ(routes, (std::vector<std::string>{"vault_meta", "register", "scram_init", "scram_final"}));
}

TEST(VaultEnrolment, RefusalsBeforeAndDuringTheExchange) {
  const auto other = protocol::account_number::from_entropy_95(7, 7);
  struct Row {
    const char* name;
    std::string password;
    en::EnrollCredential kind;
    std::string number;
    std::string server_config;  // "": the defaults
    std::optional<std::string> invite;
    bool other_local_meta;
    SyncDeviceError want;
    bool any_auth_request;
  } rows[] = {
      {"wrong password", "wrong", en::EnrollCredential::Password, kNumber.display, "", {}, false,
       SyncDeviceError::BadRequest, false},
      {"password as recovery", unlock_fixtures::kPassword, en::EnrollCredential::Recovery, kNumber.display, "", {},
       false, SyncDeviceError::BadRequest, false},
      {"no account number", unlock_fixtures::kPassword, en::EnrollCredential::Password, "KL-0000", "", {}, false,
       SyncDeviceError::BadRequest, false},
      {"invite required", unlock_fixtures::kPassword, en::EnrollCredential::Password, kNumber.display,
       R"({"invite_required":true,"invite_codes":["good"]})", {}, false, SyncDeviceError::InviteCodeRequired, true},
      {"invite invalid", unlock_fixtures::kPassword, en::EnrollCredential::Password, kNumber.display,
       R"({"invite_required":true,"invite_codes":["good"]})", "bad", false, SyncDeviceError::InviteCodeInvalid, true},
      {"local meta of another account", unlock_fixtures::kPassword, en::EnrollCredential::Password, other.display,
       "", {}, true, SyncDeviceError::AccountMismatch, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EnrolRig rig;
    rig.configure(row.invite);
    if (!row.server_config.empty()) rig.server.command("config", row.server_config);
    rig.put_local_meta(enrol_vault().klv1);
    rig.mark("start");
    const auto r = rig.enrol(row.password, row.kind, row.number);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.want);
    bool auth = false;
    std::size_t requests = 0;
    for (const auto& e : rig.log_since("start")) {
      ++requests;
      auth = auth || e.at("path").get<std::string>().starts_with("/auth");
    }
    // Rows that fail on the password or the account number must stop before any /auth request. The
    // invite rows do reach the server, since only it knows which codes are good.
    EXPECT_EQ(auth, row.any_auth_request);
    // The mismatch is visible from the local metadata alone, so not even the metadata request is
    // made. The other early refusals leave the number of requests open.
    if (row.want == SyncDeviceError::AccountMismatch) { EXPECT_EQ(requests, 0u); }
    // Whatever the stage of the refusal, nothing is left behind: no state record, no token and no
    // bump, so a later attempt starts as if this one had not happened.
    EXPECT_FALSE(fs::exists(rig.vault_root() / "sync-state.json"));
    EXPECT_EQ(rig.token_hex(), std::nullopt);
    EXPECT_EQ(rig.bumps(), 0u);
  }
}

TEST(VaultEnrolment, WithoutAnEndpointNothingIsSent) {
  EnrolRig rig;
  rig.put_local_meta(enrol_vault().klv1);
  rig.mark("start");
  EXPECT_EQ(rig.enrol().error(), SyncDeviceError::NotConfigured);
  EXPECT_TRUE(rig.log_since("start").empty());
}

TEST(VaultEnrolment, AMetadataCostAboveTheHostCeilingIsRefusedWithBothNumbers) {
  // The fixture's derivation needs 8192 KiB. A ceiling of 8191 is one short and refused, 8192 is
  // just enough, so the limit is inclusive, and a host without a ceiling accepts it.
  for (const std::optional<std::uint32_t> ceiling : {std::optional<std::uint32_t>(8191), std::optional<std::uint32_t>(8192),
                                                     std::optional<std::uint32_t>()}) {
    EnrolRig rig;
    rig.configure();
    rig.put_local_meta(enrol_vault().klv1);
    rig.host.set_max_kdf_memory_kib(ceiling);
    rig.mark("start");
    const auto r = rig.enrol();
    if (ceiling == 8191u) {
      // The single logged request is the one for the metadata, which comes before the cost is
      // known. Comparing the optional with 8191u is false when it is empty, so the case without a
      // ceiling takes the other branch.
      EXPECT_EQ(r.error(), SyncDeviceError::KdfTooLargeForHost);
      // Refused before the registration: no derivation ran.
      EXPECT_EQ(rig.log_since("start").size(), 1u);
    } else {
      EXPECT_TRUE(r);
    }
  }
  unlock_rig::LogCapture log;
  // Called directly so that the log holds this one refusal; the captured counts of exactly one
  // would otherwise mix with the enrolments above.
  EXPECT_EQ(en::check_kdf_host_capability(unlock_fixtures::kTestKdf, 8191).error(), SyncDeviceError::KdfTooLargeForHost);
  EXPECT_EQ(log.count("vault KDF memory cost exceeds what this host can service"), 1u);
  EXPECT_EQ(log.count("required_kib=8192"), 1u);
  EXPECT_EQ(log.count("ceiling_kib=8191"), 1u);
  EXPECT_EQ(log.count("stage=\"kdf_capability\""), 1u);
}

TEST(VaultEnrolment, AnNtv7MetadataOpensWithTheNewerDerivations) {
  unlock_fixtures::Vault v(kNumber.hash);
  EnrolRig rig;
  rig.configure();
  rig.put_local_meta(v.ntv7);
  const auto r = rig.enrol();
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  EXPECT_TRUE(r->approved);
  // The server's copy wins over the local one from then on.
  EXPECT_EQ(rig.dump().at("accounts").at(rig.account_hex).at("vault_meta_sha256"), sha256_hex(v.ntv7));
}

TEST(VaultEnrolment, AnUnreadableSyncStateIsLeftAsItIsAndNoTokenStored) {
  EnrolRig rig;
  rig.configure();
  rig.put_local_meta(enrol_vault().klv1);
  // Cut off in the middle of a value, so it cannot parse. The file must survive unchanged, since
  // overwriting it with a new record would destroy whatever else it held.
  const std::string damaged = "{\"device_id_hex\": tru";
  testkit::put_file(rig.vault_root() / "sync-state.json", damaged);
  unlock_rig::LogCapture log;
  EXPECT_EQ(rig.enrol().error(), SyncDeviceError::Internal);
  EXPECT_EQ(log.count("sync-state.json exists and did not parse"), 1u);
  EXPECT_EQ(log.count("stage=\"update_sync_state.read\""), 1u);
  EXPECT_EQ(log.count("operation=\"enrolment\""), 1u);
  EXPECT_EQ(testkit::read_text(rig.vault_root() / "sync-state.json"), damaged);
  // A token on disk without a record naming its device could not be matched to one later, so a
  // failed record update must leave no token either.
  EXPECT_EQ(rig.token_hex(), std::nullopt);
  EXPECT_EQ(rig.bumps(), 0u);
}

// The invariant under test is that a stored token always belongs to the device named in the state
// record. Which thread finishes last is open, so results are discarded and only the final pair of
// files is judged.
TEST(VaultEnrolment, ConcurrentEnrolmentsAndAClaimLeaveTheTokenOfTheRecordedDevice) {
  EnrolRig rig;
  rig.configure();
  rig.put_local_meta(enrol_vault().klv1);
  for (int round = 0; round < 3; ++round) {
    std::thread a([&] { (void)rig.enrol(); });
    std::thread b([&] { (void)rig.enrol(); });
    a.join();
    b.join();
    const auto recorded = rig.state_record().device_id_hex;
    ASSERT_TRUE(recorded);
    // No token at all is a valid outcome: once one device is approved, later ones wait, and if a
    // waiting one is recorded last, the earlier token must be gone. With a token present, the
    // server has to know it as the recorded device.
    if (rig.token_hex()) { EXPECT_EQ(rig.token_device(), *recorded) << round; }
  }

  // A pending device is approved; its token claim races a new enrolment.
  const auto pending = rig.enrol();
  ASSERT_TRUE(pending);
  ASSERT_FALSE(pending->approved);
  rig.server.command("approve", json{{"account", rig.account_hex}, {"device", pending->device_id_hex}}.dump());
  const auto origin = *sync::http_transport::endpoint_origin(rig.server.endpoint());
  const auto device = *kelo::hex::decode_lower<16>(pending->device_id_hex);
  // The claim fetches its token over the network while the other thread may replace the record.
  // store_claimed_token is given the account, device and origin it claimed for, so it can tell
  // whether the record still names them.
  std::thread claim([&] {
    auto token = en::try_claim_token(rig.server.endpoint(), kNumber.hash.bytes, device, enrol_vault().v.root_key,
                                     protocol::aead::AadVersion::V0_1);
    ASSERT_TRUE(token);
    (void)en::store_claimed_token(rig.disk, rig.vault_root(), rig.account_hex, pending->device_id_hex, origin, *token);
  });
  std::thread other([&] { (void)rig.enrol(); });
  claim.join();
  other.join();
  const auto recorded = rig.state_record().device_id_hex;
  if (rig.token_hex()) { EXPECT_EQ(rig.token_device(), *recorded); }

  // A claim for a device the record no longer names stores nothing.
  const auto token = en::try_claim_token(rig.server.endpoint(), kNumber.hash.bytes, device, enrol_vault().v.root_key,
                                         protocol::aead::AadVersion::V0_1);
  ASSERT_TRUE(token);
  // Guarded because the record may still name the claimed device if the competing enrolment did
  // not complete. Otherwise the late claim returns false and whatever token state was there before
  // must be the same afterwards.
  if (recorded != pending->device_id_hex) {
    const auto before = rig.token_hex();
    EXPECT_EQ(en::store_claimed_token(rig.disk, rig.vault_root(), rig.account_hex, pending->device_id_hex, origin, *token), false);
    EXPECT_EQ(rig.token_hex(), before);
  }
}

}  // namespace sync_enroll_test
