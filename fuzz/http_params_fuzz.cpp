// Query texts straight into the query copy, the percent decoding and the
// parameter map: decoding never grows a text, a query is refused only for
// a reason, and what the split takes decodes into names and values
// without a NUL.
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
    const bool clean = http_decode_in_place(copy.data());
    if (std::strlen(copy.data()) > text.size()) __builtin_trap();

    char buf[kHttpQueryMax];
    char* parts[kHttpMaxParams + 1];
    int n = http_split_query(text.c_str(), buf, parts);
    if (n < 0) {
        // Refused only for a reason: too long, too many parts, or a "%"
        // that is no escape (or one of NUL) somewhere.
        size_t amps = 0;
        for (char c : text) amps += c == '&';
        if (text.size() < kHttpQueryMax && amps < static_cast<size_t>(kHttpMaxParams) && clean) __builtin_trap();
        return 0;
    }
    // What the split takes, the map takes whole.
    std::map<std::string, std::string> m;
    if (http_parse_params(parts, n, m) != 0) __builtin_trap();
    for (const auto& kv : m) {
        if (kv.first.find('\0') != std::string::npos || kv.second.find('\0') != std::string::npos) __builtin_trap();
    }
    return 0;
}
