// Conversions and time helpers of util: hexadecimal text, per-byte
// formatting, bearings, UTC time formatting and parsing.
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "foundation/util.h"

namespace util {

namespace {

const double kPi = 3.14159265358979323846;
const double kEarthRadiusNmD = 3443.8984375;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string hex_to_bin(const std::string& text) {
    // Every character is checked before any byte is made, so a bad character anywhere throws, even
    // in a last odd digit the loop below skips: "ABC" gives the one byte 0xAB.
    for (char c : text)
        if (hex_digit(c) < 0) throw "hex_to_bin - illegal hex char";
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(hex_digit(text[i]) << 4 | hex_digit(text[i + 1]));
    return out;
}

std::string format_bytes(const std::string& bytes, const char* format) {
    std::string out;
    for (char b : bytes) {
        char piece[65];
        // The byte goes to the format as 0-255, so "%02x" of 0xFF prints "ff", never a
        // sign-extended value; a longer piece is cut to 64 characters, and a format error drops
        // that byte.
        if (std::snprintf(piece, sizeof piece, format, static_cast<unsigned>(static_cast<unsigned char>(b))) < 0)
            continue;
        out += piece;
    }
    return out;
}

int bearing(double lat1, double lat2, double dlon, int def, double* distance_nm) {
    const double rad = kPi / 180.0;
    const double p1 = lat1 * rad, p2 = lat2 * rad, dl = dlon * rad;
    if (distance_nm != nullptr) {
        // Haversine: stays exact for the short distances a receiver sees.
        double s1 = std::sin((p2 - p1) / 2), s2 = std::sin(dl / 2);
        double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
        // Rounding can push a just past 1, where sqrt(1 - a) would be NaN.
        if (a > 1.0) a = 1.0;
        *distance_nm = 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a)) * kEarthRadiusNmD;
    }
    // Only coincident positions lack a direction; a point due north, south,
    // east or west has a well-defined one.
    if (std::fabs(lat2 - lat1) < 0.000001 && std::fabs(dlon) < 0.000001) return def;
    double y = std::sin(dl) * std::cos(p2);
    double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    double deg = std::atan2(y, x) / rad;
    // atan2 gives -180 to 180 degrees; the negative half becomes 180 to 360.
    if (deg < 0) deg += 360.0;
    // The cast truncates (359.9 gives 359); % 360 maps a tiny negative angle that rounded up to
    // exactly 360.0 back to 0.
    return static_cast<int>(deg) % 360;
}

// 90 gives 270 and 200 gives 20.
int reverse_heading(int degrees) { return degrees >= 180 ? degrees - 180 : degrees + 180; }

std::string gmtime(time_t t, const char* format) {
    // Because 0 means now, the epoch itself cannot be formatted.
    if (t == 0) t = ::time(nullptr);
    struct tm tmv;
    if (::gmtime_r(&t, &tmv) == nullptr) {
        std::printf("[e]gmtime_t(%llu) failed\n", static_cast<unsigned long long>(t));
        throw "gmtime - gmtime_r failed";
    }
    char text[65];
    // strftime also returns 0 for a result that is rightly empty, such as an empty format, so that
    // throws too.
    if (::strftime(text, sizeof text, format, &tmv) == 0) throw "gmtime - strftime failed";
    return text;
}

time_t parse_time(const char* text, const char* format, size_t length) {
    // Zeroed, so fields the format does not set count as 0; timegm reads them as UTC.
    struct tm tmv = {};
    const char* end = ::strptime(text, format, &tmv);
    // A parse that stops early or leaves text over gives 0, the same value as the epoch itself.
    if (end == nullptr || static_cast<size_t>(end - text) != length) return 0;
    return ::timegm(&tmv);
}

double gettimeofday() {
    struct timeval tv;
    if (::gettimeofday(&tv, nullptr) != 0) {
        std::perror("util::gettimeofday()");
        return 0;
    }
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace util
