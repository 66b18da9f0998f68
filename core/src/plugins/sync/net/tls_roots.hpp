// The compiled-in trust anchors of the TLS transport (tls_roots.cpp over the
// data tls_roots.inc, made by scripts/gen-tls-roots): whole DER
// certificates, so each keeps the name constraints it carries.
#pragma once

#include <cstddef>

namespace kelo_core::plugins::sync::tls_transport {

struct TlsRootDer {
  const unsigned char* der;
  std::size_t size;
};

extern const TlsRootDer* const kTlsRoots;  // kTlsRootCount entries
extern const std::size_t kTlsRootCount;

}  // namespace kelo_core::plugins::sync::tls_transport
