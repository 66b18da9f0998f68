// The OCR backlog: after each unlock, the PDF and image attachments of the
// open vault that have no cached text are extracted one at a time in the
// background, each result cached, the notes that embed it re-indexed, and
// progress reported as "ocr-backlog-progress" {"remaining", "done"}.
//
// A run stops when it sees the vault locked or another vault unlocked, the
// item in flight too: its extraction ends at its next image or text line
// and its result is dropped (the item waits for the next unlock). Whether
// an attachment is still waiting is decided by the absence of its cache
// entry, so nothing is kept between runs.
//
// Thread safety: `spawn` may be called from any thread; `drain_backlog`
// blocks its caller (it runs as one task) and runs each extraction on the
// blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "desktop/plugins/attachment_extractors.hpp"

namespace kelo::runtime {
class Runtime;
}
namespace kelo_core {
class HostCtx;
struct VaultRuntimeState;
}  // namespace kelo_core
namespace kelo_format {
class VaultIo;
}

namespace desktop {

class App;

namespace ocr_queue {

inline constexpr std::string_view kProgressEvent = "ocr-backlog-progress";

struct BacklogEnv {
  kelo::runtime::Runtime& rt;
  const kelo_core::HostCtx& host;
  kelo_core::VaultRuntimeState& state;
  const kelo_format::VaultIo& io;
  const AttachmentExtractors& extractors;
  // The search documents of the notes embedding the attachment (hex id).
  std::function<void(std::string_view)> refresh_docs;
  std::function<void()> persist_search_index;
  std::function<void(std::uint64_t remaining, std::uint64_t done)> progress;
};

// {"remaining":r,"done":d}.
std::string progress_json(std::uint64_t remaining, std::uint64_t done);

void drain_backlog(const BacklogEnv& env);

// One detached run over the application's managed states; nothing when the
// vault session is not managed.
void spawn(App& app);

}  // namespace ocr_queue
}  // namespace desktop
