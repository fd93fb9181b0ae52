/*
 * Implements the library's static entry points over a set of registered components. init registers
 * the components and initialises them once. enable clears pending GPS data and buffered frames,
 * then starts the components; disable stops them and then closes the sockets. Between enable and
 * disable, output_message wraps each accepted frame as an escaped Beast frame in a pooled buffer.
 * Atomic flags shared with the host's threads gate every step.
 */
#include "radarcape/lib/brontel.h"

#include <atomic>

#include "core/beast.h"
#include "core/buf.h"
#include "core/login.h"
#include "core/net.h"
#include "core/relay.h"
#include "radarcape/lib/facade.h"
#include "radarcape/lib/filter.h"
#include "radarcape/lib/gps.h"
#include "util/cfg.h"
#include "util/comp.h"
#include "util/log.h"
#include "util/serial.h"

namespace {

const char kMod[] = "Brontel";
constexpr int kDeviceType = 4;

// Read by every host thread that hands over frames.
std::atomic<bool> configured{false};
std::atomic<bool> enabled{false};
std::atomic<int> g_gpsStatus{GPS_TIME_NONE};
// Whether the components came up: starting after a failed init would find
// nothing to start and leave frames going into unconstructed pools.
std::atomic<bool> g_initOk{false};

}  // namespace

int Brontel::init() {
    COMP_register(&TB_comp);
    COMP_register(&RELAY_comp);
    COMP_register(&FILTER_comp);
    COMP_resolve();
    LOGIN_setDeviceType(kDeviceType);
    CFG_applyDefaults();
    GPS_init();
    configure();
    COMP_setQuiet(true);
    int ok = COMP_initAll();
    // enable checks this flag, so after a failed init every later enable returns 0 without
    // starting anything.
    g_initOk.store(ok == 1);
    return ok;
}

int Brontel::configure() {
    // A missing serial number is only logged here: configured is still set, and SERIAL_KNOWN is
    // returned either way.
    if (SERIAL_get(nullptr) != SERIAL_KNOWN)
        LOG_write(LOG_EMERG, kMod, "No serial number configured");
    configured.store(true);
    return SERIAL_KNOWN;
}

int Brontel::enable() {
    if (!configured.load()) LOG_write(LOG_EMERG, kMod, "Feeder could not be initialized properly");
    if (!g_initOk.load()) return 0;
    synced.store(g_gpsStatus.load() != GPS_TIME_NONE);
    // Pending GPS data and frames buffered before this start are discarded.
    GPS_clearPending();
    BUF_flushAll();
    int ok = COMP_startAll();
    // enabled is set even when a component failed to start, so frames are still accepted.
    enabled.store(true);
    return ok;
}

void Brontel::disable() {
    if (!enabled.load()) return;
    COMP_stopAll(COMP_last());
    // Only now, with every thread joined, can no thread still use them.
    NET_closeSockets();
    enabled.store(false);
}

void Brontel::setGpsTimeStatus(GpsTimeStatus_t status) {
    g_gpsStatus.store(status);
    synced.store(status != GPS_TIME_NONE);
    GPS_setFix(status == GPS_TIME_FIX);
}

void Brontel::setGpsPosition(double latitude, double longitude, double altitude) {
    GPS_setPosition(latitude, longitude, altitude);
}

void Brontel::output_message(const unsigned char* bytes, MessageType_T type) {
    if (!configured.load(std::memory_order_relaxed) || !enabled.load(std::memory_order_relaxed))
        return;
    size_t len;
    switch (type) {
    case MESSAGE_TYPE_MODE_AC: len = 9; break;
    case MESSAGE_TYPE_MODE_S_SHORT: len = 14; break;
    case MESSAGE_TYPE_MODE_S_LONG: len = 21; break;
    default: return;
    }
    // bytes[7] is the first message byte, after 6 timestamp bytes and 1 signal byte; the filter
    // decides on it together with the type.
    if (!FILTER_accept(static_cast<unsigned char>(type), bytes[7])) return;
    buf_frame_t* out = BUF_newFrame();
    BRONTEL_ASSERT(out);
    out->data[0] = BEAST_ESC;
    out->data[1] = static_cast<unsigned char>(type);
    // The length is what BEAST_escape reports for the escaped payload, plus the escape byte and
    // the type byte.
    out->len = static_cast<uint32_t>(BEAST_escape(out->data + 2, bytes, len) + 2);
    BUF_commitFrame(out);
}

void Brontel::setLogStreams(std::ostream& out, std::ostream& err) { LOG_setStreams(out, err); }

void BRONTEL_resetForTest() {
    // Disable runs first, so the components are stopped before anything is torn down.
    Brontel::disable();
    destruct();
    COMP_unregisterAll();
    CFG_unregisterAll();
    COMP_setQuiet(false);
    LOGIN_resetForTest();
    SERIAL_forget();
    configured.store(false);
    enabled.store(false);
    g_initOk.store(false);
    g_gpsStatus.store(GPS_TIME_NONE);
}

bool BRONTEL_enabled() { return enabled.load(); }
