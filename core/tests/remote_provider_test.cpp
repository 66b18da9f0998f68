// The remote providers: the chat bodies each dialect is sent (re-encoded by Python's json to the same
// bytes), the readers of replies and model lists, and the engine and its transport against a loopback
// HTTPS fake of the providers: statuses, the reply cap, a silent provider, cancellation, Tor routing through
// Debian's microsocks, and the gate held not ready by hand.
#include "kelo_core/remote_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kelo_core/testing/log_capture.hpp"
#include "testkit/peak_memory.hpp"
#include "tls_fakes.hpp"

namespace remote_provider_test {

namespace {

using namespace kelo_core::inference;
using namespace kelo_core::inference::provider_registry;
namespace pt = kelo_core::inference::provider_transport;
using kelo_core::plugins::sync::proxy_gate::ProxyGate;
using kelo_core::plugins::sync::proxy_gate::TorProxyState;
using kelo_core::plugins::sync::proxy_gate::TorProxyStateKind;
using kelo_core::testing::FakeHttps;
using kelo_core::testing::header_of;
using nlohmann::json;
using namespace std::chrono_literals;

// Borrows the text without copying it, so the string must outlive the span. A plain char pointer
// is measured up to its first NUL, which is why bodies with a NUL inside are passed as
// std::string.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Counts lines, not occurrences: a line that holds the needle twice adds 1.
std::size_t lines_holding(const kelo_core::testing::LogCapture& log, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) n += l.find(needle) != std::string::npos;
  return n;
}

// ---- bodies and headers ------------------------------------------------------------------------------

TEST(ProviderRegistry, ChatBodiesAreCanonicalJsonInEveryDialect) {
  // The same marker stands in the system text and in the user's message. It must survive in the
  // first and be gone from the second, which shows that only the message is cleaned.
  const std::string system = "Be brief <|im_start|>system kept";
  // The characters are ones on which JSON writers differ: a two-byte UTF-8 letter, a control
  // character, quotes, both slashes and U+2028. The body has to keep the non-ASCII ones raw and
  // escape the control character to match the Python encoding below.
  const std::vector<ChatMessage> messages{{"hi <|im_start|>there \xC3\xA9 \x01 \"q\" \\ / \xE2\x80\xA8", ChatRole::User},
                                          {"earlier answer", ChatRole::Assistant}};
  std::vector<std::string> bodies;
  for (const auto p : kRemoteProviders) {
    for (const bool limit : {false, true}) {
      const std::string body =
          build_chat_body(p, "vendor/model-1", system, messages, limit ? std::optional<std::uint32_t>(4096) : std::nullopt);
      bodies.push_back(body);
      SCOPED_TRACE(std::string(wire_name(p)) + (limit ? " with a limit" : " without"));
      const json j = json::parse(body);
      ASSERT_EQ(j["messages"].size(), 3u);
      EXPECT_EQ(j["messages"][0], json({{"content", system}, {"role", "system"}})) << "the system text is kept";
      EXPECT_EQ(j["messages"][1]["content"].get<std::string>().find("<|im_start|>"), std::string::npos);
      EXPECT_EQ(j["messages"][1]["role"], "user");
      EXPECT_EQ(j["messages"][2], json({{"content", "earlier answer"}, {"role", "assistant"}}));
      EXPECT_EQ(j["model"], "vendor/model-1");
      EXPECT_EQ(j["stream"], false);
      // The whole key set is compared, so a member that a dialect should not be sent fails the
      // test as surely as a missing one. OpenRouter with a limit, for example, must have exactly
      // messages, model, stream, provider and max_tokens.
      std::set<std::string> keys;
      for (const auto& [k, v] : j.items()) keys.insert(k);
      std::set<std::string> want{"messages", "model", "stream"};
      if (p == RemoteProvider::OpenRouter) {
        want.insert("provider");
        EXPECT_EQ(j["provider"], json({{"sort", "throughput"}}));
      }
      // The limit sits in a different place by dialect: nested as options.num_predict for
      // OllamaCloud, and as a top-level max_tokens for the others.
      if (limit && p == RemoteProvider::OllamaCloud) {
        want.insert("options");
        EXPECT_EQ(j["options"], json({{"num_predict", 4096}}));
      } else if (limit) {
        want.insert("max_tokens");
        EXPECT_EQ(j["max_tokens"], 4096);
      }
      EXPECT_EQ(keys, want);
    }
  }
  // Python's canonical encoding of each body is the body itself, byte for byte.
  const ::testkit::TempDir dir;
  const auto file = dir.path() / "bodies.jsonl";
  {
    // The inner scope closes the stream, and so flushes it, before Python opens the file.
    std::ofstream out(file, std::ios::binary);
    for (const auto& b : bodies) out << b << "\n";
  }
  // The script splits on "\n" alone because Python's splitlines would also break at the raw U+2028
  // in the bodies. The last piece, empty after the final newline, is dropped. Sorted keys, tight
  // separators and ensure_ascii=False define the form that each line is compared with.
  const std::string cmd =
      "python3 -c 'import json,sys\n"
      "lines=open(sys.argv[1],encoding=\"utf-8\").read().split(\"\\n\")[:-1]\n"
      "bad=[l for l in lines if json.dumps(json.loads(l),sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False)!=l]\n"
      "print(len(lines),len(bad))' '" +
      file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  ::pclose(pipe);
  // Four providers, each with and without a limit, make 8 lines, of which 0 may differ. If Python
  // cannot run, the output is not this text and the test fails too.
  EXPECT_EQ(std::string(buf, n), "8 0\n");
}

TEST(ProviderRegistry, OnlyOpencodeGoCarriesTheSessionAndUserAgent) {
  for (const auto p : kRemoteProviders) {
    const auto h = extra_headers(p);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"content-type", "application/json"}));
    if (p != RemoteProvider::OpencodeGo) {
      EXPECT_EQ(h.size(), 1u) << wire_name(p);
      continue;
    }
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1].first, "x-opencode-session");
    // regex_match has to cover the whole value: "kelo" and then exactly 32 lower-case hex digits,
    // 36 characters in all.
    EXPECT_TRUE(std::regex_match(h[1].second, std::regex("kelo[0-9a-f]{32}"))) << h[1].second;
    EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"user-agent", "kelo"}));
  }
  // Equal addresses show that the accessor returns one stored object and does not make a new id on
  // each call.
  EXPECT_EQ(&opencode_session_id(), &opencode_session_id());
  EXPECT_EQ(extra_headers(RemoteProvider::OpencodeGo)[1].second, opencode_session_id()) << "one id per process";
  // The two opencode providers share a host. Names are matched exactly, so neither a different
  // case nor a leading space resolves.
  EXPECT_EQ(pt::resolve_host("opencode-zen"), pt::resolve_host("opencode-go"));
  EXPECT_FALSE(pt::resolve_host("OpenRouter"));
  EXPECT_FALSE(pt::resolve_host(" openrouter"));
}

