// Stand-ins until the reader, master and output servers are built. No
// receiver is ever chosen yet, so none of these threads is started.
#include "pipeline/entry.h"

void* th_master_tcp(void*) { return nullptr; }
void* th_reader(void*) { return nullptr; }
void* th_basestation(void*) { return nullptr; }
void* th_socket_server(void*) { return nullptr; }
void basestation_close_clients() {}
