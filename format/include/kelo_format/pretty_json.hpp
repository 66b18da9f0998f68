// The indented JSON layout of the plain sync files (sync-state.json,
// sync-config.json): every member and element on a line of its own, two
// spaces per level, ": " after a key, "," right after a value, "{}" and "[]"
// for empty containers, no line break at the end. It is the layout Python's
// json.dumps(obj, indent=2) gives for ASCII text; strings are escaped as the
// canonical JSON writer escapes them.
//
// Thread safety: a writer belongs to one caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_format {

class PrettyJsonWriter {
 public:
  explicit PrettyJsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next object member.
  void key(std::string_view name);

  void string(std::string_view text);
  void uint(std::uint64_t value);
  void boolean(bool value);
  void null();
  // A value that is absent: null, else the text.
  void optional_string(const std::string* text);
  void optional_uint(const std::uint64_t* value);

  // The text written so far; call after the outermost container closed.
  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  // Starts a value: a separator and the indentation inside an array, nothing
  // after a key.
  void start_value();
  void newline_indent(std::size_t depth);

  std::string out_;
  // Per open container: whether it holds a member yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

}  // namespace kelo_format
