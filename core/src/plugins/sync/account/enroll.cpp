/*
 * Speaks the server's login protocol and stores what comes out of it. A SCRAM login runs in two
 * requests, the second bound to the TLS channel, and yields a token once the server has proved
 * itself in turn. Around it sit the requests that register, replace or install verifiers and
 * upload vault.meta, all sharing one mapping from HTTP status to error. Identity and token are
 * then written under the lock of update_sync_state, the record before the token. The functions at
 * the end join these steps, each building its own transport from a URL.
 */
#include "plugins/sync/account/enroll.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "kelo/base64.hpp"
#include "kelo/hex.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/sync_state.hpp"
#include "plugins/sync/account/token_store.hpp"
#include "plugins/sync/net/http_transport.hpp"
#include "json_document.hpp"
#include "protocol/account/scram.hpp"
#include "protocol/crypto/subkey.hpp"
#include "protocol/crypto/types.hpp"
#include "protocol/vault/vault_meta_v0_2.hpp"
#include "vault_meta_hash.hpp"

namespace kelo_core::plugins::sync::enroll {

namespace {

constexpr std::size_t kMaxDepth = 8;

using protocol::json_tree::JsonValue;
using transport::HttpMethod;
using transport::TransportResponse;
using K = EnrollErrorKind;

// Network is a filler; to_sync_device_error reads the transport field for the Transport kind
// alone.
EnrollError fail(K k) { return {k, kelo_core::http::TransportError::Network}; }
EnrollError transport_failure(kelo_core::http::TransportError e) { return {K::Transport, e}; }

// Names the call a status belongs to, because 403 and 409 mean different things for different
// requests.
enum class Request : std::uint8_t { LoginStart, LoginFinish, Register, Replace, Install, PutMeta };

// What a status means for a request: none to go on, else the error.
std::optional<EnrollError> map_status(Request req, const TransportResponse& r) {
  switch (r.status) {
    case 200: return std::nullopt;
    case 401: return fail(K::Unauthenticated);
    case 403:
      // For these two requests the body may name the reason, such as a device limit or a missing
      // invite code. Elsewhere a 403 has no such meaning and counts as a bad answer.
      if (req == Request::LoginFinish || req == Request::Register) return forbidden_reason(r.body);
      return fail(K::BadResponse);
    case 409:
      // An account that already has a verifier passes as registered. This lets join_login register
      // every time; whether the secret fits is settled by the login that follows.
      if (req == Request::Register) return std::nullopt;
      if (req == Request::Install) return fail(K::AlreadyInstalled);
      return fail(K::BadResponse);
    default: return fail(K::BadResponse);
  }
}

// Common path of the requests whose body is ready beforehand. An answer that comes back has passed
// map_status, so callers can go on to its body. The final login step cannot use it, since its body
// depends on the channel.
EnrollResult<TransportResponse> send(const SyncTransport& t, Request req, HttpMethod method, std::string_view path,
                                     std::span<const std::uint8_t> body, std::optional<std::string_view> bearer) {
  auto r = t.request(method, path, body, bearer);
  if (!r) return kelo::err(transport_failure(r.error()));
  if (auto e = map_status(req, *r)) return kelo::err(*e);
  return std::move(*r);
}

// Compact JSON written member by member into a wiping buffer: verifier keys
// and proofs never pass through a copy that outlives the request.
class BodyWriter {
 public:
  // Members appear in the order of the calls. Nothing checks for a repeated key.
  BodyWriter& text(std::string_view key, std::string_view value) {
    open_member(key);
    quoted(value);
    return *this;
  }
  BodyWriter& number(std::string_view key, std::uint64_t value) {
    open_member(key);
    raw(std::to_string(value));
    return *this;
  }
  // Moves the buffer out, so a writer is good for one body. With no member written the opening
  // brace is still missing and is added here, giving an empty object.
  kelo::SecretBytes finish() {
    if (first_) out_.push_back('{');
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void open_member(std::string_view key) {
    // The first member opens the object and later ones are preceded by a comma, so there is no
    // trailing comma to remove.
    out_.push_back(first_ ? '{' : ',');
    first_ = false;
    quoted(key);
    out_.push_back(':');
  }
  void quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    for (const char ch : s) {
      // Where char is signed, a byte of 0x80 or more would be negative, pass for a control
      // character and index outside the digit table.
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out_.push_back('\\');
        out_.push_back(c);
      } else if (c < 0x20) {
        raw("\\u00");
        out_.push_back(static_cast<std::uint8_t>(kHex[c >> 4]));
        out_.push_back(static_cast<std::uint8_t>(kHex[c & 0xF]));
      } else {
        out_.push_back(c);
      }
    }
    out_.push_back('"');
  }

