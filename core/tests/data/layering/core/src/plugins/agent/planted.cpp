// A feature that reaches into the private headers of folders below it, one
// of them on the layer right below, one a record many features write: the
// include check must name each (their doors are the way in).
#include "plugins/notes/hiding.hpp"
#include "plugins/mcp/host_adapters.hpp"
#include "snapshot_store/store_steps.hpp"
