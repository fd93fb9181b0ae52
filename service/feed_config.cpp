// The feed configuration: its download from the feed web host and its
// application across the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/build_info.h"
#include "foundation/char_reader.h"
#include "foundation/config.h"
#include "foundation/http_reader.h"
#include "foundation/monitor.h"
#include "foundation/util.h"
#include "pipeline/decoder.h"
#include "pipeline/master_services.h"
#include "pipeline/settings.h"
#include "service/feed_client.h"
#include "service/service_link.h"

namespace {

constexpr int kBodyMax = 8191;  // a body this long or longer is refused
constexpr size_t kPathMax = 8191;

bool is_text(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A flag of the document: set when its text reads as the decimal 1.
uint8_t flag(cjsonnode* n, const char* key) { return std::strtol(n->node_text(key, 0), nullptr, 10) == 1 ? 1 : 0; }

// A number of the document into *v: `absent` when the key is missing, holds
// no scalar or an empty text; false, leaving *v, when its text is no finite
// number.
bool read_number(cjsonnode* n, const char* key, float absent, float* v) {
    cjsonnode* c = n->find(key);
    if (c == nullptr || c->text == nullptr || c->text[0] == '\0') {
        *v = absent;
        return true;
    }
    return util::finite_float(c->text, v);
}

// The reply may come over plain HTTP: a number in it that is no finite
// number leaves the value the program holds, `held`.
float number(cjsonnode* n, const char* key, float absent, float held) {
    float v = held;
    read_number(n, key, absent, &v);
    return v;
}

// A port from the document; anything outside 1-65535 is no port.
uint16_t port_number(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return end != text && v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

void append_query_value(std::string* out, const char* value) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char* p = value != nullptr ? value : ""; *p != 0; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c > 0x20 && c < 0x7F) {
            *out += static_cast<char>(c);
        } else {
            *out += '%';
            *out += kHex[c >> 4];
            *out += kHex[c & 15];
        }
    }
}

void publish(const char* key, const char* value) {
    if (Monitor* m = feed_monitor()) m->set(key, value);
}

void publish_failure(const char* info) {
    publish("feed_last_config_result", "error");
    if (info != nullptr) publish("feed_last_config_info", info);
}

void set_server(feed_server_t* e, const char* host, uint16_t port) {
    util::safe_strncpy(e->host, host, sizeof e->host);
    e->port = port;
}

void fill_servers(cjsonnode* feed, feed_server_list_t* list) {
    list->current = 0;
    set_server(&list->entries[0], feed->node_text("server", 0), port_number(feed->node_text("port", 0)));
    list->count = 1;
    cjsonnode* alt = feed->node("server_alt");
    if (alt->type != cjsonnode::kArray) return;
    for (cjsonnode* m = alt->first; m != nullptr && list->count < feed_server_list_t::kMax; m = m->next) {
        // A refused member leaves its entry to the next one.
        feed_server_t* e = &list->entries[list->count];
        set_server(e, m->node_text("server", 0), port_number(m->node_text("port", 0)));
        if (e->port != 0 && static_cast<unsigned char>(e->host[0]) > ' ') ++list->count;
    }
}

void print_update_banner(cjsonnode* update) {
    static const char kStars[] = "[feed][i]******************************************\n";
    std::fputs(kStars, stdout);
    // The reply may come over plain HTTP: its texts are shown, never obeyed.
    const std::string version = util::printable_text(update->node_text("version", 0));
    std::printf("[feed][i]New version is available: %s\n", version.c_str());
    std::printf("[feed][i]%s\n", util::printable_text(update->node_text("info", 0)).c_str());
    std::fputs(kStars, stdout);
}

void apply_reference_points(cjsonnode* airports) {
    if (airports->count <= 0) return;
    for (cjsonnode* m = airports->first; m != nullptr; m = m->next) {
        // No earlier point stands in for a broken coordinate, and a 0 for
        // it would make up an airport on the equator or the prime meridian:
        // such a point is left out.
        float lat = 0, lon = 0;
        if (!read_number(m, "lat", 0, &lat) || !read_number(m, "lon", 0, &lon)) continue;
        g_decoder.add_reference_point(m->name != nullptr ? m->name : "", lat, lon);
    }
    g_decoder.activate_reference_points();
}

}  // namespace

std::string feed_request_suffix() {
    std::string s = "&system=";
    if (g_sel.mlat) s += "&mlat=1";
    s += "&os=";
    append_query_value(&s, get_build_os());
    s += "&v=";
    append_query_value(&s, get_version());
    if (g_sel.mlat_without_gps) s += 'M';
    s += "&rx=";
    append_query_value(&s, lc_arg("receiver", g_sel.builtin_system ? g_settings.receiver_name : "unknown"));
    if (g_sel.piaware > 0 && g_sel.piaware <= 9) {
        s += "&pa=";
        s += static_cast<char>('0' + g_sel.piaware);
    }
    return s;
}

std::string feed_request_path(const char* key, const char* suffix) {
    std::string p = "/key.php?key=";
    append_query_value(&p, key);
    p += "&version=";
    p += feed_version();
    p += suffix != nullptr ? suffix : "";
    p += "&receiver=";
    append_query_value(&p, lc_arg("receiver", "unknown"));
    if (p.size() > kPathMax) p.resize(kPathMax);
    return p;
}

