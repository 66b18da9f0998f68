// The speech model's config reader, its builder's refusals, and its session:
// the decoder's reuse of an earlier call's tokens, threads and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelo_infer/pool.hpp"
#include "kelo_infer/whisper.hpp"
#include "whisper_fixture.hpp"

namespace whisper_model_test {

using namespace kelo::infer;
using namespace whisper_fixture;

// Tests three stages in the order an application meets them: parsing the JSON config, building a
// model from named tensors, and running a session's encode and decode. The config tests vary a
// valid text through config_with(), and the builder test changes one tensor at a time in a copy of
// the tiny model's views, so a refusal can be traced to a single change. The session tests depend
// on call order: encode() has to succeed before decode(), and the decoder carries tokens from call
// to call until its cache is cleared or another window is encoded.
const char* kRequired =
    R"("num_mel_bins": 80, "max_source_positions": 1500, "d_model": 64, "encoder_attention_heads": 4,
       "encoder_layers": 2, "decoder_attention_heads": 4, "decoder_layers": 2, "vocab_size": 2110,
       "max_target_positions": 448)";

// Builds a config text from kRequired. With a replace_key, a non-empty value is put in place of
// the key's own, and an empty value removes the key altogether. The extra text is added at the end
// as it stands, so it has to be valid JSON members without a leading comma.
std::string config_with(const std::string& extra, const std::string& replace_key = "", const std::string& value = "") {
  std::string base = kRequired;
  if (!replace_key.empty()) {
    // The quotes make the search match a whole key. The key must be one of those in kRequired,
    // because the edits below use this position unchecked.
    const auto at = base.find("\"" + replace_key + "\"");
    const auto colon = base.find(':', at);
    // The value runs to the next comma, or to the end of the text for the last key. This works
    // because the values in kRequired are plain numbers; a list there would be cut at its first
    // inner comma.
    const auto end = base.find_first_of(",", colon) == std::string::npos ? base.size() : base.find(',', colon);
    if (value.empty()) {
      // For a key that has others after it, the comma goes too. The text stays well-formed, and
      // the parser then complains about the missing key rather than the syntax.
      base.erase(at, (end == base.size() ? end : end + 1) - at);
      if (end == base.size() && base.find_last_of(',') != std::string::npos) base.erase(base.find_last_of(','));
    } else {
      // The value is raw JSON, so a string has to bring its own quotes: "\"64\"" gives a string
      // where "64.0" gives a fraction.
      base.replace(colon + 1, end - colon - 1, " " + value);
    }
  }
  // The extra members follow the required ones, so repeating a key there, such as d_model, makes
  // the second occurrence the duplicate.
  return "{" + base + (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(InferWhisperConfig, ReadsTheRequiredKeysAndIgnoresTheRest) {
  // The public configuration carries fractions, strings, nulls and nested
  // objects beside the keys the pipeline reads.
  const std::string json = config_with(
      R"("dropout": 0.0, "init_std": 0.02, "model_type": "whisper", "pad_token_id": null,
         "task_specific_params": {"a": [1.5, {"b": -2}]}, "begin_suppress_tokens": [220, 50257],
         "suppress_tokens": [1, 2, 7, 4294967295])");
  // Trailing whitespace is accepted, while the next test shows that other text after the closing
  // brace is not.
  const auto c = parse_whisper_config(json + " \n\t");
  ASSERT_TRUE(c) << c.error().detail;
  EXPECT_EQ(c->num_mel_bins, 80u);
  EXPECT_EQ(c->max_source_positions, 1500u);
  EXPECT_EQ(c->d_model, 64u);
  EXPECT_EQ(c->encoder_attention_heads, 4u);
  EXPECT_EQ(c->encoder_layers, 2u);
  EXPECT_EQ(c->decoder_attention_heads, 4u);
  EXPECT_EQ(c->decoder_layers, 2u);
  EXPECT_EQ(c->vocab_size, 2110u);
  EXPECT_EQ(c->max_target_positions, 448u);
  // 4294967295 is the largest 32-bit value and is kept although the vocabulary has 2110 entries.
  // The parser does not filter by vocab_size, so users of the list must, as banned_tokens() does.
  EXPECT_EQ(c->suppress_tokens, (std::vector<std::uint32_t>{1, 2, 7, 4294967295u}));

  // A missing key, a null and an empty list all mean that nothing is suppressed.
  for (const char* absent : {"", R"("suppress_tokens": null)", R"("suppress_tokens": [])"}) {
    const auto e = parse_whisper_config(config_with(absent));
    ASSERT_TRUE(e) << absent << ": " << e.error().detail;
    EXPECT_TRUE(e->suppress_tokens.empty()) << absent;
  }
  // The limit is inclusive: 4096 passes here and 4097 is refused in the next test. The parser
  // knows nothing of the tensors, so a layer count that no model file matches still parses.
  const auto top = parse_whisper_config(config_with("", "encoder_layers", "4096"));
  ASSERT_TRUE(top) << top.error().detail;
  EXPECT_EQ(top->encoder_layers, 4096u);
}

TEST(InferWhisperConfig, RefusesBrokenOrOversizedConfigsNamingTheKey) {
  // The brackets balance, so the nesting depth alone is the reason for the refusal.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    std::string json;
    // Matched as a substring, so the wording around it may change but the key and the reason must
    // stay. Among the cases, 18446744073709551615 is the largest 64-bit value and must be reported
    // as too large instead of wrapping, and a null suppress_tokens still counts as given when the
    // key comes a second time.
    const char* detail;  // a part of the refusal's detail
  } cases[] = {
      {"", "well-formed"},
      {"[1, 2]", "not an object"},
      {"80", "not an object"},
      {config_with("") + " x", "well-formed"},
      {config_with("") + "{}", "well-formed"},
      {config_with("", "num_mel_bins", ""), "num_mel_bins is missing"},
      {config_with("", "vocab_size", ""), "vocab_size is missing"},
      {config_with("", "num_mel_bins", "0"), "num_mel_bins is 0"},
      {config_with("", "decoder_layers", "0"), "decoder_layers is 0"},
      {config_with("", "num_mel_bins", "4097"), "num_mel_bins is above 4096"},
      {config_with("", "encoder_layers", "4097"), "encoder_layers is above 4096"},
      {config_with("", "decoder_attention_heads", "100000"), "decoder_attention_heads is above 4096"},
      {config_with("", "max_source_positions", "18446744073709551615"), "max_source_positions is above 4096"},
      {config_with("", "max_target_positions", "4097"), "max_target_positions is above 4096"},
      {config_with("", "d_model", "-64"), "d_model is a negative number"},
      {config_with("", "d_model", "64.0"), "d_model is a fraction"},
      {config_with("", "d_model", "\"64\""), "d_model is a string"},
      {config_with("", "d_model", "[64]"), "d_model is not an unsigned integer"},
      {config_with("", "d_model", "null"), "d_model is null"},
      {config_with(R"("d_model": 64)"), "d_model is given twice"},
      {config_with(R"("suppress_tokens": [1, -2])"), "suppress_tokens"},
      {config_with(R"("suppress_tokens": [1, [2]])"), "suppress_tokens"},
      {config_with(R"("suppress_tokens": [4294967296])"), "suppress_tokens"},
      {config_with(R"("suppress_tokens": 5)"), "suppress_tokens is not a list"},
      {config_with(R"("suppress_tokens": [1], "suppress_tokens": [2])"), "suppress_tokens is given twice"},
      {config_with(R"("suppress_tokens": null, "suppress_tokens": [2])"), "suppress_tokens is given twice"},
      {config_with(R"("suppress_tokens": {"a": 1})"), "suppress_tokens is not a list"},
      {config_with("\"x\": " + deep), "nests too deeply"},
  };
  for (const auto& c : cases) {
    const auto r = parse_whisper_config(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind, ModelError::Kind::Model) << c.json;
    EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << c.json << " -> " << r.error().detail;
  }
}

// The tiny F32 model's tensors, some of them changed, for the builder.
struct Tensors {
  std::map<std::string, TensorView> views;
  std::vector<std::vector<std::uint8_t>> owned;
  // The returned function holds a pointer to this object, so it must not outlive it. It reads the
  // map at call time and uses find(), because operator[] would insert an empty view for a missing
  // name and hide the absence from the builder.
  TensorLookup lookup() const {
    return [this](std::string_view name) -> std::optional<TensorView> {
      const auto it = views.find(std::string(name));
      if (it == views.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(InferWhisperModel, BuildRefusesMissingOrMisshapedTensors) {
  KELO_SKIP_UNAVAILABLE_PATH();
  const Loaded m = load(tiny_models().dir("F32"));
  ASSERT_TRUE(m.model);
  Tensors base;
  // The views come from the loaded file, so m has to stay alive for as long as base and its copies
  // are used.
  for (const auto& info : m.file->file.tensors()) base.views[std::string(info.name)] = m.file->file.view(info);
  // The unchanged set must build first; otherwise the refusals below would prove nothing about the
  // changes.
  ASSERT_TRUE(WhisperModel::build(m.config, base.lookup()));
  // The checkpoint has no key bias: one given is not read, nor needed.
  EXPECT_EQ(base.views.count("model.encoder.layers.0.self_attn.k_proj.bias"), 0u);

  struct Case {
    const char* name;
    const char* change;  // "drop", "shape", "type" or "nan"
    const char* detail;
  } cases[] = {
      {"model.encoder.conv1.weight", "drop", "missing tensor model.encoder.conv1.weight"},
      {"model.encoder.conv2.weight", "shape", "model.encoder.conv2.weight has the wrong shape"},
      {"model.encoder.embed_positions.weight", "shape", "embed_positions.weight has the wrong shape"},
      {"model.encoder.layers.1.self_attn.q_proj.bias", "drop", "missing tensor"},
      {"model.encoder.layers.1.fc2.weight", "shape", "fc2.weight has the wrong shape"},
      {"model.encoder.layer_norm.bias", "drop", "model.encoder.layer_norm.bias"},
      {"model.decoder.embed_tokens.weight", "shape", "embed_tokens.weight has the wrong shape"},
      {"model.decoder.layers.1.encoder_attn.v_proj.weight", "drop", "encoder_attn.v_proj.weight"},
      {"model.decoder.layers.0.encoder_attn_layer_norm.weight", "drop", "encoder_attn_layer_norm.weight"},
      {"model.decoder.layer_norm.weight", "shape", "model.decoder.layer_norm.weight has the wrong shape"},
      {"model.decoder.layers.0.fc1.weight", "type", "has type code 77, which this build does not compute"},
      // Norms, biases and embeddings enter the activations as they are.
      {"model.encoder.layers.0.final_layer_norm.bias", "nan", "final_layer_norm.bias holds a value that is not finite"},
      {"model.encoder.embed_positions.weight", "nan", "embed_positions.weight holds a value that is not finite"},
      {"model.decoder.embed_tokens.weight", "nan", "embed_tokens.weight holds a value that is not finite"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    Tensors t = base;
    // Declared outside the branch so that the changed bytes still exist when build() reads the
    // view.
    std::vector<std::uint8_t> poisoned;
    if (std::strcmp(c.change, "nan") == 0) {
      // The poison is written as a four-byte float, which is a NaN element only if the tensor is
      // stored as F32.
      ASSERT_EQ(t.views[c.name].type, TensorType::F32) << c.name;
      poisoned.assign(t.views[c.name].data.begin(), t.views[c.name].data.end());
      const float nan = std::nanf("");
      // The NaN replaces the last element, so a check that stops before the end of the tensor
      // would miss it.
      std::memcpy(poisoned.data() + poisoned.size() - sizeof nan, &nan, sizeof nan);
      t.views[c.name].data = poisoned;
    } else if (std::strcmp(c.change, "drop") == 0) {
      t.views.erase(c.name);
    } else if (std::strcmp(c.change, "shape") == 0) {
      // Only the stated size grows and the data stays as it was: conv2's 3 taps become 4. The
      // builder has to compare the shape with the config to notice.
      t.views[c.name].ne[0] += 1;
    } else {
      t.views[c.name].type = static_cast<TensorType>(77);
    }
    const auto r = WhisperModel::build(m.config, t.lookup());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << c.name << " -> " << r.error().detail;
  }
  // Sizes that disagree with the tensors, or heads that do not divide d.
  WhisperConfig wrong = m.config;
  // The tensors were made for 80 bands, so the first convolution's weight no longer fits the
  // config.
  wrong.num_mel_bins = 128;
  EXPECT_FALSE(WhisperModel::build(wrong, base.lookup()));
  wrong = m.config;
  // 64 is not a multiple of 3. The projection matrices are 64 x 64 whatever the number of heads,
  // so no shape check can catch this and the builder must test the division itself.
  wrong.encoder_attention_heads = 3;
  EXPECT_FALSE(WhisperModel::build(wrong, base.lookup()));
  wrong = m.config;
  wrong.vocab_size += 1;
  EXPECT_FALSE(WhisperModel::build(wrong, base.lookup()));
  wrong = m.config;
  // The tensors cover layers 0 and 1, so a third layer finds none.
  wrong.decoder_layers = 3;
  EXPECT_FALSE(WhisperModel::build(wrong, base.lookup()));
}

TEST(InferWhisperModel, DecoderReusesEarlierTokensWithoutChangingLogitsOnAnyThreadCount) {
  KELO_SKIP_UNAVAILABLE_PATH();
  const Loaded m = load(tiny_models().dir("F16"));
  ASSERT_TRUE(m.model);
  const auto mel = random_mel(80, 1, 3);
  const WhisperTokenIds ids = token_ids(*m.tokenizer);
  std::vector<std::uint32_t> tokens = ids.prompt();
  // With the four prompt tokens this makes ten, hence prefixes of 1 to 10 tokens.
  for (std::uint32_t t : {40u, 41u, 300u, 7u, 99u, 260u}) tokens.push_back(t);

  // Every prefix fed whole to a fresh cache, on one thread: the reference.
  std::vector<std::vector<float>> ref;
  {
    auto s = WhisperSession::create(*m.model);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->encode(mel, nullptr));
    for (std::size_t n = 1; n <= tokens.size(); ++n) {
      // Clearing drops the decoder's tokens but not the encoded window: encode() ran once, before
      // the loop, and decode() must go on working. ref[n - 1] ends up holding the logits after the
      // first n tokens.
      s->clear_decoder_cache();
      auto l = s->decode(std::span(tokens.data(), n), nullptr);
      ASSERT_TRUE(l);
      ref.emplace_back(l->begin(), l->end());
    }
  }
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    Pool pool(threads);
    auto s = WhisperSession::create(*m.model);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->encode(mel, &pool));
    // Growing one token a call, as greedy decoding does.
    for (std::size_t n = 1; n <= tokens.size(); ++n) {
      // The whole list is passed on each call, not just the new token; the session works out for
      // itself how much it already holds.
      auto l = s->decode(std::span(tokens.data(), n), &pool);
      ASSERT_TRUE(l);
      // The comparison is exact, with no tolerance. Neither reusing cached tokens nor splitting
      // the work over four threads may change a single value, so a change in the order of
      // floating-point sums can fail here.
      EXPECT_EQ(std::vector<float>(l->begin(), l->end()), ref[n - 1]) << "prefix " << n;
    }
    // The same tokens again, a shorter list, and one that parts early.
    auto again = s->decode(tokens, &pool);
    ASSERT_TRUE(again);
    // Nothing in the list is new to the session, yet it must still give the logits of the last
    // token.
    EXPECT_EQ(std::vector<float>(again->begin(), again->end()), ref.back());
    auto shorter = s->decode(std::span(tokens.data(), 3), &pool);
    ASSERT_TRUE(shorter);
    // Three tokens correspond to ref[2]. State left from the seven later tokens must not influence
    // the result.
    EXPECT_EQ(std::vector<float>(shorter->begin(), shorter->end()), ref[2]);
    std::vector<std::uint32_t> parted = tokens;
    // Only position 0 still matches. The eight tokens after position 1 have the same ids, but
    // their state depends on the tokens before them, so it cannot be reused.
    parted[1] = 50;
    auto p = s->decode(parted, &pool);
    ASSERT_TRUE(p);
    s->clear_decoder_cache();
    auto fresh = s->decode(parted, nullptr);
    ASSERT_TRUE(fresh);
    std::vector<float> pv(p->begin(), p->end());
    EXPECT_EQ(pv, std::vector<float>(fresh->begin(), fresh->end()));
    // The changed token must reach the final logits.
    EXPECT_NE(pv, ref.back());
    // A new window forgets the old one's tokens.
    const auto other = random_mel(80, 1, 4);
    // The cache is deliberately not cleared here. If encode() left the decoder's tokens in place,
    // the next call could match them and answer from the old window.
    ASSERT_TRUE(s->encode(other, &pool));
    auto l2 = s->decode(tokens, &pool);
    ASSERT_TRUE(l2);
    EXPECT_NE(std::vector<float>(l2->begin(), l2->end()), ref.back());
  }
}

TEST(InferWhisperModel, SessionRefusesBadInput) {
  KELO_SKIP_UNAVAILABLE_PATH();
  const Loaded m = load(tiny_models().dir("Q8_0"));
  ASSERT_TRUE(m.model);
  auto s = WhisperSession::create(*m.model);
  ASSERT_TRUE(s);
  const std::uint32_t one[] = {1};
  auto before = s->decode(one, nullptr);
  // Without an encoded window there is nothing for the decoder to attend to, so even a valid token
  // is refused as bad input.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, ModelError::Kind::Input);
  EXPECT_TRUE(s->encoder_output().empty());

  const auto mel = random_mel(80, 1, 5);
  // One value short of 80 x 3000 = 240000. The refusal must leave the session usable, since the
  // same session encodes the full window next.
  auto short_mel = s->encode(std::span(mel.data(), mel.size() - 1), nullptr);
  ASSERT_FALSE(short_mel);
  EXPECT_EQ(short_mel.error().kind, ModelError::Kind::Input);
  ASSERT_TRUE(s->encode(mel, nullptr));
  // The 3000 time steps become 1500 positions of 64 values each, 96000 in all.
  EXPECT_EQ(s->encoder_output().size(), 1500u * 64u);

  const std::vector<std::uint32_t> none;
  // Valid ids end at vocab_size - 1, so 2110 is the first one outside. It follows a valid id,
  // which means checking only the first token would not be enough.
  const std::vector<std::uint32_t> outside = {1, m.config.vocab_size};
  // Parentheses give 449 copies of id 1; braces would make a list of two elements.
  const std::vector<std::uint32_t> too_many(m.config.max_target_positions + 1, 1);
  const std::vector<std::uint32_t> most(m.config.max_target_positions, 1);
  struct Case {
    const std::vector<std::uint32_t>* tokens;
    // Too long a list has a kind of its own, so a caller can tell a full context from a malformed
    // request.
    ModelError::Kind kind;
  } cases[] = {{&none, ModelError::Kind::Input},
               {&outside, ModelError::Kind::Input},
               {&too_many, ModelError::Kind::Context}};
  for (const auto& c : cases) {
    auto r = s->decode(*c.tokens, nullptr);
    ASSERT_FALSE(r) << c.tokens->size();
    EXPECT_EQ(r.error().kind, c.kind) << c.tokens->size();
  }
  // Exactly 448 tokens still fit, and the refusals above must not have spoilt the session.
  auto full = s->decode(most, nullptr);
  ASSERT_TRUE(full) << full.error().detail;
  // The result is one row of 2110 logits, not a row for each of the 448 tokens.
  EXPECT_EQ(full->size(), m.config.vocab_size);
}

}  // namespace whisper_model_test
