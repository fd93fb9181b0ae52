#include <cstdio>

#include "foundation/http_reader.h"
#include "foundation/util.h"

namespace util {

std::string http_get(const std::string& url, int port, const http_get_options& options) {
    static const std::string kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return std::string();
    size_t slash = url.find('/', kScheme.size());
    std::string host = url.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
    std::string path = slash == std::string::npos ? "/" : url.substr(slash);

    nPP::cHTTPReader reader;
    reader.set_deadline_ms(options.deadline_ms);
    reader.set_stop(options.stop);
    if (reader.request(host.c_str(), path.c_str(), nullptr, nullptr, 0, port, options.connect_timeout_s) != 0) return std::string();
    std::string body;
    char piece[1024];
    for (;;) {
        int r = reader.read_body(piece, static_cast<int>(sizeof piece) - 1);
        // A body cut short by a time-out or a broken connection is a failed
        // fetch, not a shorter document.
        if (r != nPP::kReadOk && r != nPP::kReadEnd) return std::string();
        body.append(piece);
        // Checked after each piece, so an oversized body is dropped whole rather than returned cut
        // short.
        if (body.size() > options.max_body) {
            std::fprintf(stderr, "[e]HTTP body of %s exceeds %lu bytes\n", url.c_str(),
                         static_cast<unsigned long>(options.max_body));
            return std::string();
        }
        if (r == nPP::kReadEnd) return body;
    }
}

}  // namespace util
