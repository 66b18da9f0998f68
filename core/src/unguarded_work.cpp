/*
 * Tracks running work so that a lock can stop it and wait for it to finish. begin() puts a record
 * in a list shared under one mutex, and the entry's destructor takes it out and wakes waiters.
 * end_all_for_lock() raises a counter that makes begin() refuse, asks the listed work to stop,
 * then waits until other threads' records are gone. The hold it returns keeps begin() refusing
 * until it is destroyed.
 */
#include <algorithm>
#include <thread>

#include "kelo/log/log.hpp"
#include "kelo_core/vault_runtime_state.hpp"

namespace kelo_core {

struct UnguardedWork::Record {
  std::stop_source source;
  std::thread::id thread = std::this_thread::get_id();
  std::atomic<bool> by_lock{false};
};

void UnguardedWork::Entry::Forward::operator()() const noexcept { record->source.request_stop(); }

// Members initialise in declaration order: record_ must copy the pointer before outer_ moves it
// away.
UnguardedWork::Entry::Entry(UnguardedWork& owner, std::shared_ptr<Record> record, std::stop_token outer)
    : owner_(owner), record_(record), outer_(std::move(outer), Forward{std::move(record)}) {}

UnguardedWork::Entry::~Entry() {
  {
    std::lock_guard lk(owner_.mu_);
    auto& running = owner_.running_;
    running.erase(std::remove(running.begin(), running.end(), record_), running.end());
  }
  owner_.ended_.notify_all();
}

std::stop_token UnguardedWork::Entry::stop_token() const noexcept { return record_->source.get_token(); }

bool UnguardedWork::Entry::ended_by_lock() const noexcept { return record_->by_lock.load(); }

UnguardedWork::LockHold::~LockHold() {
  if (owner_ == nullptr) return;
  std::lock_guard lk(owner_->mu_);
  --owner_->locking_;
}

std::unique_ptr<UnguardedWork::Entry> UnguardedWork::begin(std::stop_token outer) {
  auto record = std::make_shared<Record>();
  {
    std::lock_guard lk(mu_);
    if (locking_ != 0) return nullptr;
    running_.push_back(record);
  }
  return std::make_unique<Entry>(*this, std::move(record), std::move(outer));
}

UnguardedWork::LockHold UnguardedWork::end_all_for_lock() {
  std::vector<std::shared_ptr<Record>> asked;
  {
    std::lock_guard lk(mu_);
    // Raised in the same critical section as the copy, so work is either in the copy or refused by
    // begin().
    ++locking_;
    asked = running_;
  }
  if (!asked.empty())
    kelo::log::info("kelo_core::vault_runtime_state", "a lock asks the work running on the vault to end",
                    {{"event", "vault_work_ending_for_lock"}, {"count", static_cast<std::uint64_t>(asked.size())}});
  // Outside the mutex: a stop runs the callbacks the work registered.
  for (const auto& r : asked) {
    // Set before the stop request, so a callback run by that request already sees ended_by_lock()
    // as true.
    r->by_lock.store(true);
    r->source.request_stop();
  }
  const auto self = std::this_thread::get_id();
  std::unique_lock lk(mu_);
  ended_.wait(lk, [&] {
    // Entries begun on the calling thread are left out; waiting for one that this thread must
    // itself destroy would block forever.
    return std::all_of(running_.begin(), running_.end(), [&](const auto& r) { return r->thread == self; });
  });
  return LockHold(this);
}

}  // namespace kelo_core
