/*
 * Builds join QR codes as SVG text, returned together with the payload text they carry. The three
 * join functions each read the sync endpoint URL, build a QrJoinPayload stamped with the host's
 * clock and pass it to render_payload. That encodes the payload and hands the text to render_svg,
 * where libqrencode makes the module matrix and svg_of draws it with a mark in the middle.
 * Failures travel back as DeviceJoinQrError values, and no state is kept between calls.
 */
#include "desktop/plugins/sync_qr.hpp"

#include <qrencode.h>

#include <charconv>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

namespace desktop::sync_qr {

namespace {

namespace sync = kelo_core::plugins::sync;

// Light margin on each side, counted in modules. Coordinates in svg_of are shifted by it, so
// matrix position 0 is drawn at 4.
constexpr int kQuietZone = 4;

// The symbol is allocated by libqrencode, so it has to go back through QRcode_free rather than
// delete.
struct QrFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

// The shortest text that reads back as the same double, never with an
// exponent.
std::string shortest_fixed(double value) {
  // The one caller passes a multiple of 1/32, which needs at most five decimals, so 64 characters
  // are ample. Another caller must keep to values whose fixed form fits.
  char buf[64];
  const auto done = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, done.ptr);
}

std::string svg_of(const QRcode& code) {
  const int w = code.width;
  const int n = w + 2 * kQuietZone;
  // An odd centre square of about a fifth of the side.
  const int e = static_cast<int>(std::lround(w * 0.22)) | 1;
  // The side of a QR symbol is odd, and so is e, which makes this division exact and centres the
  // square. With w = 29: 29 * 0.22 = 6.38 rounds to 6, becomes 7, and f = 11 leaves 11 modules on
  // either side.
  const int f = (w - e) / 2;
  std::string path;
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      // One byte per module, row by row; the lowest bit is set for a dark one and the other bits
      // hold encoder details.
      if ((code.data[y * w + x] & 1) == 0) continue;
      // Dark modules under the centre square are dropped, and error correction has to restore
      // them. At w = 29 the square hides 49 of 841 modules, about 6 percent, which is why
      // render_svg asks for level H. Enlarging the square eats into that reserve.
      if (x >= f && x < f + e && y >= f && y < f + e) continue;
      // Each module is a closed unit square: the one at 0,0 becomes "M4 4h1v1h-1z".
      path.append("M").append(std::to_string(x + kQuietZone)).append(" ").append(std::to_string(y + kQuietZone));
      path.append("h1v1h-1z");
    }
  }
  const std::string ns = std::to_string(n);
  const std::string es = std::to_string(e);
  const std::string at = std::to_string(f + kQuietZone);
  const std::string t = std::to_string(f + kQuietZone + 1);
  std::string svg = R"(<?xml version="1.0" standalone="yes"?>)";
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" + ns + " " + ns + R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect width=")" + ns + R"(" height=")" + ns + R"(" fill="#fbfbfa"/>)";
  svg += R"(<path fill="#1a1a17" d=")" + path + R"("/>)";
  svg += R"(<rect x=")" + at + R"(" y=")" + at + R"(" width=")" + es + R"(" height=")" + es +
         R"(" rx="1.5" fill="#fbfbfa"/>)";
  // The mark is drawn in a 32 by 32 box and scaled to e - 2 modules, starting one module inside
  // the square, so a light rim of one module remains. For e = 7 the scale is 5 / 32 = 0.15625. The
  // next literal needs its own raw-string delimiter because its text begins with the characters
  // that would end a plain one.
  svg += R"(<g transform="translate()" + t + " " + t + ") scale(" + shortest_fixed((e - 2) / 32.0) +
         R"x()" shape-rendering="geometricPrecision">)x";
  svg += R"(<rect width="32" height="32" rx="6" fill="#1a1a17"/>)";
  svg += R"(<path d=")" + std::string(kMarkGlyph) +
         R"(" fill="none" stroke="#fbfbfa" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)";
  svg += "</g></svg>";
  return svg;
}

