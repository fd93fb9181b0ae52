// The program shell's own entry points beside the shared settings records.
#pragma once

#include "pipeline/settings.h"

// Console sign-up wizard; its result is the process's exit status.
int signup_wizard(const char* program, int reconfigure);

// Opens the satellite modem line; a descriptor, or -1.
int satellite_open(const char* device);
void* satellite_command_thread(void*);
