#include "protocol/phrase.hpp"

namespace protocol::phrase {

kelo::SecretString RecoveryPhrase::join_normalized() const {
  kelo::SecretString out;
  std::size_t n = 0;
  for (const auto& w : words_) n += w.size() + 1;
  out.reserve(n);
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.append(words_[i].view());
  }
  return out;
}

}  // namespace protocol::phrase
