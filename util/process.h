// Process-level helpers offered to a host that runs the library as a daemon.
#pragma once

// For the super-user only: becomes "nobody" (65534 when it cannot be looked
// up) and changes to /tmp. 1 when privileges were dropped, 0 when there was
// nothing to do, -1 on failure.
int UTIL_dropPrivileges();

// Blocks SIGINT for the calling thread, waits for it, restores the mask.
void UTIL_waitForSignal();

// Uniform in 0..n-1 for n >= 1, drawn from rand() without modulo bias.
unsigned UTIL_randomIndex(unsigned n);
