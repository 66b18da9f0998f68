// The attachment: scheme, through which the application's own webviews show
// attachments. Only the main window, the PDF export view and note windows may
// read it; everything else, and every request while no vault is unlocked, is
// refused. The content is decrypted per request with a copy of the keys that
// is wiped once the answer is built, and no vault lock is held meanwhile.
//
// Thread safety: `handle` may be called from any thread and returns at once;
// `respond` runs once, on a blocking-pool thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kelo_core/attachments.hpp"

namespace desktop {

class App;

inline constexpr std::string_view kAttachmentScheme = "attachment";

// "main", "pdf-export", or any label starting "note-"; byte for byte.
bool attachment_label_allowed(std::string_view label) noexcept;

// The whole answer to one request, synchronously (blocking file reads).
kelo_core::plugins::attachments::SchemeResponse attachment_scheme_response(App& app, std::string_view label,
                                                                           std::string_view uri);

using AttachmentResponder = std::function<void(kelo_core::plugins::attachments::SchemeResponse)>;
// Answers on the blocking pool, since a response decrypts up to 64 MiB.
// A request the pool cannot take is answered 500 in place.
void handle_attachment_request(App& app, std::string label, std::string uri, AttachmentResponder respond);

}  // namespace desktop
