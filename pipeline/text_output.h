// Decoded text outputs of the master thread: BaseStation text records for
// the "bs" clients, and CSV field lines for debugging on standard output.
#pragma once

struct aircraft_t;
class modes_message_t;

// Whether the text records go anywhere: standard output, or a "bs" client.
bool text_output_listening();
// DF 255 announces the removal of the aircraft.
void output_basestation_text(aircraft_t* ac, int df);
void output_csv_fields(aircraft_t* ac, const modes_message_t* msg);

// Between these two calls the records for the "bs" clients go out together
// (see cClientList::hold): the master thread holds the records of a batch.
void text_output_hold();
void text_output_release();

// The process-wide aircraft number of the BaseStation records (tests).
void reset_basestation_numbers();
