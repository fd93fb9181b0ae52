// libbrontel: filters the receiver's frames and streams them to the
// collector. The host program drives it through these static operations:
// init() once, then enable(); frames and GPS updates while enabled; disable()
// to stop, and enable() again to restart.
#pragma once

#include <iosfwd>

// Frame kinds, by the character code the host passes.
enum MessageType_T {
    MESSAGE_TYPE_MODE_AC = '1',       // 9 bytes: 6 timestamp, 1 signal, 2 message
    MESSAGE_TYPE_MODE_S_SHORT = '2',  // 14 bytes: 6 timestamp, 1 signal, 7 message
    MESSAGE_TYPE_MODE_S_LONG = '3',   // 21 bytes: 6 timestamp, 1 signal, 14 message
};

enum GpsTimeStatus_t {
    GPS_TIME_NONE = 0,
    GPS_TIME_NO_FIX = 1,  // GPS time without a position fix
    GPS_TIME_FIX = 2,     // GPS time with a position fix
};

class __attribute__((visibility("default"))) Brontel {
public:
    // 1 when every component initialised, 0 otherwise.
    static int init();
    // 3 once the serial number is known; without one the process ends.
    static int configure();
    // 1 when every component started, 0 otherwise.
    static int enable();
    static void disable();
    static void setGpsTimeStatus(GpsTimeStatus_t status);
    static void setGpsPosition(double latitude, double longitude, double altitude);
    // Copies the frame before returning; the host keeps its buffer.
    static void output_message(const unsigned char* bytes, MessageType_T type);
    // Both streams must outlive every later call into the library.
    static void setLogStreams(std::ostream& out, std::ostream& err);
};
