// The gate is part of the sync door: the desktop makes, installs and manages it.
#pragma once

#include "kelo_core/plugins/sync/proxy_gate.hpp"
