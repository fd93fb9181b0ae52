/*
 * CPR arithmetic for Mode-S positions: a table of NL transition latitudes for 15 latitude zones
 * built once at start-up, a floor-based modulo, an NL lookup by binary search, and global
 * (even/odd pair) and local (reference-based) decoding. Global decoding refuses pairs whose two
 * latitudes fall in zones with different NL.
 */
#include "pipeline/cpr.h"

#include <array>
#include <cmath>

namespace {

constexpr int kNz = 15;

std::array<double, 60> make_nl_table() {
    std::array<double, 60> t{};
    t[0] = 0.0;
    t[1] = 90.0;
    const double num = 0.00547810463172671;  // 1 - cos(pi / (2 * NZ))
    const double deg = 57.29577951308232;    // 180 / pi
    for (int k = 2; k < 60; ++k) {
        // k == 2 uses the exact value -1 for cos(pi) rather than a rounded cosine.
        const double c = (k == 2) ? -1.0 : std::cos(2.0 * M_PI / k);
        t[k] = deg * std::acos(std::sqrt(num / (1.0 - c)));
    }
    return t;
}

const std::array<double, 60> kNl = make_nl_table();
static_assert(kNz == 15, "transition latitudes are built for 15 latitude zones");

}  // namespace

double cpr_mod(double a, double b) {
    // The result takes the sign of b, unlike fmod: cpr_mod(-1, 60) = -1 - 60 * (-1) = 59.
    if (b == 0.0) return 0.0;
    return a - b * std::floor(a / b);
}

double cpr_nl_transition(int k) { return (k >= 0 && k < 60) ? kNl[k] : 0.0; }

int cpr_nl(double lat) {
    const double a = std::fabs(lat);
    // Written as !(a <= 90) so that NaN also returns 0.
    if (!(a <= 90.0)) return 0;
    if (a <= kNl[59]) return 59;
    // T decreases with k: find the largest k with T[k] >= |lat|.
    int lo = 1, hi = 58;  // T[lo] >= a holds; T[59] < a
    while (lo < hi) {
        // Upper midpoint, so that lo = mid always moves: lo 1, hi 2 gives mid 2.
        const int mid = (lo + hi + 1) / 2;
        if (kNl[mid] >= a)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

double wrap_lon_diff(double d) {
    if (!std::isfinite(d)) return d;
    d = std::fmod(d + 180.0, 360.0);
    if (d < 0) d += 360.0;
    return d - 180.0;
}

bool cpr_decode_global(int e_lat, int e_lon, int o_lat, int o_lon, int f, double* lat, double* lon) {
    // j is the latitude zone index, rounded to the nearest integer.
    const double j = std::floor((59.0 * e_lat - 60.0 * o_lat) / kCprScale + 0.5);
    double lat_e = kCprDlatEven * (cpr_mod(j, 60.0) + e_lat / kCprScale);
    double lat_o = kCprDlatOdd * (cpr_mod(j, 59.0) + o_lat / kCprScale);
    // Southern latitudes come out in 270..360 and are mapped to negative degrees.
    if (lat_e >= 270.0) lat_e -= 360.0;
    if (lat_o >= 270.0) lat_o -= 360.0;
    const int nl = cpr_nl(lat_e);
    if (nl == 0 || nl != cpr_nl(lat_o)) return false;
    *lat = f ? lat_o : lat_e;
    int ni = nl - f;
    // At NL 1 with an odd frame ni would be 0; it is clamped to 1, so dlon is 360.
    if (ni < 1) ni = 1;
    const double dlon = 360.0 / ni;
    const double m = std::floor((static_cast<double>(e_lon) * (nl - 1) - static_cast<double>(o_lon) * nl) / kCprScale + 0.5);
    const int c_lon = f ? o_lon : e_lon;
    *lon = dlon * (cpr_mod(m, ni) + c_lon / kCprScale);
    return true;
}

void cpr_decode_local(double ref_lat, double ref_lon, int c_lat, int c_lon, int f, bool surface, double* lat,
                      double* lon) {
    const double dlat = surface ? (f ? kCprSurfaceDlatOdd : kCprSurfaceDlatEven) : (f ? kCprDlatOdd : kCprDlatEven);
    const double span = surface ? 90.0 : 360.0;
    // Picks the zone nearest the reference: the reference's own zone plus -1, 0 or +1, from where
    // the encoded fraction sits against the reference's fraction.
    const double j = std::floor(ref_lat / dlat) + std::floor(0.5 + cpr_mod(ref_lat, dlat) / dlat - c_lat / kCprScale);
    *lat = dlat * (j + c_lat / kCprScale);
    const int ni = cpr_nl(*lat) - f;
    // NL 0 (beyond +-90) or NL 1 with an odd frame leaves one zone of the full span.
    const double dlon = ni > 0 ? span / ni : span;
    const double m = std::floor(ref_lon / dlon) + std::floor(0.5 + cpr_mod(ref_lon, dlon) / dlon - c_lon / kCprScale);
    *lon = dlon * (m + c_lon / kCprScale);
}
