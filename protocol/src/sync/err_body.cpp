/*
 * Reads the body of an error reply as JSON and picks out one string, the error code. read_err_body
 * parses a single value, insists that nothing but whitespace follows it, and then accepts two
 * shapes: an object with an error_code member, or an array of at most one string. A missing code
 * is not an error; a wrong shape or type comes back as a kind plus a byte position.
 */
#include "protocol/sync/err_body.hpp"

#include "protocol/json/json_tree.hpp"

namespace protocol::err_body {
namespace {

using json_tree::JsonValue;

// Deep enough for any body a server sends; shallow enough that a hostile one
// cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 32;

kelo::Unexpected<ErrBodyError> fail(ErrBodyErrorKind kind, std::size_t position) {
  return kelo::err(ErrBodyError{kind, position});
}

}  // namespace

std::string_view to_string(ErrBodyErrorKind kind) noexcept {
  return KELO_ENUM_NAMES(ErrBodyErrorKind, KELO_ERR_BODY_ERROR_KINDS).name(kind, "Malformed");
}

kelo::Result<ErrBodyWire, ErrBodyError> read_err_body(std::span<const std::uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  json_tree::JsonParser parser(text, kMaxDepth, /*allow_wide_integers=*/true);
  auto value = parser.parse_value();
  if (!value) return fail(ErrBodyErrorKind::Malformed, parser.position());
  // Shape errors below report this offset, just past the value: ["a","b"] with nothing before it
  // gives TooManyItems at 9.
  const std::size_t end = parser.position();
  parser.skip_whitespace();
  if (!parser.at_end()) return fail(ErrBodyErrorKind::Malformed, parser.position());

  ErrBodyWire out;
  if (const auto* obj = value->as_object()) {
    bool seen = false;
    for (const auto& member : *obj) {
      if (member.key != "error_code") continue;
      if (seen) return fail(ErrBodyErrorKind::DuplicateKey, end);
      seen = true;
      const auto* code = member.value.as_string();
      if (code == nullptr) return fail(ErrBodyErrorKind::WrongType, end);
      out.error_code = *code;
    }
    return out;
  }
  if (const auto* arr = value->as_array()) {
    // Tested before the item's type, so [1,2] is TooManyItems while [1] is WrongType.
    if (arr->size() > 1) return fail(ErrBodyErrorKind::TooManyItems, end);
    if (arr->empty()) return out;
    const auto* code = arr->front().as_string();
    if (code == nullptr) return fail(ErrBodyErrorKind::WrongType, end);
    out.error_code = *code;
    return out;
  }
  return fail(ErrBodyErrorKind::WrongShape, end);
}

}  // namespace protocol::err_body
