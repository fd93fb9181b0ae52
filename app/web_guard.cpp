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

// The decoder program a receiver kind in `settings` starts, or null. The
// command line's receiver wins over the file's, as when the program starts.
const char* decoder_of(const std::map<std::string, std::string>& settings) {
    const std::string receiver = lc_has_cmdline_arg("receiver") ? lc_arg("receiver", "") : value_of(settings, "receiver");
    return decoder_program_default(receiver.c_str());
}

// Whether `path` starts, as the decoder child would, an executable regular
// file whose name begins with `name_prefix`. The check follows the child's
// own reading: the path expanded, the command line cut at blanks, links
// resolved as execv resolves them.
bool decoder_program(const std::string& path, const std::string& name_prefix) {
    const std::vector<std::string> words = util::split_words(util::expand_path(path).c_str());
    if (words.size() != 1) return false;
    char real[PATH_MAX];
    if (::realpath(words[0].c_str(), real) == nullptr) return false;
    struct stat st;
    if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode) || ::access(real, X_OK) != 0) return false;
    const char* slash = std::strrchr(real, '/');
    const char* name = slash ? slash + 1 : real;
    return std::strncmp(name, name_prefix.c_str(), name_prefix.size()) == 0;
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

// Whether `path` (a device, up to the "@" that the serial readers take as
// the start of the speed) names a serial line that hardware backs: links
// resolved (a /dev/serial/by-id/ name is one), it is the character device
// /dev/NAME, and the kernel lists NAME as a tty with a device behind it.
// That excludes session terminals (/dev/pts/N), virtual consoles,
// /dev/tty, /dev/console, /dev/null and every other device, some of which
// act as soon as they are opened; so nothing is opened to decide.
bool serial_line(const std::string& path) {
    if (!device_path(path)) return false;
    const std::string device = path.substr(0, path.find('@'));
    // These name a descriptor of whichever process opens them, not a device.
    for (const char* own : {"/dev/fd/", "/dev/stdin", "/dev/stdout", "/dev/stderr"}) {
        if (device.compare(0, std::strlen(own), own) == 0) return false;
    }
    char real[PATH_MAX];
    if (::realpath(device.c_str(), real) == nullptr) return false;
    if (std::strncmp(real, "/dev/", 5) != 0) return false;
    const std::string name = real + 5;
    if (name.empty() || name.find('/') != std::string::npos) return false;
    struct stat st;
    if (::stat(real, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const std::string entry = std::string(g_hooks.sysfs_root) + "/class/tty/" + name + "/device";
    return ::stat(entry.c_str(), &st) == 0;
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

// An existing directory, links resolved, that is not the system's own.
bool log_directory(const std::string& path) {
    char real[PATH_MAX];
    struct stat st;
    return ::realpath(path.c_str(), real) != nullptr && ::stat(real, &st) == 0 && S_ISDIR(st.st_mode) &&
           !system_directory(real);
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

std::string browser_save_refusal(const std::map<std::string, std::string>& now,
                                 const std::map<std::string, std::string>& after) {
    const char* decoder = decoder_of(after);
    const std::string path = value_of(after, "path");
    // An empty path starts the kind's own decoder; an unchanged one starts
    // what the file's owner chose.
    if (decoder != nullptr && !path.empty() && !(decoder_of(now) != nullptr && value_of(now, "path") == path)) {
        const char* slash = std::strrchr(decoder, '/');
        const std::string prefix = slash ? slash + 1 : decoder;
        if (!decoder_program(path, prefix))
            return "Not saved: for this receiver, path must name an installed " + prefix +
                   " decoder (an executable file whose name begins with " + prefix +
                   "). Any other program can only be set in the configuration file.";
    }
    // Every other kind reads `path` as a device, but the reader takes any
    // address it is given: "exe://" starts a program, "file://" and
    // "stdin" read what they name, and a device is opened as root, set raw
    // and written to. From the browser only a serial line will do (the
    // kinds that read a host ignore `path`, until the receiver changes);
    // the file's own path stays the owner's choice.
    if (decoder == nullptr && !path.empty() && path != value_of(now, "path") && !serial_line(path))
        return "Not saved: for this receiver, path must name a serial line under /dev/ (such as /dev/ttyUSB0 or a "
               "/dev/serial/by-id/ name). Any other device or address can only be set in the configuration file.";
    const std::string logpath = value_of(after, "logpath");
    if (!logpath.empty() && logpath != value_of(now, "logpath") && !log_directory(logpath))
        return "Not saved: logpath must name an existing directory outside the system's own (/, /etc, /usr, /boot, "
               "/bin, /sbin, /lib..., /root, /proc, /sys and /dev). Any other can only be set in the configuration "
               "file.";
    const std::string logmode = value_of(after, "logmode");
    if (!logmode.empty() && logmode != value_of(now, "logmode") && logmode != "0" && logmode != "1" &&
        logmode != "2")
        return "Not saved: logmode must be 0 (disabled), 1 or 2. Any other can only be set in the configuration file.";
    return std::string();
}
