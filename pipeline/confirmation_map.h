// The address confirmation map: DF11/17/18 messages counted per address.
// Only the master thread touches it and nothing walks it in order, but it
// is looked up for every message.
#pragma once

#include "pipeline/address_table.h"
#include "pipeline/aircraft.h"

using confirmation_map_t = address_table<confirmation_entry_t>;
