#include "foundation/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/util.h"

using libcommon_impl::ArgsData;

bool config_writable = false;

const char* const config_editable_keys[] = {
    "receiver", "qorvkey", "host", "path", "bs", "raw", "baudrate", "logmode", "procargs",
    "windowmode", "logpath", "autostart", "gt", "mpx", "mlat", "mlat-without-gps", nullptr};

const char* const config_maintained_keys[] = {"httpd",   "bind-interface", "net-host", "net-port",
                                              "log-base", "log-rotate",     "dns-mode", nullptr};

namespace {

// "--key" followed by "=" or the end of the argument.
bool arg_names_key(const char* arg, const char* key, size_t keylen) {
    if (arg == nullptr || arg[0] != '-' || arg[1] != '-') return false;
    if (std::strncmp(arg + 2, key, keylen) != 0) return false;
    char next = arg[2 + keylen];
    return next == '=' || next == '\0';
}

bool cmdline_has(const char* key) {
    ArgsData* a = ArgsData::instance();
    size_t keylen = std::strlen(key);
    for (int i = 1; i < a->argc && a->argv; ++i) {
        if (arg_names_key(a->argv[i], key, keylen)) return true;
    }
    return false;
}

bool is_blank_or_control(unsigned char c) { return c >= 1 && c <= 32; }

std::string trim_key(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string parse_value(const std::string& line, size_t pos) {
    while (pos < line.size() && is_blank_or_control(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos >= line.size()) return std::string();
    char q = line[pos];
    if (q == '"' || q == '\'') {
        size_t end = line.find(q, pos + 1);
        if (end == std::string::npos) return line.substr(pos + 1);
        return line.substr(pos + 1, end - pos - 1);
    }
    size_t end = pos;
    while (end < line.size()) {
        unsigned char c = static_cast<unsigned char>(line[end]);
        if (c == ';' || is_blank_or_control(c)) break;
        ++end;
    }
    return line.substr(pos, end - pos);
}

// The whole file. A read error (a directory) ends the text there, as the
// end of the file would. False (errno set) when it cannot be opened.
bool load_text(const char* path, std::string* text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Calls fn with each line of a configuration text, without its line end.
// Editors on other systems leave a byte-order mark or CR-only line ends;
// taken literally they would hide the first key, or every key after the
// first line.
template <class Fn>
void for_each_line(const std::string& text, Fn fn) {
    size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
        fn(line);
    }
}

// The key of a setting line and the position of its "="; false for a line
// without "=", one that begins with it, or one whose key is only blanks.
// Comments and empty lines are the caller's to skip first.
bool setting_key(const std::string& line, std::string* key, size_t* eq) {
    *eq = line.find('=');
    if (*eq == std::string::npos || *eq == 0) return false;
    *key = trim_key(line.substr(0, *eq));
    return !key->empty();
}

bool listed_key(const std::string& key) {
    for (const char* const* list : {config_editable_keys, config_maintained_keys}) {
        for (const char* const* k = list; *k; ++k) {
            if (key == *k) return true;
        }
    }
    return false;
}

// Whether `value` can stand as the whole value of a line read by the
// grammar above, and if so, the text that says it. Double quotes as a
// rule; a value holding one goes between single quotes; one holding both
// stands bare when nothing in it would end a bare value. A line break
// would end the line, and with it the value.
bool quoted_value(const std::string& value, std::string* out) {
    if (value.find_first_of("\r\n") != std::string::npos) return false;
    const bool dq = value.find('"') != std::string::npos;
    const bool sq = value.find('\'') != std::string::npos;
    if (!dq || !sq) {
        const char q = dq ? '\'' : '"';
        *out = q + value + q;
        return true;
    }
    for (unsigned char c : value) {
        if (c == ';' || is_blank_or_control(c)) return false;
    }
    if (value[0] == '"' || value[0] == '\'') return false;
    *out = value;
    return true;
}

bool append_line(std::string& out, const char* key, const std::string& value) {
    std::string text;
    if (!quoted_value(value, &text)) {
        std::printf("[w]Config value of '%s' cannot be written as it stands, not saved\n", key);
        return false;
    }
    out += key;
    out += '=';
    out += text;
    out += "\r\n";
    return true;
}

bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Replaces the file through a temporary file in the same directory, so a
// power cut or two saves at once never leave a torn configuration.
int replace_file_atomically(const std::string& path, const std::string& data) {
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    mode_t mode = 0644;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, data) && fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(name.data(), path.c_str()) == 0) return 0;
    ::unlink(name.data());
    return -1;
}

// The web UI reads the file again for every page view: its invalid lines
// are reported when the file is first read with that content, not again
// until it changes.
bool first_reading(const char* path, const std::string& text) {
    static std::mutex lock;
    // Path -> hash of the content last reported. Never destroyed: a web UI
    // worker may still read the file while the exit handlers run.
    static auto* reported = new std::map<std::string, size_t>();
    const size_t digest = std::hash<std::string>()(text);
    std::lock_guard<std::mutex> g(lock);
    auto it = reported->find(path);
    if (it != reported->end() && it->second == digest) return false;
    (*reported)[path] = digest;
    return true;
}

}  // namespace