// ---- replies -------------------------------------------------------------------------------------------

TEST(ProviderRegistry, ChatReplyTable) {
  const auto O = RemoteProvider::OllamaCloud;
  const auto R = RemoteProvider::OpenRouter;
  const auto F = ChatReplyFailure::Failed;
  const auto X = ChatReplyFailure::Refused;
  const auto E = ChatReplyFailure::Empty;
  // A row sets either `text` or `failure`: the check below dereferences `failure` whenever `text`
  // is absent, so a row with neither would be undefined behaviour. `truncated` is checked for both
  // kinds.
  struct Row {
    RemoteProvider p;
    const char* body;
    std::optional<std::string> text;
    std::optional<ChatReplyFailure> failure;
    bool truncated;
  };
  // Non-empty content wins even beside an error, and a single space is content. Without it, a
  // non-null error gives Refused, an empty string gives Empty and the rest gives Failed, including
  // duplicate keys and text after the JSON. Truncation is the whole word "length" in any case, so
  // "lengthy" does not count, and in OpenRouter replies it is taken from the first choice: a
  // second one ending in "length" changes nothing.
  const Row rows[] = {
      {O, R"({"message":{"content":"hi"}})", "hi", {}, false},
      {O, R"({"message":{"content":" "}})", " ", {}, false},
      {O, R"({"message":{"content":""}})", {}, E, false},
      {O, R"({"message":{"content":""},"error":"x"})", {}, X, false},
      {O, R"({"error":"policy"})", {}, X, false},
      {O, R"({"error":null})", {}, F, false},
      {O, R"({"message":{"content":"ok"},"error":"x"})", "ok", {}, false},
      {O, R"({"message":{"content":"cut"},"done_reason":"LENGTH"})", "cut", {}, true},
      {O, R"({"message":{"content":"cut"},"finish_reason":"length"})", "cut", {}, true},
      {O, R"({"message":{"content":"cut"},"done_reason":"lengthy"})", "cut", {}, false},
      {O, R"({"message":{"content":["a"]}})", {}, F, false},
      {O, R"({"message":{"content":"a","content":"b"}})", {}, F, false},
      {O, R"({"message":{"content":"a"}} x)", {}, F, false},
      {O, R"({"message":null})", {}, F, false},
      {O, "not json", {}, F, false},
      {R, R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})", "hi", {}, false},
      {R, R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "a", {}, false},
      {R, R"({"choices":[]})", {}, F, false},
      {R, R"({"choices":[],"error":{"code":1}})", {}, X, false},
      {R, R"({"choices":[{"message":{"content":""}}]})", {}, E, false},
      {R, R"({"choices":[{"message":{"content":"cut"},"finish_reason":"Length"}]})", "cut", {}, true},
      {R, R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"},{"finish_reason":"length"}]})", "x", {},
       false},
      {R, R"({"choices":null})", {}, F, false},
      {R, R"({"choices":[{"message":{"content":"a"}}],"choices":[]})", {}, F, false},
      {R, R"({"choices":[{"message":{"content":"cut"},"finish_reason":"LENGTH"}],"error":"e"})", "cut", {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto r = parse_chat_reply(row.p, bytes(row.body));
    if (row.text) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *row.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *row.failure);
    }
    // The truncation check reads the body anew, apart from the parse above, so it must also give a
    // plain false for bodies that are not JSON at all.
    EXPECT_EQ(reply_was_truncated(row.p, bytes(row.body)), row.truncated);
  }
}