  kelo::SecretBytes out_;
  bool first_ = true;
};

// The map holds pointers into the document, so the document must stay alive as long as the map is
// used; callers keep it in a named local. A body that did not parse is folded in, leaving them one
// test.
std::optional<std::map<std::string_view, const JsonValue*>> object_of(const std::optional<JsonValue>& doc) {
  if (!doc) return std::nullopt;
  return json_document::members_of(*doc);
}

struct InitResp {
  std::string handshake_id;
  std::string combined_nonce;
  std::vector<std::uint8_t> salt;
  std::uint32_t iterations = 0;
  std::string cbind;
};

// Checks the shape of the first answer. Whether the nonce and the iteration count are acceptable
// is decided by the caller afterwards.
std::optional<InitResp> parse_init(std::span<const std::uint8_t> body) {
  const auto doc = json_document::parse_whole(body, kMaxDepth);
  const auto m = object_of(doc);
  if (!m) return std::nullopt;
  const auto* hs = json_document::member(*m, "handshake_id");
  const auto* nonce = json_document::member(*m, "combined_nonce");
  const auto* salt = json_document::member(*m, "salt_hex");
  const auto* iters = json_document::member(*m, "iterations");
  const auto* cbind = json_document::member(*m, "cbind");
  if (hs == nullptr || !hs->as_string() || nonce == nullptr || !nonce->as_string() || salt == nullptr ||
      !salt->as_string() || iters == nullptr || !iters->as_integer() || (cbind != nullptr && !cbind->as_string()))
    return std::nullopt;
  const auto* i = iters->as_integer();
  // The range is checked before the narrowing cast: 4294967296 would otherwise become 0
  // iterations.
  if (i->negative || i->magnitude > 0xFFFFFFFFu) return std::nullopt;
  auto decoded = hex_decode(*salt->as_string());
  if (!decoded) return std::nullopt;
  return InitResp{*hs->as_string(), *nonce->as_string(), std::move(*decoded), static_cast<std::uint32_t>(i->magnitude),
                  cbind != nullptr ? *cbind->as_string() : std::string()};
}

std::string lower_hex(std::span<const std::uint8_t> b) { return kelo::hex::encode_lower(b); }

// Stored key and server key of a verifier; the other inputs of the proof
// play no part in them.
std::pair<std::string, std::string> verifier_keys(Secret secret, std::span<const std::uint8_t> salt,
                                                  std::uint32_t iterations) {
  // The same secret, salt and count give the same two keys, so the salt and count sent to the
  // server must be exactly those used here.
  const auto out = protocol::scram::scram_client_proof(secret, salt, iterations, "", "", "", {});
  return {lower_hex(out.stored_key.span()), lower_hex(out.server_key.span())};
}

std::optional<std::array<std::uint8_t, 16>> random16(kelo_core::rng::RandomSource& rng) {
  std::array<std::uint8_t, 16> out{};
  // A failed fill gives none, so a zeroed or half-filled buffer is not mistaken for random bytes.
  if (!rng.try_fill_bytes(out)) return std::nullopt;
  return out;
}

}  // namespace

