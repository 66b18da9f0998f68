#include "desktop/app_dirs.hpp"
#include "desktop/logging.hpp"
#include "desktop/shell.hpp"

int main(int argc, char** argv) {
  // Logging comes first, before anything else can log; the sink is kept for
  // the life of the process.
  static const auto log_sink = desktop::logging::init(desktop::resolve_app_dirs());
  return desktop::run_shell(argc, argv);
}
