/*
 * Defines the global BaseStation client list, with free functions that shut down or close all its
 * clients.
 */
#include "pipeline/basestation_clients.h"

#include "pipeline/entry.h"

cBaseStationClients g_basestation_clients;

void basestation_shutdown_clients() { g_basestation_clients.shutdown_all(); }

void basestation_close_clients() { g_basestation_clients.close_all(); }
