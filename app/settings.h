// The program shell's own entry points beside the shared settings records.
#pragma once

#include "pipeline/settings.h"

// Console sign-up wizard; its result is the process's exit status.
int signup_wizard(const char* program, int reconfigure);
