#include "foundation/util.h"

#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/config.h"

namespace util {

namespace {
const float kDegToRad = 0.017453292f;
const float kEarthRadiusNm = 3443.8984f;

std::string program_path() {
    auto* a = libcommon_impl::ArgsData::instance();
    if (a->argv == nullptr || a->argc < 1 || a->argv[0] == nullptr) return std::string();
    return std::string(a->argv[0]).substr(0, 4095);
}
}  // namespace

float distance_nm(float lat1, float lat2, float dlon) {
    lat1 *= kDegToRad;
    lat2 *= kDegToRad;
    dlon *= kDegToRad;
    float s = std::cos(lat1) * std::cos(lat2) * std::cos(dlon) + std::sin(lat1) * std::sin(lat2);
    // Rounding can push the sum just outside [-1, 1] for equal or antipodal
    // points; acos would then give NaN instead of 0 or half the globe.
    if (s > 1.0f) s = 1.0f;
    if (s < -1.0f) s = -1.0f;
    return std::acos(s) * kEarthRadiusNm;
}

namespace {

// Every rule of expand_path but the home directory's.
std::string expand_from_program(const std::string& path) {
    if (path.compare(0, 2, "./") == 0) {
        std::string prog = program_path();
        size_t cut = std::string::npos;
        for (size_t i = prog.size(); i-- > 1;) {
            if (prog[i] == '/' || prog[i] == '\\') {
                cut = i;
                break;
            }
        }
        // A program started through PATH has no directory in argv[0]: the
        // path is then taken from the current directory, not the root.
        std::string dir = cut == std::string::npos ? std::string(".") : prog.substr(0, cut);
        return dir + path.substr(1);
    }
    if (!path.empty() && (path[0] == '/' || path[0] == '.')) {
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real) != nullptr) return real;
        return path;
    }
    std::string prog = program_path();
    std::vector<char> buf(prog.begin(), prog.end());
    buf.push_back('\0');
    std::string dir = ::dirname(buf.data());
    return dir + "/" + path;
}

}  // namespace

std::string expand_path(const std::string& path) {
    if (path.empty() || path[0] != '~') return expand_from_program(path);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::string();
    std::string rest = path.substr(1);
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    std::string h(home);
    std::string joined = (h.back() == '/') ? h + rest : h + "/" + rest;
    if (joined.size() > 4095) joined.resize(4095);
    // Expanded once: a HOME that itself begins with "~" would otherwise
    // be expanded again and again without end.
    return expand_from_program(joined);
}

bool write_pid_file(const char* path) {
    // Its default directory is root's, but the name is a setting: the
    // directory it names may be open to others.
    FILE* f = fopen_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (f == nullptr) return false;
    std::fprintf(f, "%d", static_cast<int>(::getpid()));
    std::fclose(f);
    return true;
}

}  // namespace util