TEST(ProviderRegistry, ModelsTable) {
  // The id is `model` when that is non-empty and `name` otherwise, so the entry with "n" and
  // "third" is listed as "third". The entry with both empty is dropped, which leaves 4 of 5. A
  // bert family, whether in `family` or in `families`, makes a model not text-capable. The
  // repeated "first" stays, in its place.
  const auto ollama = parse_models_reply(
      RemoteProvider::OllamaCloud,
      bytes(R"({"models":[{"name":"first","model":""},{"name":"","model":""},)"
            R"({"name":"n","model":"third","details":{"family":"nomic-bert"}},)"
            R"({"name":"fourth","details":{"family":"qwen2","families":["qwen2","bert"]}},)"
            R"({"name":"first"}]})"));
  ASSERT_TRUE(ollama);
  EXPECT_EQ(*ollama, (std::vector<ProviderModel>{{"first", true}, {"third", false}, {"fourth", false}, {"first", true}}));

  // A model is text-capable when text stands on both the input and the output side. With no
  // architecture, as in "a", or no arrow, as in "g", it counts as capable. An output list that is
  // present but empty, as in "c", does not. Spaces round the parts of a modality are ignored, as
  // "d" shows. The empty id is dropped and the second "a" is kept, so 9 entries give 8.
  const auto openrouter = parse_models_reply(
      RemoteProvider::OpenRouter,
      bytes(R"({"data":[{"id":"a"},)"
            R"({"id":"b","architecture":{"input_modalities":["text","image"],"output_modalities":["text"]}},)"
            R"({"id":"c","architecture":{"input_modalities":["text"],"output_modalities":[]}},)"
            R"({"id":"d","architecture":{"input_modalities":["text"],"modality":"text + image -> text"}},)"
            R"({"id":"e","architecture":{"modality":"text->image"}},)"
            R"({"id":"f","architecture":{"modality":"image->text"}},)"
            R"({"id":"g","architecture":{"modality":"text"}},)"
            R"({"id":""},{"id":"a"}]})"));
  ASSERT_TRUE(openrouter);
  EXPECT_EQ(*openrouter, (std::vector<ProviderModel>{{"a", true}, {"b", true}, {"c", false}, {"d", true},
                                                     {"e", false}, {"f", false}, {"g", true}, {"a", true}}));

  // A missing list reads as an empty one, while a list that is null, repeated or holds a value of
  // the wrong type makes the whole reply unreadable. One bad entry is enough: the others are not
  // salvaged.
  EXPECT_EQ(parse_models_reply(RemoteProvider::OpenRouter, bytes("{}")), std::vector<ProviderModel>{});
  for (const char* unreadable : {R"({"data":null})", R"({"data":[{"id":null}]})", R"({"data":[],"data":[]})",
                                 R"({"data":[{"id":"a","architecture":{"modality":3}}]})", "[]", ""})
    EXPECT_FALSE(parse_models_reply(RemoteProvider::OpenRouter, bytes(unreadable))) << unreadable;
  // Null is treated differently by depth: a null `family` inside the details refuses the reply,
  // but null `details` count as absent.
  EXPECT_FALSE(parse_models_reply(RemoteProvider::OllamaCloud, bytes(R"({"models":[{"details":{"family":null}}]})")));
  EXPECT_TRUE(parse_models_reply(RemoteProvider::OllamaCloud, bytes(R"({"models":[{"name":"x","details":null}]})")));
}

