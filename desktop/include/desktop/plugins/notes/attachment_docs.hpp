// The texts of a note's attachments in the search index, refreshed once an
// attachment's text has arrived (OCR, a transcript); the work is the core
// hooks'.
//
// Thread safety: may be called from any worker; it blocks on file reads
// (run it on the blocking pool or a task of its own).
#pragma once

#include <string_view>

namespace desktop {
class App;
}

namespace desktop::search_sync {

// Every note that embeds the attachment (from the reference map) gets its
// attachment documents from the cache again. A note that does not open is
// skipped; logs "transcript_search_docs_refreshed" after the last one,
// nothing when no note embeds the attachment or a state is not managed.
void refresh_attachment_docs_for(App& app, std::string_view attachment_id);

}  // namespace desktop::search_sync
