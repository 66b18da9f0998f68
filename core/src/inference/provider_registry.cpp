// The four remote providers: names, hosts, paths, the chat body of each dialect and the readers of their
// replies. Pure but for the session id, made once per process.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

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

// What a chat reply says, read strictly.
struct ChatReading {
  std::optional<std::string> content;
  bool error_mark = false;
  std::optional<std::string> done_reason;    // Ollama
  std::optional<std::string> finish_reason;  // Ollama top level, or the first choice's
};

bool is_embedding_family(std::string_view f) { return f == "bert" || f == "nomic-bert"; }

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

// The architecture's rule over what its lists hold: each list absent, or whether it names "text".
bool architecture_text_capable(std::optional<bool> input_text, std::optional<bool> output_text,
                               const std::optional<std::string>& modality) {
  if (input_text && output_text) return *input_text && *output_text;
  if (!modality) return true;
  const auto arrow = modality->find("->");
  if (arrow == std::string::npos) return true;
  const std::string_view m(*modality);
  return side_has_text(m.substr(0, arrow)) && side_has_text(m.substr(arrow + 2));
}

namespace provider_reply {

// The records a reply is read into, and within each the members read; every other member is checked as
// JSON and dropped unbuilt, and a list of strings is taken one string at a time, so what a reply costs is
// its largest string, not its shape. A member read given twice in one record fails the reply.
enum class Record : std::uint8_t {
  Root, Message, Choices, Choice, Models, Model, Details, Architecture, Strings
};

// How a member's value is read: what an absent, a null and another type mean.
enum class Take : std::uint8_t {
  OptString,   // a string; null is absent
  PlainString, // a string; null is the wrong type
  OptStrings,  // a list of strings; null is absent
  OptRecord,   // an object; null is absent
  PlainList,   // a list of objects; null is the wrong type
  Mark,        // anything but null marks the reply
};

enum class Slot : std::uint8_t {
  Content, DoneReason, FinishReason, Error, Message, Choices, Models, Name, Model, Details, Family, Families, Id,
  Architecture, InputModalities, OutputModalities, Modality
};

struct MemberRow {
  std::string_view name;
  Slot slot;
  Take take;
  Record child;  // the record (or list) a container value is read as; unused for a string
};

constexpr MemberRow kOllamaChat[] = {
    {"done_reason", Slot::DoneReason, Take::OptString, Record::Root},
    {"error", Slot::Error, Take::Mark, Record::Root},
    {"finish_reason", Slot::FinishReason, Take::OptString, Record::Root},
    {"message", Slot::Message, Take::OptRecord, Record::Message},
};
constexpr MemberRow kOpenAiChat[] = {
    {"choices", Slot::Choices, Take::PlainList, Record::Choices},
    {"error", Slot::Error, Take::Mark, Record::Root},
};
constexpr MemberRow kChoice[] = {
    {"finish_reason", Slot::FinishReason, Take::OptString, Record::Root},
    {"message", Slot::Message, Take::OptRecord, Record::Message},
};
constexpr MemberRow kMessage[] = {
    {"content", Slot::Content, Take::OptString, Record::Root},
};
constexpr MemberRow kOllamaModels[] = {
    {"models", Slot::Models, Take::PlainList, Record::Models},
};
constexpr MemberRow kOpenAiModels[] = {
    {"data", Slot::Models, Take::PlainList, Record::Models},
};
constexpr MemberRow kOllamaModel[] = {
    {"details", Slot::Details, Take::OptRecord, Record::Details},
    {"model", Slot::Model, Take::PlainString, Record::Root},
    {"name", Slot::Name, Take::PlainString, Record::Root},
};
constexpr MemberRow kDetails[] = {
    {"families", Slot::Families, Take::OptStrings, Record::Strings},
    {"family", Slot::Family, Take::PlainString, Record::Root},
};
constexpr MemberRow kOpenAiModel[] = {
    {"architecture", Slot::Architecture, Take::OptRecord, Record::Architecture},
    {"id", Slot::Id, Take::PlainString, Record::Root},
};
constexpr MemberRow kArchitecture[] = {
    {"input_modalities", Slot::InputModalities, Take::OptStrings, Record::Strings},
    {"modality", Slot::Modality, Take::OptString, Record::Root},
    {"output_modalities", Slot::OutputModalities, Take::OptStrings, Record::Strings},
};

enum class Reading : std::uint8_t { Chat, Models };

// One reply read event by event into a ChatReading or a list of models. Open containers that are read cost
// a frame each (at most five deep); those skipped cost a count.
class ReplyReader final : public nlohmann::json_sax<json> {
 public:
  ReplyReader(RemoteProvider p, Reading reading) : ollama_(ollama_family(p)), reading_(reading) {}

