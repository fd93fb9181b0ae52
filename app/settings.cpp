/*
 * Holds the single definitions of the shared settings, restart and selection globals.
 */
#include "app/settings.h"

settings_t g_settings;
std::atomic<uint8_t> g_restart{0};
selection_t g_sel;
