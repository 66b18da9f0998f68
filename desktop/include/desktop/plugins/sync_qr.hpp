// The join QR codes this device shows: the configured server address, and a
// payload drawn as an SVG QR code at error-correction level H whose centre
// is cleared for the application's mark (level H recovers what the mark
// hides). The three commands that make a code answer a DeviceJoinQr: the
// SVG, the payload text for copying, and how long the UI shows it.
//
// Nothing here writes a file, holds state or logs.
//
// Thread safety: stateless; the endpoint and person reads call VaultIo
// inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelo/result.hpp"
#include "kelo_core/command_env.hpp"
#include "kelo_core/host.hpp"
#include "kelo_core/sync_account.hpp"
#include "kelo_format/vault_io.hpp"

namespace desktop::sync_qr {

namespace qr_join = kelo_core::plugins::sync::qr_join;
using qr_join::DeviceJoinQrError;

struct DeviceJoinQr {
  std::string svg;
  std::string payload;
  std::uint64_t ttl_secs = qr_join::kJoinQrTtlSecs;
  friend bool operator==(const DeviceJoinQr&, const DeviceJoinQr&) = default;
};
// {"svg","payload","ttl_secs"}, in this order.
std::string to_json_text(const DeviceJoinQr& qr);

// The mark drawn in the cleared centre: one open path in a 32 by 32 box,
// stroked 2 wide. Its strokes cut the dark badge apart corner to corner: a
// whole dark square in a light ring reads to scanners as a fourth finder
// pattern, and codes with one did not scan.
inline constexpr std::string_view kMarkGlyph = "M8 8l16 16M24 8l-16 16";

// The stored endpoint URL: NotConfigured without one, EndpointRead when the
// configuration cannot be read.
kelo::Result<std::string, DeviceJoinQrError> endpoint_url_from_host(const kelo_core::HostCtx& host,
                                                                    const kelo_format::VaultIo& io);

// The text as a QR code in that drawing: the smallest version that holds it,
// the encoder's choice of modes; none when no version holds it.
std::optional<std::string> render_svg(std::string_view text);

// Render for a payload that does not encode or does not fit a QR code.
kelo::Result<DeviceJoinQr, DeviceJoinQrError> render_payload(const qr_join::QrJoinPayload& payload);

// The commands' bodies; each code is issued now and carries no pin.
kelo::Result<DeviceJoinQr, DeviceJoinQrError> device_join_qr(const kelo_core::HostCtx& host,
                                                             const kelo_format::VaultIo& io,
                                                             std::string_view account_number);
kelo::Result<DeviceJoinQr, DeviceJoinQrError> person_join_qr(const kelo_core::HostCtx& host,
                                                             const kelo_format::VaultIo& io);
kelo::Result<DeviceJoinQr, DeviceJoinQrError> member_join_qr(const kelo_core::CommandEnv& env);

}  // namespace desktop::sync_qr
