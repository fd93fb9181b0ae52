// What the library says when it logs in to the collector.
#pragma once

enum { BRONTEL_DEVICE_TYPE_INVALID = 0 };

void LOGIN_setDeviceType(int type);
void LOGIN_setUsername(const char* name);
// Test seam: forget the device type and user name.
void LOGIN_resetForTest();
// 1 logged in, 0 a send failed.
int sendDeviceId();
// Sends the position message; 1 sent, 0 failed.
int LOGIN_sendPosition(double lat, double lon, double alt);
