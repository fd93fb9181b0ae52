/*
 * Builds the sign-up wizard's query strings, sends them to the configured sign-up host and turns
 * the JSON body that comes back into a signup_reply_t. A caller chains signup_query_t::add for
 * each parameter and passes text() to signup_fetch. signup_fetch splits the host setting,
 * assembles the URL and checks its length before the HTTP GET. The body then goes to
 * signup_read_reply, which uses signup_key_usable to judge the returned key.
 */
#include "app/signup_request.h"

#include <cstdio>
#include <cstring>

#include "foundation/config.h"
#include "foundation/json_reader.h"
#include "foundation/util.h"
#include "service/service_link.h"

namespace {

// The set of bytes copied as they are; every other byte, including each byte of a multibyte UTF-8
// character, becomes a %XX escape.
bool stays_unencoded(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '@';
}

}  // namespace

std::string signup_percent_encode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (stays_unencoded(c)) {
            out += ch;
        } else {
            out += '%';
            // High nibble first, then low: '&' (0x26) becomes "%26" and a space (0x20) becomes
            // "%20".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

signup_query_t& signup_query_t::add(const char* name, const std::string& value) {
    // The separator goes in only from the second parameter on, so the text never starts with '&'.
    if (!text_.empty()) text_ += '&';
    text_ += name;
    text_ += '=';
    text_ += signup_percent_encode(value);
    return *this;
}

signup_query_t& signup_query_t::add(const char* name, long value) { return add(name, std::to_string(value)); }

signup_query_t& signup_query_t::add_degrees(const char* name, float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(value));
    return add(name, std::string(text));
}

// The split is at the last colon, so "h:8080" gives host "h" and port 8080. With no colon,
// substr(0, npos) keeps the whole text and the port stays 80.
bool signup_split_host(const std::string& text, std::string* host, int* port) {
    size_t colon = text.rfind(':');
    std::string name = text.substr(0, colon);
    long number = 80;
    if (colon != std::string::npos) {
        std::string digits = text.substr(colon + 1);
        // At most five digits keeps strtol far from overflow. The range check below then refuses
        // values such as "70000" or "0".
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        number = std::strtol(digits.c_str(), nullptr, 10);
        if (number < 1 || number > 65535) return false;
    }
    // ":8080" fails here because the host part is empty.
    if (name.empty()) return false;
    *host = name;
    *port = static_cast<int>(number);
    return true;
}

std::string signup_fetch(const std::string& query) {
    std::string host;
    int port = 0;
    if (!signup_split_host(lc_arg("signup-host", kServiceSignupHost), &host, &port)) return std::string();
    std::string url = "http://" + host + "/self-service.php?" + query;
    // The whole URL is measured, scheme and path included, so a long query can push it over the
    // limit even when each value is short.
    if (url.size() > kSignupUrlMax) return std::string();
    return util::http_get(url, port);
}

bool signup_key_usable(const std::string& key) {
    if (key.size() != 16) return false;
    for (char ch : key) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Blanks, control bytes, bytes of 127 and above, and both quote characters are refused, so
        // any 16-byte text made of other characters passes.
        if (c <= 32 || c >= 127 || c == '"' || c == '\'') return false;
    }
    return true;
}

signup_reply_t signup_read_reply(const std::string& body) {
    signup_reply_t r;
    // signup_fetch returns the empty text on every failure, so that case stays kEmpty.
    if (body.empty()) return r;
    cjson doc;
    if (!doc.parse(body.c_str())) {
        r.kind = signup_reply_t::kNotJson;
        return r;
    }
    r.kind = std::strcmp(doc.node_text("result", 0), "success") == 0 ? signup_reply_t::kSuccess
                                                                     : signup_reply_t::kRefused;
    r.info = util::printable_text(doc.node_text("info", 0));
    r.skey = doc.node_text("skey", 0);
    // The key is judged on the raw text before printable_text can alter it, so a key containing a
    // control character is marked unusable and is not cleaned into an accepted one.
    r.skey_ok = signup_key_usable(r.skey);
    r.skey = util::printable_text(r.skey);
    r.summary = util::printable_text(doc.node("apt")->node_text("summary", 0));
    return r;
}