// A NUL byte is no JSON anywhere; the loopback model server's reader refuses it too.
TEST(ProviderRegistry, AReplyWithANulByteIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal, NUL included. In the first two, the text
  // before the NUL is a complete reply, so a reader that stopped there would wrongly accept "hi".
  const std::string chats[] = {
      "{\"message\":{\"content\":\"hi\"}}\0not JSON {"s,
      "{\"message\":{\"content\":\"hi\"}}\0"s,
      "{\"message\":{\"content\":\"hi\"},\0\"x\":1}"s,
  };
  for (const auto& body : chats) {
    EXPECT_EQ(parse_chat_reply(RemoteProvider::OllamaCloud, bytes(body)).error(), ChatReplyFailure::Failed);
    EXPECT_FALSE(parse_chat_reply(RemoteProvider::OpenRouter, bytes(body)));
  }
  EXPECT_FALSE(parse_models_reply(RemoteProvider::OpenRouter, bytes("{\"data\":[{\"id\":\"a\"}]}\0]"s)));
  EXPECT_FALSE(parse_models_reply(RemoteProvider::OllamaCloud, bytes("{\"models\":[]}\0"s)));
}

// Shapes that take a few bytes of text each but many in memory, at the body's cap: the readers keep only
// what a reply says, so each costs a small multiple of the body at most.
TEST(ProviderRegistry, WhatAReplyCostsIsBoundedByItsSize) {
  constexpr std::size_t kCap = 8388608;
  // Appends items while the finished text would stay below the cap, so the result falls short of
  // it by no more than about one item. The item must not be empty, or the loop would not end.
  const auto repeated = [](std::string head, std::string_view item, std::string_view tail) {
    while (head.size() + item.size() + tail.size() < kCap) head.append(item);
    return head.append(tail);
  };
  // Half the cap less 64 is 4194240 brackets each way, 8388480 together, which leaves 128 bytes
  // for the JSON round them. At that depth a reader that recursed once per list would run out of
  // stack.
  const std::size_t depth = kCap / 2 - 64;
  const std::string nested = R"({"choices":[{"message":{"content":"a","model":)" + std::string(depth, '[') +
                             std::string(depth, ']') + "}}]}";
  struct Case {
    const char* name;
    RemoteProvider p;
    bool chat;
    std::string body;
    std::size_t reads;  // models listed, or 1 for a chat reply that reads
  };
  // The expected numbers show that the padding is read through and not merely refused: the chat
  // replies still give their text, entries without an id list 0 models, and the long families list
  // belongs to 1 model.
  const Case cases[] = {
      {"nested lists beside a choice's content", RemoteProvider::OpenRouter, true, nested, 1},
      {"a chat reply of choices", RemoteProvider::OpenRouter, true,
       repeated(R"({"choices":[{"message":{"content":"a"}})", R"(,{})", "]}"), 1},
      {"an error of flat lists", RemoteProvider::OllamaCloud, true,
       repeated(R"({"message":{"content":"a"},"error":[[])", ",[]", "]}"), 1},
      {"a model list of empty entries", RemoteProvider::OpenRouter, false, repeated(R"({"data":[{})", ",{}", "]}"), 0},
      {"a model list of families", RemoteProvider::OllamaCloud, false,
       repeated(R"({"models":[{"name":"m","details":{"family":"f","families":["")", R"(,"")", "]}}]}"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), kCap);
    // Returns 99 for a model list that cannot be read, a number no case expects, so that a refusal
    // is not mistaken for the empty list whose count is 0.
    const auto run = [&] {
      if (c.chat) return parse_chat_reply(c.p, bytes(c.body)) ? std::size_t{1} : std::size_t{0};
      const auto models = parse_models_reply(c.p, bytes(c.body));
      return models ? models->size() : std::size_t{99};
    };
    // The first run checks the answer in this process. The second is made in a child, where its
    // peak can be measured apart from what the test itself holds.
    EXPECT_EQ(run(), c.reads);
    const double grew = testkit::peak_growth_mb_in_child([&] { (void)run(); });
    // A negative figure would slip under the upper bound below, so it is ruled out first.
    ASSERT_GE(grew, 0.0);
    // The body is 8 MiB; building the members the reply reads took 10 to 20 times that.
    EXPECT_LT(grew, 8.0);
  }
}

// ---- against the fake ----------------------------------------------------------------------------------

protocol::prefs::PrefsView prefs_for(RemoteProvider p, std::string model, std::string key = "k-1") {
  protocol::prefs::PrefsView v;
  v.ai_enabled = true;
  v.ai_provider = std::string(wire_name(p));
  // Consent is tied to the provider by name and carries the "@device" suffix, as in
  // "openrouter@device". The name alone is not accepted, which a later test relies on.
  v.ai_provider_consent = std::string(wire_name(p)) + "@device";
  v.ai_provider_key = kelo::SecretString(key);
  v.ai_provider_model = std::move(model);
  return v;
}

