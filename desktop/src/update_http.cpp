/*
 * Downloads one HTTPS resource into memory with libcurl, under a hard cap on the body size. The
 * routing decision comes first and may refuse the request or send it through a local SOCKS proxy;
 * only then is a handle configured, run synchronously and freed. During the run libcurl passes
 * body pieces to a callback, which shares a transfer record on the caller's stack: it enforces the
 * cap, collects the bytes and reports progress.
 */
#include "desktop/update_http.hpp"

#include "desktop/tor_routing.hpp"

#include <curl/curl.h>

#include <mutex>

namespace desktop::update {

namespace {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  // Borrowed from the argument of https_get, which outlives the blocking transfer.
  const ChunkFn* on_chunk = nullptr;
  std::vector<std::uint8_t> body;
  bool too_large = false;
  bool total_read = false;
  std::optional<std::uint64_t> total;
};

// libcurl takes a return value other than the length it passed as a write error and ends the
// transfer. The announced length is looked up once, on the first piece, when the headers are
// already in.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (!t.total_read) {
    t.total_read = true;
    curl_off_t announced = -1;
    // libcurl reports -1 for an unknown length; total then stays empty and only the running check
    // below bounds the body.
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0)
      t.total = static_cast<std::uint64_t>(announced);
    if (t.total && *t.total > t.max_bytes) {
      t.too_large = true;
      return 0;  // aborts the transfer
    }
  }
  // The body never exceeds max_bytes, so the subtraction cannot wrap. With a cap of 100 and 90
  // bytes held, 10 more fit and 11 abort.
  if (len > t.max_bytes - t.body.size()) {
    t.too_large = true;
    return 0;
  }
  t.body.insert(t.body.end(), data, data + len);
  if (*t.on_chunk) (*t.on_chunk)(len, t.total);
  return len;
}

}  // namespace

kelo::Result<std::vector<std::uint8_t>, HttpError> https_get(std::string_view url, std::uint64_t max_bytes,
                                                              const HttpOptions& options, const ChunkFn& on_chunk) {
  if (!url.starts_with("https://") || url.size() <= 8) return kelo::err(HttpError{HttpFailure::UrlInvalid});
  // With Tor routing on nothing goes out directly: through the proxy once
  // it is ready, not at all before.
  bool exempt_while_on = false;
  const auto route = tor_routing::route_for(url, &exempt_while_on);
  if (route.kind == tor_routing::proxy_gate::Route::Kind::Refused) return kelo::err(HttpError{HttpFailure::Client});
  // With socks5h the proxy resolves the host name, so no local DNS lookup gives it away.
  const std::string proxy = route.kind == tor_routing::proxy_gate::Route::Kind::Socks
                                ? "socks5h://127.0.0.1:" + std::to_string(route.socks_port)
                                : std::string();
  curl_global_once();
  CURL* curl = curl_easy_init();
  if (!curl) return kelo::err(HttpError{HttpFailure::Client});
  Transfer t;
  t.curl = curl;
  t.max_bytes = max_bytes;
  t.on_chunk = &on_chunk;
  const std::string url_text(url);
  const std::string ca = options.ca_file ? options.ca_file->string() : std::string();
  // The first option that fails skips the rest, and the transfer is not started with only part of
  // its limits in place.
  bool set = curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str()) == CURLE_OK;
  // A redirect to plain http would undo the transport's protection.
  set = set && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  set = set && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  // A loopback host reached directly while routing is on must not hand
  // the transfer on to another host.
  set = set && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, exempt_while_on ? 0L : 1L) == CURLE_OK;
  if (set && !proxy.empty()) set = curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK;
  set = set && curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
  set = set && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count())) ==
                   CURLE_OK;
  // Under one byte per second for the whole stall timeout ends the transfer. No overall deadline
  // is set, so a slow download that keeps moving may finish.
  set = set && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  set = set && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count())) ==
                   CURLE_OK;
  set = set && curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes)) == CURLE_OK;
  set = set && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  set = set && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  // Bodies arrive as sent: a compressed body would escape the byte bound.
  set = set && curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr) == CURLE_OK;
  if (set && !ca.empty()) set = curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str()) == CURLE_OK;
  if (!set) {
    curl_easy_cleanup(curl);
    return kelo::err(HttpError{HttpFailure::Client});
  }
  const CURLcode done = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // A redirect to a scheme other than https also ends here, as an unsupported protocol.
  if (done == CURLE_URL_MALFORMAT || done == CURLE_UNSUPPORTED_PROTOCOL)
    return kelo::err(HttpError{HttpFailure::UrlInvalid});
  // Transport errors are judged before the status, so an error page over the cap counts as Client,
  // not Status. With redirects off, a 302 comes out as Status 302.
  if (done != CURLE_OK || t.too_large) return kelo::err(HttpError{HttpFailure::Client});
  if (status < 200 || status > 299) return kelo::err(HttpError{HttpFailure::Status, status});
  return std::move(t.body);
}

}  // namespace desktop::update
