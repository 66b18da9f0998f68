/*
 * Gives the shell's error kinds their names and supplies window operations built on the registry's
 * own lookups, such as gathering position and size into one result.
 */
#include "desktop/shell_interface.hpp"

#include "kelo_core/host.hpp"

namespace desktop {

// Window labels follow the same rule as event names.
bool is_valid_window_label(std::string_view label) noexcept { return kelo_core::is_deliverable_event_name(label); }

std::string_view to_string(CaptureFailureKind e) noexcept {
  static constexpr std::string_view names[] = {KELO_CAPTURE_FAILURE_KINDS(KELO_ENUM_NAME)};
  // The value is the index, so the enumerators must count up from zero in the order of the list.
  return names[static_cast<std::size_t>(e)];
}

std::string_view to_string(WindowError e) noexcept {
  return KELO_ENUM_NAMES(WindowError, KELO_WINDOW_ERROR_KINDS).name(e, "InvalidLabel");
}

kelo::Result<WindowFacts, WindowError> WindowRegistry::window_facts(std::string_view label) const {
  if (!find_window(label)) return kelo::err(WindowError::NotFound);
  WindowFacts facts;
  // A position or size that cannot be read leaves its field as it was initialised; only an unknown
  // label fails the call.
  if (auto p = window_position(label)) facts.inner_position = *p;
  if (auto s = window_size(label)) facts.inner_size = *s;
  return facts;
}

kelo::Result<void, WindowError> WindowRegistry::toggle_maximize(std::string_view label) {
  if (!find_window(label)) return kelo::err(WindowError::NotFound);
  // A known window still gets an error here, but a different one from an unknown label.
  return kelo::err(WindowError::Backend);
}

kelo::Result<void, WindowError> WindowRegistry::start_dragging(std::string_view label) {
  if (!find_window(label)) return kelo::err(WindowError::NotFound);
  return kelo::err(WindowError::Backend);
}

}  // namespace desktop