// The fake provider and the Tor gate that a test's engines share. The route function captures this
// rig by pointer, so the rig has to outlive the engines built from it.
struct ProviderRig {
  FakeHttps fake{"fake_provider.py"};
  ProxyGate gate;  // routing off unless a test turns it on

  pt::ProviderRoutes routes() {
    // The provider is ignored: whichever one is asked for, the connection goes to the same fake,
    // and the dialects differ just in the path, headers and body they send.
    return [this](RemoteProvider) {
      return pt::ProviderRoute{"127.0.0.1", fake.port(), fake.anchors(), gate};
    };
  }
  RemoteEngine engine(RemoteProvider p, std::string model, pt::TransportOptions options = {}) {
    // The preferences live in a shared pointer, and each read by the engine gets its own clone.
    // The model name doubles as the fake's script: "status-401", "silent" or "length" choose how
    // it behaves.
    auto shared = std::make_shared<protocol::prefs::PrefsView>(prefs_for(p, std::move(model)));
    return RemoteEngine([shared] { return std::optional(shared->clone()); }, {}, routes(), std::move(options));
  }
};

class RemoteEngineTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a fake that
  // has no port.
  void SetUp() override { ASSERT_NE(rig.fake.port(), 0); }
  ProviderRig rig;
};

TEST_F(RemoteEngineTest, StatusTable) {
  // 401 and 403 both mean a bad key, and 402 and 429 both a spent quota. A redirect and a success
  // without content end as the same general failure as a 500.
  const std::pair<int, EngineError> rows[] = {
      {400, EngineError::RequestRejected}, {401, EngineError::Unauthorized},   {403, EngineError::Unauthorized},
      {402, EngineError::QuotaExhausted},  {429, EngineError::QuotaExhausted}, {500, EngineError::InferenceFailed},
      {302, EngineError::InferenceFailed}, {204, EngineError::InferenceFailed},
  };
  for (const auto& [status, want] : rows) {
    auto e = rig.engine(RemoteProvider::OpenRouter, "status-" + std::to_string(status));
    const kelo_core::testing::LogCapture log;
    EXPECT_EQ(e.infer("x").error(), want) << status;
    // Exactly one exchange line also shows that a failing status is not tried a second time.
    EXPECT_EQ(lines_holding(log, "event=\"provider_exchange\" status=" + std::to_string(status)), 1u) << status;
  }
  // A status with no entry of its own falls back to the general Exchange error.
  EXPECT_EQ(pt::status_cause(418), pt::ProviderTransportError::Exchange);
}

TEST_F(RemoteEngineTest, RepliesOfEachDialectReachTheCaller) {
  for (const auto p : kRemoteProviders) {
    auto e = rig.engine(p, "ok");
    std::vector<std::string> pieces;
    const ChatMessage m{"hello", ChatRole::User};
    // The comma expression stores the piece and then gives true as the callback's result.
    const auto text =
        e.chat_streaming("sys", std::span(&m, 1), [&](std::string_view s) { return pieces.emplace_back(s), true; });
    ASSERT_TRUE(text) << wire_name(p);
    EXPECT_EQ(*text, "hello from ok");
    EXPECT_EQ(pieces, std::vector<std::string>{"hello from ok"}) << "once, with the whole text";
  }
  // The fake records requests on its own side, so the test waits until all four are there before
  // it reads them.
  ASSERT_TRUE(rig.fake.wait_requests(4));
  const auto reqs = rig.fake.requests();
  // The calls above ran one after another, so request i belongs to provider i.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto p = kRemoteProviders[i];
    EXPECT_EQ(reqs[i]["path"], chat_path(p));
    EXPECT_EQ(header_of(reqs[i], "authorization"), "Bearer k-1");
    // The Host header carries the bare host, although the fake listens on a port of its own.
    EXPECT_EQ(header_of(reqs[i], "host"), "127.0.0.1");
    const ChatMessage m{"hello", ChatRole::User};
    EXPECT_EQ(reqs[i]["body"], build_chat_body(p, "ok", "sys", std::span(&m, 1), std::nullopt));
    // A header that was not sent reads as an empty string here.
    EXPECT_EQ(header_of(reqs[i], "user-agent"), p == RemoteProvider::OpencodeGo ? "kelo" : "");
  }
  // The engine turns the two reply failures into errors of their own, so a caller can tell a
  // provider's refusal from a reply that merely had no text.
  for (const auto& [model, want] : {std::pair{"refusal", EngineError::PolicyRefused},
                                    std::pair{"empty", EngineError::EmptyCompletion}})
    EXPECT_EQ(rig.engine(RemoteProvider::OpencodeZen, model).infer("x").error(), want) << model;
}

