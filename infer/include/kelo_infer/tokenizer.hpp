// The tokenizer of a model directory's tokenizer.json: byte-level BPE with
// its normalizer, pre-tokenizers, added tokens, post-processor and decoder,
// in the semantics of the format's reference implementation.
//
// Reading is bounded: the file's size is capped before it is read, the JSON
// depth is capped, and every id is checked against the counts the file
// itself declares before a table is sized. What the file asks for that this
// reader does not implement is refused by name, never approximated.
//
// Thread safety: encode, decode and the lookups are const and may run on
// several threads at once; set_split_special_tokens belongs to the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"

namespace kelo::infer {

enum class TokenizerErrorKind : std::uint8_t {
  Refused,    // the file asks for what is not read, or the text is not UTF-8
  WorkBound,  // the file's split patterns needed more work than the text's length allows
};

struct TokenizerError {
  std::string detail;  // what was refused; never the text being encoded
  TokenizerErrorKind kind = TokenizerErrorKind::Refused;
};

class Tokenizer {
 public:
  // Largest tokenizer.json read (the real Qwen-family file is 11 MB).
  static constexpr std::size_t kMaxFileBytes = 64u << 20;

  static kelo::Result<Tokenizer, TokenizerError> from_json(std::string_view json);
  static kelo::Result<Tokenizer, TokenizerError> from_file(const std::string& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The switch: when set, added tokens marked special are not matched in
  // encoded text (a "<|im_start|>" typed by a person becomes ordinary
  // tokens); non-special added tokens always match. Off by default.
  void set_split_special_tokens(bool split) noexcept { split_special_ = split; }
  bool split_special_tokens() const noexcept { return split_special_; }

  // `add_special_tokens` applies the post-processor's template (if any).
  // Fails on text that is not UTF-8, and with WorkBound when the split
  // patterns' searches over the whole text together backtrack more than a
  // bound in proportion to its length.
  kelo::Result<std::vector<std::uint32_t>, TokenizerError> encode(std::string_view text,
                                                                  bool add_special_tokens) const;
  // Same, with the switch given for this one call.
  kelo::Result<std::vector<std::uint32_t>, TokenizerError> encode(std::string_view text, bool add_special_tokens,
                                                                  bool split_special_tokens) const;

  // Ids outside the vocabulary are skipped; invalid UTF-8 in the joined
  // bytes becomes U+FFFD (a cut sequence never fails).
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens = true) const;

  // Added tokens first, then the model vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string_view> id_to_token(std::uint32_t id) const;
  bool is_special(std::uint32_t id) const;
  // One past the largest id of the vocabulary and the added tokens.
  std::size_t vocab_size() const noexcept;

  struct Impl;  // opaque

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  bool split_special_ = false;
};

}  // namespace kelo::infer
