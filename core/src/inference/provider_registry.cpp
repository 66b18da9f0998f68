// The four remote providers: names, hosts, paths, the chat body of each dialect and the readers of their
// replies. Pure but for the session id, made once per process.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "http/codec.hpp"
#include "kelo/log/log.hpp"
#include "kelo_core/remote_provider.hpp"

namespace kelo_core::inference {

namespace {

using nlohmann::json;

struct ProviderRow {
  std::string_view wire;
  std::string_view models;
  std::string_view chat;
};

constexpr ProviderRow kRows[] = {
    {"ollama-cloud", "/api/tags", "/api/chat"},
    {"openrouter", "/api/v1/models", "/api/v1/chat/completions"},
    {"opencode-zen", "/inference/v1/models", "/inference/openai/v1/chat/completions"},
    {"opencode-go", "/zen/go/v1/models", "/zen/go/v1/chat/completions"},
};

// The providers' published API hosts; the two opencode providers share one.
struct HostRow {
  std::string_view wire;
  std::string_view host;
};
constexpr HostRow kHosts[] = {
    {"ollama-cloud", "ollama.com"},
    {"openrouter", "openrouter.ai"},
    {"opencode-zen", "opencode.ai"},
    {"opencode-go", "opencode.ai"},
};

const ProviderRow& row(RemoteProvider p) { return kRows[static_cast<std::size_t>(p)]; }

bool ollama_family(RemoteProvider p) { return p == RemoteProvider::OllamaCloud; }

// ---- reading a body ------------------------------------------------------------------------------------

// The member names any reply record reads; every other member is checked as JSON and dropped unbuilt,
// so a list of thousands of models costs little more than its ids.
bool kept_member(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "architecture", "choices", "content", "data", "details", "done_reason", "error", "families", "family",
      "finish_reason", "id", "input_modalities", "message", "modality", "model", "models", "name", "output_modalities"};
  for (const auto n : kNames)
    if (n == name) return true;
  return false;
}

// Builds the document with only the kept members; a kept member given twice in one object fails it.
class PrunedBuilder final : public nlohmann::json_sax<json> {
 public:
  json root;
  bool doubled = false;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return put(json()); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (!kept_member(k)) {
      skip_next_ = true;
      return true;
    }
    auto& seen = keys_.back();
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
      doubled = true;
      return false;
    }
    seen.push_back(k);
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A scalar value where the builder stands.
  bool put(json v) {
    if (skip_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    json& top = *stack_.back();
    if (top.is_array()) top.push_back(std::move(v));
    else top[key_] = std::move(v);
    return true;
  }
  bool open(json empty) {
    if (skip_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_;
      return true;
    }
    const bool object = empty.is_object();
    json* slot;
    if (stack_.empty()) {
      root = std::move(empty);
      slot = &root;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(empty));
      slot = &stack_.back()->back();
    } else {
      slot = &((*stack_.back())[key_] = std::move(empty));
    }
    stack_.push_back(slot);
    keys_.emplace_back();
    if (!object) keys_.back().clear();
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::vector<std::vector<std::string>> keys_;
  std::string key_;
  std::size_t skip_ = 0;
  bool skip_next_ = false;
};

// Exactly one JSON value (white space around it allowed), no kept member twice in an object.
std::optional<json> read_document(std::span<const std::uint8_t> body) {
  PrunedBuilder b;
  const char* begin = reinterpret_cast<const char*>(body.data());
  if (!json::sax_parse(begin, begin + body.size(), &b, json::input_format_t::json, true) || b.doubled)
    return std::nullopt;
  return std::move(b.root);
}

// One member's reading: absent, present, or of the wrong type.
enum class Got : std::uint8_t { Absent, Present, Wrong };

// A member whose default is "absent": null counts as missing.
const json* optional_member(const json& obj, std::string_view name) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A string member defaulting to absent.
Got opt_string(const json& obj, std::string_view name, std::optional<std::string>& out) {
  const json* v = optional_member(obj, name);
  if (!v) return Got::Absent;
  if (!v->is_string()) return Got::Wrong;
  out = v->get<std::string>();
  return Got::Present;
}

// A string member defaulting to empty: null is the wrong type.
Got plain_string(const json& obj, std::string_view name, std::string& out) {
  const auto it = obj.find(name);
  if (it == obj.end()) return Got::Absent;
  if (!it->is_string()) return Got::Wrong;
  out = it->get<std::string>();
  return Got::Present;
}

// A list of strings defaulting to absent.
Got opt_strings(const json& obj, std::string_view name, std::optional<std::vector<std::string>>& out) {
  const json* v = optional_member(obj, name);
  if (!v) return Got::Absent;
  if (!v->is_array()) return Got::Wrong;
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return Got::Wrong;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Got::Present;
}

// A list defaulting to empty: null is the wrong type.
Got plain_list(const json& obj, std::string_view name, const json*& out) {
  const auto it = obj.find(name);
  if (it == obj.end()) return Got::Absent;
  if (!it->is_array()) return Got::Wrong;
  out = &*it;
  return Got::Present;
}

bool has_error_mark(const json& obj) { return optional_member(obj, "error") != nullptr; }

// What a chat reply says, read strictly.
struct ChatReading {
  std::optional<std::string> content;
  bool error_mark = false;
  std::optional<std::string> done_reason;    // Ollama
  std::optional<std::string> finish_reason;  // Ollama top level, or the first choice's
};

// A nested record defaulting to absent: null counts as missing, anything but an object is the wrong type.
Got opt_record(const json& obj, std::string_view name, const json*& out) {
  const json* v = optional_member(obj, name);
  if (!v) return Got::Absent;
  if (!v->is_object()) return Got::Wrong;
  out = v;
  return Got::Present;
}

std::optional<ChatReading> read_chat(RemoteProvider p, std::span<const std::uint8_t> body) {
  auto doc = read_document(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  ChatReading r;
  r.error_mark = has_error_mark(*doc);
  if (ollama_family(p)) {
    const json* message = nullptr;
    if (opt_record(*doc, "message", message) == Got::Wrong) return std::nullopt;
    if (message && opt_string(*message, "content", r.content) == Got::Wrong) return std::nullopt;
    if (opt_string(*doc, "done_reason", r.done_reason) == Got::Wrong) return std::nullopt;
    if (opt_string(*doc, "finish_reason", r.finish_reason) == Got::Wrong) return std::nullopt;
    return r;
  }
  const json* choices = nullptr;
  if (plain_list(*doc, "choices", choices) == Got::Wrong) return std::nullopt;
  if (!choices) return r;
  bool first = true;
  for (const auto& choice : *choices) {
    // Every choice must read, though only the first counts.
    if (!choice.is_object()) return std::nullopt;
    const json* message = nullptr;
    if (opt_record(choice, "message", message) == Got::Wrong) return std::nullopt;
    std::optional<std::string> content;
    if (message && opt_string(*message, "content", content) == Got::Wrong) return std::nullopt;
    std::optional<std::string> finish;
    if (opt_string(choice, "finish_reason", finish) == Got::Wrong) return std::nullopt;
    if (first) {
      r.content = std::move(content);
      r.finish_reason = std::move(finish);
      first = false;
    }
  }
  return r;
}

bool is_length(const std::optional<std::string>& reason) {
  if (!reason || reason->size() != 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    char c = (*reason)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "length"[i]) return false;
  }
  return true;
}

// One side of a "modality" text: some "+" piece, trimmed, is "text".
bool side_has_text(std::string_view side) {
  std::size_t start = 0;
  for (;;) {
    const auto plus = side.find('+', start);
    const auto piece = side.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (http::trim_unicode_ws(piece) == "text") return true;
    if (plus == std::string_view::npos) return false;
    start = plus + 1;
  }
}

bool holds_text(const std::vector<std::string>& list) {
  for (const auto& s : list)
    if (s == "text") return true;
  return false;
}

}  // namespace