  ChatReading chat;
  std::vector<ProviderModel> models;
  bool root_is_object = false;

  bool null() override { return scalar(Kind::Null, nullptr); }
  bool boolean(bool) override { return scalar(Kind::Other, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, nullptr); }
  bool string(string_t& v) override { return scalar(Kind::String, &v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    Frame& f = frames_.back();
    pending_ = nullptr;
    for (const MemberRow& row : members_of(f.record)) {
      if (row.name != k) continue;
      const auto bit = 1u << static_cast<unsigned>(row.slot);
      if (f.seen & bit) return false;
      f.seen |= bit;
      pending_ = &row;
      break;
    }
    skip_next_ = pending_ == nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind : std::uint8_t { Null, String, Other };

  struct Frame {
    Record record;
    std::uint32_t seen = 0;  // the slots of the members read so far
    const MemberRow* member = nullptr;  // the member whose value this container is
  };

  // What one model entry said, reset at each.
  struct Entry {
    std::string name, model, id;
    bool embedding = false;
    std::optional<bool> input_text, output_text;
    std::optional<std::string> modality;
  };

  std::span<const MemberRow> members_of(Record r) const {
    switch (r) {
      case Record::Root:
        if (reading_ == Reading::Chat) return ollama_ ? std::span<const MemberRow>(kOllamaChat) : kOpenAiChat;
        return ollama_ ? std::span<const MemberRow>(kOllamaModels) : kOpenAiModels;
      case Record::Message: return kMessage;
      case Record::Choice: return kChoice;
      case Record::Model: return ollama_ ? std::span<const MemberRow>(kOllamaModel) : kOpenAiModel;
      case Record::Details: return kDetails;
      case Record::Architecture: return kArchitecture;
      default: return {};
    }
  }

  // Where the value about to be read goes: the pending member of an object, or an element of a list.
  bool scalar(Kind kind, string_t* text) {
    if (skip_ > 0) return true;
    if (frames_.empty()) return true;  // a bare scalar document: not an object, refused by the caller
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    Frame& f = frames_.back();
    if (f.record == Record::Strings) {
      if (kind != Kind::String) return false;
      take_list_string(*f.member, *text);
      return true;
    }
    if (f.record == Record::Choices || f.record == Record::Models) return false;  // lists of objects
    const MemberRow& row = *pending_;
    pending_ = nullptr;
    switch (row.take) {
      case Take::Mark:
        if (kind != Kind::Null) chat.error_mark = true;
        return true;
      case Take::OptString:
      case Take::PlainString:
        if (kind == Kind::Null) return row.take == Take::OptString;
        if (kind != Kind::String) return false;
        take_string(row.slot, std::move(*text));
        return true;
      case Take::OptStrings:
      case Take::OptRecord:
        return kind == Kind::Null;
      case Take::PlainList:
        return false;
    }
    return false;
  }

  bool open(bool object) {
    if (skip_ > 0) return ++skip_, true;
    if (frames_.empty()) {
      if (!object || root_is_object) {
        // A document that is no object is only checked, and refused by the caller.
        skip_ = 1;
        return true;
      }
      root_is_object = true;
      frames_.push_back(Frame{Record::Root});
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      skip_ = 1;
      return true;
    }
    Frame& f = frames_.back();
    if (f.record == Record::Strings) return false;
    if (f.record == Record::Choices || f.record == Record::Models) {
      if (!object) return false;
      const bool choices = f.record == Record::Choices;
      frames_.push_back(Frame{choices ? Record::Choice : Record::Model, 0, f.member});
      if (!choices) entry_ = Entry{};
      return true;
    }
    const MemberRow& row = *pending_;
    pending_ = nullptr;
    switch (row.take) {
      case Take::Mark:
        chat.error_mark = true;
        skip_ = 1;
        return true;
      case Take::OptRecord:
        if (!object) return false;
        frames_.push_back(Frame{row.child, 0, &row});
        return true;
      case Take::PlainList:
        if (object) return false;
        frames_.push_back(Frame{row.child, 0, &row});
        return true;
      case Take::OptStrings:
        if (object) return false;
        list_opened(row.slot);
        frames_.push_back(Frame{row.child, 0, &row});
        return true;
      default:
        return false;
    }
  }

  bool close() {
    if (skip_ > 0) return --skip_, true;
    if (frames_.empty()) return true;
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.record == Record::Choice) {
      first_choice_done_ = true;
    } else if (f.record == Record::Model) {
      finish_entry();
    }
    return true;
  }

  // A string member of the record being read.
  void take_string(Slot slot, std::string text) {
    const bool counts = !in_later_choice();
    switch (slot) {
      case Slot::Content:
        if (counts) chat.content = std::move(text);
        break;
      case Slot::DoneReason: chat.done_reason = std::move(text); break;
      case Slot::FinishReason:
        if (counts) chat.finish_reason = std::move(text);
        break;
      case Slot::Name: entry_.name = std::move(text); break;
      case Slot::Model: entry_.model = std::move(text); break;
      case Slot::Id: entry_.id = std::move(text); break;
      case Slot::Family: entry_.embedding = entry_.embedding || is_embedding_family(text); break;
      case Slot::Modality: entry_.modality = std::move(text); break;
      default: break;
    }
  }

  void list_opened(Slot slot) {
    if (slot == Slot::InputModalities) entry_.input_text = false;
    if (slot == Slot::OutputModalities) entry_.output_text = false;
  }

  void take_list_string(const MemberRow& list, const std::string& text) {
    switch (list.slot) {
      case Slot::Families: entry_.embedding = entry_.embedding || is_embedding_family(text); break;
      case Slot::InputModalities: entry_.input_text = *entry_.input_text || text == "text"; break;
      case Slot::OutputModalities: entry_.output_text = *entry_.output_text || text == "text"; break;
      default: break;
    }
  }

  // Every choice must read, though only the first counts.
  bool in_later_choice() const {
    return first_choice_done_ && std::any_of(frames_.begin(), frames_.end(),
                                             [](const Frame& f) { return f.record == Record::Choice; });
  }

  void finish_entry() {
    ProviderModel m;
    if (ollama_) {
      m.id = entry_.model.empty() ? std::move(entry_.name) : std::move(entry_.model);
      m.text_capable = !entry_.embedding;
    } else {
      m.id = std::move(entry_.id);
      m.text_capable = architecture_text_capable(entry_.input_text, entry_.output_text, entry_.modality);
    }
    if (!m.id.empty()) models.push_back(std::move(m));
  }

  bool ollama_;
  Reading reading_;
  std::vector<Frame> frames_;
  const MemberRow* pending_ = nullptr;
  bool skip_next_ = false;
  std::size_t skip_ = 0;  // depth inside a value that is only checked
  bool first_choice_done_ = false;
  Entry entry_;
};

// Exactly one JSON object (white space around it allowed), read as `reading`. A NUL byte is refused
// wherever it stands: no JSON text holds one, and the parser would take it for the end of the input.
std::optional<ReplyReader> read_reply(RemoteProvider p, Reading reading, std::span<const std::uint8_t> body) {
  if (std::find(body.begin(), body.end(), std::uint8_t{0}) != body.end()) return std::nullopt;
  std::optional<ReplyReader> r(std::in_place, p, reading);
  const char* begin = reinterpret_cast<const char*>(body.data());
  if (!json::sax_parse(begin, begin + body.size(), &*r, json::input_format_t::json, true) || !r->root_is_object)
    return std::nullopt;
  return r;
}

}  // namespace provider_reply

std::optional<ChatReading> read_chat(RemoteProvider p, std::span<const std::uint8_t> body) {
  auto r = provider_reply::read_reply(p, provider_reply::Reading::Chat, body);
  if (!r) return std::nullopt;
  return std::move(r->chat);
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
  if (is_embedding_family(family)) return false;
  if (families)
    for (const auto& f : *families)
      if (is_embedding_family(f)) return false;
  return true;
}

bool OpenRouterArchitecture::text_capable() const {
  const auto text_in = [](const std::optional<std::vector<std::string>>& list) -> std::optional<bool> {
    if (!list) return std::nullopt;
    return holds_text(*list);
  };
  return architecture_text_capable(text_in(input_modalities), text_in(output_modalities), modality);
}

std::optional<std::vector<ProviderModel>> parse_models_reply(RemoteProvider p, std::span<const std::uint8_t> body) {
  auto r = provider_reply::read_reply(p, provider_reply::Reading::Models, body);
  if (!r) return std::nullopt;
  return std::move(r->models);
}

}  // namespace provider_registry

}  // namespace kelo_core::inference
