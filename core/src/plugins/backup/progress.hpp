// The progress of one backup operation on its way to the page.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kelo/runtime/runtime.hpp"
#include "kelo_core/backup.hpp"
#include "kelo_core/host.hpp"

namespace kelo_core::plugins::backup {

// Runs `op(sender)` while a blocking-pool task (it waits on the channel)
// emits what the sender carries as "backup://progress"; returns op's result
// once the last event is out. The channel closes when op's senders are gone.
template <class Op>
auto with_progress_forwarder(const CommandEnv& env, Op&& op) {
  namespace bc = kelo_format::backup_container;
  auto [channel, sender] = bc::make_progress_channel();
  auto forwarder = env.runtime.spawn_blocking([channel = channel, &host = env.host] {
    while (auto m = channel->recv()) host.emit(kProgressEvent, EventPayload::progress(m->done, m->total, std::string(m->phase)));
  });
  auto result = std::forward<Op>(op)(std::move(sender));
  (void)forwarder.join();
  return result;
}

}  // namespace kelo_core::plugins::backup
