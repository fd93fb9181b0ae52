/*
 * Loads pairs of airport codes from a text file into two maps, ICAO to IATA and IATA to ICAO, and
 * answers lookups in both directions. Both maps sit behind one mutex in a function-local static,
 * so loading, lookups and clearing may run on different threads. An ICAO lookup that misses stores
 * its guess in the ICAO map, up to kUnknownMax such entries, which airport_codes_clear resets. The
 * last three functions are independent text helpers.
 */
#include "app/airport_codes.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/util.h"

namespace {

// Codes are at most 5 characters: 6-byte fields.
constexpr size_t kCodeMax = 5;
constexpr size_t kLineBuffer = 256;
// Unknown codes the ICAO table takes in: every lookup of a new text would
// otherwise grow it for as long as the process runs.
constexpr size_t kUnknownMax = 4096;

// Loading writes both maps for each pair, so they stay in step except for guesses, which go into
// the ICAO map only.
struct airport_tables_t {
    std::mutex lock;
    std::map<std::string, std::string> icao;  // ICAO -> IATA
    std::map<std::string, std::string> iata;  // IATA -> ICAO
    size_t unknown = 0;
};

airport_tables_t& tables() {
    static airport_tables_t t;
    return t;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One code at *p (after blanks): false when there is none or it is longer
// than kCodeMax.
bool read_code(const char** p, char* out) {
    const char* s = *p;
    while (*s != '\0' && blank(*s)) ++s;
    size_t n = 0;
    while (s[n] != '\0' && !blank(s[n])) ++n;
    // For example, "  EGLL LHR" gives "EGLL" and leaves *p at the blank before "LHR"; a
    // six-character code fails.
    if (n == 0 || n > kCodeMax) return false;
    std::memcpy(out, s, n);
    out[n] = '\0';
    *p = s + n;
    return true;
}

bool empty(const char* code) { return code == nullptr || code[0] == '\0'; }

}  // namespace

int airport_codes_read(FILE* f) {
    int pairs = 0;
    char line[kLineBuffer];
    airport_tables_t& t = tables();
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // An overlong line is drained up to its newline, so the next fgets starts on a fresh line
        // rather than on the tail.
        if (std::strchr(line, '\n') == nullptr) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        const char* p = line;
        char icao[kCodeMax + 1], iata[kCodeMax + 1];
        // A line with one code, or none, ends the whole load, including an empty line in the
        // middle of the file.
        if (!read_code(&p, icao) || !read_code(&p, iata)) break;
        std::lock_guard<std::mutex> g(t.lock);
        // A repeated code replaces the earlier pair in that map.
        t.icao[icao] = iata;
        t.iata[iata] = icao;
        ++pairs;
    }
    return pairs;
}

int airport_codes_load(const char* path) {
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return -1;
    const int pairs = airport_codes_read(f);
    std::fclose(f);
    return pairs;
}

std::string airport_iata(const char* code) {
    if (empty(code)) return std::string();
    airport_tables_t& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.icao.find(code);
    if (it != t.icao.end()) return it->second;
    std::printf("[d]IATA unknown for %s\n", util::printable_text(code).c_str());
    // For example, "KJFK" gives "JFK" and "EGLL" stays "EGLL".
    const std::string guess = code[0] == 'K' ? std::string(code + 1) : std::string(code);
    if (t.unknown < kUnknownMax) {
        t.icao[code] = guess;
        ++t.unknown;
    }
    return guess;
}

std::string airport_icao(const char* code) {
    if (empty(code)) return std::string();
    airport_tables_t& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.iata.find(code);
    if (it != t.iata.end()) return it->second;
    std::printf("[d]ICAO unknown for %s\n", util::printable_text(code).c_str());
    return std::string();
}

bool airport_has_iata(const char* code) {
    if (empty(code)) return false;
    std::lock_guard<std::mutex> g(tables().lock);
    return tables().iata.count(code) != 0;
}

bool airport_has_icao(const char* code) {
    if (empty(code)) return false;
    std::lock_guard<std::mutex> g(tables().lock);
    return tables().icao.count(code) != 0;
}

void airport_codes_clear() {
    airport_tables_t& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    t.icao.clear();
    t.iata.clear();
    t.unknown = 0;
}

// For example, "123x" with n 2 gives 12, and a digit that would pass INT64_MAX makes the result
// INT64_MAX.
int64_t parse_decimal(const char* text, size_t n) {
    if (text == nullptr) return 0;
    constexpr int64_t kMax = INT64_MAX;
    int64_t v = 0;
    for (size_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int d = text[i] - '0';
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    return v;
}

// For example, "ab-1C" becomes "1C"; lower-case letters are dropped, not raised.
char* keep_upper_alnum(char* text) {
    if (text == nullptr) return text;
    char* out = text;
    for (const char* p = text; *p != '\0'; ++p)
        if ((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) *out++ = *p;
    *out = '\0';
    return text;
}

const char* find_line_end(const char* text) {
    if (text == nullptr) return nullptr;
    for (const char* p = text; *p != '\0'; ++p)
        if (*p == '\r' || *p == '\n') return p;
    return nullptr;
}
