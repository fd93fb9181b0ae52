// What the master thread hands each decoded message to, and what it calls
// between batches. Each is defined by the part of the program that owns
// it (text outputs and flights JSON here in the pipeline, the web content
// store and the satellite link in the application shell, MLAT, the feed
// and the program clock in the service connections).
#pragma once

#include <cstdint>

#include "pipeline/aircraft.h"

#include "pipeline/text_output.h"  // the decoded text outputs

class modes_message_t;

// Flights JSON into buffer (size bytes); the length up to the final ";".
int write_flights_json(char* buffer, uint32_t now, int size);
// Hands a new flights text to the web UI's content store.
void publish_flights_json(const char* text);

bool satellite_uart_is_open();
int satellite_uplink_report();

// MLAT hook: adds the message to the next MLAT data packet when wanted.
void mlat_push_message(aircraft_t* a, const modes_message_t* msg, int64_t now);
// Feed hook, called while the feed link is up, with the aircraft map lock
// held (it may write the record).
void feed_update_aircraft(aircraft_t* a);
bool feed_link_is_up();

// Monotonic clock, whole seconds.
int64_t steady_seconds();