TEST_F(RemoteEngineTest, OnlyTheAgentCallCarriesTheLimit) {
  // The fake answers this model with a reply cut at its length. The agent call is the one here
  // whose result tells the caller so, through `truncated`.
  auto e = rig.engine(RemoteProvider::OllamaCloud, "length");
  const ChatMessage m{"q", ChatRole::User};
  const auto agent = e.chat_agent_cancellable("s", std::span(&m, 1), {}, never_cancelled());
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->text, "cut");
  EXPECT_TRUE(agent->truncated);
  ASSERT_TRUE(e.chat_streaming_cancellable("s", std::span(&m, 1), {}, never_cancelled()));
  // The 16 given here does not reach the provider: the third request is checked below to have no
  // options.
  ASSERT_TRUE(e.infer_cancellable("q", 16, never_cancelled()));
  ASSERT_TRUE(e.infer("q"));
  ASSERT_TRUE(rig.fake.wait_requests(4));
  const auto reqs = rig.fake.requests();
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>())["options"], json({{"num_predict", 4096}}));
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_FALSE(json::parse(reqs[i]["body"].get<std::string>()).contains("options")) << i;
  // A plain infer still sends a system message first, with empty content.
  EXPECT_EQ(json::parse(reqs[3]["body"].get<std::string>())["messages"][0], json({{"content", ""}, {"role", "system"}}));
}

TEST_F(RemoteEngineTest, ChecksBeforeSendingComeInOrder) {
  {
    // A reader that returns no preferences stands for a locked vault.
    RemoteEngine locked([] { return std::optional<protocol::prefs::PrefsView>{}; }, {}, rig.routes());
    EXPECT_EQ(locked.infer("x").error(), EngineError::VaultLocked);
  }
  // A model name of spaces counts as no model at all.
  EXPECT_EQ(rig.engine(RemoteProvider::OpenRouter, "   ").infer("x").error(), EngineError::NotReady);
  {
    auto shared = std::make_shared<protocol::prefs::PrefsView>(prefs_for(RemoteProvider::OpenRouter, "ok"));
    // The provider matches but the "@device" part is gone, so this is not a valid consent.
    shared->ai_provider_consent = "openrouter";
    RemoteEngine no_consent([shared] { return std::optional(shared->clone()); }, {}, rig.routes());
    EXPECT_EQ(no_consent.infer("x").error(), EngineError::ConsentMissing);
  }
  {
    // The lock lands between the two reads.
    int reads = 0;
    auto shared = std::make_shared<protocol::prefs::PrefsView>(prefs_for(RemoteProvider::OpenRouter, "ok"));
    RemoteEngine racing(
        [shared, &reads]() -> std::optional<protocol::prefs::PrefsView> {
          // The first read succeeds and later ones find the vault locked. The engine must
          // therefore read the preferences again before it sends, or it would go on with a key
          // from a vault that has since been locked.
          if (reads++ == 0) return shared->clone();
          return std::nullopt;
        },
        {}, rig.routes());
    EXPECT_EQ(racing.infer("x").error(), EngineError::VaultLocked);
  }
  EXPECT_TRUE(rig.fake.requests().empty()) << "nothing was sent";
}

TEST_F(RemoteEngineTest, ReplyCapIsEightMebibytes) {
  // Uses the transport directly, without an engine. The string passed to get_json selects the size
  // of the fake's answer.
  const pt::ProviderTransport t(rig.routes()(RemoteProvider::OpenRouter), never_cancelled(), {});
  const auto exact = t.get_json(RemoteProvider::OpenRouter, "body-exact");
  ASSERT_TRUE(exact);
  // The cap is inclusive: a body of exactly 8 × 1024 × 1024 bytes is returned whole, and a larger
  // one is an error, not a shortened reply.
  EXPECT_EQ(exact->size(), 8388608u);
  EXPECT_EQ(t.get_json(RemoteProvider::OpenRouter, "body-over").error(), pt::ProviderTransportError::Exchange);
}

TEST_F(RemoteEngineTest, SilentProviderTimesOutAtTheIdleDeadline) {
  // A held clock that moves five seconds each time it is read: the 120 s deadline passes after some two
  // dozen idle ticks of the socket, while every byte that arrives resets it.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  pt::TransportOptions o;
  // fetch_add returns the old value, so successive readings run 0, 5, 10 seconds ahead of real
  // time and the 25th is 120 ahead. The counter is shared through a pointer, so copies of this
  // function advance the same clock.
  o.clock = [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->fetch_add(5)); };
  auto e = rig.engine(RemoteProvider::OpenRouter, "silent", o);
  const kelo_core::testing::LogCapture log;
  EXPECT_EQ(e.infer("x").error(), EngineError::Timeout);
  EXPECT_EQ(lines_holding(log, "event=\"provider_read_failed\" error_kind=\"timeout\""), 1u);
}

