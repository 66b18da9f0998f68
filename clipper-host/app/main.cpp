#include "clipper_host/host.hpp"

int main() { return clipper_host::run_host(); }
