// Library-internal view of the facade's state, for the tests.
#pragma once

// Stops and forgets everything, as if the library had just been loaded.
void BRONTEL_resetForTest();
bool BRONTEL_enabled();