const char* lc_arg(const char* key, const char* def, bool warn, bool config_only) {
    ArgsData* a = ArgsData::instance();
    size_t keylen = std::strlen(key);
    if (!config_only) {
        for (int i = 1; i < a->argc && a->argv; ++i) {
            const char* arg = a->argv[i];
            if (arg == nullptr || arg[0] != '-' || arg[1] != '-') continue;
            const char* eq = std::strchr(arg, '=');
            if (eq == nullptr || static_cast<size_t>(eq - arg) != keylen + 2) continue;
            if (std::strncmp(arg + 2, key, keylen) == 0) return eq + 1;
        }
    }
    auto it = a->config.find(key);
    if (it != a->config.end()) return it->second.c_str();
    if (def == nullptr && warn) std::printf("[i]lc_arg() - returning default NULL for '%s'\n", key);
    return def;
}

bool lc_has_cmdline_arg(const char* key) { return cmdline_has(key); }

bool lc_isset(const char* key) {
    if (cmdline_has(key)) return true;
    ArgsData* a = ArgsData::instance();
    return a->config.find(key) != a->config.end();
}

bool read_config(std::map<std::string, std::string>& map, const char* path) {
    std::string text;
    if (!load_text(path, &text)) {
        std::fprintf(stderr, "libcommon read_config failed - %s\n", path);
        return false;
    }
    std::vector<std::string> invalid;
    for_each_line(text, [&](const std::string& line) {
        if (line.empty() || line[0] == '#') return;
        std::string key;
        size_t eq;
        if (!setting_key(line, &key, &eq)) {
            invalid.push_back(line);
            return;
        }
        map.emplace(std::move(key), parse_value(line, eq + 1));
    });
    if (!invalid.empty() && first_reading(path, text)) {
        for (const std::string& line : invalid)
            std::fprintf(stderr, "libcommon read_config invalid line - %s\n", line.c_str());
    }
    return true;
}

bool config_value_writable(const std::string& value) {
    std::string text;
    return quoted_value(value, &text);
}

std::string config_file_path() {
    std::string def = util::expand_path("/etc/kestrad.ini");
    return lc_arg("config-file", def.c_str());
}

int write_config(const std::map<std::string, std::string>& values) {
    std::string path = config_file_path();
    // Lines of keys that neither list names (and comments, blank lines,
    // lines this reader cannot take) are the owner's: kept as they stand,
    // after the listed keys. The maintained keys come from the file as it
    // stands now, which its owner may have edited since the start. A file
    // that exists but cannot be read is not replaced, as that would lose
    // them.
    std::string old_text;
    if (!load_text(path.c_str(), &old_text) && errno != ENOENT) return -1;
    std::map<std::string, std::string> now;
    std::string kept;
    for_each_line(old_text, [&](const std::string& line) {
        std::string key;
        size_t eq;
        if (!line.empty() && line[0] != '#' && setting_key(line, &key, &eq)) {
            if (listed_key(key)) {
                now.emplace(key, parse_value(line, eq + 1));
                return;
            }
        }
        kept += line;
        kept += "\r\n";
    });
    // A value that would not read back whole fails the whole write: a
    // file with a setting left out or cut would be worse than no save.
    std::string data;
    for (const char* const* k = config_editable_keys; *k; ++k) {
        auto it = values.find(*k);
        if (it != values.end() && !it->second.empty() && !append_line(data, *k, it->second)) return -1;
    }
    for (const char* const* k = config_maintained_keys; *k; ++k) {
        auto it = now.find(*k);
        if (it != now.end() && !append_line(data, *k, it->second)) return -1;
    }
    data += kept;

    // Write through a link to the file it names rather than replacing the link.
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) != nullptr) path = real;
    if (::access(dir_of(path).c_str(), W_OK | X_OK) == 0) return replace_file_atomically(path, data);

    // The directory is not ours to write: update the file in place.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    bool ok = write_all(fd, data);
    ok = (::close(fd) == 0) && ok;
    return ok ? 0 : -1;
}

bool check_config_file(bool warn_missing, bool exit_on_failure, bool need_writable) {
    std::string path = config_file_path();
    if (::access(path.c_str(), F_OK) == 0) {
        config_writable = ::access(path.c_str(), W_OK) == 0;
        return true;
    }
    bool dir_ok = ::access(dir_of(path).c_str(), W_OK | X_OK) == 0;
    config_writable = dir_ok;
    if (warn_missing) std::printf("[main][w]Config file %s does not exist!\n", path.c_str());
    if (!dir_ok && need_writable) {
        std::printf("[main][w]Config file %s cannot be created or updated!\n", path.c_str());
        if (exit_on_failure) {
            std::fflush(stdout);
            std::exit(-1);
        }
    }
    return false;
}
