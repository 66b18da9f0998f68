// The thread the page bridge hands its calls to: a call's message is parsed
// (it may be as long as the size bound allows) and the call checked and
// dispatched there, never on the GTK thread, so no page can stall the
// windows. One thread keeps a window's calls in the order they were sent.
//
// Thread safety: post and quiesce from any thread; destroy on a thread that
// no job waits for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace desktop {

class BridgeWorker {
 public:
  BridgeWorker();
  ~BridgeWorker();  // runs the jobs still queued, then joins the thread
  BridgeWorker(const BridgeWorker&) = delete;
  BridgeWorker& operator=(const BridgeWorker&) = delete;

  void post(std::move_only_function<void()> job);

  // Returns once the job running at the call (if any) has finished; jobs
  // started later are not waited for. `pump` runs between checks, so a job
  // that waits for the calling thread can still finish.
  void quiesce(const std::function<void()>& pump);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stop_ = false;
  bool running_ = false;
  std::uint64_t started_ = 0;  // jobs begun so far
  std::thread thread_;
};

}  // namespace desktop
