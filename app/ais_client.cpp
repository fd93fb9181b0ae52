// The AIS client: asks the vessel data service for the vessels of the last
// hour as XML and prints the MMSI of each row as the rows arrive.
//
// The reply comes from the network: the parse sees it through a reader that
// ends it once the feed stops or the reply passes its byte cap, and the
// parse resumes after each short read wait until the reply has been silent
// for the idle limit. Failures back off, so an unreachable service is not
// asked in a busy loop.
#include <cstdio>
#include <string>

#include "app/signup_request.h"
#include "app/special_clients.h"
#include "app/special_feed.h"
#include "foundation/http_reader.h"
#include "foundation/util.h"
#include "foundation/xml_reader.h"
#include "service/service_link.h"

namespace {

class ais_body_reader : public nPP::cReader {
public:
    ais_body_reader(nPP::cHTTPReader* http, size_t max_bytes) : http_(http), max_bytes_(max_bytes) {}

    int get_char(char* out) override {
        if (!feed_is_running() || bytes_ >= max_bytes_) return nPP::kReadEnd;
        const int r = http_->get_char(out);
        if (r == nPP::kReadOk) {
            ++bytes_;
            data_ = true;
        }
        return r;
    }
    int read(char* out, int length, int* count) override {
        *count = 0;
        while (*count < length) {
            const int r = get_char(out + *count);
            if (r != nPP::kReadOk) return r;
            ++*count;
        }
        return nPP::kReadOk;
    }
    int close() override { return http_->close(); }
    // The client keeps its own short wait; the XML reader's 45 s is not
    // taken over.
    int set_timeout(int, int) override { return 0; }
    int getline(char* buffer, int length) override { return http_->getline(buffer, length); }

    // Whether bytes arrived since the last call.
    bool take_data() {
        const bool d = data_;
        data_ = false;
        return d;
    }

private:
    nPP::cHTTPReader* http_;
    size_t max_bytes_;
    size_t bytes_ = 0;
    bool data_ = false;
};

// Parses one reply; the number of rows.
unsigned parse_reply(nPP::cHTTPReader* http, const ais_options_t& o) {
    http->set_timeout(o.read_wait_ms / 1000, (o.read_wait_ms % 1000) * 1000);
    ais_body_reader body(http, o.max_bytes);
    unsigned rows = 0;
    cXMLReader xml(&body);
    xml.set_callback(ais_row_callback, &rows);
    int idle_ms = 0;
    while (xml.parse() == nPP::kReadTimeout && feed_is_running()) {
        idle_ms = body.take_data() ? 0 : idle_ms + o.read_wait_ms;
        if (idle_ms >= o.idle_limit_ms) {
            std::printf("[e]AIS reply silent for %d s, request abandoned\n", idle_ms / 1000);
            break;
        }
    }
    return rows;
}

}  // namespace

std::string ais_request_path(const char* key) {
    return "/api/exportvessels/" + signup_percent_encode(key != nullptr ? key : "") + "/protocol:xml/timespan:60";
}

int ais_row_callback(int event, cXMLNode* node, cXMLReader* reader, void* user) {
    if (event != cXMLReader::kEventElementStart || node == nullptr || reader == nullptr) return 0;
    if (reader->depth() != 1 || node->name != "row") return 0;
    if (user != nullptr) ++*static_cast<unsigned*>(user);
    const char* mmsi = node->attribute("MMSI", nullptr);
    if (mmsi == nullptr) return 0;
    std::puts(util::printable_ascii(mmsi).c_str());
    return 0;
}

int ais_client(const char* key, const ais_options_t& o) {
    const std::string path = ais_request_path(key);
    const char* host = o.host != nullptr ? o.host : kVesselDataHost;
    unsigned pause_ms = o.first_pause_ms;
    while (feed_is_running()) {
        unsigned rows = 0;
        {
            nPP::cHTTPReader http;
            if (http.request(host, path.c_str(), nullptr, nullptr, 0, o.port, o.connect_timeout_s) != 0)
                std::printf("[e]AIS Helicopters error sending request\n");
            else
                rows = parse_reply(&http, o);
        }
        if (rows > 0) {
            pause_ms = o.first_pause_ms;
            continue;
        }
        special_wait_ms(pause_ms);
        pause_ms = pause_ms >= o.max_pause_ms / 2 ? o.max_pause_ms : pause_ms * 2;
    }
    return 0;
}
