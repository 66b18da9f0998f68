// Whether a body hands memory back to the allocator with a text still in
// it. A program that links kelo_testkit_freed_memory has its global
// allocator replaced by one that looks into every block freed while a body
// runs (and into none otherwise).
#pragma once

#include <functional>
#include <string_view>

namespace testkit {

// How many blocks freed while `body` ran still held `text`, which must live
// that long. One body at a time.
int freed_blocks_holding(std::string_view text, const std::function<void()>& body);

}  // namespace testkit
