#include "core/login.h"

#include "util/log.h"

namespace {
int deviceType = BRONTEL_DEVICE_TYPE_INVALID;
}

void LOGIN_setDeviceType(int type) {
    BRONTEL_ASSERT(deviceType == BRONTEL_DEVICE_TYPE_INVALID);
    BRONTEL_ASSERT(type != BRONTEL_DEVICE_TYPE_INVALID);
    deviceType = type;
}

void LOGIN_setUsername(const char*) {}
int sendDeviceId() { return 0; }
// Placeholder until the connection exists: nothing can be sent yet.
int LOGIN_sendPosition(double, double, double) { return 0; }
void LOGIN_resetForTest() { deviceType = BRONTEL_DEVICE_TYPE_INVALID; }
