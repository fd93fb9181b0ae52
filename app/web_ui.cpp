#include "app/web_ui.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>

#include "app/receiver_selection.h"
#include "app/settings.h"
#include "app/supervision.h"
#include "app/web_guard.h"
#include "app/web_pages.h"
#include "foundation/build_info.h"
#include "foundation/config.h"
#include "foundation/csync.h"
#include "foundation/http_request.h"
#include "foundation/http_server.h"
#include "foundation/monitor.h"
#include "foundation/util.h"
#include "pipeline/entry.h"

namespace {

// Two workers may save at once: the read of the file for "/config.json"
// and its replacement by "/save.bin" take turns.
csync& config_file_lock() {
    static csync* lock = new csync("");
    return *lock;
}

void append_member(std::string& out, const char* key, const std::string& value) {
    out += ",\"";
    out += json_escape(key);
    out += "\":\"";
    out += json_escape(value);
    out += '"';
}

// The editable values in effect: the command line's, else the file's at
// start. A setting the program defaults to something the page's "not set"
// would not show (bs) is reported with that default, so that the page
// offers it and an unchanged Save keeps it.
std::map<std::string, std::string> live_settings() {
    std::map<std::string, std::string> live;
    for (const char* const* k = config_editable_keys; *k; ++k)
        live[*k] = lc_arg(*k, std::strcmp(*k, "bs") == 0 ? bs_default() : "");
    return live;
}

std::string config_json() {
    std::map<std::string, std::string> file;
    {
        csync_guard g(config_file_lock());
        read_config(file, config_file_path().c_str());
    }
    const std::map<std::string, std::string> live = live_settings();
    std::string out = "{\"version\":1,\"os\":\"";
    out += json_escape(get_build_os());
    out += "\",\"live\":{\"version\":1";
    for (const char* const* k = config_editable_keys; *k; ++k) append_member(out, *k, live.at(*k));
    out += "},\"file\":{\"version\":1";
    for (const char* const* k = config_editable_keys; *k; ++k) {
        auto it = file.find(*k);
        append_member(out, *k, it == file.end() ? std::string() : it->second);
    }
    out += "},\"maintained\":{\"version\":1";
    for (const char* const* k = config_maintained_keys; *k; ++k) {
        auto it = file.find(*k);
        if (it != file.end()) append_member(out, *k, it->second);
    }
    out += "},\"writable\":";
    out += config_writable ? "1" : "0";
    out += "}";
    return out;
}

// Why a value the request sends for `key` cannot be saved, or empty. A
// value the file already holds, or the one in effect, is kept as it is,
// whatever it holds: the page sends every value back, and one odd value
// must not make every other setting unsaveable (one the file cannot hold
// is still not written). A new one holding a control character (a C1 one
// too, as UTF-8 or as a raw byte, which an editor reading 8-bit text acts
// on) is refused, as a line break would add or cut keys and the others do
// not survive an editor; so is one the file cannot say whole.
std::string value_refusal(const std::string& key, const std::string& value,
                          const std::map<std::string, std::string>& now,
                          const std::map<std::string, std::string>& live) {
    for (const auto* owners : {&now, &live}) {
        auto kept = owners->find(key);
        if (kept != owners->end() && kept->second == value) return std::string();
    }
    bool control = false;
    for (size_t i = 0; i < value.size() && !control; ++i) control = util::byte_control(value, i) != 0;
    if (!control && config_value_writable(value)) return std::string();
    return save_refusal_text(key, value,
                             control ? "it holds a line break or another control character"
                                     : "it holds both kinds of quote together with a blank, a semicolon or a "
                                       "leading quote, which the configuration file cannot hold",
                             "");
}

void save_config(int sock, char** params, int count) {
    if (!config_writable) {
        http_reply_text(sock, "Config file is not writable!", -1);
        return;
    }
    std::map<std::string, std::string> request;
    if (http_parse_params(params, count, request) != 0) {
        http_reply_bad_request(sock);
        return;
    }
    auto mlat = request.find("mlat");
    if (mlat != request.end()) request["mlat-without-gps"] = mlat->second;
    int r;
    {
        csync_guard g(config_file_lock());
        const std::string path = config_file_path();
        std::map<std::string, std::string> now;
        if (::access(path.c_str(), F_OK) == 0) read_config(now, path.c_str());
        const std::map<std::string, std::string> live = live_settings();
        // An editable key the request does not name keeps its value; one
        // it sends empty is removed (write_config skips empty values).
        std::map<std::string, std::string> values;
        for (const char* const* k = config_editable_keys; *k; ++k) {
            auto named = request.find(*k);
            auto kept = now.find(*k);
            if (named != request.end()) {
                // The page shows the file's value and the one in effect as
                // /config.json sent them, a byte that is not UTF-8 as
                // U+FFFD, and sends one back: what it did not change keeps
                // that value's bytes.
                const std::string& in_effect = live.at(*k);
                if (kept != now.end() && named->second == util::utf8_text(kept->second))
                    named->second = kept->second;
                else if (named->second == util::utf8_text(in_effect))
                    named->second = in_effect;
                const std::string refusal = value_refusal(*k, named->second, now, live);
                if (!refusal.empty()) {
                    http_reply_text(sock, refusal.c_str(), -1);
                    return;
                }
                values[*k] = named->second;
            } else if (kept != now.end()) {
                values[*k] = kept->second;
            }
        }
        const std::string refusal = browser_save_refusal(now, live, values);
        if (!refusal.empty()) {
            http_reply_text(sock, refusal.c_str(), -1);
            return;
        }
        r = write_config(values);
    }
    if (r != 0) {
        http_reply_text(sock, "Config file could not be written!", -1);
        return;
    }
    http_reply_redirect(sock, "/settings.html?time=");
}

// Saving, restarting and stopping are plain GET requests: one from another
// site's page (an <img> is enough) must change nothing.
bool refused_change(int sock, const char* headers, char** params, int count) {
    const change_refusal why = station_change_refusal(headers, params, count, web_guard_hooks().host_name());
    if (why == change_refusal::none) return false;
    http_reply_forbidden_because(sock, change_refusal_text(why));
    return true;
}

// The sharing key (in the settings and the status values) and the token
// (in the pages) are read only under a name of this station's.
bool station_host(const char* headers) { return station_host_header(headers, web_guard_hooks().host_name()); }

bool refused_secret(int sock, const char* headers) {
    if (station_host(headers)) return false;
    http_reply_forbidden_because(sock, change_refusal_text(change_refusal::host));
    return true;
}

bool is_path(const char* path, std::initializer_list<const char*> any) {
    for (const char* p : any) {
        if (std::strcmp(path, p) == 0) return true;
    }
    return false;
}

std::string monitor_text(bool json) {
    Monitor* m = Monitor::instance();
    std::string out = json ? "{" : "";
    m->lock();
    bool first = true;
    for (const auto& kv : m->values()) {
        if (json) {
            if (!first) out += ',';
            out += '"' + json_escape(kv.first) + "\":\"" + json_escape(kv.second) + '"';
        } else {
            out += kv.first + "=\"" + monitor_line_value(kv.second) + "\"\r\n";
        }
        first = false;
    }
    m->unlock();
    if (json) out += '}';
    return out;
}

int send_page(int sock, web_page_t page, const char* type) {
    http_reply_data(sock, page.text, static_cast<int>(page.length), type);
    return 1;
}

// A page that can save, restart or stop, with the token put in; under a
// name that is not the station's it goes out without one, and its links
// then tell why they are refused. The token proves only that a request
// came from this page, and no other site can read it from the browser's
// cache: the page may be kept, so that Back shows it as it was left.
int send_token_page(int sock, web_page_t page, const char* headers) {
    const std::string text = web_page_text(page, station_host(headers) ? station_token() : std::string());
    http_reply_data(sock, text.data(), static_cast<int>(text.size()), "text/html");
    return 1;
}

}  // namespace

