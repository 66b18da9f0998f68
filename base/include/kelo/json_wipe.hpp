// Wiping the text a JSON tree holds once it has been sent: every string
// value, at any depth (object keys are the program's own names).
#pragma once

#include <string>
#include <vector>

#include "kelo/zeroizing.hpp"

namespace kelo {

// Walks with a stack of its own, so a deep tree costs no call depth.
template <class Json>
void wipe_json_strings(Json& root) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* j = pending.back();
    pending.pop_back();
    if (j->is_string()) {
      wipe_string(j->template get_ref<std::string&>());
    } else if (j->is_structured()) {
      for (auto& child : *j) pending.push_back(&child);
    }
  }
}

}  // namespace kelo
