/*
 * Defines the single ring that carries messages from the reader thread to the master thread, with
 * two status readers over it.
 */
#include "pipeline/message_ring.h"

#include "pipeline/entry.h"

message_ring_t g_msg_ring(true, "ring");

static_assert(kMsgRingCapacity == kMessageRingSlots, "the status values assume the ring's size");

int msg_ring_count() { return g_msg_ring.size(); }
uint64_t msg_ring_overwrites() { return g_msg_ring.overwrites(); }