std::string json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        const size_t n = util::utf8_sequence(p + i, text.size() - i);
        if (n == 0) {
            // Not UTF-8, which a JSON text must be: a strict reader would
            // refuse the whole reply for one byte of a file or a server.
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

int httpd_request_handler(int sock, const char* path, char** params, int count, const char* headers, const char*) {
    Monitor* mon = Monitor::instance();
    if (headers == nullptr) headers = "";
    // The restart and shutdown pages act as they load.
    if (is_path(path, {"/save.bin", "/restart.bin", "/shutdown.bin", "/timesync.bin", "/restart.html",
                       "/shutdown.html"}) &&
        refused_change(sock, headers, params, count))
        return 1;
    // The log holds the settings and status the program printed: read, like
    // them, only under a name of the station's.
    if ((is_path(path, {"/config.json", "/monitor.txt", "/monitor.json"}) || http_log_request(path)) &&
        refused_secret(sock, headers))
        return 1;
    if (std::strcmp(path, "/save.bin") == 0) {
        save_config(sock, params, count);
        return 1;
    }
    if (std::strcmp(path, "/config.json") == 0) {
        std::string j = config_json();
        http_reply_private(sock, j.c_str(), static_cast<int>(j.size()), "text/plain");
        return 1;
    }
    if (std::strcmp(path, "/monitor.txt") == 0) {
        std::string t = monitor_text(false);
        http_reply_private(sock, t.c_str(), static_cast<int>(t.size()), "text/plain");
        return 1;
    }
    if (std::strcmp(path, "/monitor.json") == 0) {
        std::string j = monitor_text(true);
        http_reply_private(sock, j.c_str(), static_cast<int>(j.size()), "application/json");
        return 1;
    }
    if (std::strcmp(path, "/restart.html") == 0) {
        mon->set("shutdown", "yes");
        return send_token_page(sock, web_restart_page(), headers);
    }
    if (std::strcmp(path, "/tracked.html") == 0) return send_page(sock, web_tracked_page(), "text/html");
    if (std::strcmp(path, "/shutdown.html") == 0) {
        mon->set("shutdown", "yes");
        return send_token_page(sock, web_shutdown_page(), headers);
    }
    if (std::strcmp(path, "/shutdown.bin") == 0) {
        mon->set("shutdown", "yes");
        http_reply_text(sock, "OK", -1);
        request_shutdown();
        return 1;
    }
    if (std::strcmp(path, "/restart.bin") == 0) {
        mon->set("shutdown", "yes");
        http_reply_text(sock, "OK", -1);
        g_restart = 1;
        request_shutdown();
        return 1;
    }
    if (std::strcmp(path, "/timesync.bin") == 0) {
        if (!g_sel.builtin_system) {
            http_reply_forbidden(sock);
            return 1;
        }
        http_reply_text(sock, "OK", -1);
        request_gps_time_set();
        return 1;
    }
    if (g_sel.docroot_in_use) return 0;
    if (std::strcmp(path, "/") == 0 || std::strcmp(path, "/index.html") == 0)
        return send_token_page(sock, web_status_page(), headers);
    if (std::strcmp(path, "/settings.html") == 0) return send_token_page(sock, web_settings_page(), headers);
    if (std::strcmp(path, "/jquery.js") == 0) return send_page(sock, web_jquery(), "text/javascript");
    if (std::strcmp(path, "/qorv.css") == 0) return send_page(sock, web_style_sheet(), "text/css");
    return 0;
}

void publish_flights_json(const char* text) {
    size_t len = std::strlen(text);
    static const char kPrefix[] = "qorv_callback(";
    const size_t pre = sizeof kPrefix - 1;
    http_server().set_content("flights.js", text, static_cast<int>(len));
    // Cut only a text that has both ends; anything else would be served
    // as a torn object.
    if (len >= pre + 2 && std::memcmp(text, kPrefix, pre) == 0 && std::memcmp(text + len - 2, ");", 2) == 0)
        http_server().set_content("flights.json", text + pre, static_cast<int>(len - pre - 2));
    else
        http_server().set_content("flights.json", "{}", -1);
}
