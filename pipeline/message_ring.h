// The message ring: reader thread to master thread.
#pragma once

#include "pipeline/modes_message.h"
#include "pipeline/ring_buffer.h"

constexpr int kMessageRingSlots = 1024;
using message_ring_t = cRingBuffer<modes_message_t, kMessageRingSlots>;

// Built before main runs, synchronized, its csync named "ring".
extern message_ring_t g_msg_ring;
