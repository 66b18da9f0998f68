#include "kelo_core/model_download.hpp"

#include <nlohmann/json.hpp>

namespace kelo_core::inference::model_download {

std::string_view to_string(ModelDownloadErrorKind kind) noexcept {
  switch (kind) {
    case ModelDownloadErrorKind::BadRequest: return "bad_request";
    case ModelDownloadErrorKind::Network: return "network";
    case ModelDownloadErrorKind::Tls: return "tls";
    case ModelDownloadErrorKind::HttpStatus: return "http_status";
    case ModelDownloadErrorKind::TooLarge: return "too_large";
    case ModelDownloadErrorKind::Cancelled: return "cancelled";
    case ModelDownloadErrorKind::Io: return "io";
  }
  return "network";
}

void to_json(nlohmann::json& j, const ModelDownloadError& error) {
  j = nlohmann::json::object();
  j["kind"] = std::string(to_string(error.kind));
  if (error.kind == ModelDownloadErrorKind::HttpStatus) j["detail"] = error.status;
}

// Not yet able to fetch: every download fails as an unreachable network.
kelo::Result<std::uint64_t, ModelDownloadError> download_https(std::string_view, std::uint16_t, std::string_view,
                                                                const BodyWriter&, std::uint64_t, const CancelCheck&) {
  return kelo::err(ModelDownloadError{ModelDownloadErrorKind::Network, 0});
}

}  // namespace kelo_core::inference::model_download
