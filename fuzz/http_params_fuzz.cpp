// Query texts straight into the query copy, the percent decoding and the
// parameter map: decoding never grows a text, and a decoded text never
// holds bytes past its terminator.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));  // a query never holds a NUL
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    http_decode_in_place(copy.data());
    if (std::strlen(copy.data()) > text.size()) __builtin_trap();

    char buf[kHttpQueryMax];
    char* parts[kHttpMaxParams + 1];
    int n = http_split_query(text.c_str(), buf, parts);
    if (n < 0) {
        if (text.size() < kHttpQueryMax) __builtin_trap();  // the copy never grows a query
        return 0;
    }
    std::map<std::string, std::string> m;
    http_parse_params(parts, n, m);
    for (const auto& kv : m) {
        if (kv.first.find('\0') != std::string::npos) __builtin_trap();
    }
    return 0;
}
