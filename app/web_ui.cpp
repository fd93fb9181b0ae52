#include "app/web_ui.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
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

std::string config_json() {
    std::map<std::string, std::string> file;
    {
        csync_guard g(config_file_lock());
        read_config(file, config_file_path().c_str());
    }
    std::string out = "{\"version\":1,\"os\":\"";
    out += json_escape(get_build_os());
    out += "\",\"live\":{\"version\":1";
    // The value in effect: a setting the program defaults to something the
    // page's "not set" would not show (bs) is reported with that default,
    // so that the page offers it and an unchanged Save keeps it.
    for (const char* const* k = config_editable_keys; *k; ++k)
        append_member(out, *k, lc_arg(*k, std::strcmp(*k, "bs") == 0 ? bs_default() : ""));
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

// A value the configuration file cannot hold: it is written raw between
// double quotes, one key a line, so these would add or cut keys.
bool unsafe_value(const std::string& v) {
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f || c == '"') return true;
    }
    return false;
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
    for (const auto& kv : request) {
        if (unsafe_value(kv.second)) {
            std::string msg = "Not saved: the value of " + kv.first +
                              " holds a line break, a double quote or another control character.";
            http_reply_text(sock, msg.c_str(), -1);
            return;
        }
    }
    auto mlat = request.find("mlat");
    if (mlat != request.end()) request["mlat-without-gps"] = mlat->second;
    int r;
    {
        csync_guard g(config_file_lock());
        const std::string path = config_file_path();
        std::map<std::string, std::string> now;
        if (::access(path.c_str(), F_OK) == 0) read_config(now, path.c_str());
        // An editable key the request does not name keeps its value; one
        // it sends empty is removed (write_config skips empty values).
        std::map<std::string, std::string> values;
        for (const char* const* k = config_editable_keys; *k; ++k) {
            auto named = request.find(*k);
            auto kept = now.find(*k);
            if (named != request.end())
                values[*k] = named->second;
            else if (kept != now.end())
                values[*k] = kept->second;
        }
        const std::string refusal = browser_save_refusal(now, values);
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
bool refused_change(int sock, const char* headers) {
    const change_refusal why = station_change_refusal(headers ? headers : "", web_guard_hooks().host_name());
    if (why == change_refusal::none) return false;
    http_reply_forbidden_because(sock, change_refusal_text(why));
    return true;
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
            out += kv.first + "=\"" + kv.second + "\"\r\n";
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

}  // namespace

std::string json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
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
    const bool changes_station = std::strcmp(path, "/save.bin") == 0 || std::strcmp(path, "/restart.bin") == 0 ||
                                 std::strcmp(path, "/shutdown.bin") == 0;
    if (changes_station && refused_change(sock, headers)) return 1;
    if (std::strcmp(path, "/save.bin") == 0) {
        save_config(sock, params, count);
        return 1;
    }
    if (std::strcmp(path, "/config.json") == 0) {
        std::string j = config_json();
        http_reply_text(sock, j.c_str(), static_cast<int>(j.size()));
        return 1;
    }
    if (std::strcmp(path, "/monitor.txt") == 0) {
        std::string t = monitor_text(false);
        http_reply_text(sock, t.c_str(), static_cast<int>(t.size()));
        return 1;
    }
    if (std::strcmp(path, "/monitor.json") == 0) {
        std::string j = monitor_text(true);
        http_reply_data(sock, j.c_str(), static_cast<int>(j.size()), "application/json");
        return 1;
    }
    if (std::strcmp(path, "/restart.html") == 0) {
        mon->set("shutdown", "yes");
        return send_page(sock, web_restart_page(), "text/html");
    }
    if (std::strcmp(path, "/tracked.html") == 0) return send_page(sock, web_tracked_page(), "text/html");
    if (std::strcmp(path, "/shutdown.html") == 0) {
        mon->set("shutdown", "yes");
        return send_page(sock, web_shutdown_page(), "text/html");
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
        return send_page(sock, web_status_page(), "text/html");
    if (std::strcmp(path, "/settings.html") == 0) return send_page(sock, web_settings_page(), "text/html");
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
