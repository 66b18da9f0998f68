// A deep copy of a preference record for tests, whether the record copies
// implicitly or only through clone() (it holds the provider key and the
// pairing tokens).
#pragma once

#include "protocol/prefs/prefs_view.hpp"

namespace prefs_copy {

// A template, so that only the branch the record supports is compiled.
template <class View = protocol::prefs::PrefsView>
View copy_of(const View& v) {
  if constexpr (requires { v.clone(); })
    return v.clone();
  else
    return v;
}

}  // namespace prefs_copy
