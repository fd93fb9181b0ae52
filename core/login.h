// What the library says when it logs in to the collector.
#pragma once

#include <cstddef>

enum { BRONTEL_DEVICE_TYPE_INVALID = 0 };

void LOGIN_setDeviceType(int type);
void LOGIN_setUsername(const char* name);
// Test seam: forget the device type and user name.
void LOGIN_resetForTest();
// Logs in on the connection of generation `gen`: 1 logged in, 0 a send failed.
int sendDeviceId(unsigned gen);
// The position message ("7"): three big-endian doubles, escaped. `out`
// holds 50 bytes; returns the length.
size_t LOGIN_positionMessage(unsigned char* out, double lat, double lon, double alt);
// 1 sent. At login it goes out on the login's connection; otherwise (host
// threads) only when that never waits.
int LOGIN_sendPosition(double lat, double lon, double alt, bool atLogin);
