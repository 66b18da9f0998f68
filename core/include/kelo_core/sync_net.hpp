// The front door of sync's network room: what talks to a sync server and
// knows nothing of vaults. A connection goes out plainly, through TLS over
// the compiled trust roots, through a SOCKS5 proxy or the Tor sidecar
// (the proxy gate and the routing setting decide which), the server-sent
// event stream's opening. The rooms above (account, cycle, people, groups,
// commands) build on it; it includes none of them.
//
// The error every sync command answers the UI with is declared here, the
// lowest room that reports it.
#pragma once

#include "kelo_core/plugins/sync/device_error.hpp"
#include "kelo_core/plugins/sync/proxy_gate.hpp"
#include "kelo_core/plugins/sync/tor.hpp"
