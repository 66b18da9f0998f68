// Between the dispatcher and the responders: the slot that holds a call's
// completion until its one answer.
#pragma once

#include <memory>

#include "desktop/ipc.hpp"

namespace desktop::detail {

std::shared_ptr<CallSlot> make_call_slot(IpcCompletion done);

}  // namespace desktop::detail