std::string_view wire_name(RemoteProvider p) noexcept { return row(p).wire; }

std::optional<RemoteProvider> provider_from_wire(std::string_view name) noexcept {
  for (const auto p : kRemoteProviders)
    if (row(p).wire == name) return p;
  return std::nullopt;
}

void to_json(nlohmann::json& j, const ProviderModel& m) {
  j = nlohmann::json::object();
  j["id"] = m.id;
  j["text_capable"] = m.text_capable;
}

namespace provider_registry {

std::string_view host(RemoteProvider p) noexcept {
  for (const auto& h : kHosts)
    if (h.wire == wire_name(p)) return h.host;
  kelo::log::error("kelo_core::inference::provider_registry", "every RemoteProvider variant has a compiled-in host");
  std::abort();
}

std::string_view models_path(RemoteProvider p) noexcept { return row(p).models; }
std::string_view chat_path(RemoteProvider p) noexcept { return row(p).chat; }

const std::string& opencode_session_id() {
  static const std::string id = [] {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
      kelo::log::warn("kelo_core::inference::provider_registry",
                      "OS entropy refused a 16-byte read; the AI session header falls back to one id per process");
      return "kelo-" + std::to_string(::getpid());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "kelo";
    for (const unsigned char b : bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out;
  }();
  return id;
}

HeaderPairs extra_headers(RemoteProvider p) {
  HeaderPairs h{{"content-type", "application/json"}};
  if (p == RemoteProvider::OpencodeGo) {
    h.emplace_back("x-opencode-session", opencode_session_id());
    h.emplace_back("user-agent", "kelo");
  }
  return h;
}

std::string build_chat_body(RemoteProvider p, std::string_view model, std::string_view system,
                            std::span<const ChatMessage> messages, std::optional<std::uint32_t> token_limit) {
  json list = json::array();
  // The system text goes as the caller wrote it: a caller that puts outside text there sanitises it.
  list.push_back({{"content", std::string(system)}, {"role", "system"}});
  for (const auto& m : messages)
    list.push_back({{"content", chatml::sanitize_chatml(m.content)},
                    {"role", m.role == ChatRole::Assistant ? "assistant" : "user"}});
  json body = json::object();  // std::map underneath: members in ascending byte order
  body["messages"] = std::move(list);
  body["model"] = std::string(model);
  body["stream"] = false;
  if (token_limit) {
    if (ollama_family(p))
      body["options"] = {{"num_predict", *token_limit}};
    else
      body["max_tokens"] = *token_limit;
  }
  if (p == RemoteProvider::OpenRouter) body["provider"] = {{"sort", "throughput"}};
  // Text that is not UTF-8 is replaced, never a failure.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

kelo::Result<std::string, ChatReplyFailure> parse_chat_reply(RemoteProvider p, std::span<const std::uint8_t> body) {
  const auto r = read_chat(p, body);
  if (!r) return kelo::err(ChatReplyFailure::Failed);
  if (!r->content) return kelo::err(r->error_mark ? ChatReplyFailure::Refused : ChatReplyFailure::Failed);
  if (r->content->empty()) return kelo::err(r->error_mark ? ChatReplyFailure::Refused : ChatReplyFailure::Empty);
  return *r->content;
}

bool reply_was_truncated(RemoteProvider p, std::span<const std::uint8_t> body) {
  const auto r = read_chat(p, body);
  if (!r) return false;
  return is_length(r->done_reason) || is_length(r->finish_reason);
}

bool OllamaDetails::text_capable() const {
  const auto embedding = [](const std::string& f) { return f == "bert" || f == "nomic-bert"; };
  if (embedding(family)) return false;
  if (families)
    for (const auto& f : *families)
      if (embedding(f)) return false;
  return true;
}

bool OpenRouterArchitecture::text_capable() const {
  if (input_modalities && output_modalities) return holds_text(*input_modalities) && holds_text(*output_modalities);
  if (!modality) return true;
  const auto arrow = modality->find("->");
  if (arrow == std::string::npos) return true;
  const std::string_view m(*modality);
  return side_has_text(m.substr(0, arrow)) && side_has_text(m.substr(arrow + 2));
}

std::optional<std::vector<ProviderModel>> parse_models_reply(RemoteProvider p, std::span<const std::uint8_t> body) {
  const auto doc = read_document(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json* list = nullptr;
  if (plain_list(*doc, ollama_family(p) ? "models" : "data", list) == Got::Wrong) return std::nullopt;
  std::vector<ProviderModel> out;
  if (!list) return out;
  out.reserve(list->size());
  for (const auto& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    ProviderModel m;
    if (ollama_family(p)) {
      std::string name, model;
      if (plain_string(entry, "name", name) == Got::Wrong || plain_string(entry, "model", model) == Got::Wrong)
        return std::nullopt;
      m.id = model.empty() ? name : model;
      const json* details = nullptr;
      if (opt_record(entry, "details", details) == Got::Wrong) return std::nullopt;
      if (details) {
        OllamaDetails d;
        if (plain_string(*details, "family", d.family) == Got::Wrong ||
            opt_strings(*details, "families", d.families) == Got::Wrong)
          return std::nullopt;
        m.text_capable = d.text_capable();
      }
    } else {
      if (plain_string(entry, "id", m.id) == Got::Wrong) return std::nullopt;
      const json* arch = nullptr;
      if (opt_record(entry, "architecture", arch) == Got::Wrong) return std::nullopt;
      if (arch) {
        OpenRouterArchitecture a;
        if (opt_strings(*arch, "input_modalities", a.input_modalities) == Got::Wrong ||
            opt_strings(*arch, "output_modalities", a.output_modalities) == Got::Wrong ||
            opt_string(*arch, "modality", a.modality) == Got::Wrong)
          return std::nullopt;
        m.text_capable = a.text_capable();
      }
    }
    if (!m.id.empty()) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace provider_registry

}  // namespace kelo_core::inference
