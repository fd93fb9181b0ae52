// Compact Position Reporting: the pure arithmetic of airborne and surface
// CPR decoding (global even/odd pairs and local decoding against a
// reference). No record, no state; the decoder applies its acceptance
// rules on top.
#pragma once

constexpr double kCprScale = 131072.0;  // 2^17
constexpr double kCprDlatEven = 6.0;
constexpr double kCprDlatOdd = 6.10169491525424;
constexpr double kCprSurfaceDlatEven = 1.5;
constexpr double kCprSurfaceDlatOdd = 1.52542372881356;

// a - b * floor(a / b); 0 when b is 0.
double cpr_mod(double a, double b);

// Transition latitude T[k] (degrees) up to which NL is at least k, k 0..59.
double cpr_nl_transition(int k);
// Number of longitude zones at a latitude: 1..59, or 0 for a latitude
// beyond +-90 (or NaN), which has none.
int cpr_nl(double lat);

// A longitude difference brought into [-180, 180).
double wrap_lon_diff(double d);

// Global airborne decode of an even and an odd frame; `f` is the format
// of the newer one, whose position is returned. False when the two
// latitudes fall in zones of different NL or beyond +-90.
bool cpr_decode_global(int e_lat, int e_lon, int o_lat, int o_lon, int f, double* lat, double* lon);

// Local decode of one frame against a reference position: zone sizes of
// the airborne (360 degrees) or the surface (90 degrees) grid.
void cpr_decode_local(double ref_lat, double ref_lon, int c_lat, int c_lon, int f, bool surface, double* lat,
                      double* lon);
