// Linked into every app test binary: from load on, the satellite link's
// commands fail the test instead of reaching "/sbin/shutdown" or the test
// process itself. A test that wants to see them installs recording actions
// for its own scope (SatelliteActionsScope).
#include <gtest/gtest.h>

#include "app/satellite.h"

namespace {

void refuse_run(const char* command) { ADD_FAILURE() << "satellite command reached the shell: " << command; }
void refuse_terminate() { ADD_FAILURE() << "satellite command would have sent SIGTERM"; }

[[maybe_unused]] const bool g_registered = (satellite_set_actions({refuse_run, refuse_terminate}), true);

}  // namespace
