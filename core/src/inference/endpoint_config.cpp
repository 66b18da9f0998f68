// "ai-endpoint.json": the address and model of a model server on this machine. Only loopback hosts are
// accepted, so a prompt never leaves the machine over plain HTTP.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "http/codec.hpp"
#include "kelo/command_error.hpp"
#include "kelo/utf8.hpp"
#include "kelo_core/local_inference.hpp"
#include "kelo_format/atomic_write.hpp"
#include "kelo_format/vault_io.hpp"
#include "kelo_core/sync_state.hpp"
#include "kelo_core/plugins/sync/endpoint_url.hpp"

namespace kelo_core::inference {

namespace {

namespace fs = std::filesystem;
using kelo_format::IoFailureKind;

// A hand-edited file larger than this is no endpoint record.
constexpr std::size_t kFileCap = 64 * 1024;

AiEndpointError io_error(IoFailureKind k) { return {AiEndpointErrorKind::Io, std::string(kelo_format::to_string(k))}; }
// Carries no detail: the kind says everything, and to_json leaves the detail out for it.
AiEndpointError parse_error() { return {AiEndpointErrorKind::Parse, {}}; }

// True when the authority after "://" writes a port after its host ("h:1", "[::1]:1").
bool names_port(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::size_t colon;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // Colons inside the brackets belong to the IPv6 address, so only one directly after "]"
    // counts: "[::1]" names no port.
    colon = close + 1 < authority.size() && authority[close + 1] == ':' ? close + 1 : std::string_view::npos;
  } else {
    colon = authority.find(':');
  }
  // A colon with nothing behind it, as in "localhost:", is not a port.
  return colon != std::string_view::npos && colon + 1 < authority.size();
}

// Bounded read of the whole file: none when it does not exist.
kelo::Result<std::optional<std::string>, IoFailureKind> read_small_file(const fs::path& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; that is
  // reported as an I/O failure and not as a missing file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return kelo::err(kelo_format::from_errno(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return kelo::err(kelo_format::from_errno(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so the text never grows more than one 4096-byte block past the
    // cap. A file of exactly 65536 bytes is accepted.
    if (text.size() > kFileCap) {
      ::close(fd);
      return kelo::err(IoFailureKind::Other);
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::string_view to_string(EndpointRejection r) noexcept {
  switch (r) {
    case EndpointRejection::Malformed: return "malformed";
    case EndpointRejection::UnsupportedScheme: return "unsupported_scheme";
    case EndpointRejection::NotLoopback: return "not_loopback";
  }
  return "malformed";
}

void to_json(nlohmann::json& j, const AiEndpointError& e) {
  // Indexed by the enum's numeric value, so the names have to stay in the order of
  // AiEndpointErrorKind.
  static constexpr std::string_view kKinds[] = {"Io", "Parse", "Rejected"};
  const auto k = kKinds[static_cast<std::size_t>(e.kind)];
  j = e.kind == AiEndpointErrorKind::Parse ? kelo::command_error_json(k) : kelo::command_error_json(k, e.detail);
}

namespace endpoint_config {

namespace sync_config = plugins::sync::config;
namespace sync_http = plugins::sync::http_transport;

// Applies the shared sync URL rules first and then the narrower ones for a local model server. The
// URL is kept as given, and the model is left empty for the caller to fill in.
kelo::Result<LoopbackEndpoint, EndpointRejection> validate(std::string_view url) {
  if (const auto shared = sync_config::validate_endpoint_url(url); !shared) {
    if (shared.error().kind == sync_config::SyncConfigErrorKind::InsecureScheme)
      return kelo::err(EndpointRejection::NotLoopback);
    if (url.starts_with("http://") || url.starts_with("https://")) return kelo::err(EndpointRejection::Malformed);
    return kelo::err(EndpointRejection::UnsupportedScheme);
  }
  const auto parsed = sync_http::parse_endpoint(url);
  if (!parsed || parsed->port == 0) return kelo::err(EndpointRejection::Malformed);
  // The parser lends plain http port 80; a model server has no such default.
  if (parsed->scheme == "http" && !names_port(url)) return kelo::err(EndpointRejection::Malformed);
  // Applies to https as well, so an encrypted connection to a remote host is refused too.
  if (!sync_http::is_loopback_host(parsed->host)) return kelo::err(EndpointRejection::NotLoopback);
  return LoopbackEndpoint{std::string(url), parsed->host, parsed->port, {}};
}

// Has three outcomes: an endpoint, an error, or an empty optional when nothing is configured,
// which covers both a missing file and a blank or absent "url". A stored address goes through
// validate again, since the file may have been edited by hand.
kelo::Result<std::optional<LoopbackEndpoint>, AiEndpointError> read_endpoint(const fs::path& file) {
  auto text = read_small_file(file);
  if (!text) return kelo::err(io_error(text.error()));
  if (!*text) return std::optional<LoopbackEndpoint>{};
  if (!kelo::utf8::is_valid(**text)) return kelo::err(io_error(IoFailureKind::Other));
  // The false argument turns exceptions off; broken JSON comes back as a discarded value, which
  // the next line tests.
  const auto j = nlohmann::json::parse(**text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return kelo::err(parse_error());
  std::string url, model;
  // An absent key leaves the string empty, but a key holding another type, null included, is a
  // parse error.
  if (const auto it = j.find("url"); it != j.end()) {
    if (!it->is_string()) return kelo::err(parse_error());
    url = it->get<std::string>();
  }
  if (const auto it = j.find("model"); it != j.end()) {
    if (!it->is_string()) return kelo::err(parse_error());
    model = it->get<std::string>();
  }
  if (http::trim_unicode_ws(url).empty()) return std::optional<LoopbackEndpoint>{};
  auto endpoint = validate(url);
  if (!endpoint) return kelo::err(AiEndpointError{AiEndpointErrorKind::Rejected, std::string(to_string(endpoint.error()))});
  endpoint->model = std::string(http::trim_unicode_ws(model));
  return std::optional<LoopbackEndpoint>(std::move(*endpoint));
}

// Each value goes through the JSON library's dump, which adds the quotes and escapes, so a quote
// or backslash in a model name cannot break the file.
std::string endpoint_file_text(std::string_view url, std::string_view model) {
  // Written by hand so that "url" comes first whatever the JSON library orders by.
  return "{\n  \"url\": " + nlohmann::json(std::string(url)).dump() + ",\n  \"model\": " +
         nlohmann::json(std::string(model)).dump() + "\n}";
}

kelo::Result<LoopbackEndpoint, AiEndpointError> write_endpoint(const fs::path& file, std::string_view url,
                                                               std::string_view model) {
  auto endpoint = validate(url);
  if (!endpoint) return kelo::err(AiEndpointError{AiEndpointErrorKind::Rejected, std::string(to_string(endpoint.error()))});
  endpoint->model = std::string(http::trim_unicode_ws(model));
  // Has to come before the text is built, because dump throws on invalid UTF-8.
  if (!kelo::utf8::is_valid(endpoint->model)) return kelo::err(parse_error());
  const std::string text = endpoint_file_text(endpoint->url, endpoint->model);
  std::error_code ec;
  // An existing directory is no error here, and a bare file name skips the step with `ec` still
  // clear.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) return kelo::err(io_error(kelo_format::from_io_error_kind(ec)));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto w = kelo_format::atomic_write::atomic_write_private(file, bytes, true); !w)
    return kelo::err(io_error(kelo_format::from_io_error_kind(w.error().code())));
  // Returns what was stored, with the model name trimmed, so the caller need not read the file
  // back.
  return std::move(*endpoint);
}

kelo::Result<void, AiEndpointError> clear_endpoint(const fs::path& file) {
  // A file that is already gone counts as cleared, so clearing twice succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return kelo::err(io_error(kelo_format::from_errno(errno)));
  return {};
}

// A blank URL means removing the configuration: the file is deleted and `model` is ignored.
// Otherwise the trimmed URL is validated before anything is written, so a rejected one leaves the
// existing file as it was.
kelo::Result<void, AiEndpointError> set_ai_endpoint(const fs::path& file, std::string_view url,
                                                    std::string_view model) {
  const std::string_view trimmed = http::trim_unicode_ws(url);
  if (trimmed.empty()) return clear_endpoint(file);
  auto written = write_endpoint(file, trimmed, model);
  if (!written) return kelo::err(written.error());
  return {};
}

}  // namespace endpoint_config

}  // namespace kelo_core::inference
