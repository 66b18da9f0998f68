/*
 * Decodes the JSON envelopes a clip arrives in and encodes the replies. decode_envelope runs a
 * streaming parser over EnvelopeReader, which fills a HandoffEnvelope event by event and stops at
 * the first thing out of place; presence of the required keys and the version are judged after the
 * parse. encode_reply builds its JSON by hand in a SecretString, so a token is not copied through
 * a JSON tree. The word tables serve both directions, so wire names and enums must be kept in
 * step.
 */
#include "desktop/clipper/envelope.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "kelo/utf8.hpp"

namespace desktop::clipper::envelope {

namespace {

using json = nlohmann::json;

// The order must match kEnvelopeKeys, because key() casts a position in that table to this type.
// Each value is also a bit number in a 32-bit mask.
enum class EnvelopeKey : std::uint8_t {
  Version,
  Kind,
  ExtensionId,
  Token,
  MarkdownBody,
  CaptureKind,
  DestinationFolder,
  Tags,
  SourceUrl,
  ClipDate,
  ImageBytes,
};

// A new key needs a name here at its enum position and a larger size; a size raised without a name
// would leave an empty string as a key.
constexpr std::array<std::string_view, 11> kEnvelopeKeys{
    "version", "kind",       "extension_id", "token",    "markdown_body", "capture_kind",
    "destination_folder",    "tags",         "source_url", "clip_date",   "image_bytes"};

// Searches the kinds by their wire word, so spelling is kept in wire() alone. A new kind has to be
// added to this list or it will not decode.
std::optional<HandoffKind> handoff_kind_of(std::string_view s) {
  for (const auto k : {HandoffKind::CreateClip, HandoffKind::IsUnlockedStatus, HandoffKind::PairBegin,
                       HandoffKind::PairAwait})
    if (wire(k) == s) return k;
  return std::nullopt;
}

std::optional<CaptureKind> capture_kind_of(std::string_view s) {
  for (const auto k : {CaptureKind::FullArticle, CaptureKind::Selection, CaptureKind::Bookmark})
    if (wire(k) == s) return k;
  return std::nullopt;
}

// Takes the envelope event by event. Every event that does not fit the
// envelope's shape stops the parse at once, so nothing is built for it;
// nesting never goes below an image's byte list.
//
// What is built is also bounded by the frame's own size: every element is
// charged what it takes in memory (with room for its list to grow), and the
// read stops once the charges pass the frame's length and a small allowance.
// A frame of empty tags or empty images, each a few bytes of text but dozens
// in memory, is refused before it costs many times its size.
class EnvelopeReader final : public nlohmann::json_sax<json> {
 public:
  // The budget for a frame of 1000 bytes is 1000 + 65536 = 66536.
  explicit EnvelopeReader(std::size_t frame_size) : budget_(frame_size + kAllowance) {}

  HandoffEnvelope out;
  bool finished = false;
  bool version_seen() const { return seen_ & bit(EnvelopeKey::Version); }
  bool kind_seen() const { return seen_ & bit(EnvelopeKey::Kind); }

  // Allowed for the four optional fields, which keep their defaults; a null anywhere else, such as
  // in a list or for the token, ends the parse.
  bool null() override {
    if (where_ != Where::Value) return false;
    where_ = Where::Object;
    switch (key_) {
      case EnvelopeKey::CaptureKind:
      case EnvelopeKey::DestinationFolder:
      case EnvelopeKey::SourceUrl:
      case EnvelopeKey::ClipDate:
        return true;  // the same as absent
      default:
        return false;
    }
  }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }  // only negative values come here
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }

