// kelo-clipper-host: the native-messaging host a browser starts; it relays
// between the browser and the application's clipper socket.
#pragma once

namespace clipper_host {

// Relays until standard input ends. Returns the exit status.
int run_host();

}  // namespace clipper_host
