// Internal view of the exported layer's global state, for the engine's own tests, and the
// teardown that the library a host opens runs when it is unloaded.
#pragma once

#include "tallowmarch/core.h"

namespace tallowmarch {
class TallowmarchSession;

// The session the exports hold, or null. Not synchronised: only for single-threaded tests.
TallowmarchSession* ExportedSessionForTesting();
}  // namespace tallowmarch

extern "C" {
// The host closed the library it opened (or the process ends): stops and destroys the session
// as a shutdown does, turning other calls away meanwhile, and forgets the host's log callback.
// The engine stays mapped and can be initialised again.
TALLOWMARCH_API void tallowmarch_engine_release_at_unload(void);
}
