// Stand-ins until receiver selection, the sign-up wizard and the satellite
// link are built. Selection decides only whether the station is online; no
// receiver and no output is chosen.
#include <cstdio>
#include <cstring>

#include "app/settings.h"
#include "foundation/config.h"

int setup_receiver() {
    if (std::strcmp(lc_arg("offline", "no"), "yes") == 0) {
        g_sel.online = 0;
        g_sel.offline = 1;
    } else {
        if (std::strlen(lc_arg("qorvkey", "")) <= 5 && lc_isset("qorvkey")) {
            std::fputs("kestrad --qorvkey=0123456789ABCDEF\n\n", stdout);
            return -1;
        }
        g_sel.online = 1;
    }
    g_sel.output_mode = 128;
    g_sel.feed_mode = "feed";
    return 0;
}

int signup_wizard(const char*, int) {
    std::printf("[main][e]The sign-up wizard is not available in this build\n");
    return -1;
}

int satellite_open(const char*) { return -1; }
void* satellite_command_thread(void*) { return nullptr; }
