// EnrollError: the failure of the SCRAM login and the registration
// requests, and its one conversion into the account-plane error.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>

#include "http/codec.hpp"
#include "kelo_core/plugins/sync/device_error.hpp"

namespace kelo_core::plugins::sync::enroll {

enum class EnrollErrorKind : std::uint8_t {
  Transport = 0,  // carries the transport's error
  Unauthenticated = 1,
  Frozen = 2,
  DeviceLimit = 3,
  PendingApproval = 4,
  AlreadyInstalled = 5,
  InviteCodeRequired = 6,
  InviteCodeInvalid = 7,
  ServerSignatureMismatch = 8,
  BadResponse = 9,
};

struct EnrollError {
  EnrollErrorKind kind = EnrollErrorKind::BadResponse;
  kelo_core::http::TransportError transport = kelo_core::http::TransportError::Network;  // Transport only
  friend bool operator==(const EnrollError&, const EnrollError&) = default;
};

// A TLS failure stays apart from every other transport failure.
SyncDeviceError to_sync_device_error(const EnrollError& e) noexcept;

}  // namespace kelo_core::plugins::sync::enroll
