// The peak memory of this process, and how far it rises while a body runs
// in a forked child (which starts from this process's current size, not
// from its peak, so earlier tests do not hide what the body costs). Only
// the calling thread exists in the child.
#pragma once

#include <functional>

namespace testkit {

// The peak resident size so far, in MiB.
double peak_rss_mb();

// How far the child's peak rose while it ran `body`, in MiB; negative when
// the child could not be run.
double peak_growth_mb_in_child(const std::function<void()>& body);

}  // namespace testkit
