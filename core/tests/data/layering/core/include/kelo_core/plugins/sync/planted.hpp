// A public header of the sync feature that belongs to none of its rooms: the
// include check must name it.
#pragma once
