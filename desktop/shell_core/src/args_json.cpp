/*
 * Reads the text of one JSON object into a tree by recursive descent, and wipes the string values
 * already read when it refuses the text. `value` picks the reader for the next character; each
 * reader moves the shared position past what it consumed or returns false, which passes straight
 * up to `document`. The cause travels separately, in `refusal_`. Elements are read in place inside
 * the tree, so that after a refusal `document` can still reach and wipe them.
 */
#include "args_json.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "kelo/utf8.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop::args_json {
namespace {

using json = nlohmann::json;

// Wipes every string value in `v`, which nests no deeper than the reader
// allowed.
void wipe_strings(json& v) {
  if (v.is_string()) {
    kelo::wipe_string(v.get_ref<std::string&>());
  } else if (v.is_object()) {
    for (auto& [key, member] : v.items()) wipe_strings(member);
  } else if (v.is_array()) {
    for (auto& item : v) wipe_strings(item);
  }
}

// Good for one text, since position and refusal are never reset. It holds a view, so the text must
// outlive it.
class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

  Read document() {
    Read out;
    json doc;
    skip_space();
    const bool read = at_ < t_.size() && t_[at_] == '{' && value(doc, 0);
    skip_space();
    // Anything but white space after the closing brace refuses the whole text, as in "{} x".
    if (read && at_ == t_.size()) {
      out.object = std::move(doc);
    } else {
      // What was read before the refusal may hold a secret too.
      wipe_strings(doc);
      out.refusal = refusal_;
    }
    return out;
  }

 private:
  bool refuse(Refusal why = Refusal::NotAnObject) {
    // Only the default cause can be replaced, so a specific one, once recorded, stays. The
    // constant false lets callers refuse and return in one statement.
    if (refusal_ == Refusal::NotAnObject) refusal_ = why;
    return false;
  }

  void skip_space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    if (t_.substr(at_, word.size()) != word) return refuse();
    at_ += word.size();
    return true;
  }

  bool value(json& out, std::size_t depth) {
    skip_space();
    if (at_ >= t_.size()) return refuse();
    switch (t_[at_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = json(std::move(s));
        kelo::wipe_string(s);  // a short text stays in the moved-from inline buffer
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  bool object(json& out, std::size_t depth) {
    // The outermost object counts as depth 1, so a limit of 1 admits {"a":1} but not {"a":[]}.
    // This also bounds the recursion here and in wipe_strings.
    if (depth > max_depth_) return refuse();
    ++at_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    skip_space();
    if (at_ < t_.size() && t_[at_] == '}') return ++at_, true;
    while (true) {
      skip_space();
      if (at_ >= t_.size() || t_[at_] != '"') return refuse();
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (at_ >= t_.size() || t_[at_] != ':') return refuse();
      ++at_;
      const auto [slot, fresh] = members.emplace(std::move(key), json());
      if (!fresh) return refuse(Refusal::RepeatedKey);
      if (!value(slot->second, depth)) return false;
      skip_space();
      if (at_ < t_.size() && t_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < t_.size() && t_[at_] == '}') return ++at_, true;
      return refuse();
    }
  }

  bool array(json& out, std::size_t depth) {
    if (depth > max_depth_) return refuse();
    ++at_;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    skip_space();
    if (at_ < t_.size() && t_[at_] == ']') return ++at_, true;
    while (true) {
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_space();
      if (at_ < t_.size() && t_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < t_.size() && t_[at_] == ']') return ++at_, true;
      return refuse();
    }
  }

  // Numbers hold nothing secret: the grammar is checked here and the value
  // is the JSON library's own reading of the token.
  bool number(json& out) {
    const std::size_t start = at_;
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (at_ < t_.size() && t_[at_] == '-') ++at_;
    // A leading zero ends the integer part. For "01" the token is just "0", and the object or
    // array reader then refuses the "1" where it expects a comma or a closing bracket.
    if (at_ < t_.size() && t_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return refuse();
    }
    if (at_ < t_.size() && t_[at_] == '.') {
      ++at_;
      if (digits() == 0) return refuse();
    }
    if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
      ++at_;
      if (at_ < t_.size() && (t_[at_] == '+' || t_[at_] == '-')) ++at_;
      if (digits() == 0) return refuse();
    }
    out = json::parse(t_.substr(start, at_ - start), nullptr, false);
    // A token can fit the grammar and still be discarded, as 1e999 is, being too large for a
    // double.
    return !out.is_discarded() || refuse();
  }

  int hex4() {
    if (t_.size() - at_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[at_++];
      v *= 16;
      if (c >= '0' && c <= '9') v += c - '0';
      else if (c >= 'a' && c <= 'f') v += c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v += c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  // `out` is empty on entry; on a refusal it is wiped.
  bool string(std::string& out) {
    const bool read = string_body(out);
    if (!read) kelo::wipe_string(out);
    return read;
  }

  bool string_body(std::string& out) {
    ++at_;  // the opening quote
    // Finds the closing quote first, stepping over escaped characters in pairs so that \" does not
    // end the string. The length then lets the buffer be reserved once; growing it while decoding
    // would leave partial copies of a secret in freed memory, out of reach of the wipe.
    std::size_t end = at_;
    while (end < t_.size() && t_[end] != '"') end += t_[end] == '\\' ? 2 : 1;
    if (end >= t_.size()) return refuse();
    // Decoded text is never longer than its escaped form.
    out.reserve(end - at_);
    while (at_ < end) {
      const auto c = static_cast<unsigned char>(t_[at_]);
      if (c < 0x20) return refuse();
      if (c < 0x80 && c != '\\') {
        out.push_back(static_cast<char>(c));
        ++at_;
        continue;
      }
      if (c >= 0x80) {
        // The view stops at the closing quote, so a cut-off sequence cannot take the quote as its
        // next byte.
        const auto d = kelo::utf8::decode_one(t_.substr(at_, end - at_));
        if (!d.valid) return refuse();
        out.append(t_.substr(at_, d.len));
        at_ += d.len;
        continue;
      }
      ++at_;  // the backslash
      const char e = t_[at_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const int hi = hex4();
          if (hi < 0) return refuse();
          char32_t cp = static_cast<char32_t>(hi);
          if (hi >= 0xDC00 && hi <= 0xDFFF) return refuse(Refusal::LoneSurrogate);
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            if (t_.substr(at_, 2) != "\\u") return refuse(Refusal::LoneSurrogate);
            at_ += 2;
            const int lo = hex4();
            if (lo < 0) return refuse();
            if (lo < 0xDC00 || lo > 0xDFFF) return refuse(Refusal::LoneSurrogate);
            cp = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          }
          kelo::utf8::append(out, cp);
          break;
        }
        default: return refuse();
      }
    }
    ++at_;  // the closing quote
    return true;
  }

  std::string_view t_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
  Refusal refusal_ = Refusal::NotAnObject;
};

}  // namespace

Read read_object(std::string_view text, std::size_t max_depth) { return Reader(text, max_depth).document(); }

}  // namespace desktop::args_json
