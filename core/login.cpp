// The login: device id and version, serial number, position, user name.
// Each message goes out whole; any failed send fails the login.
#include "core/login.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/beast.h"
#include "core/bytes.h"
#include "core/net.h"
#include "radarcape/lib/gps.h"
#include "util/log.h"
#include "util/serial.h"

namespace {

const char kMod[] = "LOGIN";

// Once per connection, which the collector may end at once every time.
LOG_site_t g_device_line, g_serial_line, g_failed_line;
// Parsed once into g_version by getVersion; the assertions require each part to be digits followed
// by '.' or, for the last, the end of the string.
const char kVersion[] = "2.1.4";
constexpr size_t kUserField = 40;

int deviceType = BRONTEL_DEVICE_TYPE_INVALID;
// Up to 40 name bytes and a terminator; all zeros means no username message is sent.
char g_user[kUserField + 1];
unsigned g_version[3];
bool g_haveVersion = false;
// The connection the running login speaks on (relay thread only).
unsigned g_loginGen = 0;

// Reads one decimal part and moves ver past its separator, so "2.1.4" yields 2, 1 and 4 over three
// calls; after the last call ver is not read again.
unsigned parse_part(const char*& ver, char sep) {
    char* end = nullptr;
    unsigned long v = strtoul(ver, &end, 10);
    if (sep == '.')
        BRONTEL_ASSERT(end != ver && *end == '.');
    else
        BRONTEL_ASSERT(end != ver && *end == '\0');
    ver = end + 1;
    return static_cast<unsigned>(v);
}

void getVersion() {
    if (g_haveVersion) return;
    const char* ver = kVersion;
    g_version[0] = parse_part(ver, '.');
    g_version[1] = parse_part(ver, '.');
    g_version[2] = parse_part(ver, '\0');
    g_haveVersion = true;
}

// 0x1a, the type and the escaped payload; returns the message length.
size_t build(unsigned char* out, char type, const unsigned char* payload, size_t len) {
    out[0] = BEAST_ESC;
    out[1] = static_cast<unsigned char>(type);
    // Callers give out 2 plus twice the payload length for the escaped payload.
    return 2 + BEAST_escape(out + 2, payload, len);
}

}  // namespace

void LOGIN_setDeviceType(int type) {
    BRONTEL_ASSERT(deviceType == BRONTEL_DEVICE_TYPE_INVALID);
    BRONTEL_ASSERT(type != BRONTEL_DEVICE_TYPE_INVALID);
    deviceType = type;
}

void LOGIN_setUsername(const char* name) {
    memset(g_user, 0, sizeof g_user);
    if (!name) return;
    // A too-long name leaves g_user all zeros, so the login sends no username rather than a cut
    // one.
    if (strlen(name) > kUserField) {
        LOG_printf(LOG_WARN, kMod, "Username '%s' is too long, not sending any", name);
        return;
    }
    // No terminator is copied; the memset above already zeroed the rest.
    memcpy(g_user, name, strlen(name));
}

void LOGIN_resetForTest() {
    deviceType = BRONTEL_DEVICE_TYPE_INVALID;
    memset(g_user, 0, sizeof g_user);
}

size_t LOGIN_positionMessage(unsigned char* out, double lat, double lon, double alt) {
    unsigned char p[24];
    put_be_double(p, lat);
    put_be_double(p + 8, lon);
    put_be_double(p + 16, alt);
    return build(out, '7', p, sizeof p);
}

int LOGIN_sendPosition(double lat, double lon, double alt, bool atLogin) {
    unsigned char msg[2 + 2 * 24];
    size_t n = LOGIN_positionMessage(msg, lat, lon, alt);
    // At login it goes only to the connection recorded by sendDeviceId, so after a reconnect it
    // sends nothing and returns 0; otherwise NET_trySend gives up rather than wait on the send
    // lock or a full socket.
    return atLogin ? NET_sendGen(g_loginGen, msg, n) : NET_trySend(msg, n);
}

int sendDeviceId(unsigned gen) {
    BRONTEL_ASSERT(deviceType != BRONTEL_DEVICE_TYPE_INVALID);
    // Recorded first so that positions sent with atLogin during this login target the same
    // connection.
    g_loginGen = gen;
    getVersion();
    unsigned char msg[2 + 2 * kUserField];
    unsigned char p[kUserField];
    bool ok = true;

    // A 16-byte payload: device type, then the three version parts, each a big-endian 32-bit word.
    put_be32(p, static_cast<uint32_t>(deviceType));
    put_be32(p + 4, g_version[0]);
    put_be32(p + 8, g_version[1]);
    put_be32(p + 12, g_version[2]);
    size_t n = build(msg, 'A', p, 16);
    LOG_repeated(&g_device_line, LOG_INFO, kMod, "Sending Device ID %u, Version %u.%u.%u",
                 static_cast<unsigned>(deviceType), g_version[0], g_version[1], g_version[2]);
    ok = NET_sendGen(gen, msg, n);

    if (ok) {
        uint32_t serial = 0;
        // A missing serial is logged, but the login goes on with whatever serial holds.
        if (SERIAL_get(&serial) != SERIAL_KNOWN) LOG_write(LOG_EMERG, kMod, "No serial number configured");
        put_be32(p, serial);
        n = build(msg, '5', p, 4);
        LOG_repeated(&g_serial_line, LOG_INFO, kMod, "Sending Serial Number %d", static_cast<int>(serial));
        ok = NET_sendGen(gen, msg, n);
    }
    // Each step runs only while every earlier send succeeded; the first failure skips the rest.
    if (ok) ok = GPS_sendAtLogin() != 0;
    if (ok && g_user[0]) {
        size_t len = strnlen(g_user, sizeof g_user);
        if (len > kUserField)
            LOG_printf(LOG_WARN, kMod, "Username '%s' will be truncated to %u characters", g_user,
                       static_cast<unsigned>(kUserField));
        memset(p, 0, sizeof p);
        memcpy(p, g_user, len > kUserField ? kUserField : len);
        // The username field is always 40 bytes, zero-padded after the name.
        n = build(msg, 'C', p, kUserField);
        LOG_printf(LOG_INFO, kMod, "Sending Username '%.*s'", static_cast<int>(kUserField), g_user);
        ok = NET_sendGen(gen, msg, n);
    }
    if (!ok) LOG_repeated(&g_failed_line, LOG_WARN, kMod, "Login failed");
    return ok ? 1 : 0;
}
