#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// Whether a GL renderer's name (GL_RENDERER) is a software rasteriser.
bool is_software_gl_renderer(std::string_view renderer);

// Where the display's only GL is a software rasteriser, WebKit's GL
// compositing costs a full-view composite in software for every changed
// frame, about ten times what drawing without it costs: this turns it off
// for the process and the web processes it starts, and returns the
// renderer's name. WebKit's own switches, when set, are left to decide.
// Sets the environment, so it runs before any other thread is started.
std::optional<std::string> draw_without_compositing_on_software_gl();

// Drawn without compositing (by the above or WebKit's own switch), the page
// gets classic scrollbars: overlay ones fade in and out after the pointer
// moves, a repaint every frame for a second or so, and keys typed meanwhile
// wait behind those frames. Needs GTK set up (call at the application's
// start, before any view).
void classic_scrollbars_without_compositing();

}  // namespace desktop