// Whole seconds of the wall clock, 0 before 1970.
std::uint64_t now_secs(const kelo_core::HostCtx& host) { return host.now_unix_secs(); }

}  // namespace

std::string to_json_text(const DeviceJoinQr& qr) {
  nlohmann::ordered_json j;
  j["svg"] = qr.svg;
  j["payload"] = qr.payload;
  j["ttl_secs"] = qr.ttl_secs;
  return j.dump();
}

kelo::Result<std::string, DeviceJoinQrError> endpoint_url_from_host(const kelo_core::HostCtx& host,
                                                                    const kelo_format::VaultIo& io) {
  const auto view = sync::endpoint::sync_get_endpoint(host, io);
  if (!view) return kelo::err(DeviceJoinQrError::EndpointRead);
  const auto url = view->find("endpoint_url");
  // A missing key and a value that is not a string, such as null, both count as not configured;
  // only a failed read gives EndpointRead.
  if (url == view->end() || !url->is_string()) return kelo::err(DeviceJoinQrError::NotConfigured);
  return url->get<std::string>();
}

std::optional<std::string> render_svg(std::string_view text) {
  const std::string z(text);  // the encoder reads up to a NUL
  if (z.find('\0') != std::string::npos) return std::nullopt;
  // Version 0: the smallest that holds the text.
  const std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1));
  // Null here includes a text too long for the largest symbol at level H.
  if (!code) return std::nullopt;
  return svg_of(*code);
}

kelo::Result<DeviceJoinQr, DeviceJoinQrError> render_payload(const qr_join::QrJoinPayload& payload) {
  auto text = payload.encode();
  if (!text) return kelo::err(DeviceJoinQrError::Render);
  auto svg = render_svg(*text);
  if (!svg) return kelo::err(DeviceJoinQrError::Render);
  // The SVG was drawn from this same text, so it can be moved out only now.
  return DeviceJoinQr{std::move(*svg), std::move(*text), qr_join::kJoinQrTtlSecs};
}

kelo::Result<DeviceJoinQr, DeviceJoinQrError> device_join_qr(const kelo_core::HostCtx& host,
                                                             const kelo_format::VaultIo& io,
                                                             std::string_view account_number) {
  std::string url;
  KELO_TRY(url, endpoint_url_from_host(host, io));
  // The parser drops white space anywhere in the number.
  auto payload = qr_join::QrJoinPayload::account(url, account_number, std::nullopt, now_secs(host));
  if (!payload) return kelo::err(DeviceJoinQrError::InvalidAccountNumber);
  return render_payload(*payload);
}

kelo::Result<DeviceJoinQr, DeviceJoinQrError> person_join_qr(const kelo_core::HostCtx& host,
                                                             const kelo_format::VaultIo& io) {
  std::string url;
  KELO_TRY(url, endpoint_url_from_host(host, io));
  std::string person;
  KELO_TRY(person, qr_join::person_join_id_from_host(host, io));
  auto payload = qr_join::QrJoinPayload::person(url, person, now_secs(host));
  if (!payload) return kelo::err(DeviceJoinQrError::NoIdentity);
  return render_payload(*payload);
}

// The account hash is looked up before the endpoint, unlike in the other two functions, so when
// both are missing the hash error is the one reported.
kelo::Result<DeviceJoinQr, DeviceJoinQrError> member_join_qr(const kelo_core::CommandEnv& env) {
  std::string hash;
  KELO_TRY(hash, qr_join::member_join_account_hash_from_host(env));
  std::string url;
  KELO_TRY(url, endpoint_url_from_host(env.host, env.io));
  auto payload = qr_join::QrJoinPayload::member_vault(url, hash, now_secs(env.host));
  if (!payload) return kelo::err(DeviceJoinQrError::VaultAccountUnknown);
  return render_payload(*payload);
}

}  // namespace desktop::sync_qr
