/*
 * Keeps this device's person login record, with its token and optional device secret, as a JSON
 * file in the app config directory. Reading tries the candidates of the file in turn and returns
 * the first that decodes; writing encodes the record and decodes it again before anything reaches
 * the disk. The decoder thus sets the rules for both directions. Buffers that held secrets are
 * wiped along the way. A separate marker file notes that an identity was created.
 */
#include "plugins/sync/account/person_auth.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <variant>

#include "kelo_core/host.hpp"
#include "kelo_core/account.hpp"
#include "kelo_format/pretty_json.hpp"
#include "plugins/sync/net/json_document.hpp"

namespace kelo_core::plugins::sync::person_auth {

namespace {

using protocol::json_tree::JsonValue;

constexpr std::size_t kMaxDepth = 32;

// Wipes the strings of a parsed tree when the scope ends. It holds a reference, so it must be
// declared after the tree in order to run before the tree is freed.
struct TreeWiper {
  JsonValue& tree;
  ~TreeWiper() { json_document::wipe_strings(tree); }
};

const JsonValue* member_named(const JsonValue::Object& obj, std::string_view key) {
  for (const auto& m : obj)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Unknown keys count as well: any name that appears twice refuses the whole record. This is what
// lets member_named stop at its first match without overlooking a second value.
bool keys_unique(const JsonValue::Object& obj) {
  std::set<std::string_view> seen;
  for (const auto& m : obj)
    if (!seen.insert(m.key).second) return false;
  return true;
}

// Required text: absent or not a string fails.
bool required_text(const JsonValue::Object& obj, std::string_view key, std::string_view& out) {
  const auto* v = member_named(obj, key);
  if (v == nullptr || v->as_string() == nullptr) return false;
  out = *v->as_string();
  return true;
}

// Text with a default: absent is the default, anything but a string fails.
bool defaulted_text(const JsonValue::Object& obj, std::string_view key, std::string& out) {
  const auto* v = member_named(obj, key);
  // The output is left untouched, so the default is whatever the caller's field already held. Null
  // is not absence here and fails as a non-string.
  if (v == nullptr) return true;
  if (v->as_string() == nullptr) return false;
  out = *v->as_string();
  return true;
}

// Optional text: absent or null is none.
bool optional_text(const JsonValue::Object& obj, std::string_view key, std::optional<std::string_view>& out) {
  const auto* v = member_named(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (v->as_string() == nullptr) return false;
  out = *v->as_string();
  return true;
}

}  // namespace

// Creates the directory, so this is the path for writing; person_auth_path_for_read gives the same
// path without touching the disk.
kelo_format::IoResult<std::filesystem::path> person_auth_path(const HostCtx& host, const kelo_format::VaultIo& io) {
  auto dir = host.app_config_dir();
  if (!dir) return kelo::err(kelo_format::IoFailureKind::Other);
  if (auto made = io.create_dir_all(*dir); !made) return kelo::err(made.error());
  return *dir / kPersonAuthFileName;
}

std::optional<std::filesystem::path> person_auth_path_for_read(const HostCtx& host) {
  auto dir = host.app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / kPersonAuthFileName;
}

std::optional<PersonAuth> decode_person_auth(std::span<const std::uint8_t> bytes) {
  auto parsed = json_document::parse_whole(bytes, kMaxDepth);
  if (!parsed) return std::nullopt;
  // Placed before the first check on the content, so a refused record has its strings wiped just
  // like an accepted one.
  TreeWiper wiper{*parsed};
  const auto* obj = parsed->as_object();
  if (obj == nullptr || !keys_unique(*obj)) return std::nullopt;

  PersonAuth r;
  std::string_view person, device, token;
  if (!required_text(*obj, "person_id_hex", person) || !required_text(*obj, "device_id_hex", device) ||
      !required_text(*obj, "token_hex", token))
    return std::nullopt;
  // The views point into the tree, which is wiped on return, so each text has to be copied into
  // the record before that.
  r.person_id_hex = std::string(person);
  r.device_id_hex = std::string(device);
  r.token_hex = kelo::SecretString(token);
  if (const auto* v = member_named(*obj, "registered")) {
    // An absent flag keeps the record's default, but null or any other type refuses the record.
    if (v->as_bool() == nullptr) return std::nullopt;
    r.registered = *v->as_bool();
  }
  if (!defaulted_text(*obj, "kem_ek_hex", r.kem_ek_hex) || !defaulted_text(*obj, "ed_pk_hex", r.ed_pk_hex) ||
      !defaulted_text(*obj, "mldsa_vk_hex", r.mldsa_vk_hex))
    return std::nullopt;
  std::optional<std::string_view> secret, salt, origin;
  if (!optional_text(*obj, "device_secret_hex", secret) || !optional_text(*obj, "device_salt_hex", salt) ||
      !optional_text(*obj, "token_origin", origin))
    return std::nullopt;
  if (secret) r.device_secret_hex = kelo::SecretString(*secret);
  if (salt) r.device_salt_hex = std::string(*salt);
  if (origin) r.token_origin = std::string(*origin);
  // Null and absent both mean no count. A negative number or one that does not fit 32 bits refuses
  // the record and is not cut down: 4294967295 passes, 4294967296 does not.
  if (const auto* v = member_named(*obj, "device_iterations"); v != nullptr && !v->is_null()) {
    const auto* n = v->as_integer();
    if (n == nullptr || n->negative || n->magnitude > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    r.device_iterations = static_cast<std::uint32_t>(n->magnitude);
  }
  return r;
}

kelo::Result<std::optional<PersonAuth>, PersonAuthReadError> read_person_auth(const kelo_format::VaultIo& io,
                                                                              const std::filesystem::path& path) {
  auto candidates = io.read_candidates(path);
  if (!candidates) {
    // A missing file is an ordinary state, a device without a record, and gives an empty optional.
    // Other read failures are errors, so that they are not taken for a missing login.
    if (candidates.error() == kelo_format::IoFailureKind::NotFound) return std::optional<PersonAuth>();
    return kelo::err(PersonAuthReadError{false, candidates.error()});
  }
  // The raw candidates contain the token in clear text. Since this is declared after them, it
  // wipes each buffer on every return below, including the copies that did not decode.
  struct Wipe {
    std::vector<kelo_format::Bytes>& all;
    ~Wipe() {
      for (auto& c : all) kelo::secure_wipe(c.data(), c.size());
    }
  } wipe{*candidates};
  if (candidates->empty()) return std::optional<PersonAuth>();
  for (const auto& c : *candidates)
    if (auto record = decode_person_auth(c)) return std::optional<PersonAuth>(std::move(*record));
  // Files were found but none decoded; the true flag sets this apart from an I/O failure, whose
  // error is built with false.
  return kelo::err(PersonAuthReadError{true, kelo_format::IoFailureKind::Other});
}

std::optional<kelo_format::Bytes> encode_person_auth(const PersonAuth& r) {
  // Room for every text escaped at its widest, so the buffer holding the
  // token and the device secret never moves and leaves no copy behind.
  std::size_t texts = r.person_id_hex.size() + r.device_id_hex.size() + r.token_hex.size() + r.kem_ek_hex.size() +
                      r.ed_pk_hex.size() + r.mldsa_vk_hex.size();
  if (r.device_secret_hex) texts += r.device_secret_hex->size();
  if (r.device_salt_hex) texts += r.device_salt_hex->size();
  if (r.token_origin) texts += r.token_origin->size();
  kelo_format::PrettyJsonWriter w(512 + 6 * texts);
  w.begin_object();
  w.key("person_id_hex");
  w.string(r.person_id_hex);
  w.key("device_id_hex");
  w.string(r.device_id_hex);
  w.key("registered");
  w.boolean(r.registered);
  w.key("token_hex");
  w.string(r.token_hex.view());
  w.key("kem_ek_hex");
  w.string(r.kem_ek_hex);
  w.key("ed_pk_hex");
  w.string(r.ed_pk_hex);
  w.key("mldsa_vk_hex");
  w.string(r.mldsa_vk_hex);
  // Absent optional fields are left out entirely, which the decoder reads back as none.
  if (r.device_secret_hex) {
    w.key("device_secret_hex");
    w.string(r.device_secret_hex->view());
  }
  if (r.device_salt_hex) {
    w.key("device_salt_hex");
    w.string(*r.device_salt_hex);
  }
  if (r.device_iterations) {
    w.key("device_iterations");
    w.uint(*r.device_iterations);
  }
  if (r.token_origin) {
    w.key("token_origin");
    w.string(*r.token_origin);
  }
  w.end_object();
  std::string text = w.take();
  // The text is copied into the byte buffer first and then wiped, so one plain copy remains, the
  // one that is returned.
  kelo_format::Bytes bytes(text.begin(), text.end());
  kelo::wipe_string(text);
  // A text the reader would refuse, or read as another record (a lone
  // surrogate, bytes that are not UTF-8), is never written.
  if (auto back = decode_person_auth(bytes); !back || !(*back == r)) {
    // The rejected buffer holds the token too, so it is wiped before it is released.
    kelo::secure_wipe(bytes.data(), bytes.size());
    return std::nullopt;
  }
  return bytes;
}

kelo_format::IoResult<void> write_person_auth(const kelo_format::VaultIo& io, const std::filesystem::path& path,
                                              const PersonAuth& record) {
  auto bytes = encode_person_auth(record);
  // A record that does not survive the round trip is reported as Other, and the file on disk stays
  // as it was.
  if (!bytes) return kelo::err(kelo_format::IoFailureKind::Other);
  return io.write(path, std::move(*bytes), kelo_format::WriteOptions::vault_file());
}

std::optional<std::filesystem::path> identity_marker_path(const HostCtx& host) {
  auto dir = host.app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / vault_creation::kPersonIdentityMarker;
}

void mark_identity_created(const HostCtx& host, const kelo_format::VaultIo& io) {
  const auto path = identity_marker_path(host);
  // Without a config directory there is no place for the marker, and the call ends without telling
  // the caller.
  if (!path) return;
  const std::string digits = std::to_string(host.now_unix_millis());
  // Only the marker's existence counts; a failed write is not reported.
  (void)io.write(*path, kelo_format::Bytes(digits.begin(), digits.end()), kelo_format::WriteOptions::vault_file());
}

std::optional<std::string> CorePersonServices::read_person_auth_person_id_hex(const std::filesystem::path& config_dir) {
  auto record = read_person_auth(io_, config_dir / kPersonAuthFileName);
  // A read error and a missing record look the same to the caller: no id.
  if (!record || !*record) return std::nullopt;
  return std::move((*record)->person_id_hex);
}

}  // namespace kelo_core::plugins::sync::person_auth
