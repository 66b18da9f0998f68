// Keeping what the program touches on the person's behalf out of the
// desktop's recently used list (recently-used.xbel, which every other
// program shows and which outlives a lock): GTK's file chooser adds the
// files and folders picked in it, and its print-to-file backend adds the
// file a print wrote, here the temporary a PDF export is written to before
// it is moved into place. Both add some of it only after the dialog has
// answered or the print has finished, so taking an entry out once is not
// enough. GTK's thread only.
#pragma once

#include <string>

namespace desktop::recent_files {

// Takes `uri` out of the list now if it is there, and again whenever it
// shows up there in the next few seconds.
void keep_out(const std::string& uri);

}  // namespace desktop::recent_files