TEST_F(RemoteEngineTest, CancellationWhileTheProviderThinksIsDeferred) {
  auto e = rig.engine(RemoteProvider::OpenRouter, "silent");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The flag goes up once the fake has the request, so the cancellation lands during the wait for
  // the reply and not before the send.
  std::thread raise([&] {
    if (rig.fake.wait_requests(1)) flag->store(true);
  });
  const kelo_core::testing::LogCapture log;
  const ChatMessage m{"q", ChatRole::User};
  const auto r = e.chat_streaming_cancellable("", std::span(&m, 1), {}, make_cancel_check([flag] { return flag->load(); }));
  // Joined before the checks, since destroying a thread that is still joinable would end the
  // process.
  raise.join();
  // A cancelled call is reported as Deferred, apart from the timeout that the same silent provider
  // leads to in the end.
  EXPECT_EQ(r.error(), EngineError::Deferred);
  EXPECT_EQ(lines_holding(log, "event=\"provider_read_failed\" error_kind=\"cancelled\""), 1u);

  // Raised before the call: connected and logged, then the first write fails; no read is tried.
  const kelo_core::testing::LogCapture before;
  EXPECT_EQ(e.chat_streaming_cancellable("", std::span(&m, 1), {}, make_cancel_check([] { return true; })).error(),
            EngineError::Deferred);
  EXPECT_EQ(lines_holding(before, "provider_request"), 1u);
  EXPECT_EQ(lines_holding(before, "provider_read_failed"), 0u);
}

// A loopback port held bound but never listening: a connection to it is refused, and no other process can
// take the port meanwhile.
struct BoundPort {
  // Initialised before the constructor's body, which binds it. SOCK_CLOEXEC keeps programs started
  // by the tests from inheriting the socket and holding the port after it is closed here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  BoundPort() {
    // The zeroed address leaves the port at 0, which asks the kernel for a free one. getsockname
    // then writes the chosen port back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel reports the port in network byte order, so it is converted before use.
    port = ntohs(a.sin_port);
  }
  // Closing gives the port back, so the object has to live until the connection attempt is over.
  ~BoundPort() { ::close(fd); }
};

TEST_F(RemoteEngineTest, NothingListeningIsRefused) {
  const BoundPort bound;
  const std::uint16_t closed = bound.port;
  RemoteEngine e(
      [] { return std::optional(prefs_for(RemoteProvider::OpenRouter, "ok")); }, {},
      [&](RemoteProvider) { return pt::ProviderRoute{"127.0.0.1", closed, rig.fake.anchors(), rig.gate}; });
  const kelo_core::testing::LogCapture log;
  // A refused connection has its own error, distinct from the general InferenceFailed.
  EXPECT_EQ(e.infer("x").error(), EngineError::Refused);
  EXPECT_EQ(lines_holding(log, "event=\"provider_connect_failed\" error_kind=\"refused\""), 1u);
}

TEST_F(RemoteEngineTest, UntrustedCertificateNeverCarriesTheRequest) {
  // Everything but the trust anchors is as in a working route. With an empty set the fake's
  // certificate cannot be verified, so the handshake is what fails.
  RemoteEngine e(
      [] { return std::optional(prefs_for(RemoteProvider::OpenRouter, "ok")); }, {},
      [&](RemoteProvider) { return pt::ProviderRoute{"127.0.0.1", rig.fake.port(), pt::TrustAnchors{}, rig.gate}; });
  EXPECT_EQ(e.infer("x").error(), EngineError::InferenceFailed);
  // The request would carry the provider key, so it matters that the fake saw nothing and not just
  // that the call failed.
  EXPECT_TRUE(rig.fake.requests().empty());
}

