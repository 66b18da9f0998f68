// The lifecycle hooks' header without the declaration of the default
// teardown, a seam another folder defines: the check must name the seam.
#pragma once

namespace kelo::core {

class VaultLifecycleHooks {};

}  // namespace kelo::core
