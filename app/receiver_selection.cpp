/*
 * Chooses the receiver, its link text and the local outputs from the configuration options, and
 * records the choices in g_sel and g_settings. setup_receiver is the entry point: it reads test
 * ports from the environment, detects a built-in box or falls back to the receiver table, then
 * applies test ports, starts the web UI and sets the remaining defaults. File checks, the web
 * server start and the counter file path go through g_hooks, which selection_hooks lets callers
 * replace and reset_selection_hooks restores. Helpers such as apply_row and serve_bs only write
 * the shared globals, so the order of calls decides which value wins.
 */
#include "app/receiver_selection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "app/settings.h"
#include "app/web_ui.h"
#include "foundation/build_info.h"
#include "foundation/config.h"
#include "foundation/monitor.h"
#include "foundation/resolver.h"
#include "foundation/socket.h"
#include "foundation/util.h"
#include "service/entry.h"

namespace {

// Any existing path counts, whatever its file type.
bool default_file_exists(const char* path) { return ::access(path, F_OK) == 0; }

// Configures the shared server before starting it. start_web_ui treats a negative result as
// failure and exits the process.
int default_start_httpd(const httpd_config_t& config) {
    http_server().configure(config);
    return http_server().start(2);
}

// reset_selection_hooks restores exactly these hooks.
selection_hooks_t default_hooks() {
    return {default_file_exists, default_start_httpd, "/tmp/stats.bin"};
}

selection_hooks_t g_hooks = default_hooks();
// A zero field means the usual port is kept. setup_receiver refills this on each call.
test_ports_t g_test_ports;

// An absent or malformed variable leaves every port at zero, and a malformed one is reported.
test_ports_t test_ports_from_environment() {
    test_ports_t t;
    const char* text = std::getenv(kTestPortsVariable);
    if (text == nullptr) return t;
    if (!parse_test_ports(text, &t)) {
        std::printf("[w]%s ignored: %s\n", kTestPortsVariable, text);
        return t;
    }
    // A station must never listen elsewhere without a word.
    std::string moved;
    // For example, "8080,,4000" reports "web 8080, bs 4000".
    const std::pair<const char*, uint16_t> ports[] = {
        {"web", t.web}, {"raw", t.raw}, {"bs", t.bs}, {"BaseStation", t.basestation}};
    for (const auto& p : ports) {
        if (p.second == 0) continue;
        if (!moved.empty()) moved += ", ";
        moved += p.first;
        moved += ' ';
        moved += std::to_string(p.second);
    }
    if (!moved.empty()) std::printf("[w]%s moves the listening ports: %s\n", kTestPortsVariable, moved.c_str());
    return t;
}

// Only nonzero fields override. Running after receiver selection lets them win over ports set by
// serve_bs, select_dvbt or setup_outputs.
void apply_output_test_ports() {
    if (g_test_ports.raw) g_settings.raw_server.port = g_test_ports.raw;
    if (g_test_ports.bs) g_settings.bs_server.port = g_test_ports.bs;
    if (g_test_ports.basestation) g_settings.basestation_port = g_test_ports.basestation;
}

// A null value never matches.
bool is(const char* value, const char* expected) { return value != nullptr && std::strcmp(value, expected) == 0; }
bool is_yes(const char* value) { return is(value, "yes"); }

std::string run(const char* command, int* status = nullptr) {
    int st = 0;
    std::string out = util::shell_output(command, &st);
    if (status) *status = st;
    return out;
}

enum class system_kind { qorv_box, tessal_box, radarcape, generic };

// The qorv and tessal marker files count only while `system` is unset. The Radarcape markers are
// tested whatever `system` says, so a box with them yields radarcape for any `system` value other
// than "qorv" or "tessal".
system_kind detect_system_kind() {
    const char* sys = lc_arg("system");
    bool unset = !lc_isset("system");
    if ((unset && g_hooks.file_exists("/root/utils/.version")) || is(sys, "qorv")) return system_kind::qorv_box;
    if ((unset && g_hooks.file_exists("/opt/tessal/resources/cfg-msg.ubx")) || is(sys, "tessal"))
        return system_kind::tessal_box;
    static const char* const kRadarcapeMarkers[] = {"/root/rcd", "/root/rcd.cfg", "/home/root/rcd",
                                                    "/lib/systemd/system/adsb.service"};
    for (const char* marker : kRadarcapeMarkers) {
        if (g_hooks.file_exists(marker)) return system_kind::radarcape;
    }
    if (is(sys, "rcd")) return system_kind::radarcape;
    return system_kind::generic;
}

// Switches the output mode to BaseStation and names the server. The later apply_output_test_ports
// may still replace the port.
void serve_bs(uint16_t port) {
    g_sel.out_bs = 1;
    g_settings.output_mode = kOutputModeBaseStation;
    g_settings.bs_server.port = port;
    g_settings.bs_server.name = "bs";
}

void serve_raw() {
    g_sel.out_raw = 1;
    g_settings.raw_server.name = "raw";
}

void serve_mpx() {
    g_sel.out_mpx = 1;
    g_settings.basestation_port = 20072;
}

// How a receiver row forms its link from `path`, `baudrate` and `host`.
enum class link_form {
    dvbt,        // "exe://" + the decoder's command line
    sbs_usb_at,  // path without its "@speed" suffix
    sbs_usb,     // path unchanged
    sbs_tcp,     // host up to ":", the port after it
    avr_tcp,     // "avr-tcp://" + host, or piaware's local Beast feed
    avr_serial,  // "avr://" + path + "@" + baudrate
    serial,      // path + "@" + baudrate
    tcp,         // "tcp://" + host
};

// One supported receiver type. `type` is compared exactly with the `receiver` option, and each
// default applies only when its option is unset.
struct receiver_row {
    const char* type;
    // Copied to g_sel.reader_kind before the link is formed.
    int reader_kind;
    link_form form;
    const char* link_default;       // default of `path` or `host`
    const char* baud_default;       // default of `baudrate`
    const char* beast_cfg_default;  // default of `beast-cfg`; null keeps the text
    const char* display_name;       // null keeps the name
    int sbs_type;                   // 0 keeps the code
    int ts_class;                   // 0 leaves the timestamp class to the reader
};

// Searched in order and the first matching `type` wins. Only the two dvbt rows build a decoder
// command line.
const receiver_row kReceivers[] = {
    {"dvbt", kReaderBeastAvr, link_form::dvbt, "/usr/lib/qorv/dump1090", nullptr, nullptr, "DVBT", 0, 0},
    {"dvbt-mr", kReaderBeastAvr, link_form::dvbt, "/usr/lib/qorv/mr-dump1090", nullptr, nullptr, "DVBT", 0, 0},
    {"sbs1usb", kReaderSbsUsb, link_form::sbs_usb_at, "", nullptr, nullptr, "SBS1", kSbsType1, 1},
    {"sbs3usb", kReaderSbsUsb, link_form::sbs_usb, "", nullptr, nullptr, "SBS3", kSbsType3, 1},
    {"sbs1tcp", kReaderSbsTcp, link_form::sbs_tcp, "192.168.1.170:10000", nullptr, nullptr, "SBS1", kSbsType1, 1},
    {"sbs3tcp", kReaderSbsTcp, link_form::sbs_tcp, "192.168.1.170:10000", nullptr, nullptr, "SBS3", kSbsType3, 1},
    {"basestation", kReaderSbsTcp, link_form::sbs_tcp, "127.0.0.1:30006", nullptr, nullptr, "Basestation",
     kSbsTypeBaseStation, 1},
    {"avr-tcp", kReaderBeastAvr, link_form::avr_tcp, "localhost:30002", nullptr, nullptr, "AVR-TCP", 0, 0},
    {"avr", kReaderBeastAvr, link_form::avr_serial, "/dev/ttyUSB0", "115200", nullptr, "AVR-USB", 0, 1},
    {"microadsb", kReaderMicroAdsb, link_form::avr_serial, "/dev/ttyUSB0", "115200", nullptr, nullptr, 0, 1},
    {"beast", kReaderBeastAvr, link_form::serial, "/dev/ttyUSB0", "3000000", "CEg", nullptr, 0, 0},
    {"beast-tcp", kReaderBeastAvr, link_form::tcp, "192.168.1.170:10000", nullptr, "CEg", nullptr, 0, 0},
    {"radarcape", kReaderBeastBox, link_form::serial, "/dev/ttyUSB0", "3000000", "CEG", nullptr, 0, 0},
    {"radarcape-tcp", kReaderBeastBox, link_form::tcp, "192.168.1.170:10000", nullptr, "CEG", nullptr, 0, 6},
};

// A port text such as "30005" or "30005.7" (the fraction is dropped); a
// value that is no port gives 0, which no connection reaches.
uint16_t parse_port(const char* text) {
    // "abc" parses as 0, and NaN, negative values and values from 65536 up also give 0.
    double v = std::strtod(text, nullptr);
    if (!std::isfinite(v) || v < 0 || v >= 65536) return 0;
    return static_cast<uint16_t>(v);
}

void select_sbs_tcp(const char* host) {
    const char* colon = std::strchr(host, ':');
    if (colon == nullptr) {
        g_sel.receiver_url = host;
        g_sel.sbs_tcp_port = 10001;
        return;
    }
    g_sel.receiver_url.assign(host, static_cast<size_t>(colon - host));
    g_sel.sbs_tcp_port = parse_port(colon + 1);
}

// piaware's own decoder may already offer its Beast output on port 30005:
// reading that is better than the AVR text of port 30002.
bool local_beast_feed_found() {
    if (!g_sel.piaware) return false;
    long n = std::strtol(run("/usr/bin/pgrep -f fa-mlat-client").c_str(), nullptr, 10);
    if (n == 0) n = std::strtol(run("/bin/netstat -nlt | grep 0.0.0.0:30005 | wc -l").c_str(), nullptr, 10);
    return n != 0;
}

// Builds the decoder child's command line; false when its network options
// take the local outputs' place.
bool select_dvbt(const receiver_row& row) {
    int st = 0;
    std::string running = run("ps aux | grep 'dump1090$'", &st);
    // A matching dump1090 process ends the whole program with status -1 before anything is
    // started.
    if (st == 0 && !running.empty()) {
        std::printf("[e]There seems to be at least one instance of dump1090 running:\n");
        // The process list, a line of it per log line: a command line may
        // hold any byte.
        size_t from = 0;
        while (from < running.size()) {
            size_t end = running.find('\n', from);
            if (end == std::string::npos) end = running.size();
            std::printf("[e]%s\n", util::printable_text(running.substr(from, end - from)).c_str());
            from = end + 1;
        }
        std::printf("[e]Please change receiver type to avr-tcp or kill the dump1090 process!\n");
        std::printf("[e]More information available in the manual\n");
        std::fflush(stdout);
        std::exit(-1);
    }
    std::string cmd = "exe://" + util::expand_path(lc_arg("path", row.link_default)) + " " + lc_arg("procargs", "") +
                      " --raw";
    if (g_sel.mlat_without_gps) cmd += " --mlat";
    // Any "--net" substring anywhere in the command, path included, turns the local RAW and BS
    // outputs off.
    bool outputs_allowed = cmd.find("--net") == std::string::npos;
    run("/sbin/rmmod dvb_usb_rtl28xxu 2>&1", &st);
    // The rmmod result is only printed, and selection goes on either way.
    std::fputs(st == 0 ? "OK\n" : "ERROR\n", stdout);
    g_sel.receiver_url = cmd;
    g_settings.raw_server.port = 30002;
    return outputs_allowed;
}

// Applies one receiver row; returns whether local outputs are allowed.
bool apply_row(const receiver_row& row) {
    // The reader kind is set even when the link text is left unchanged below.
    g_sel.reader_kind = row.reader_kind;
    bool set_name = true;
    bool outputs_allowed = true;
    switch (row.form) {
    case link_form::dvbt:
        outputs_allowed = select_dvbt(row);
        break;
    case link_form::sbs_usb_at: {
        // For example, "/dev/ttyUSB1@921600" gives the URL "/dev/ttyUSB1". An empty path leaves
        // the URL as it was.
        std::string path = lc_arg("path", row.link_default);
        size_t at = path.find('@');
        if (!path.empty()) g_sel.receiver_url = path.substr(0, at);
        // Without a speed the device is not known to be an SBS-1.
        set_name = at != std::string::npos;
        break;
    }
    case link_form::sbs_usb: {
        const char* path = lc_arg("path", row.link_default);
        if (*path) g_sel.receiver_url = path;
        break;
    }
    case link_form::sbs_tcp:
        select_sbs_tcp(lc_arg("host", row.link_default));
        break;
    case link_form::avr_tcp:
        // On the piaware path this returns early and skips the display name, the SBS type, the
        // beast-cfg default and the timestamp class.
        if (local_beast_feed_found()) {
            g_sel.receiver_url = "tcp://localhost:30005";
            g_settings.receiver_name = "DVBT-TCP-BEAST-RAW";
            g_sel.beast_cfg = "Cg";
            g_sel.piaware = 2;
            return true;
        }
        g_sel.receiver_url = std::string("avr-tcp://") + lc_arg("host", row.link_default);
        break;
    case link_form::avr_serial:
        g_sel.receiver_url = std::string("avr://") + lc_arg("path", row.link_default) + "@" +
                             lc_arg("baudrate", row.baud_default);
        break;
    case link_form::serial:
        g_sel.receiver_url = std::string(lc_arg("path", row.link_default)) + "@" + lc_arg("baudrate", row.baud_default);
        break;
    case link_form::tcp:
        g_sel.receiver_url = std::string("tcp://") + lc_arg("host", row.link_default);
        break;
    }
    // set_name is false only for an sbs1usb path without "@".
    if (set_name) {
        if (row.display_name) g_settings.receiver_name = row.display_name;
        if (row.sbs_type) g_sel.sbs_type = row.sbs_type;
    }
    // Only rows with a default read `beast-cfg`. For the others g_sel.beast_cfg stays untouched.
    if (row.beast_cfg_default) g_sel.beast_cfg = lc_arg("beast-cfg", row.beast_cfg_default);
    if (row.ts_class) set_receiver_timestamp_class(row.ts_class);
    return outputs_allowed;
}

void report_automatic_updates() {
    std::string out = run(
        "egrep '^(([0-9]+|\\*)[[:space:]]+){5}root[[:space:]]+/usr/lib/qorv/kestrad_updater\\.sh$' "
        "/etc/cron.d/kestrad_updater 2>/dev/null");
    // Updates count as enabled only when a cron line has five time fields, the user root and the
    // updater script. A missing cron file prints DISABLED.
    bool on = out.find("/usr/lib/qorv/kestrad_updater.sh") != std::string::npos;
    std::printf("[main][i]Automatic updates are %s\n", on ? "ENABLED" : "DISABLED");
}

// A receiver option that is set but has no value ends the program. An unset one only warns, and no
// output is turned on.
void select_generic_receiver() {
    const char* type = lc_arg("receiver");
    if (type == nullptr) {
        if (lc_isset("receiver")) {
            std::printf("[e]Unsupported system?\n");
            std::fflush(stdout);
            std::exit(-1);
        }
        // Likely a configuration file that was not read as meant: say so
        // rather than run on without a word.
        std::printf("[w]No receiver configured: receiver is not set in %s nor on the command line, "
                    "no aircraft will be received\n",
                    config_file_path().c_str());
        return;
    }
    report_automatic_updates();
    // Read before apply_row because select_dvbt adds "--mlat" from it.
    g_sel.mlat_without_gps = is_yes(lc_arg("mlat-without-gps", "no"));

    const receiver_row* row = nullptr;
    for (const auto& r : kReceivers) {
        if (std::strcmp(r.type, type) == 0) {
            row = &r;
            break;
        }
    }
    bool outputs_allowed = true;
    // An unknown type still lets the RAW and BS outputs below be served, with reader kind none.
    if (row == nullptr) {
        g_sel.reader_kind = kReaderNone;
        std::printf("[e]Unsupported receiver type: %s\n", *type ? type : "not-defined");
    } else {
        outputs_allowed = apply_row(*row);
    }

    if (is_yes(lc_arg("raw", "no"))) {
        if (outputs_allowed)
            serve_raw();
        else
            std::printf("[w]Detected --net argument for dump1090, disabling internal RAW feed!\n");
    }
    // bs_default() is "yes" here because builtin_system is still 0 on this path.
    if (is_yes(lc_arg("bs", bs_default()))) {
        if (outputs_allowed)
            serve_bs(30003);
        else
            std::printf("[w]Detected --net argument for dump1090, disabling internal BS feed!\n");
    }
    // The MPX output is served only for these four SBS types. "basestation" is not among them.
    static const char* const kSbsTypes[] = {"sbs1tcp", "sbs1usb", "sbs3tcp", "sbs3usb"};
    if (is_yes(lc_arg("mpx", "no"))) {
        for (const char* t : kSbsTypes) {
            if (std::strcmp(t, type) == 0) serve_mpx();
        }
    }
}

// builtin_system is set first so that bs_default() gives "no" inside setup_outputs. The Radarcape
// case skips setup_outputs and serves BS on port 60003 only when `bs` is set to yes.
void select_builtin(system_kind kind) {
    g_sel.builtin_system = 1;
    set_receiver_timestamp_class(6);
    switch (kind) {
    case system_kind::qorv_box:
        g_sel.reader_kind = kReaderBeastBox;
        g_sel.receiver_url = lc_arg("43", "/dev/ttyO5");
        g_sel.beast_cfg = lc_arg("beast-cfg", "CEG");
        g_sel.gps_nmea = 0;
        g_settings.receiver_name = "QORV";
        setup_outputs();
        break;
    case system_kind::tessal_box:
        g_sel.reader_kind = kReaderAir;
        g_sel.receiver_url = lc_arg("43", "air://00");
        g_sel.gps_nmea = 1;
        g_settings.receiver_name = "AIR";
        setup_outputs();
        break;
    case system_kind::radarcape:
        g_sel.reader_kind = kReaderBeastBox;
        g_sel.receiver_url = lc_arg("43", "tcp://127.0.0.1:10006");
        g_sel.beast_cfg = lc_arg("beast-cfg", "CEG");
        g_settings.receiver_name = "Radarcape";
        if (is_yes(lc_arg("bs", bs_default()))) serve_bs(60003);
        break;
    case system_kind::generic:
        break;
    }
}

void start_web_ui() {
    const char* bind = lc_arg("bind-interface", "0.0.0.0");
    httpd_config_t& c = g_sel.httpd;
    in_addr_t address;
    // On failure no port or handler is set and httpd_started stays 0.
    if (!parse_listen_address(bind, &address)) {
        // A name or a malformed address would become the broadcast address;
        // neither it nor a multicast address is an interface's: better no
        // web UI and a reason than one nobody reaches.
        std::printf("[e]bind-interface \"%s\" is not an IPv4 address such as 0.0.0.0, the web UI is not started\n",
                    bind);
        return;
    }
    // The port is 8754 unless the test ports name one. The bind text is copied with snprintf, so a
    // long one is cut to the field.
    c.port = g_test_ports.web ? g_test_ports.web : 8754;
    std::snprintf(c.bind_address, sizeof c.bind_address, "%s", bind);
    c.reserved = 0;
    c.log_prefix = "[httpd]";
    c.quiet = 1;
    // A set httpd-home with an empty value turns file serving on but leaves the document root
    // empty.
    c.serve_files = lc_isset("httpd-home") ? 1 : 0;
    c.use_store = 1;
    const char* home = lc_arg("httpd-home");
    if (lc_isset("httpd-home") && home != nullptr && *home != '\0') {
        std::snprintf(c.document_root, sizeof c.document_root, "%s", home);
        g_sel.docroot_in_use = 1;
    } else {
        c.document_root[0] = '\0';
    }
    c.handler = httpd_request_handler;

    g_sel.out_json = 1;
    feed_set_json_callback(nullptr);
    // Placeholder contents are set before the server starts, so the first requests get empty
    // flight data.
    http_server().set_content("flights.js", "qorv_callback({});", -1);
    http_server().set_content("flights.json", "{}", -1);
    if (g_hooks.start_httpd(c) < 0) {
        std::fprintf(stderr, "[httpd][e]Could not create main httpd thread: %d\n", errno);
        std::fflush(stdout);
        std::exit(-1);
    }
    g_sel.httpd_started = 1;
}

// Each value is the option's text or the default shown, so an unset option is published as that
// default.
void publish_configuration() {
    Monitor* m = Monitor::instance();
    m->set("cfg_receiver", lc_arg("receiver", ""));
    m->set("cfg_raw", lc_arg("raw", "no"));
    m->set("cfg_bs", lc_arg("bs", ""));
    m->set("cfg_path", lc_arg("path", ""));
    m->set("cfg_host", lc_arg("host", ""));
    m->set("cfg_mpx", lc_arg("mpx", ""));
    m->set("cfg_baudrate", lc_arg("baudrate", ""));
    m->set("cfg_windowmode", lc_arg("windowmode", "0"));
    m->set("shutdown", "no");
    m->set("build_flavour", get_build_flavour());
    m->set("build_os", get_build_os());
    m->set("build_timetamp", get_build_timestamp());
    m->set("build_arch", get_build_arch());
    m->set("build_revision", get_build_revision());
    m->set("build_version", get_version());
}

// The offset is kept in 32 bits: a larger value would be cut to another
// one, so it is refused rather than used.
void apply_utc_offset(const char* text) {
    // errno is cleared so that ERANGE can only come from this strtoll call. Text with no digits
    // gives offset 0, which is applied.
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        std::printf("[e]utc-offset %s is outside -2147483648..2147483647 seconds, not used\n", text);
        return;
    }
    gps_set_utc_offset(static_cast<int32_t>(v));
}

