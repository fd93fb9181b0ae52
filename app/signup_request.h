// The sign-up wizard's requests to the service's self-service page: the
// queries, the URL and the reading of the JSON answer. Pure text work apart
// from signup_fetch.
#pragma once

#include <string>

// A query built one parameter at a time. Values are percent-encoded: letters,
// digits, "-._~" and "@" stay as they are, so ordinary answers go out as
// typed, but an "&", "+", "#" or "=" in an answer cannot change or add
// parameters.
class signup_query_t {
public:
    signup_query_t& add(const char* name, const std::string& value);
    signup_query_t& add(const char* name, long value);
    // Four decimals, as the service expects positions.
    signup_query_t& add_degrees(const char* name, float value);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

std::string signup_percent_encode(const std::string& value);

// The sign-up server from `signup-host` ("HOST" or "HOST:PORT", port 80 by
// default). False when the text is not of that form.
bool signup_split_host(const std::string& text, std::string* host, int* port);

// Longest URL the wizard sends; a longer one counts as no answer.
constexpr size_t kSignupUrlMax = 2047;

// "http://HOST/self-service.php?QUERY" against the configured sign-up
// server: the answer's body, or the empty text when nothing usable came back
// (also when the host setting or the URL's length is wrong, in which case
// nothing is sent).
std::string signup_fetch(const std::string& query);

// What the wizard uses of an answer. Texts are safe to print: control
// characters and bytes that are not UTF-8 are replaced (util::printable_text).
struct signup_reply_t {
    enum kind_t { kEmpty, kNotJson, kSuccess, kRefused };
    kind_t kind = kEmpty;
    std::string info;     // shown to the user
    std::string skey;     // as sent, for the warning when it is unusable
    bool skey_ok = false; // 16 printable characters without blanks or quotes
    std::string summary;  // apt.summary
};
signup_reply_t signup_read_reply(const std::string& body);

// A sharing key that may go into the configuration file.
bool signup_key_usable(const std::string& key);
