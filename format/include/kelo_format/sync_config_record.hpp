// The device-wide sync endpoint record, "sync-config.json" in the app config
// directory: which sync server this installation talks to and the invite
// code that registration with it needs. The file operations and the URL
// rules live in kelo_core::plugins::sync::config.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelo/result.hpp"

namespace kelo_format::sync_config {

struct SyncEndpointConfig {
  std::optional<std::string> endpoint_url;  // absent: sync not configured
  std::optional<std::string> cert_pin_hex;  // left out of the file when absent
  std::optional<std::string> invite_code;   // left out of the file when absent
  friend bool operator==(const SyncEndpointConfig&, const SyncEndpointConfig&) = default;
};

// Text that is not UTF-8: the reader would refuse the file.
struct SyncConfigEncodeError {
  friend bool operator==(const SyncConfigEncodeError&, const SyncConfigEncodeError&) = default;
};
// Not an object or a three-element array of the fields, a value of the wrong
// kind, a key twice, trailing bytes.
struct SyncConfigDecodeError {
  friend bool operator==(const SyncConfigDecodeError&, const SyncConfigDecodeError&) = default;
};

// Two-space indentation, keys in field order, no trailing line break.
kelo::Result<std::string, SyncConfigEncodeError> encode_sync_config(const SyncEndpointConfig& config);

// An object whose keys are all optional (missing or null: absent; unlisted
// keys skipped; none twice), or the array [endpoint_url, cert_pin_hex,
// invite_code] with null for absent. A record without an endpoint reads as
// the all-absent record: nothing is configured.
kelo::Result<SyncEndpointConfig, SyncConfigDecodeError> decode_sync_config(std::span<const std::uint8_t> bytes);

}  // namespace kelo_format::sync_config
