// Small stateless helpers shared by every subsystem.
#pragma once

#include <string>

namespace util {

// Great-circle distance in nautical miles, single precision:
// latitudes in degrees and the longitude difference lon2 - lon1.
float distance_nm(float lat1, float lat2, float dlon);

// "~" (HOME), "./" (the program's directory), other "/" or "." paths made
// canonical when they exist, bare relative paths put beside the program.
std::string expand_path(const std::string& path);

bool write_pid_file(const char* path);

}  // namespace util
