#include "desktop/shell_interface.hpp"

#include "kelo_core/host.hpp"

namespace desktop {

// Window labels follow the same rule as event names.
bool is_valid_window_label(std::string_view label) noexcept { return kelo_core::is_deliverable_event_name(label); }

std::string_view to_string(WindowError e) noexcept {
  return KELO_ENUM_NAMES(WindowError, KELO_WINDOW_ERROR_KINDS).name(e, "InvalidLabel");
}

}  // namespace desktop
