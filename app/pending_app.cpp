// Stand-in until the sign-up wizard is built.
#include <cstdio>

#include "app/settings.h"

int signup_wizard(const char*, int) {
    std::printf("[main][e]The sign-up wizard is not available in this build\n");
    return -1;
}
