/*
 * Writes indented JSON into one string, two spaces a level. filled_ has a flag for each open
 * object or array, telling whether it holds anything yet, and after_key_ tells that the next value
 * belongs on its key's line. Commas and line breaks follow from these two, so calls must come in
 * document order, with each open matched by a close.
 */
#include "kelo_format/pretty_json.hpp"

#include "protocol/json/canonical_json.hpp"

namespace kelo_format {

void PrettyJsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void PrettyJsonWriter::start_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;  // the top-level value
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  newline_indent(filled_.size());
}

void PrettyJsonWriter::key(std::string_view name) {
  // Needs an open object: back() on an empty filled_ is undefined.
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
  newline_indent(filled_.size());
  protocol::canonical_json::push_json_string(out_, name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyJsonWriter::open(char bracket) {
  start_value();
  out_.push_back(bracket);
  filled_.push_back(false);
}

void PrettyJsonWriter::close(char bracket) {
  const bool filled = filled_.back();
  filled_.pop_back();
  // An empty container closes on the same line, as {} or [].
  if (filled) newline_indent(filled_.size());
  out_.push_back(bracket);
}

void PrettyJsonWriter::string(std::string_view text) {
  start_value();
  protocol::canonical_json::push_json_string(out_, text);
}

void PrettyJsonWriter::uint(std::uint64_t value) {
  start_value();
  protocol::canonical_json::push_json_uint64(out_, value);
}

void PrettyJsonWriter::boolean(bool value) {
  start_value();
  out_ += value ? "true" : "false";
}

void PrettyJsonWriter::null() {
  start_value();
  out_ += "null";
}

void PrettyJsonWriter::optional_string(const std::string* text) {
  if (text == nullptr) return null();
  string(*text);
}

void PrettyJsonWriter::optional_uint(const std::uint64_t* value) {
  if (value == nullptr) return null();
  uint(*value);
}

}  // namespace kelo_format