int feed_download_config(const char* key, cjsonnode** feed, cjson* doc, const char* suffix) {
    if (Monitor* m = feed_monitor()) m->set("feed_last_config_attempt", static_cast<long long>(feed_clock()));
    const std::string path = feed_request_path(key, suffix);
    const char* connect_host = std::getenv("QORVAUTHIP");
    const char* port_text = std::getenv("QORVAUTHPORT");
    const int port = port_text != nullptr ? static_cast<uint16_t>(std::strtol(port_text, nullptr, 10)) : 80;
    const int timeout = feed_hooks().http_timeout_s;

    // Room for the terminator read_body writes after the last byte.
    std::vector<char> body(kBodyMax + 1);
    {
        nPP::cHTTPReader reader;
        reader.set_timeout(timeout, 0);
        // A host that sends its reply a byte at a time must not hold the
        // thread, nor a stop.
        reader.set_deadline_ms(feed_hooks().download_deadline_ms);
        reader.set_stop(feed_stopping);
        // A head that timed out or was cut off is no reply either.
        if (reader.request(kServiceFeedWebHost, path.c_str(), connect_host, nullptr, 0, port, timeout) != 0) {
            std::printf("ERROR\n[e]Could not retrieve configuration from Taldoria\n");
            publish_failure("connection error");
            return -1;
        }
        if (reader.read_body(body.data(), kBodyMax) != nPP::kReadEnd) {
            publish_failure(nullptr);
            return -1;
        }
    }
    return feed_accept_config(body.data(), feed, doc);
}

int feed_accept_config(const char* body, cjsonnode** feed_out, cjson* doc) {
    const int parsed = doc->parse(body);
    const char* result = doc->node_text("result", 0);
    if (!parsed || !is_text(result, "success")) {
        const std::string info = util::printable_text(doc->node_text("info", 0));
        std::printf("ERROR\n[%s]: %s\n", util::printable_text(result).c_str(), info.c_str());
        publish_failure(info.c_str());
        return -1;
    }
    // A missing "feed" object is the missing node: every key its default.
    cjsonnode* feed = doc->node("feed");
    const long interval = std::strtol(feed->node_text("interval", 0), nullptr, 10);
    const feed_position_t held = feed_config_position();
    feed_set_config(flag(feed, "ground"), flag(feed, "nonadsb"),
                    interval < 1 ? 1 : interval > 0x7fffffffL ? 0x7fffffff : static_cast<int>(interval),
                    number(feed, "latitude", 0, held.lat), number(feed, "longitude", 0, held.lon),
                    number(feed, "max_range", 250.0f, held.max_range));
    if (feed_out != nullptr) *feed_out = feed;
    publish("feed_last_config_result", "success");
    publish("feed_last_config_info", "");
    return 0;
}

char feed_stats_letter(uint64_t full_id) {
    const unsigned top = static_cast<unsigned>(full_id >> 56);
    return (top >> 4) == 4 && top != 0x41 ? 'F' : 'T';
}

std::string feed_make_alias(uint64_t full_id) {
    if (full_id == 0) return std::string();
    std::string a;
    a += feed_stats_letter(full_id);
    a += '-';
    // The alias reaches the status store and the log, a byte for each
    // character: only printable ASCII.
    std::string id;
    for (int i = 0; i < 4; ++i) id += static_cast<char>(full_id >> (8 * i));
    a += util::printable_ascii(id);
    a += std::to_string(static_cast<int>((full_id >> 32) & 0xFFF));
    return a;
}

feed_apply_result feed_apply_config(cjson* doc, bool first, feed_server_list_t* servers) {
    cjsonnode* feed = doc->node("feed");
    if (cjsonnode* update = doc->find("update")) print_update_banner(update);
    feed_print_config("[feed]");

    const uint64_t full_id = std::strtoull(feed->node_text("full_id", 0), nullptr, 16);
    const uint8_t mobile = flag(feed, "mobile");
    const uint8_t extended_addresses = flag(feed, "x-addr");
    feed_set_nonadsb_filter(flag(feed, "nonadsb"));
    feed_set_ground_filter(flag(feed, "ground"));
    feed_set_timestamps_required(flag(feed, "timestamps") != 0);
    feed_set_mobile(mobile);
    feed_set_extended_addresses(extended_addresses);

    std::printf("[feed][c]Timestamps: %s\n", feed_timestamps_required() ? "required" : "optional");
    if ((full_id >> 60) == 4)
        std::printf("[feed][c]Send extended-addr data (non-ICAO, DF18): %s\n",
                    extended_addresses ? "enabled" : "disabled");

    const char letter = feed_stats_letter(full_id);
    publish("feed_alias", feed_make_alias(full_id).c_str());

    if (g_sel.mlat) mlat_apply_config(doc->node("mlat"));
    // A cleared position holds the zeros that cleared it, not the
    // coordinates it had before.
    const receiver_position_t held = g_decoder.position();
    const float held_lat = held.known ? held.lat : 0, held_lon = held.known ? held.lon : 0;
    const float held_altitude = held.known ? held.altitude : 0;
    set_receiver_position_and_ranges(mobile, number(feed, "latitude", 0, held_lat),
                                     number(feed, "longitude", 0, held_lon),
                                     number(feed, "range_max_air", 350.0f, held.air_range),
                                     number(feed, "range_max_gnd", 100.0f, held.ground_range),
                                     number(feed, "altitude", 0, held_altitude));
    if (flag(feed, "stats") && !lc_isset("no-stats")) feed_enable_stats(feed->node_text("feed_id", 0), letter, first);

    if (const char* net_host = lc_arg("net-host")) {
        if (is_text(net_host, "disabled")) {
            std::printf("[feed][i]Network disabled by --net-host=disabled\n");
            return feed_apply_result::network_disabled;
        }
        servers->current = 0;
        servers->count = 1;
        set_server(&servers->entries[0], net_host, port_number(lc_arg("net-port", "8099")));
    } else {
        fill_servers(feed, servers);
    }
    std::printf("[feed][i]defined %lu server%s\n", static_cast<unsigned long>(servers->count),
                servers->count == 1 ? "" : "s");

    apply_reference_points(doc->node("airports"));
    return feed_apply_result::ok;
}
