// Small services of the relay: the confirmation id of an accepted request.
//
// Thread safety: reentrant.
#pragma once

#include <string>

#include "kelo/rng.hpp"

namespace desktop::clipper::host {

// 8 random bytes as 16 lower-case hex digits; "accepted" when the random
// source fails.
std::string mint_confirm(kelo_core::rng::RandomSource& rng);
std::string mint_confirm();

}  // namespace desktop::clipper::host
