// Stand-ins until the sign-up wizard and the satellite link are built.
#include <cstdio>

#include "app/settings.h"

int signup_wizard(const char*, int) {
    std::printf("[main][e]The sign-up wizard is not available in this build\n");
    return -1;
}

int satellite_open(const char*) { return -1; }
void* satellite_command_thread(void*) { return nullptr; }

// The satellite uplink comes with its issue.
#include "pipeline/master_hooks.h"

bool satellite_uart_is_open() { return false; }
int satellite_uplink_report() { return 0; }
