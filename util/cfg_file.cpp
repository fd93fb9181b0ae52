// Configuration text: "[section]" headers and "key = value" lines.
//
// The reader works on the mapped bytes with explicit bounds, so a file that
// ends without a newline, an empty file or a value running to the end of the
// mapping never leads to a read past it. Section-header errors reject the
// file at once; a bad value is reported, marks the file as failed and the
// reading goes on so that every mistake is shown in one pass.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/cfg.h"
#include "util/log.h"

namespace {

// Longest directory path plus file name that CFG_readDirectory accepts.
constexpr size_t kPathMax = 4096;
// Only this many leading value characters reach strtoull.
constexpr size_t kIntChars = 19;
constexpr size_t kDoubleChars = 59;

// Message context; line is bumped before each line is read, so the first line is 1.
struct reader_t {
    const char* name;
    unsigned line;
    unsigned flags;
};

void file_msg(const reader_t& r, unsigned level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

void file_msg(const reader_t& r, unsigned level, const char* fmt, ...) {
    // Longer messages are cut at 512 bytes before the file and line prefix is added.
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    LOG_printf(level, "CFG", "FILE '%s', Line %u: %s", r.name, r.line, msg);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads an unsigned number of at most 32 bits from the first `max` characters
// of the value; false when there is none. `garbage` tells whether anything
// of the value follows it.
bool parse_unsigned(const char* v, size_t len, uint32_t* out, bool* garbage) {
    // Values are not terminated in the mapped text, so a bounded, terminated copy is parsed.
    char buf[kIntChars + 1];
    size_t n = std::min(len, kIntChars);
    memcpy(buf, v, n);
    buf[n] = '\0';
    // A leading digit is required, so "-1", "+5" and " 5" are refused. Base 0 accepts prefixes:
    // "0x1F" is 31 and "010" is 8.
    if (!isdigit(static_cast<unsigned char>(buf[0]))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long x = strtoull(buf, &end, 0);
    if (end == buf || errno == ERANGE || x > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(x);
    *garbage = static_cast<size_t>(end - buf) < len;
    return true;
}

bool parse_double(const char* v, size_t len, double* out, bool* garbage) {
    char buf[kDoubleChars + 1];
    size_t n = std::min(len, kDoubleChars);
    memcpy(buf, v, n);
    buf[n] = '\0';
    // A leading blank is refused here rather than skipped as strtod would.
    if (is_blank(buf[0])) return false;
    char* end = nullptr;
    double x = strtod(buf, &end);
    if (end == buf) return false;
    *out = x;
    *garbage = static_cast<size_t>(end - buf) < len;
    return true;
}

bool equals_nocase(const char* v, size_t len, const char* word) {
    // Exact length is required, so "truex" is not "true".
    return strlen(word) == len && strncasecmp(v, word, len) == 0;
}

// Assigns one value; false (after reporting) when it cannot be used.
bool assign(const reader_t& r, cfg_option_t* opt, const char* v, size_t len) {
    // An empty value restores the default and clears isSet instead of counting as an error.
    if (len == 0) {
        CFG_resetOption(opt);
        return true;
    }
    bool garbage = false;
    switch (opt->type) {
    case CFG_VALUE_TYPE_STRING: {
        // One byte stays for the terminator, so maxLen 16 allows 15 characters; the value is
        // stored as written, quotes included.
        if (len >= opt->maxLen) {
            file_msg(r, LOG_ERROR, "Value too long (max. length %zu expected)", opt->maxLen - 1);
            return false;
        }
        char* dst = static_cast<char*>(opt->storage);
        memcpy(dst, v, len);
        dst[len] = '\0';
        break;
    }
    case CFG_VALUE_TYPE_INT:
    case CFG_VALUE_TYPE_PORT: {
        uint32_t x;
        if (!parse_unsigned(v, len, &x, &garbage)) {
            file_msg(r, LOG_ERROR, "Number expected");
            return false;
        }
        // The number is stored despite the warning.
        if (garbage) file_msg(r, LOG_WARN, "Garbage after number ignored");
        if (opt->type == CFG_VALUE_TYPE_PORT && x >= 65536) {
            file_msg(r, LOG_ERROR, "Port must be < 65536");
            return false;
        }
        *static_cast<uint32_t*>(opt->storage) = x;
        break;
    }
    case CFG_VALUE_TYPE_BOOL:
        if (equals_nocase(v, len, "1") || equals_nocase(v, len, "true")) {
            *static_cast<bool*>(opt->storage) = true;
        } else if (equals_nocase(v, len, "0") || equals_nocase(v, len, "false")) {
            *static_cast<bool*>(opt->storage) = false;
        } else {
            file_msg(r, LOG_ERROR, "Boolean option has unexpected value '%.*s'",
                     static_cast<int>(len), v);
            return false;
        }
        break;
    case CFG_VALUE_TYPE_DOUBLE: {
        double x;
        if (!parse_double(v, len, &x, &garbage)) {
            file_msg(r, LOG_ERROR, "Number expected");
            return false;
        }
        if (garbage) file_msg(r, LOG_WARN, "Garbage after number ignored");
        *static_cast<double*>(opt->storage) = x;
        break;
    }
    default:
        return false;
    }
    // isSet rises only for an accepted value; every failure returns before storage is written.
    if (opt->isSet) *opt->isSet = true;
    return true;
}

// Every section of that name is searched, in registration order.
cfg_option_t* find_key(const cfg_section_t* named, const char* key, size_t len) {
    // Only the given section's name is used; the first section in registration order that holds
    // the key wins.
    size_t count = CFG_sectionCount();
    for (size_t i = 0; i < count; ++i) {
        cfg_section_t* s = CFG_sectionAt(i);
        if (strcasecmp(s->name, named->name) != 0) continue;
        for (size_t k = 0; k < s->count; ++k)
            if (equals_nocase(key, len, s->options[k].key)) return &s->options[k];
    }
    return nullptr;
}

int read_one(const char* path, unsigned flags) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_errno(LOG_ERROR, "CFG", "Could not open '%s'", path);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG_errno(LOG_ERROR, "CFG", "Could not stat '%s'", path);
        close(fd);
        return 0;
    }
    // mmap refuses zero length, so an empty file is parsed as empty text instead.
    if (st.st_size == 0) {
        close(fd);
        return CFG_parse(path, "", 0, flags);
    }
    // Sizes above SIZE_MAX / 2 are refused with EFBIG before mapping.
    if (static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2) {
        errno = EFBIG;
        LOG_errno(LOG_ERROR, "CFG", "Could not mmap '%s'", path);
        close(fd);
        return 0;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // The mapping is removed right after parsing, so nothing kept past CFG_parse may point into
    // data; assign copies strings for that reason.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        LOG_errno(LOG_ERROR, "CFG", "Could not mmap '%s'", path);
        close(fd);
        return 0;
    }
    int ok = CFG_parse(path, static_cast<const char*>(map), size, flags);
    munmap(map, size);
    close(fd);
    return ok;
}

// Writes one section name with the options of every section of that name.
void write_named(FILE* f, const char* name) {
    fprintf(f, "[%s]\n", name);
    size_t count = CFG_sectionCount();
    for (size_t i = 0; i < count; ++i) {
        cfg_section_t* s = CFG_sectionAt(i);
        if (strcasecmp(s->name, name) != 0) continue;
        for (size_t k = 0; k < s->count; ++k) {
            const cfg_option_t& o = s->options[k];
            // Options with commentWhenUnset that were never set become a "; key = " line, which
            // the reader skips as a comment.
            if (o.commentWhenUnset && o.isSet && !*o.isSet) {
                fprintf(f, "; %s = \n", o.key);
                continue;
            }
            fprintf(f, "%s = ", o.key);
            switch (o.type) {
            case CFG_VALUE_TYPE_STRING:
                fprintf(f, "%s\n", static_cast<const char*>(o.storage));
                break;
            case CFG_VALUE_TYPE_INT:
            case CFG_VALUE_TYPE_PORT:
                fprintf(f, "%" PRIu32 "\n", *static_cast<const uint32_t*>(o.storage));
                break;
            case CFG_VALUE_TYPE_BOOL:
                fputs(*static_cast<const bool*>(o.storage) ? "true\n" : "false\n", f);
                break;
            case CFG_VALUE_TYPE_DOUBLE:
                // %f gives six decimals, so 2.5 is written as 2.500000 and finer fractions are
                // rounded.
                fprintf(f, "%f\n", *static_cast<const double*>(o.storage));
                break;
            }
        }
    }
}

// True only at the first index with its name, so each name is written once, with all its sections
// merged.
bool first_of_name(size_t index) {
    const char* name = CFG_sectionAt(index)->name;
    for (size_t i = 0; i < index; ++i)
        if (strcasecmp(CFG_sectionAt(i)->name, name) == 0) return false;
    return true;
}

// Writes into a temporary file beside `path` and renames it over the target,
// so a failure never leaves a torn file behind.
int write_config(const char* path, const char* only, const char* fail_fmt) {
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkostemp fills in the XXXXXX, putting the file beside the target so rename stays in one
    // directory.
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, "we") : nullptr;
    if (!f) {
        // errno is saved before close and unlink can change it, so the logged reason is the first
        // failure.
        int e = errno;
        if (fd >= 0) {
            close(fd);
            unlink(tmp.c_str());
        }
        errno = e;
        LOG_errno(LOG_ERROR, "CFG", fail_fmt, path);
        return 0;
    }
    bool first = true;
    size_t count = CFG_sectionCount();
    for (size_t i = 0; i < count; ++i) {
        const char* name = CFG_sectionAt(i)->name;
        if (only && strcasecmp(only, name) != 0) continue;
        if (!first_of_name(i)) continue;
        // Follows the previous block's final newline, leaving two blank lines between sections.
        if (!first) fputs("\n\n", f);
        first = false;
        write_named(f, name);
    }
    // Write errors show up at flush or through ferror; a later fclose error counts only when
    // nothing failed before.
    bool ok = fflush(f) == 0 && !ferror(f);
    int e = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    // rename replaces the target in one step, so readers see the old file or the complete new one.
    if (ok && rename(tmp.c_str(), path) != 0) {
        ok = false;
        e = errno;
    }
    // Any failure removes the temporary file and leaves the target as it was. An `only` that
    // matches no section still replaces the target with an empty file.
    if (!ok) {
        unlink(tmp.c_str());
        errno = e;
        LOG_errno(LOG_ERROR, "CFG", fail_fmt, path);
        return 0;
    }
    return 1;
}

}  // namespace

int CFG_parse(const char* name, const char* data, size_t len, unsigned flags) {
    reader_t r{name, 0, flags};
    bool in_section = false;        // a header was seen
    cfg_section_t* section = nullptr;  // null under an unknown header
    int ok = 1;
    size_t pos = 0;
    // pos is the start of the next line; each line spans s to e, and ce drops a trailing '\r' so
    // CRLF text reads the same. Example: "  Port = 8080\r\n" gives key "Port" (4) and value "8080"
    // (4).
    while (pos < len) {
        ++r.line;
        const char* s = data + pos;
        const void* nl = memchr(s, '\n', len - pos);
        const char* e = nl ? static_cast<const char*>(nl) : data + len;
        // A last line without a newline ends at data + len, and pos becomes len, ending the loop.
        pos = static_cast<size_t>(e - data) + (nl ? 1 : 0);
        const char* ce = (e > s && e[-1] == '\r') ? e - 1 : e;  // content end
        while (s < ce && is_blank(*s)) ++s;
        if (s == ce || *s == '#' || *s == ';') continue;

        if (*s == '[') {
            // The ']' may be anywhere in the line, but only "\r" may follow it; the name is not
            // trimmed, so "[ net ]" looks for " net ".
            const void* cb = memchr(s, ']', static_cast<size_t>(e - s));
            if (!cb) {
                file_msg(r, LOG_ERROR, "] expected before end of line");
                // Header errors stop parsing at once.
                return 0;
            }
            const char* close = static_cast<const char*>(cb);
            if (close + 1 != e && !(close + 2 == e && close[1] == '\r')) {
                file_msg(r, LOG_ERROR, "newline after ] expected");
                return 0;
            }
            const char* nm = s + 1;
            size_t nlen = static_cast<size_t>(close - nm);
            in_section = true;
            // An unknown header leaves section null: its lines are still checked for '=' but their
            // keys are dropped.
            section = CFG_findSection(nm, nlen);
            if (!section && (flags & CFG_READ_REPORT_UNKNOWN_SECTIONS))
                file_msg(r, LOG_WARN, "Section %.*s is unknown", static_cast<int>(nlen), nm);
            continue;
        }

        // Lines before any header are skipped, with a warning only when asked for.
        if (!in_section) {
            if (flags & CFG_READ_REPORT_UNKNOWN_KEYS)
                LOG_printf(LOG_WARN, "CFG", "Line %u: Unexpected option outside any section",
                           r.line);
            continue;
        }
        const void* eqp = memchr(s, '=', static_cast<size_t>(ce - s));
        // Parsing goes on after a missing '=' so later lines are reported too; this check comes
        // before the unknown-section skip.
        if (!eqp) {
            file_msg(r, LOG_ERROR, "'=' expected before end of line");
            ok = 0;
            continue;
        }
        if (!section) continue;
        const char* eq = static_cast<const char*>(eqp);
        const char* kend = eq;
        while (kend > s && is_blank(kend[-1])) --kend;
        const char* v = eq + 1;
        while (v < ce && is_blank(*v)) ++v;
        size_t klen = static_cast<size_t>(kend - s);
        size_t vlen = static_cast<size_t>(ce - v);
        cfg_option_t* opt = find_key(section, s, klen);
        if (!opt) {
            if (flags & CFG_READ_REPORT_UNKNOWN_KEYS)
                file_msg(r, LOG_WARN, "Unknown key '%.*s'", static_cast<int>(klen), s);
            continue;
        }
        if (!assign(r, opt, v, vlen)) {
            ok = 0;
            // With CFG_READ_RESET_ON_ERROR a rejected value brings back the default instead of
            // keeping an earlier one.
            if (flags & CFG_READ_RESET_ON_ERROR) CFG_resetOption(opt);
        }
    }
    return ok;
}

int CFG_readFile(const char* path, unsigned flags) {
    int ok = read_one(path, flags);
    // Checks run even after a failed read; either failure gives 0.
    if (!CFG_checkAll()) ok = 0;
    return ok;
}

int CFG_readDirectory(const char* path, unsigned flags) {
    size_t plen = strlen(path);
    if (plen >= kPathMax) {
        LOG_printf(LOG_ERROR, "CFG", "Path '%s' too long", path);
        return 0;
    }
    DIR* d = opendir(path);
    if (!d) {
        LOG_errno(LOG_WARN, "CFG", "Could not traverse path '%s'", path);
        return 0;
    }
    struct entry_t {
        unsigned long number;
        std::string name;
    };
    std::vector<entry_t> files;
    int ok = 1;
    while (struct dirent* de = readdir(d)) {
        const char* nm = de->d_name;
        size_t nlen = strlen(nm);
        // Names must start with a digit and end in ".conf"; nlen > 4 keeps the suffix test inside
        // the name.
        if (!isdigit(static_cast<unsigned char>(nm[0])) || nlen <= 4 ||
            strcmp(nm + nlen - 5, ".conf") != 0)
            continue;
        // An over-long path marks failure, but the other files are still read.
        if (plen + 1 + nlen >= kPathMax) {
            LOG_printf(LOG_ERROR, "CFG", "Path '%s/%s' is too long", path, nm);
            ok = 0;
            continue;
        }
        std::string full = std::string(path) + "/" + nm;
        struct stat st;
        // stat follows links; entries that cannot be stat'ed or are not regular files are skipped
        // silently.
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({strtoul(nm, nullptr, 10), nm});
    }
    closedir(d);
    // Sorts by the leading decimal number, then by whole name: "2-a.conf" precedes "10-b.conf",
    // and "10a.conf" precedes "10b.conf".
    std::sort(files.begin(), files.end(), [](const entry_t& a, const entry_t& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    for (const entry_t& f : files) {
        std::string full = std::string(path) + "/" + f.name;
        if (!read_one(full.c_str(), flags)) {
            ok = 0;
            // Later files are skipped after the first failure, but the checks below still run.
            if (flags & CFG_READ_STOP_AT_FAILED_FILE) break;
        }
    }
    if (!CFG_checkAll()) ok = 0;
    return ok;
}

int CFG_writeFile(const char* path) {
    return write_config(path, nullptr, "Could not write configuration file '%s'");
}

int CFG_writeSection(const char* path, const char* section) {
    // Writes only sections named `section`, in any case.
    return write_config(path, section, "Could not open configuration file '%s' for writing");
}
