// GMime, started once for the whole program before its first use.
#pragma once

namespace qo {

// Starts GMime (g_mime_init) the first time it is called, from whichever thread calls first; every
// other call, at once or later, returns once it has been started.
void ensure_gmime();

}  // namespace qo