// Accepts either letter case: 0aFF gives the bytes 10 and 255. An odd number of digits, such as
// abc, cannot form whole bytes and is refused first.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  return kelo::hex::decode_ci_vec(text);
}

// Reads the reason out of a 403. A body that is not an object, has no text code or carries an
// unknown code falls back to Unauthenticated, so a new server code still ends as a refusal.
EnrollError forbidden_reason(std::span<const std::uint8_t> body) {
  const auto doc = json_document::parse_whole(body, kMaxDepth);
  const auto m = object_of(doc);
  if (!m) return fail(K::Unauthenticated);
  const auto* code = json_document::member(*m, "error_code");
  if (code == nullptr || code->as_string() == nullptr) return fail(K::Unauthenticated);
  static const std::pair<std::string_view, K> kCodes[] = {
      {"frozen", K::Frozen},
      {"device_limit", K::DeviceLimit},
      {"pending_approval", K::PendingApproval},
      {"invite_code_required", K::InviteCodeRequired},
      {"invite_code_invalid", K::InviteCodeInvalid},
  };
  // The match is exact, including letter case.
  for (const auto& [text, kind] : kCodes)
    if (*code->as_string() == text) return fail(kind);
  return fail(K::Unauthenticated);
}

// Runs the whole login: the first request fetches salt, count and nonce, the second sends the
// proof, and the answer is used after the server's signature checks out. An outcome can succeed
// and still be unapproved or lack a token, so callers test both.
EnrollResult<EnrollOutcome> enroll_with_username(const SyncTransport& t, const Id16& account_hash, Secret secret,
                                                 bool recovery, std::string_view client_nonce, const Id16& device_id,
                                                 std::optional<std::string_view> username) {
  const std::string account_hex = lower_hex(account_hash);
  // The account hash in hex serves as the default name. The same text must enter the proof below,
  // or the two sides would compute over different input.
  const std::string user = username ? std::string(*username) : account_hex;
  const auto start =
      BodyWriter().text("account_hash_hex", account_hex).text("username", user).text("client_nonce", client_nonce).finish();
  auto init_r = send(t, Request::LoginStart, HttpMethod::Post, "/auth/scram/init", start, std::nullopt);
  if (!init_r) return kelo::err(init_r.error());
  const auto init = parse_init(init_r->body);
  if (!init) return kelo::err(fail(K::BadResponse));
  // The server steers none of what we compute: its nonce must extend ours
  // and its iteration count stay sane, before any proof exists.
  if (!protocol::scram::check_server_first(client_nonce, init->combined_nonce, init->iterations))
    return kelo::err(fail(K::BadResponse));

  const std::string device_hex = lower_hex(device_id);
  // Filled by the builder below and needed after the request, when the server's signature is
  // compared with it.
  std::optional<protocol::scram::ScramClientOutput> expected;
  // The binding is known only once the channel exists, so the transport calls this to get the
  // body. It captures locals by reference and must not be kept beyond the request.
  const transport::ExporterBodyBuilder build = [&](std::span<const std::uint8_t> binding) {
    // Emplacing replaces an earlier value, so if the body is built again the expected signature
    // belongs to the latest proof.
    expected.emplace(protocol::scram::scram_client_proof(secret, init->salt, init->iterations, user, client_nonce,
                                                         init->combined_nonce, binding));
    const auto final_message =
        protocol::scram::scram_client_final_message(init->combined_nonce, binding, expected->client_proof.span());
    return BodyWriter()
        .text("handshake_id", init->handshake_id)
        .text("client_final", final_message)
        .text("device_id_hex", device_hex)
        .text("path", recovery ? "recovery" : "password")
        .finish();
  };
  // Always bound to the channel: a TLS transport exports its keying
  // material whatever the server's "cbind" says, so a relay that strips it
  // gains nothing; only plain loopback hands over empty binding data.
  auto final_r = t.request_bound_to_exporter(HttpMethod::Post, "/auth/scram/final", std::nullopt, kExporterLabel,
                                             kExporterLength, build);
  if (!final_r) return kelo::err(transport_failure(final_r.error()));
  if (auto e = map_status(Request::LoginFinish, *final_r)) return kelo::err(*e);
  // An answer that arrived without the builder having run leaves nothing to check the signature
  // against, so it is refused before the dereference below.
  if (!expected) return kelo::err(fail(K::BadResponse));

  const auto doc = json_document::parse_whole(final_r->body, kMaxDepth);
  const auto m = object_of(doc);
  if (!m) return kelo::err(fail(K::BadResponse));
  const auto* approved = json_document::member(*m, "approved");
  const auto* token = json_document::member(*m, "token_hex");
  const auto* signature = json_document::member(*m, "server_signature_b64");
  // The approval flag is mandatory. Token and signature may be absent, but a value of another type
  // refuses the answer.
  if (approved == nullptr || approved->as_bool() == nullptr || (token != nullptr && token->as_string() == nullptr) ||
      (signature != nullptr && signature->as_string() == nullptr))
    return kelo::err(fail(K::BadResponse));
  // Stays empty when the signature is absent or an empty text. The verification below is still
  // made, so leaving the member out does not skip it.
  std::vector<std::uint8_t> received;
  if (signature != nullptr && !signature->as_string()->empty()) {
    auto decoded = kelo::base64::decode(*signature->as_string());
    if (!decoded) return kelo::err(fail(K::BadResponse));
    received = std::move(*decoded);
  }
  // Must come before the approval flag and the token are taken over, since until then the server
  // has not shown that it knows the verifier.
  if (!protocol::scram::verify_server_signature(*expected, received))
    return kelo::err(fail(K::ServerSignatureMismatch));

  EnrollOutcome out;
  out.device_id = device_id;
  out.approved = *approved->as_bool();
  // A missing or empty token leaves the outcome's token empty, which callers treat as no token.
  if (token != nullptr && !token->as_string()->empty()) {
    const std::string_view hex = *token->as_string();
    if (hex.size() % 2 != 0) return kelo::err(fail(K::BadResponse));
    out.token.resize(hex.size() / 2);
    // Decodes straight into the outcome's own buffer instead of through hex_decode, whose plain
    // vector would be one more copy of the token. The digits a7 give 10 << 4 | 7, which is 167.
    for (std::size_t i = 0; i < out.token.size(); ++i) {
      const int hi = kelo::hex::nibble_ci(hex[2 * i]);
      const int lo = kelo::hex::nibble_ci(hex[2 * i + 1]);
      // An invalid digit is reported as a negative number and has to be caught before the shift.
      if (hi < 0 || lo < 0) return kelo::err(fail(K::BadResponse));
      out.token[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
  }
  return out;
}

EnrollResult<EnrollOutcome> enroll(const SyncTransport& t, const Id16& account_hash, Secret secret, bool recovery,
                                   std::string_view client_nonce, const Id16& device_id) {
  return enroll_with_username(t, account_hash, secret, recovery, client_nonce, device_id, std::nullopt);
}

EnrollResult<EnrollOutcome> device_login(const SyncTransport& t, const Id16& account_hash, const Id16& device_id,
                                         Secret secret, std::string_view client_nonce) {
  // The name must match the one install_device_credential registers, prefix and lower-case digits
  // included, or the server would look up a different verifier.
  const std::string user = "dev:" + lower_hex(device_id);
  return enroll_with_username(t, account_hash, secret, false, client_nonce, device_id, user);
}

// Sends a verifier made from a fresh salt; the secret itself is not in the body. An existing
// registration counts as success, so success does not prove that this verifier is the one in
// force.
EnrollResult<void> register_verifier_with_code(const SyncTransport& t, const Id16& account_hash, Secret secret,
                                               std::optional<std::string_view> invite_code,
                                               kelo_core::rng::RandomSource& rng) {
  const auto salt = random16(rng);
  // A failing random source is reported as BadResponse although nothing was sent.
  if (!salt) return kelo::err(fail(K::BadResponse));
  const auto [stored, server] = verifier_keys(secret, *salt, kVerifierIterations);
  const std::string account_hex = lower_hex(account_hash);
  BodyWriter w;
  w.text("account_hash_hex", account_hex)
      .text("username", account_hex)
      .text("salt_hex", lower_hex(*salt))
      .number("iterations", kVerifierIterations)
      .text("stored_key_hex", stored)
      .text("server_key_hex", server);
  // An empty code is treated like none, so the server does not receive an empty member to judge.
  if (invite_code && !invite_code->empty()) w.text("invite_code", *invite_code);
  auto r = send(t, Request::Register, HttpMethod::Post, "/auth/register", w.finish(), std::nullopt);
  if (!r) return kelo::err(r.error());
  return {};
}

EnrollResult<void> register_verifier(const SyncTransport& t, const Id16& account_hash, Secret secret,
                                     kelo_core::rng::RandomSource& rng) {
  return register_verifier_with_code(t, account_hash, secret, std::nullopt, rng);
}

// Unlike registering, this needs a bearer token and treats a 409 as an error. The name stays the
// account hash, which is what enroll logs in with, so later logins must use the new secret.
EnrollResult<void> replace_verifier(const SyncTransport& t, std::string_view token_hex, const Id16& account_hash,
                                    Secret secret, kelo_core::rng::RandomSource& rng) {
  const auto salt = random16(rng);
  if (!salt) return kelo::err(fail(K::BadResponse));
  const auto [stored, server] = verifier_keys(secret, *salt, kVerifierIterations);
  const auto body = BodyWriter()
                        .number("iterations", kVerifierIterations)
                        .text("salt_hex", lower_hex(*salt))
                        .text("server_key_hex", server)
                        .text("stored_key_hex", stored)
                        .text("username", lower_hex(account_hash))
                        .finish();
  auto r = send(t, Request::Replace, HttpMethod::Post, "/auth/verifier", body, token_hex);
  if (!r) return kelo::err(r.error());
  return {};
}

std::optional<Id16> generate_device_id(kelo_core::rng::RandomSource& rng) { return random16(rng); }

// Same as above with the operating system's random source; none means that source failed.
std::optional<Id16> generate_device_id() {
  kelo_core::rng::OsRng rng;
  return random16(rng);
}

// 16 random bytes become 32 hex characters. Hex also keeps out the comma, which separates the
// fields of a SCRAM message.
std::optional<std::string> client_nonce(kelo_core::rng::RandomSource& rng) {
  const auto bytes = random16(rng);
  if (!bytes) return std::nullopt;
  return lower_hex(*bytes);
}

// Recomputes the two keys from the credential's own salt and count, so the result for the right
// secret equals its stored fields. A salt that is not valid hex fails.
kelo::Result<std::pair<std::string, std::string>, EnrollError> DeviceCredential::verifier(Secret secret) const {
  const auto salt = hex_decode(salt_hex);
  if (!salt) return kelo::err(fail(K::BadResponse));
  return verifier_keys(secret, *salt, iterations);
}

// Makes a credential locally without contacting the server; install_device_credential sends it.
// Each call draws a new salt, so two credentials for one secret differ.
EnrollResult<DeviceCredential> mint_device_credential(Secret secret, kelo_core::rng::RandomSource& rng) {
  const auto salt = random16(rng);
  if (!salt) return kelo::err(fail(K::BadResponse));
  DeviceCredential c;
  c.salt_hex = lower_hex(*salt);
  c.iterations = kVerifierIterations;
  // Reads the salt and the count from the credential, so both must be set before this call.
  auto keys = c.verifier(secret);
  if (!keys) return kelo::err(keys.error());
  // The pair holds the stored key first and the server key second; swapping the two targets would
  // still compile.
  std::tie(c.stored_key_hex, c.server_key_hex) = std::move(*keys);
  return c;
}

EnrollResult<void> install_device_credential(const SyncTransport& t, std::string_view token_hex,
                                             const Id16& device_id, const DeviceCredential& credential) {
  // Refuses a damaged salt before anything is sent, as a verifier installed with it could not be
  // recomputed later. The two keys are not checked here.
  if (!hex_decode(credential.salt_hex)) return kelo::err(fail(K::BadResponse));
  const std::string device_hex = lower_hex(device_id);
  const auto body = BodyWriter()
                        .text("device_id_hex", device_hex)
                        .number("iterations", credential.iterations)
                        .text("salt_hex", credential.salt_hex)
                        .text("server_key_hex", credential.server_key_hex)
                        .text("stored_key_hex", credential.stored_key_hex)
                        .text("username", "dev:" + device_hex)
                        .finish();
  auto r = send(t, Request::Install, HttpMethod::Post, "/auth/devices/credential", body, token_hex);
  if (!r) return kelo::err(r.error());
  return {};
}

// The body is the file's raw bytes, not JSON. A 200 is the one status that counts as success.
EnrollResult<void> put_vault_meta(const SyncTransport& t, std::string_view token_hex,
                                  std::span<const std::uint8_t> meta) {
  auto r = send(t, Request::PutMeta, HttpMethod::Put, "/vault.meta", meta, token_hex);
  if (!r) return kelo::err(r.error());
  return {};
}

// Screens a vault.meta that came from outside before it is relied on. Unreadable bytes are
// Internal; key derivation parameters out of bounds or the hash of another account are BadRequest.
kelo::Result<void, SyncDeviceError> validate_fetched_meta(std::span<const std::uint8_t> meta,
                                                          const Id16& expected_account_hash) {
  const auto parsed = protocol::vault_meta_v0_2::parse_vault_meta_any(meta);
  if (!parsed) return kelo::err(SyncDeviceError::Internal);
  if (!protocol::types::validate_kdf_params(parsed->kdf_params) ||
      parsed->account_number_hash.bytes != expected_account_hash)
    return kelo::err(SyncDeviceError::BadRequest);
  return {};
}

// Changes the record in memory only; the caller writes it. Without a meta the earlier baseline
// stays, so passing none means keep, not clear.
void record_joined_identity(kelo_format::sync_state::SyncState& state, std::string_view account_hash_hex,
                            std::string_view device_id_hex, std::optional<std::span<const std::uint8_t>> meta) {
  state.account_hash_hex = std::string(account_hash_hex);
  state.device_id_hex = std::string(device_id_hex);
  if (meta) state.meta_baseline_hex = lower_hex(vault_meta_hash::vault_meta_sha256(*meta));
}

SyncDeviceError identity_persist_failed(const config::SyncConfigError& error, std::string_view operation) {
  const kelo::log::Debug debug{std::string(config::to_string(error))};
  // Both branches return the same error and differ in the log alone: a record that did not parse
  // is an error, a failed read or write is a warning.
  if (error.kind == config::SyncConfigErrorKind::Parse) {
    kelo::log::error(kEnrollLogTarget,
                     "sync-state.json exists and did not parse; refusing rather than overwriting a record a human "
                     "has to look at",
                     {{"stage", "update_sync_state.read"},
                      {"operation", operation},
                      {"error_kind", "Internal"},
                      {"error", debug}});
  } else {
    kelo::log::warn(kEnrollLogTarget, "device identity could not be persisted; refusing rather than leaving a token with no identity",
                    {{"stage", "update_sync_state.write"},
                     {"operation", operation},
                     {"error_kind", "Internal"},
                     {"error", debug}});
  }
  return SyncDeviceError::Internal;
}

kelo::Result<void, SyncDeviceError> record_identity_and_token(const kelo_format::VaultIo& io,
                                                              const std::filesystem::path& vault_dir,
                                                              const IdentityWrite& write,
                                                              std::string_view operation) {
  // Tells the two failed writes apart after the lock is released, because the record's failure is
  // logged with its cause and the token's is not.
  enum class Stored : std::uint8_t { Yes, RecordFailed, TokenFailed };
  config::SyncConfigError write_error{};
  // The record is written here rather than by update_sync_state, so the
  // token can follow it while the lock is still held.
  auto outcome = state::update_sync_state(io, vault_dir, [&](state::SyncState& s) -> state::Change<Stored> {
    record_joined_identity(s, write.account_hash_hex, write.device_id_hex, write.baseline_meta);
    s.token_origin = write.token_origin;
    // The record goes first. If it cannot be written the token file is left untouched, so no new
    // token ends up beside a record that lacks its identity.
    if (auto w = state::write_record(io, vault_dir, s); !w) {
      write_error = w.error();
      return {Stored::RecordFailed, false};
    }
    // Without a token the file is cleared, so a login still awaiting approval does not leave the
    // previous identity's token next to the new one.
    const auto token = write.token ? token_store::FileTokenStore::store(io, vault_dir, *write.token)
                                   : token_store::FileTokenStore::clear(io, vault_dir);
    if (!token) return {Stored::TokenFailed, false};
    return {Stored::Yes, false};
  });
  // Here the update itself failed, so the outcome does not exist and must not be read; the cases
  // below concern writes made inside it.
  if (!outcome) return kelo::err(identity_persist_failed(outcome.error(), operation));
  if (*outcome == Stored::RecordFailed) return kelo::err(identity_persist_failed(write_error, operation));
  if (*outcome == Stored::TokenFailed) return kelo::err(SyncDeviceError::Internal);
  return {};
}

// Stores a token that was claimed without the lock, so the record may have changed meanwhile. True
// means stored, false that another device id has taken over, and an error that a read or write
// failed.
kelo::Result<bool, SyncDeviceError> store_claimed_token(const kelo_format::VaultIo& io,
                                                        const std::filesystem::path& vault_dir,
                                                        std::string_view account_hash_hex,
                                                        std::string_view device_id_hex, std::string_view token_origin,
                                                        std::span<const std::uint8_t> token) {
  enum class Stored : std::uint8_t { Yes, Superseded, Failed };
  auto outcome = state::update_sync_state(io, vault_dir, [&](state::SyncState& s) -> state::Change<Stored> {
    // Compared under the lock and before any write, so a superseded claim leaves both record and
    // token as they are.
    if (s.device_id_hex != device_id_hex) return {Stored::Superseded, false};
    s.account_hash_hex = std::string(account_hash_hex);
    s.token_origin = std::string(token_origin);
    // The origin is recorded before the token it describes, in the same order as
    // record_identity_and_token.
    if (!state::write_record(io, vault_dir, s)) return {Stored::Failed, false};
    if (!token_store::FileTokenStore::store(io, vault_dir, token)) return {Stored::Failed, false};
    return {Stored::Yes, false};
  });
  if (!outcome || *outcome == Stored::Failed) return kelo::err(SyncDeviceError::Internal);
  return *outcome == Stored::Yes;
}

namespace {

// Builds a span of exactly 32 bytes without looking at the size, so callers must have checked the
// length; both do so on entry.
protocol::subkey::Subkey server_auth_secret(Secret root_key, protocol::aead::AadVersion version) {
  return protocol::subkey::derive_subkey_versioned(std::span<const std::uint8_t, 32>(root_key.data(), 32), version,
                                                   protocol::subkey::VaultPurpose::ServerAuthSecret);
}

}  // namespace

// Tries to log in again with a device id that already exists, and registers nothing. Every failure
// ends as none, as does a login that is still unapproved, so the caller cannot tell waiting from
// an unreachable server.
std::optional<kelo::SecretBytes> try_claim_token(std::string_view endpoint_url, const Id16& account_hash,
                                                 const Id16& device_id, Secret root_key,
                                                 protocol::aead::AadVersion version) {
  if (root_key.size() != 32) return std::nullopt;
  auto built = http_transport::build_transport(endpoint_url);
  if (!built) return std::nullopt;
  const auto secret = server_auth_secret(root_key, version);
  kelo_core::rng::OsRng rng;
  const auto nonce = client_nonce(rng);
  if (!nonce) return std::nullopt;
  auto outcome = enroll(**built, account_hash, secret.span(), false, *nonce, device_id);
  // All three must hold: an approved login without a token is as useless to the caller as a
  // refused one.
  if (!outcome || !outcome->approved || outcome->token.empty()) return std::nullopt;
  return std::move(outcome->token);
}

// First login of a new device: registers the account if needed, draws a device id, then logs in
// with it. Nothing is stored here; the caller receives the id and perhaps a token.
kelo::Result<JoinLogin, SyncDeviceError> join_login(std::string_view endpoint_url, const Id16& account_hash,
                                                    Secret root_key, protocol::aead::AadVersion version,
                                                    bool recovery) {
  if (root_key.size() != 32) return kelo::err(SyncDeviceError::Internal);
  auto built = http_transport::build_transport(endpoint_url);
  if (!built) return kelo::err(SyncDeviceError::Transport);
  const auto secret = server_auth_secret(root_key, version);
  kelo_core::rng::OsRng rng;
  // Without an invite code; any refusal, including one that asks for a code, is reported as
  // Transport.
  if (!register_verifier(**built, account_hash, secret.span(), rng)) return kelo::err(SyncDeviceError::Transport);
  const auto device = generate_device_id(rng);
  const auto nonce = client_nonce(rng);
  if (!device || !nonce) return kelo::err(SyncDeviceError::Internal);
  auto outcome = enroll(**built, account_hash, secret.span(), recovery, *nonce, *device);
  if (!outcome) return kelo::err(to_sync_device_error(outcome.error()));
  // The device id is returned for an unapproved login too, since a later claim has to name the
  // same device. The token starts as none and is filled just for an approved login that carries
  // one.
  JoinLogin out{outcome->approved, lower_hex(*device), std::nullopt, recovery};
  if (outcome->approved && !outcome->token.empty()) out.token = std::move(outcome->token);
  return out;
}

// Uses the secret as it is handed over, with no subkey derivation, and hands back the whole
// outcome. A caller must therefore look at approval and token itself.
kelo::Result<EnrollOutcome, SyncDeviceError> person_claim_device(std::string_view endpoint_url,
                                                                 const Id16& account_hash, const Id16& device_id,
                                                                 kelo::SecretBytes secret) {
  auto built = http_transport::build_transport(endpoint_url);
  if (!built) return kelo::err(SyncDeviceError::Transport);
  kelo_core::rng::OsRng rng;
  const auto nonce = client_nonce(rng);
  if (!nonce) return kelo::err(SyncDeviceError::Internal);
  auto outcome = enroll(**built, account_hash, secret, false, *nonce, device_id);
  if (!outcome) return kelo::err(to_sync_device_error(outcome.error()));
  return std::move(*outcome);
}

// The result is inverted: true means the push did not succeed, whether the transport could not be
// built or the server refused, and false means the server accepted the file.
bool push_vault_meta_now(std::string_view endpoint_url, std::string_view token_hex,
                         std::span<const std::uint8_t> meta) {
  auto built = http_transport::build_transport(endpoint_url);
  if (!built) return true;
  return !put_vault_meta(**built, token_hex, meta);
}

}  // namespace kelo_core::plugins::sync::enroll
