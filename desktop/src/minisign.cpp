/*
 * Parses minisign public keys and checks signature files against them with libsodium. `verify`
 * splits the file into four lines, decodes both signatures, compares key ids, then checks the
 * message signature, the global signature and finally the version. That order matters because the
 * trusted comment may be relied on only once the global signature has covered it.
 */
#include "desktop/minisign.hpp"

#include <sodium.h>

#include <vector>

namespace desktop::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// A signature file is four short lines; bound what is read of it.
constexpr std::size_t kMaxSignatureFileBytes = 8192;

std::optional<std::vector<std::uint8_t>> minisign_base64(std::string_view text, std::size_t expected) {
  // The spare byte lets input that decodes to one byte too many show up as a length mismatch.
  // Since `end` is passed, libsodium can succeed while stopping at a foreign character, so `end`
  // must also be compared with the end of the text.
  std::vector<std::uint8_t> out(expected + 1);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != expected)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The next line of `text` from `pos` (without its "\n" or "\r\n").
std::optional<std::string_view> minisign_line(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto nl = text.find('\n', pos);
  std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Compares whole tokens separated by spaces or tabs, so `version:1.2` is not found in a comment
// that holds only `version:1.2.3`.
bool names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t') ++j;
    if (comment.substr(i, j - i) == wanted) return true;
    i = j;
  }
  return false;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view text) {
  std::size_t pos = 0;
  auto line = minisign_line(text, pos);
  // The comment line is optional: a bare base64 key is accepted too.
  if (line && line->starts_with(kUntrusted)) line = minisign_line(text, pos);
  if (!line) return std::nullopt;
  // 42 bytes: a two-byte algorithm tag, the eight-byte key id and the 32-byte Ed25519 key.
  const auto raw = minisign_base64(*line, 2 + 8 + 32);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), k.key.begin());
  return k;
}

// Returns nullopt on success and the first failed check otherwise, so a result that holds a value
// means rejection.
std::optional<VerifyError> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                                  std::string_view signature_file, std::optional<std::string_view> version) {
  if (sodium_init() < 0 || signature_file.size() > kMaxSignatureFileBytes) return VerifyError::Malformed;
  std::size_t pos = 0;
  const auto untrusted = minisign_line(signature_file, pos);
  const auto sig_line = minisign_line(signature_file, pos);
  const auto trusted_line = minisign_line(signature_file, pos);
  const auto global_line = minisign_line(signature_file, pos);
  if (!untrusted || !untrusted->starts_with(kUntrusted) || !sig_line || !trusted_line ||
      !trusted_line->starts_with(kTrusted) || !global_line)
    return VerifyError::Malformed;
  const auto sig = minisign_base64(*sig_line, 2 + 8 + 64);
  const auto global = minisign_base64(*global_line, 64);
  // Only the prehashed form: the legacy one signs the whole package as is.
  if (!sig || !global || (*sig)[0] != 'E' || (*sig)[1] != 'D') return VerifyError::Malformed;
  // The id only tells a wrong key from a bad signature; it proves nothing by itself.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) return VerifyError::KeyMismatch;

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
  // The signature follows the two tag bytes and eight id bytes, hence offset 10.
  const std::uint8_t* signature = sig->data() + 10;
  if (crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data()) != 0)
    return VerifyError::BadSignature;

  const std::string_view comment = trusted_line->substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix, which ties the comment to this signature.
  std::vector<std::uint8_t> signed_comment(signature, signature + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return VerifyError::BadGlobalSignature;
  if (version && !names_version(comment, *version)) return VerifyError::VersionMismatch;
  return std::nullopt;
}

}  // namespace desktop::minisign