// Opens the message counter file for writing, truncated, only as a regular
// file of its own: the root process must not truncate a file a local user
// links there.
FILE* open_counter_file(const char* path) { return util::fopen_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666); }

}  // namespace

const char* bs_default() { return g_sel.builtin_system ? "no" : "yes"; }

// Only dvbt rows answer: "dvbt-mr" gives the mr-dump1090 path, and any other type gives null.
const char* decoder_program_default(const char* receiver) {
    for (const auto& r : kReceivers) {
        if (r.form == link_form::dvbt && std::strcmp(r.type, receiver) == 0) return r.link_default;
    }
    return nullptr;
}

// An unknown type is reported as unused, like the network types.
path_use receiver_path_use(const char* receiver) {
    for (const auto& r : kReceivers) {
        if (std::strcmp(r.type, receiver) != 0) continue;
        switch (r.form) {
        case link_form::dvbt: return path_use::decoder;
        case link_form::sbs_usb_at:
        case link_form::avr_serial:
        case link_form::serial: return path_use::device_before_at;
        case link_form::sbs_usb: return path_use::whole_device;
        case link_form::sbs_tcp:
        case link_form::avr_tcp:
        case link_form::tcp: return path_use::unused;
        }
    }
    return path_use::unused;
}

// Up to four comma-separated fields fill web, raw, bs and basestation in that order, and an empty
// field keeps 0. For example, "8080,,4000" sets web and bs. On false, *out is left untouched.
bool parse_test_ports(const char* text, test_ports_t* out) {
    test_ports_t t;
    uint16_t* fields[] = {&t.web, &t.raw, &t.bs, &t.basestation};
    const char* p = text;
    for (size_t i = 0;; ++i) {
        // A fifth field makes the whole text invalid, for example "1,2,3,4,5".
        if (i == 4) return false;
        unsigned long v = 0;
        const char* start = p;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned long>(*p - '0');
            // Checked after each digit, so the value can never overflow `unsigned long`.
            if (v > 65535) return false;
            ++p;
        }
        if (p != start) {
            // An explicit zero is refused because zero already means the port is not moved.
            if (v == 0) return false;
            *fields[i] = static_cast<uint16_t>(v);
        }
        if (*p == '\0') break;
        if (*p != ',') return false;
        ++p;
    }
    *out = t;
    return true;
}

