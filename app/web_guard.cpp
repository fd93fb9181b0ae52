#include "app/web_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "app/receiver_selection.h"
#include "foundation/config.h"
#include "foundation/http_request.h"
#include "foundation/util.h"

namespace {

std::string system_host_name() {
    char name[256];
    if (::gethostname(name, sizeof name) != 0) return std::string();
    name[sizeof name - 1] = '\0';
    return name;
}

constexpr web_guard_hooks_t kSystemHooks = {system_host_name, "/sys"};
web_guard_hooks_t g_hooks = kSystemHooks;

bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool port_text(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

// A Host value ("name", "name:port", "[v6]" or "[v6]:port") that names this
// station. A page of another site can only reach the station by a name of
// its own that resolves here (DNS rebinding); the names that cannot be that
// are taken.
bool station_host(const std::string& value, const std::string& own_name) {
    if (!value.empty() && value[0] == '[') {
        const size_t close = value.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = value.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !port_text(rest.substr(1)))) return false;
        struct in6_addr a6;
        return ::inet_pton(AF_INET6, value.substr(1, close - 1).c_str(), &a6) == 1;
    }
    const size_t colon = value.find(':');
    if (colon != std::string::npos && !port_text(value.substr(colon + 1))) return false;
    const std::string name = value.substr(0, colon);
    if (name.empty()) return false;
    struct in_addr a4;
    if (::inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
    if (same_text(name, "localhost") || name.find('.') == std::string::npos) return true;
    return !own_name.empty() && (same_text(name, own_name) || same_text(name, own_name + ".local"));
}

std::string value_of(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// The receiver kind `settings` select: the command line's wins over the
// file's, as when the program starts.
std::string receiver_of(const std::map<std::string, std::string>& settings) {
    return lc_has_cmdline_arg("receiver") ? lc_arg("receiver", "") : value_of(settings, "receiver");
}

// The decoder program a receiver kind in `settings` starts, or null.
const char* decoder_of(const std::map<std::string, std::string>& settings) {
    return decoder_program_default(receiver_of(settings).c_str());
}

// Why the resolution of a name failed, and where when that is not the
// name itself.
std::string root_name_refusal(const util::root_name_t& r, const std::string& name) {
    std::string why = util::root_name_reason(r);
    if (!r.at.empty() && r.at != name) why += " (" + r.at + ")";
    return why;
}

// Why `path` does not start, as the decoder child would, a program only
// root can change whose name begins with `name_prefix`; empty when it
// does. The child's own reading is followed: the path expanded, cut at
// blanks, its first word executed (links resolved as execv resolves them).
std::string decoder_refusal(const std::string& path, const std::string& name_prefix) {
    // The child would look for a relative name beside the program or in a
    // home directory.
    if (path[0] != '/') return util::root_name_text(util::root_name::relative);
    if (util::split_words(path.c_str()).size() != 1) return "it holds a blank (arguments go in procargs)";
    const util::root_name_t r = util::resolve_root_name(path);
    if (r.outcome != util::root_name::ok) return root_name_refusal(r, path);
    if (!S_ISREG(r.end.st_mode)) return "not a regular file";
    if ((r.end.st_mode & 0111) == 0) return "not executable";
    if ((r.end.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "a program group or others may write";
    const std::string name = r.resolved.substr(r.resolved.rfind('/') + 1);
    if (name.compare(0, name_prefix.size(), name_prefix) != 0) return "not a " + name_prefix + " decoder";
    const std::vector<std::string> child = util::split_words(util::expand_path(path).c_str());
    if (child.size() != 1 || child[0] != r.resolved) return "not the program the decoder would start";
    return std::string();
}

// An absolute path under /dev/ that stays there: no "://" of another
// address form, no ".." to climb out.
bool device_path(const std::string& path) {
    if (path.compare(0, 5, "/dev/") != 0 || path.size() == 5) return false;
    if (path.find("://") != std::string::npos) return false;
    for (size_t seg = 4; seg != std::string::npos; seg = path.find('/', seg + 1)) {
        if (path.compare(seg, 3, "/..") == 0 && (seg + 3 == path.size() || path[seg + 3] == '/')) return false;
    }
    return true;
}

// Whether the kernel sends its console to the tty `name` (its list may name
// several, blank-separated).
bool console_tty(const std::string& name) {
    if (name == "console") return true;
    const std::string active =
        util::read_file((std::string(g_hooks.sysfs_root) + "/class/tty/console/active").c_str());
    for (size_t at = 0; at < active.size();) {
        size_t end = active.find_first_of(" \t\r\n", at);
        if (end == std::string::npos) end = active.size();
        if (active.compare(at, end - at, name) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Why `device` does not name a serial line that hardware backs by a name
// only root can change; empty when it does. Links resolved (a
// /dev/serial/by-id/ name is one), it is the character device /dev/NAME,
// the kernel lists NAME as a tty with a device behind it, and it is not
// where the kernel writes its console. That excludes session terminals
// (/dev/pts/N), virtual consoles, /dev/tty, /dev/console, /dev/null and
// every other device, some of which act as soon as they are opened; so
// nothing is opened to decide.
std::string serial_line_refusal(const std::string& device) {
    if (!device_path(device)) return "not a name under /dev/";
    // These name a descriptor of whichever process opens them, not a device.
    for (const char* own : {"/dev/fd/", "/dev/stdin", "/dev/stdout", "/dev/stderr"}) {
        if (device.compare(0, std::strlen(own), own) == 0) return "a descriptor of the process, not a device";
    }
    const util::root_name_t r = util::resolve_root_name(device);
    if (r.outcome != util::root_name::ok) return root_name_refusal(r, device);
    const std::string name = r.resolved.compare(0, 5, "/dev/") == 0 ? r.resolved.substr(5) : std::string();
    if (name.empty() || name.find('/') != std::string::npos || !S_ISCHR(r.end.st_mode)) return "not a serial line";
    if (console_tty(name)) return "the system's console";
    const std::string entry = std::string(g_hooks.sysfs_root) + "/class/tty/" + name + "/device";
    struct stat st;
    if (::stat(entry.c_str(), &st) != 0) return "not a serial line with hardware behind it";
    return std::string();
}

// The directories the system runs from, or its users' and kernel's own:
// a log written into one of them by root could be read as configuration,
// a library or a command (every file of /etc/bash_completion.d is sourced
// by each interactive shell).
bool system_directory(const std::string& real) {
    if (real == "/") return true;
    const size_t end = real.find('/', 1);
    const std::string top = real.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (top.compare(0, 3, "lib") == 0) return true;
    for (const char* dir : {"etc", "usr", "boot", "bin", "sbin", "root", "proc", "sys", "dev"}) {
        if (top == dir) return true;
    }
    return false;
}

// Why `path` is not an existing directory outside the system's own that
// only root can change; empty when it is. Start-up appends "kestrad" to a
// name that ends in a slash or a backslash and "/kestrad" to any other: a
// trailing backslash would put the log beside the directory examined.
std::string log_directory_refusal(const std::string& path) {
    if (path.back() == '\\') return "it ends in a backslash";
    const util::root_name_t r = util::resolve_root_name(path);
    if (r.outcome != util::root_name::ok) return root_name_refusal(r, path);
    if (!S_ISDIR(r.end.st_mode)) return "not a directory";
    // The directory itself may be a shared one such as /tmp: the log's
    // files in it are written only while they are root's own (see
    // util::own_file_refusal), and a sticky directory keeps them so.
    if ((r.end.st_mode & S_IWOTH) != 0 && (r.end.st_mode & S_ISVTX) == 0) return "a directory everyone may change";
    if (system_directory(r.resolved)) return "a system directory";
    return std::string();
}

// Fills `n` bytes from `source` (a call of read's shape), again after a
// signal; whether all of them came.
template <typename Source>
bool fill_from(unsigned char* raw, size_t n, Source source) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = source(raw + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

web_guard_hooks_t& web_guard_hooks() { return g_hooks; }
void reset_web_guard_hooks() { g_hooks = kSystemHooks; }

bool station_host_header(const char* headers, const std::string& own_name) {
    for (const std::string& v : http_header_values(headers, "Host")) {
        if (!station_host(v, own_name)) return false;
    }
    return true;
}

const std::string& station_token() {
    // Made once, before the web UI's workers can ask at once (a
    // function-local static is built once however many threads get here).
    static const std::string token = [] {
        unsigned char raw[16];
        bool ok = fill_from(raw, sizeof raw, [](unsigned char* p, size_t n) { return ::getrandom(p, n, 0); });
        if (!ok) {
            const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            ok = fd >= 0 && fill_from(raw, sizeof raw, [fd](unsigned char* p, size_t n) { return ::read(fd, p, n); });
            if (fd >= 0) ::close(fd);
        }
        // Without randomness there is no proof: no browser request matches
        // the empty token, and only scripts may change the station.
        if (!ok) {
            std::printf("[httpd][e]No random source: the web UI's pages cannot save, restart or stop\n");
            return std::string();
        }
        return util::format_bytes(std::string(reinterpret_cast<const char*>(raw), sizeof raw), "%02x");
    }();
    return token;
}

bool browser_request(const char* headers) {
    for (const std::string& v : http_header_values(headers, "User-Agent")) {
        if (v.compare(0, 8, "Mozilla/") == 0) return true;
    }
    return false;
}

bool carries_station_token(char** params, int count) {
    std::map<std::string, std::string> m;
    if (http_parse_params(params, count, m) != 0) return false;
    auto it = m.find("token");
    const std::string& want = station_token();
    if (it == m.end() || want.empty() || it->second.size() != want.size()) return false;
    // Compared in full whatever differs first: the time a refusal takes
    // tells nothing of the token.
    unsigned char diff = 0;
    for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(it->second[i] ^ want[i]);
    return diff == 0;
}

change_refusal station_change_refusal(const char* headers, char** params, int count, const std::string& own_name) {
    const change_refusal why = station_change_refusal(headers, own_name);
    if (why != change_refusal::none) return why;
    if (browser_request(headers) && !carries_station_token(params, count)) return change_refusal::token;
    return change_refusal::none;
}

change_refusal station_change_refusal(const char* headers, const std::string& own_name) {
    for (const std::string& v : http_header_values(headers, "Sec-Fetch-Site")) {
        if (!same_text(v, "same-origin") && !same_text(v, "none")) return change_refusal::fetch_site;
    }
    const std::vector<std::string> hosts = http_header_values(headers, "Host");
    for (const std::string& v : http_header_values(headers, "Origin")) {
        if (hosts.size() != 1 || !same_text(v, "http://" + hosts[0])) return change_refusal::origin;
    }
    if (!station_host_header(headers, own_name)) return change_refusal::host;
    return change_refusal::none;
}

const char* change_refusal_text(change_refusal why) {
    switch (why) {
    case change_refusal::fetch_site:
        return "Refused by its Sec-Fetch-Site header: the request came from another site's page. Settings, restart "
               "and shutdown are taken from this station's own pages only.";
    case change_refusal::origin:
        return "Refused by its Origin header: the request came from another site's page. Settings, restart and "
               "shutdown are taken from this station's own pages only.";
    case change_refusal::host:
        return "Refused by its Host header: the station was reached by a name that is not its own. Use its IP "
               "address, localhost, its host name or that name followed by .local.";
    case change_refusal::token:
        return "Refused: a browser may save, restart or stop the station only from this station's own pages, "
               "which carry its proof; this request came without it (from another site's page, an old bookmark "
               "or a page of an earlier start). Open the station's status page and use its links.";
    case change_refusal::none:
        break;
    }
    return "";
}

std::string shown_value(const std::string& value) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    for (size_t i = 0; i < value.size();) {
        size_t n = util::control_sequence(p + i, value.size() - i);
        if (n == 0) out += value[i++];
        for (; n > 0; --n, ++i) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", p[i]);
            out += esc;
        }
    }
    // A raw byte 0x80 to 0x9F, a C1 control to some, is no UTF-8 and goes
    // as U+FFFD.
    return util::utf8_text(out);
}

std::string save_refusal_text(const std::string& key, const std::string& value, const std::string& why,
                              const std::string& rule) {
    std::string text = "Not saved: " + key + " \"" + shown_value(value) + "\" is refused: " + why + ".";
    if (!rule.empty()) text += " " + rule;
    return text;
}

std::string browser_save_refusal(const std::map<std::string, std::string>& now,
                                 const std::map<std::string, std::string>& live,
                                 const std::map<std::string, std::string>& after) {
    // The file's value and the one in effect (the command line's, or the
    // file's at start) are the owner's: sent back unchanged they pass.
    auto kept = [&](const char* key, const std::string& value) {
        return value == value_of(now, key) || value == value_of(live, key);
    };
    const char* decoder = decoder_of(after);
    const std::string path = value_of(after, "path");
    // An empty path starts the kind's own decoder; an unchanged one starts
    // what the owner chose, when it was a decoder already.
    const bool own_decoder = (decoder_of(now) != nullptr && value_of(now, "path") == path) ||
                             (decoder_of(live) != nullptr && value_of(live, "path") == path);
    if (decoder != nullptr && !path.empty() && !own_decoder) {
        const char* slash = std::strrchr(decoder, '/');
        const std::string prefix = slash ? slash + 1 : decoder;
        const std::string why = decoder_refusal(path, prefix);
        if (!why.empty())
            return save_refusal_text("path", path, why,
                                     "For this receiver, path must name an installed " + prefix +
                                         " decoder by an absolute name that only root can change: an executable "
                                         "file whose name begins with " + prefix +
                                         ", root's, that neither group nor others may write, in directories only "
                                         "root may write. Any other program can only be set in the configuration "
                                         "file.");
    }
    // Every other kind reads `path` as a device, but the reader takes any
    // address it is given: "exe://" starts a program, "file://" and
    // "stdin" read what they name, and a device is opened as root, set raw
    // and written to, again every few seconds while it fails. From the
    // browser only a serial line will do, named as the kind's reader opens
    // it (the kinds that read a host ignore `path` until the receiver
    // changes, and are held to the more common reading); the file's own
    // path stays the owner's choice.
    if (decoder == nullptr && !path.empty() && !kept("path", path)) {
        const bool whole = receiver_path_use(receiver_of(after).c_str()) == path_use::whole_device;
        const std::string why = serial_line_refusal(whole ? path : path.substr(0, path.find('@')));
        if (!why.empty())
            return save_refusal_text("path", path, why,
                                     "For this receiver, path must name a serial line under /dev/ that hardware "
                                     "backs, by a name only root can change (a /dev/serial/by-id/ name does), and "
                                     "not the system's console. Any other device or address can only be set in "
                                     "the configuration file.");
    }
    const std::string logpath = value_of(after, "logpath");
    if (!logpath.empty() && !kept("logpath", logpath)) {
        const std::string why = log_directory_refusal(logpath);
        if (!why.empty())
            return save_refusal_text("logpath", logpath, why,
                                     "logpath must name an existing directory that only root can change, outside "
                                     "the system's own (/, /etc, /usr, /boot, /bin, /sbin, /lib..., /root, /proc, "
                                     "/sys and /dev). Any other can only be set in the configuration file.");
    }
    const std::string logmode = value_of(after, "logmode");
    if (!logmode.empty() && !kept("logmode", logmode) && logmode != "0" && logmode != "1" && logmode != "2")
        return save_refusal_text("logmode", logmode, "not a mode the page offers",
                                 "logmode must be 0 (disabled), 1 or 2. Any other can only be set in the "
                                 "configuration file.");
    return std::string();
}
