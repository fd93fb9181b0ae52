// The GPS supervision step and the GPS-only thread.
//
// Timing. The client reads for one second per step (the poll paces both
// threads). GPS time that stops arriving for 30 seconds (120 while it is
// not valid) drops the connection; the age restarts at the drop, so a
// silent receiver is retried at that pace. A fix missing for 120 seconds is
// reported every 120 seconds, with the antenna state while connected.
#include "service/gps_supervision.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/config.h"
#include "foundation/monitor.h"
#include "foundation/util.h"
#include "pipeline/master_services.h"
#include "pipeline/settings.h"
#include "service/entry.h"
#include "service/feed_client.h"
#include "service/gps_time.h"
#include "service/mlat.h"
#include "service/program_clock.h"
#include "service/service_link.h"

namespace {

constexpr int kConnectTimeoutS = 2;
// After a failed connect the step sleeps before it returns: 30 seconds in the GPS-only thread, 5
// in the MLAT thread.
constexpr unsigned kRetryGpsOnlyS = 30;
constexpr unsigned kRetryMlatS = 5;
constexpr int64_t kTimeAgeValidS = 30;
constexpr int64_t kTimeAgeInvalidS = 120;
constexpr int64_t kStatusEveryS = 30;
constexpr int64_t kNoFixS = 120;

// A receiver's fix outside the earth's coordinates (or not a number at
// all) is no position.
bool usable_fix(double lat, double lon) {
    // NaN fails isfinite. A latitude of 91.0 or a longitude of -180.5 is refused, while 0,0
    // passes.
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0;
}

}  // namespace

gps_supervision_t::gps_supervision_t(gps_thread_kind k) : kind(k) {
    gps.protocol = g_sel.gps_nmea;
    gps.time_callback = gps_time_update;
    // Set before the first step, because connect uses the client's port.
    gps.port = mlat_hooks().gps_port;
}

bool gps_supervision_step(gps_supervision_t& s) {
    Monitor* mon = Monitor::instance();
    cGps& gps = s.gps;
    // A connect attempt returns false whether or not it succeeds: polling begins with the next
    // step, and only a failure sleeps.
    if (gps.socket < 0) {
        if (gps.connect(lc_arg("gps-ip", "127.0.0.1"), kConnectTimeoutS) == 0) {
            std::printf("[gps][i]Connected to the GPS receiver\n");
        } else {
            std::printf("[gps][w]Could not connect to the GPS receiver\n");
            mlat_sleep(s.kind == gps_thread_kind::gps_only ? kRetryGpsOnlyS : kRetryMlatS);
        }
        return false;
    }

    // The clock is read before the poll, so every interval below is measured from the start of the
    // step.
    const int64_t now = static_cast<int64_t>(clock_now());
    // Times decoded during this poll reach gps_time_update through the callback before the age is
    // checked.
    gps.poll(static_cast<unsigned>(mlat_wait(1)));

    if (gps_time_age() >= (gps_time_valid() ? kTimeAgeValidS : kTimeAgeInvalidS)) {
        std::printf("[gps][e]No time update for 30/120 seconds or more, disconnecting from GPS\n");
        gps_time_lost();
        gps.close();
        // Cleared so that the first position after a reconnect is announced again.
        s.had_position = false;
        return true;
    }

    // This needs strictly more than 30 seconds. last_status starts at 0, so the first report waits
    // until the clock passes 30.
    if (now - s.last_status > kStatusEveryS) {
        std::string text;
        gps.status_text(text, ';');
        mon->set("gps-status", text);
        s.last_status = now;
    }

    double lat = 0, lon = 0, alt = 0;
    if (gps.get_position(&lat, &lon, &alt) && usable_fix(lat, lon) && gps.has_time()) {
        s.lat = lat;
        s.lon = lon;
        s.altitude = alt;
        if (!s.had_position) {
            std::printf("[gps][i]New position: %4.2f,%4.2f,%4.1f,%s\n", lat, lon, alt, gps.time_text());
            if (s.kind == gps_thread_kind::mlat) mon->set("mlat_problem", "trying-to-connect");
        }
        mon->set("gps-latitude", lat);
        mon->set("gps-longitude", lon);
        mon->set("gps-altitude", alt);
        mon->set("gps-last-update", static_cast<long long>(now));
        mon->set("gps-antenna-connected", gps.antenna_present);
        mon->set("gps-antenna-shorted", gps.antenna_shorted);
        if (s.kind == gps_thread_kind::gps_only && (feed_mobile_flag() != 0 || s.offline))
            set_receiver_position(static_cast<float>(lat), static_cast<float>(lon), static_cast<float>(alt));
        s.last_no_fix = now;
        s.had_position = true;
    } else if (s.had_position) {
        std::printf("[gps][w]Position invalid\n");
        mon->set("mlat_problem", "gps-invalid-position");
        s.had_position = false;
    } else if (now - s.last_no_fix > kNoFixS) {
        if (s.last_no_fix != 0) {
            std::printf("[gps][w]No GPS fix/time for more than 120 seconds\n");
            if (s.kind == gps_thread_kind::gps_only) gps_time_invalidate();
        }
        // poll can close the socket on an error or on silence, so the antenna state is reported
        // only while connected.
        if (gps.socket >= 0) {
            if (!gps.antenna_present) std::printf("[gps][e]GPS antenna disconnected\n");
            if (gps.antenna_shorted) std::printf("[gps][e]GPS antenna/input shorted\n");
        }
        s.last_no_fix = now;
    }
    return false;
}

void* mlat_thread_gps_only(void*) {
    gps_supervision_t s(gps_thread_kind::gps_only);
    s.offline = offline_argument();
    Monitor* mon = Monitor::instance();
    mon->set("mlat-started", "NO");
    mon->set("mlat-ok", "NO");
    util::set_thread_name("mlat_thread_gps_only");
    while (g_settings.running) gps_supervision_step(s);
    mon->set("mlat-started", "FINISHED");
    s.gps.close();
    mlat_deactivate(true);
    return nullptr;
}
