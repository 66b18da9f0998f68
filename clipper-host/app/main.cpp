#include "clipper_host/relay.hpp"

// The browser's arguments (its origin or manifest path) mean nothing here.
int main() { return clipper_host::run_native_messaging_host(); }
