#include "kelo_format/crdt_decode.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "automerge/document.hpp"
#include "protocol/vault/blob.hpp"

namespace kelo_format::crdt_decode {
namespace {

// The ops of the loads now building, against kSharedLoadOps. A share that
// fits is taken without the lock: every note a rebuild reads takes one, on
// every pool thread at once. Only a load that must wait, and whoever gives
// back while one does, goes through the lock: a waiter counts itself before
// it looks at the budget, and a giver looks for waiters after it gave back
// (both in the one order of sequentially consistent operations), so either
// the waiter sees the room or the giver sees the waiter and wakes it under
// the lock it waits with.
class SharedLoadBudget {
 public:
  std::size_t take(std::size_t ops) {
    const std::size_t want = std::min(ops, kSharedLoadOps);
    if (try_take(want)) return want;
    std::unique_lock lock(mu_);
    waiting_.fetch_add(1);
    freed_.wait(lock, [&] { return try_take(want); });
    waiting_.fetch_sub(1);
    return want;
  }
  void give_back(std::size_t ops) {
    if (ops == 0) return;
    used_.fetch_sub(ops);
    if (waiting_.load() == 0) return;
    { const std::lock_guard lock(mu_); }
    freed_.notify_all();
  }

 private:
  bool try_take(std::size_t want) {
    std::size_t used = used_.load();
    while (kSharedLoadOps - used >= want)
      if (used_.compare_exchange_weak(used, used + want)) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable freed_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> waiting_{0};
};

SharedLoadBudget& shared_load_budget() {
  static SharedLoadBudget* const budget = new SharedLoadBudget();  // never destroyed: loads may run during exit
  return *budget;
}

void take_share(void* share, std::size_t ops) { static_cast<SharedLoadOps*>(share)->take(ops); }

}  // namespace

SharedLoadOps::~SharedLoadOps() { shared_load_budget().give_back(held_); }

void SharedLoadOps::take(std::size_t ops) {
  if (held_ == 0) held_ = shared_load_budget().take(ops);
}

kelo::Result<kelo::SecretString, DecodeFailure> decode_note_string(std::span<const std::uint8_t> document,
                                                                   automerge::Executor* executor) {
  SharedLoadOps share;
  automerge::LoadOptions options;
  options.executor = executor;
  options.max_ops = kMaxNoteOps;
  options.before_build = &take_share;
  options.context = &share;
  auto text = automerge::Document::load_text(document, options);
  if (!text) {
    return kelo::err(text.error().kind == automerge::ErrorKind::TooLarge ? DecodeFailure::TooLarge
                                                                         : DecodeFailure::NotANote);
  }
  // The content limit bounds the text as well as the sealed bytes.
  if (text->size() > protocol::blob::MAX_PLAINTEXT_LEN) return kelo::err(DecodeFailure::TooLarge);
  return std::move(*text);
}

kelo::Result<kelo::SecretBytes, DecodeFailure> decode_note_text(std::span<const std::uint8_t> document,
                                                                automerge::Executor* executor) {
  auto text = decode_note_string(document, executor);
  if (!text) return kelo::err(text.error());
  const auto bytes = text->bytes();
  return kelo::SecretBytes(bytes.begin(), bytes.end());
}

std::optional<kelo::SecretBytes> decode_note(std::span<const std::uint8_t> document,
                                             automerge::Executor* executor) {
  auto text = decode_note_text(document, executor);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace kelo_format::crdt_decode
