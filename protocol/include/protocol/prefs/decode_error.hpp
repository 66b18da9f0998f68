// The one failure of every reader of the stored preference text: the text is
// not an acceptable canonical preference text. It is the InvalidJson code of
// the preference blob error; readers carry it as this small type so that the
// family readers do not depend on the blob codec.
//
// Thread safety: a plain value.
#pragma once

namespace protocol::prefs {

struct DecodeError {
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace protocol::prefs
