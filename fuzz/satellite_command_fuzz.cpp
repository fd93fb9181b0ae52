// Bytes from the satellite modem through the command parser, against a
// plain model of the same rules. Nothing is ever run: the parser alone is
// driven, and the two command words are only compared.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/satellite.h"

namespace {

// The rules as a reader of the line would state them.
std::vector<std::string> model(const uint8_t* data, size_t size) {
    std::vector<std::string> out;
    bool inside = false;
    std::string held;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (!inside) {
            if (c == '@') {
                inside = true;
                held.clear();
            }
        } else if (c == ';' || held.size() == kSatelliteCommandMax) {
            // Text handed on NUL-terminated: it ends at the first NUL.
            out.push_back(std::string(held.c_str()));
            inside = false;
        } else {
            held += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cSatelliteCommandParser parser;
    std::vector<std::string> got;
    for (size_t i = 0; i < size; ++i) {
        if (!parser.push(data[i])) continue;
        const char* text = parser.command();
        if (std::strlen(text) > kSatelliteCommandMax) __builtin_trap();
        got.push_back(text);
    }
    if (got != model(data, size)) __builtin_trap();
    return 0;
}
