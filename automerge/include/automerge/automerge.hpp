// The Automerge document layer: everything a caller needs.
#pragma once

#include "automerge/document.hpp"
#include "automerge/executor.hpp"
#include "automerge/types.hpp"
