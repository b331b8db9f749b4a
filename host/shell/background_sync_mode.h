#pragma once

namespace korvel::host {

// `korvel --korvel-background-sync`: no window, no single-instance lock and
// no frame. Loads the application module, runs its background work
// "korvel.sync" with the platform channel answered as in the main instance,
// and returns the process exit code: 0 when done, 75 (EX_TEMPFAIL) when the
// work should be tried again later.
int runBackgroundSync(int argc, char* argv[]);

}  // namespace korvel::host