  bool number_unsigned(number_unsigned_t v) override {
    if (where_ == Where::Image) {
      // Two bytes per element, as a growing vector may hold twice what it needs. The text costs
      // about the same: 1000 one-digit values take 1999 bytes with their commas and are charged
      // 2000.
      if (v > 255 || !charge(2)) return false;
      out.image_bytes.back().push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    if (where_ != Where::Value || key_ != EnvelopeKey::Version) return false;
    // Checked before the cast, which would otherwise turn 4294967297 into version 1.
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
    out.version = static_cast<std::uint32_t>(v);
    where_ = Where::Object;
    return true;
  }

  bool string(string_t& s) override {
    if (!charge(s.size())) return false;
    if (where_ == Where::Tags) {
      // Pays for the string object on top of its text: with a 32-byte std::string an empty tag is
      // charged 64, though it takes about three bytes in the frame.
      if (!charge(2 * sizeof(std::string))) return false;
      out.tags.push_back(std::move(s));
      return true;
    }
    if (where_ != Where::Value) return false;
    where_ = Where::Object;
    switch (key_) {
      case EnvelopeKey::Kind: {
        const auto k = handoff_kind_of(s);
        if (!k) return false;
        out.kind = *k;
        return true;
      }
      case EnvelopeKey::ExtensionId:
        out.extension_id = std::move(s);
        return true;
      case EnvelopeKey::Token:
        // Copied, not moved from, so the characters are still in s to be overwritten.
        out.token = kelo::SecretString(s);
        // The parser's buffer held the token too.
        std::fill(s.begin(), s.end(), '\0');
        return true;
      case EnvelopeKey::MarkdownBody:
        out.markdown_body = std::move(s);
        return true;
      case EnvelopeKey::CaptureKind: {
        const auto k = capture_kind_of(s);
        if (!k) return false;
        out.capture_kind = *k;
        return true;
      }
      case EnvelopeKey::DestinationFolder:
        out.destination_folder = std::move(s);
        return true;
      case EnvelopeKey::SourceUrl:
        out.source_url = std::move(s);
        return true;
      case EnvelopeKey::ClipDate:
        out.clip_date = std::move(s);
        return true;
      default:
        return false;
    }
  }

  bool start_object(std::size_t) override {
    // An object is accepted as the outermost value and nowhere else.
    if (where_ != Where::Start) return false;
    where_ = Where::Object;
    return true;
  }
  // A name missing from the table ends the parse, so a misspelt key is refused and not ignored.
  bool key(string_t& k) override {
    if (where_ != Where::Object) return false;
    for (std::size_t i = 0; i < kEnvelopeKeys.size(); ++i) {
      if (kEnvelopeKeys[i] != k) continue;
      const auto key = static_cast<EnvelopeKey>(i);
      // A repeated key is refused, so there is no question of which copy counts.
      if (seen_ & bit(key)) return false;
      seen_ |= bit(key);
      key_ = key;
      where_ = Where::Value;
      return true;
    }
    return false;
  }
  bool end_object() override {
    if (where_ != Where::Object) return false;
    where_ = Where::Done;
    finished = true;
    return true;
  }

  // A list is taken for tags, for image_bytes and, one level down, for a single image; the state
  // before it tells which one is opening.
  bool start_array(std::size_t) override {
    if (where_ == Where::Value && key_ == EnvelopeKey::Tags) {
      where_ = Where::Tags;
      return true;
    }
    if (where_ == Where::Value && key_ == EnvelopeKey::ImageBytes) {
      where_ = Where::Images;
      return true;
    }
    if (where_ == Where::Images) {
      if (!charge(2 * sizeof(std::vector<std::uint8_t>))) return false;
      out.image_bytes.emplace_back();
      where_ = Where::Image;
      return true;
    }
    return false;
  }
  bool end_array() override {
    switch (where_) {
      case Where::Tags:
      case Where::Images:
        where_ = Where::Object;
        return true;
      case Where::Image:
        // Gives back the spare room left from growing, before the next image starts.
        out.image_bytes.back().shrink_to_fit();
        where_ = Where::Images;
        return true;
      default:
        return false;
    }
  }

  // The error is not rethrown: false ends the parse, and decode_envelope reports it as malformed.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // What may come next. A plain field goes from Object to Value and back; image_bytes goes Value,
  // Images, Image, Images, Object. Done takes nothing more.
  enum class Where : std::uint8_t { Start, Object, Value, Tags, Images, Image, Done };
  static std::uint32_t bit(EnvelopeKey k) { return std::uint32_t{1} << static_cast<unsigned>(k); }

  // Room for a clip's usual few tags and images beyond the frame's size.
  static constexpr std::size_t kAllowance = std::size_t{64} << 10;

  // Compares before it subtracts, since the unsigned budget would wrap to a huge one. A refused
  // charge leaves the budget as it was.
  bool charge(std::size_t bytes) {
    if (bytes > budget_) return false;
    budget_ -= bytes;
    return true;
  }

  Where where_ = Where::Start;
  EnvelopeKey key_ = EnvelopeKey::Version;
  std::uint32_t seen_ = 0;
  std::size_t budget_;
};

// Appends `s` as a JSON string; false for text that is not UTF-8.
bool append_json_string(kelo::SecretString& out, std::string_view s) {
  // Bytes from 0x80 up are copied as they are below, so invalid text would make the whole reply
  // invalid JSON. Nothing has been appended yet at this point.
  if (!kelo::utf8::is_valid(s)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    // char may be signed; without the cast a byte such as 0xc3 would be negative and pass for a
    // control character.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (u < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return true;
}

}  // namespace

std::string_view wire(HandoffKind kind) noexcept {
  switch (kind) {
    case HandoffKind::CreateClip:
      return "create-clip";
    case HandoffKind::IsUnlockedStatus:
      return "is-unlocked-status";
    case HandoffKind::PairBegin:
      return "pair-begin";
    // The last kind leaves the switch to the return below, so a value outside the enum still gets
    // a word.
    case HandoffKind::PairAwait:
      break;
  }
  return "pair-await";
}

std::string_view wire(CaptureKind kind) noexcept {
  switch (kind) {
    case CaptureKind::FullArticle:
      return "full-article";
    case CaptureKind::Selection:
      return "selection";
    case CaptureKind::Bookmark:
      break;
  }
  return "bookmark";
}

std::string_view word(EnvelopeDecodeError e) noexcept {
  return e == EnvelopeDecodeError::Malformed ? "envelope_malformed" : "envelope_unknown_version";
}

kelo::Result<HandoffEnvelope, EnvelopeDecodeError> decode_envelope(std::string_view text) {
  EnvelopeReader reader(text.size());
  bool parsed = false;
  try {
    // The first flag makes text after the closing brace an error, the second keeps comments from
    // being accepted.
    parsed = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    parsed = false;
  }
  // Just version and kind are required here; which other fields a kind needs is left to the
  // caller, who finds absent ones at their defaults.
  if (!parsed || !reader.finished || !reader.version_seen() || !reader.kind_seen())
    return kelo::err(EnvelopeDecodeError::Malformed);
  // Judged after the shape, so a version 2 envelope with a key unknown here is reported as
  // malformed, not as an unsupported version.
  if (reader.out.version != 1) return kelo::err(EnvelopeDecodeError::UnsupportedVersion);
  return std::move(reader.out);
}

std::string_view status_word(const RelayReply& r) noexcept {
  // Indexed by the variant's position, so the words must stand in the order of its alternatives.
  static constexpr std::array<std::string_view, 5> kWords{"accepted", "error", "locked", "paired", "challenge"};
  return kWords[r.index()];
}

kelo::Result<kelo::SecretString, ReplyOversized> encode_reply(const RelayReply& r) {
  kelo::SecretString out;
  out.append("{\"status\":");
  append_json_string(out, status_word(r));
  // The key is written without escaping, so it must be plain text like the literals passed below.
  const auto payload = [&out](std::string_view key, std::string_view value) {
    out.append(",\"");
    out.append(key);
    out.append("\":");
    return append_json_string(out, value);
  };
  // An accepted reply with confirm "ok" becomes {"status":"accepted","confirm":"ok"}; a locked one
  // carries no second field.
  const bool encoded = std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, reply::Accepted>) return payload("confirm", v.confirm);
        if constexpr (std::is_same_v<V, reply::Error>) return payload("reason", v.reason);
        if constexpr (std::is_same_v<V, reply::Locked>) return true;
        if constexpr (std::is_same_v<V, reply::Paired>) return payload("token", v.token.view());
        if constexpr (std::is_same_v<V, reply::Challenge>) return payload("code", v.code);
      },
      r);
  out.push_back('}');
  // A payload that is not UTF-8 is reported with the same error as one too long, and the partly
  // built text is dropped. A reply of exactly kReplyCap bytes still passes.
  if (!encoded || out.size() > kReplyCap) return kelo::err(ReplyOversized{});
  return out;
}

}  // namespace desktop::clipper::envelope
