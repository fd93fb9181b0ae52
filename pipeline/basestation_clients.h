// The BaseStation client list: up to 16 sockets that receive every message
// as an SBS-1 packet. The listener (th_basestation) appends and watches
// them; the master thread sends to them (see cClientList: it never waits on
// a client); shutdown closes them all.
#pragma once

#include <cstdint>

#include "pipeline/client_list.h"

class cBaseStationClients : public cClientList {
public:
    static constexpr int kMaxClients = 16;

    cBaseStationClients() : cClientList("basestation", kMaxClients, report::basestation) {}

    // Sends the packet to every client, or keeps it for a client whose
    // socket is full; a client that has gone or cannot keep up is dropped.
    void send_all(const uint8_t* bytes, int len) { broadcast(bytes, static_cast<size_t>(len)); }
};

extern cBaseStationClients g_basestation_clients;