selection_hooks_t& selection_hooks() { return g_hooks; }
void reset_selection_hooks() { g_hooks = default_hooks(); }

// Called by select_builtin for the qorv and tessal boxes. The counter file path comes from
// g_hooks, so tests can move it.
void setup_outputs() {
    g_sel.json_path = lc_arg("json-file", "/home/root/utils/www/flights.js");
    g_sel.stats_file = open_counter_file(g_hooks.stats_path);
    // The web UI's directory by default: as for the counter file, nothing
    // but a regular file of its own is emptied.
    FILE* f = util::fopen_regular(g_sel.json_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (f == nullptr) {
        std::printf("[main][e]JSON generation failed for %s\n", g_sel.json_path.c_str());
    } else {
        std::fputs("qorv_callback({});", f);
        std::fflush(f);
        // The file is rewound after the placeholder is written, so the next writer starts at
        // offset 0.
        std::fseek(f, 0, SEEK_SET);
        std::printf("[main][i]JSON generation to %s\n", g_sel.json_path.c_str());
        g_sel.json_file = f;
        g_sel.out_json = 1;
    }
    if (is_yes(lc_arg("raw", "no"))) {
        serve_raw();
        // This path always uses port 30334 for RAW. The generic path keeps the configured port.
        g_settings.raw_server.port = 30334;
    }
    if (is_yes(lc_arg("bs", bs_default()))) serve_bs(30003);
    if (is_yes(lc_arg("raw-record", "no"))) g_sel.out_raw_record = 1;
    if (is_yes(lc_arg("mpx", "no"))) serve_mpx();
}

int setup_receiver() {
    // Zeroed on every call before start_web_ui fills it, so no field is left from an earlier run.
    std::memset(&g_sel.httpd, 0, sizeof g_sel.httpd);
    g_test_ports = test_ports_from_environment();
    if (is_yes(lc_arg("offline", "no"))) {
        g_sel.online = 0;
        g_sel.offline = 1;
    } else {
        // A qorvkey of five characters or fewer stops setup with a usage line and -1. It is
        // checked only when not offline.
        if (std::strlen(lc_arg("qorvkey", "")) <= 5 && lc_isset("qorvkey")) {
            std::fputs("kestrad --qorvkey=0123456789ABCDEF\n\n", stdout);
            return -1;
        }
        g_sel.online = 1;
    }
    // Reset here, so only a later serve_bs switches it to BaseStation.
    g_settings.output_mode = kOutputModeNone;

    system_kind kind = detect_system_kind();
    if (kind == system_kind::generic)
        select_generic_receiver();
    else
        select_builtin(kind);
    apply_output_test_ports();

    // The web UI starts by default on the generic path and not on built-in boxes.
    if (is_yes(lc_arg("httpd", kind == system_kind::generic ? "yes" : "no"))) start_web_ui();

    g_sel.feed_mode = "feed";
    g_sel.reader_flag = g_sel.reader_kind != kReaderNone;
    // This 600 stands unless a `gt` option follows below.
    g_settings.gt = 600;
    g_settings.confirm_threshold = 2;
    if (lc_isset("utc-offset")) apply_utc_offset(lc_arg("utc-offset", "0"));
    if (lc_isset("gps-mode")) g_sel.gps_nmea = is(lc_arg("gps-mode"), "nmea") ? 1 : 0;
    publish_configuration();

    int interval = static_cast<int>(std::strtoul(lc_arg("time-sync-interval", "600"), nullptr, 10));
    // Values under 600 become 600: "300" gives 600 and "900" stays 900.
    g_settings.time_sync_interval = interval >= 600 ? interval : 600;
    if (lc_arg("gt") != nullptr) {
        long gt = std::strtol(lc_arg("gt", "30"), nullptr, 10);
        // Signed: a negative value must not survive as a negative time-out.
        g_settings.gt = gt < 30 ? 30 : static_cast<int>(gt > 0x7fffffffL ? 0x7fffffffL : gt);
    }
    g_sel.mlat = is_yes(lc_arg("mlat", "no"));
    // mlat also turns on the text receive timestamp, but nothing here clears it when mlat is off.
    if (g_sel.mlat) g_sel.text_rx_timestamp = 1;
    return 0;
}

// Returns -1 when the host does not resolve, leaving `out` unwritten. Otherwise the dotted text is
// copied into `out`, at most 24 characters and a terminator.
int host_to_text(const char* host, char out[25]) {
    in_addr_t a = resolve_host(host);
    if (a == INADDR_NONE) return -1;
    char text[24];
    ip_to_text(a, text);
    std::snprintf(out, 25, "%s", text);
    return 0;
}