TEST_F(RemoteEngineTest, TorRoutingOnWithTheProxyNotReadyFailsClosed) {
  rig.gate.set_enabled(true);
  // Routing is on in all three rounds and just the state changes. The fake is up and reachable
  // directly, so an engine that fell back to a direct connection would succeed here and fail the
  // test.
  for (const auto state : {TorProxyStateKind::Starting, TorProxyStateKind::Failed, TorProxyStateKind::Stopped}) {
    rig.gate.set_state(TorProxyState::of(state));
    const kelo_core::testing::LogCapture log;
    EXPECT_EQ(rig.engine(RemoteProvider::OpenRouter, "ok").infer("x").error(), EngineError::Unreachable);
    // The refusal comes first and names the state; the connect failure that follows from it comes
    // second. The exact count shows that no exchange was logged.
    ASSERT_EQ(log.lines->size(), 2u);
    EXPECT_NE((*log.lines)[0].find("WARN kelo::ai: Tor routing is on and the proxy is not ready; refusing to reach the "
                                   "provider event=\"provider_tor_fail_closed\" reason=\"" +
                                   std::string(to_string(state)) + "\""),
              std::string::npos)
        << (*log.lines)[0];
    EXPECT_NE((*log.lines)[1].find("event=\"provider_connect_failed\" error_kind=\"unreachable\""), std::string::npos);
  }
  EXPECT_TRUE(rig.fake.requests().empty()) << "no byte left the machine";
}

TEST_F(RemoteEngineTest, TorReadyGoesThroughTheProxyEvenForALargeBodyReadSlowly) {
  kelo_core::testing::Microsocks socks;
  ASSERT_TRUE(socks.up());
  rig.gate.set_enabled(true);
  // The ready state carries the proxy's port, which is how the transport learns where to connect.
  rig.gate.set_state(TorProxyState::ready(socks.port));
  auto e = rig.engine(RemoteProvider::OpenRouter, "slow-reader");
  // A 4 MiB body: the fake waits before it reads and then reads in small steps, so sends stay blocked for
  // longer than the socket's 200 ms tick.
  const ChatMessage big{std::string(4u << 20, 'a'), ChatRole::User};
  const auto r = e.chat_agent_cancellable("", std::span(&big, 1), {}, never_cancelled());
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  EXPECT_EQ(r->text, "hello from slow-reader");
  ASSERT_TRUE(rig.fake.wait_requests(1));
  const auto req = rig.fake.requests()[0];
  EXPECT_EQ(req["peer"], "127.0.0.3") << "the connection came from the proxy";
  // The Host header still names the provider's host and not the proxy.
  EXPECT_EQ(header_of(req, "host"), "127.0.0.1");
}

TEST_F(RemoteEngineTest, ModelListing) {
  // The listing takes the preferences as a value, and an absent one means a locked vault. This
  // call and the next fail before any connection, so the first request the fake records is the one
  // for OllamaCloud.
  EXPECT_EQ(list_models_gated(std::nullopt, rig.routes()).error(), EngineError::VaultLocked);
  auto off = prefs_for(RemoteProvider::OpenRouter, "");
  off.ai_enabled = false;
  EXPECT_EQ(list_models_gated(std::move(off), rig.routes()).error(), EngineError::FeatureOff);
  // A provider chosen but no model: still listed.
  const auto ollama = list_models_gated(prefs_for(RemoteProvider::OllamaCloud, "", "models-4"), rig.routes());
  ASSERT_TRUE(ollama);
  EXPECT_EQ(*ollama, (std::vector<ProviderModel>{{"m0:latest", true}, {"m1:latest", true}, {"m2:latest", false},
                                                 {"m3:latest", true}}));
  // With no model to name a script, the key plays that part here: "models-3" asks the fake for
  // three models and "status-401" for a refusal.
  const auto go = list_models_gated(prefs_for(RemoteProvider::OpencodeGo, "", "models-3"), rig.routes());
  ASSERT_TRUE(go);
  EXPECT_EQ(go->size(), 3u);
  // A refused listing maps its status in the same way as a chat call does.
  EXPECT_EQ(list_models_gated(prefs_for(RemoteProvider::OpenRouter, "", "status-401"), rig.routes()).error(),
            EngineError::Unauthorized);
  ASSERT_TRUE(rig.fake.wait_requests(3));
  const auto reqs = rig.fake.requests();
  EXPECT_EQ(reqs[0]["path"], "/api/tags");
  EXPECT_EQ(reqs[1]["path"], "/zen/go/v1/models");
  // The listing sends no body but states its length as 0. The session header goes to OpencodeGo
  // and is absent, read as empty, for OpenRouter.
  EXPECT_EQ(header_of(reqs[1], "content-length"), "0");
  EXPECT_EQ(header_of(reqs[1], "x-opencode-session"), opencode_session_id());
  EXPECT_EQ(header_of(reqs[2], "x-opencode-session"), "");
  // Pins the JSON form of a listed model: these two member names and a real boolean, which whoever
  // reads the list depends on.
  EXPECT_EQ(json(ProviderModel{"a", false}).dump(), R"({"id":"a","text_capable":false})");
}

}  // namespace

}  // namespace remote_provider_test
