// What the note writers ask of the live co-editing sessions: whether one
// owns a note. A note with an open session reaches its file only through
// the session's flush, so update, set field, transactions and deletion
// refuse it. Writers take a pointer to this; null means no session can be
// open (no registry, as in tools and tests).
//
// Thread safety: implementations are shared and queried from any worker;
// a query holds whatever lock the sessions keep only for itself.
#pragma once

#include <string_view>

namespace kelo_core::plugins::notes {

class LiveSessionCheck {
 public:
  virtual ~LiveSessionCheck() = default;
  // True while a session is open for the note id text (canonical form).
  virtual bool is_note_open(std::string_view note_id) const = 0;
};

// False without a registry.
inline bool live_session_open(const LiveSessionCheck* live, std::string_view note_id) {
  return live != nullptr && live->is_note_open(note_id);
}

}  // namespace kelo_core::plugins::notes
