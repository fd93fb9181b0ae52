// The sign-up wizard reads the service's answers and the user's lines: the
// answer reader must keep printable texts and only a usable key, and the
// line reader and the number checks must stay within their buffers and
// never take a line that is longer than its buffer or holds a quote or a
// control character.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/signup_request.h"
#include "app/signup_wizard.h"

namespace {

void check_printable(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 32 || c == 127) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    signup_reply_t r = signup_read_reply(text);
    check_printable(r.info);
    check_printable(r.skey);
    check_printable(r.summary);
    if (r.skey_ok && (r.skey.size() != 16 || r.skey.find_first_of(" \"'") != std::string::npos)) __builtin_trap();

    std::string encoded = signup_percent_encode(text);
    if (encoded.find_first_of("&=+#? ") != std::string::npos) __builtin_trap();

    // Lines of the answer stream, with the buffer size from the first byte.
    if (size == 0) return 0;
    size_t buffer_size = 1 + data[0] % 40;
    std::string lines = size > 1 ? text.substr(1) : std::string(1, '\n');
    FILE* in = fmemopen(&lines[0], lines.size(), "r");
    if (in == nullptr) return 0;
    if (size == 1) std::fgetc(in);  // an empty stream
    signup_set_streams(in, nullptr);
    char buffer[48];
    for (int i = 0; i < 64; ++i) {
        std::memset(buffer, 'Z', sizeof buffer);
        int rc = read_answer_n(buffer, buffer_size, nullptr);
        if (rc == kAnswerEnd) break;
        size_t n = std::strlen(buffer);
        if (n >= buffer_size || buffer[buffer_size] != 'Z') __builtin_trap();
        if (rc == 0 && (n == 0 || std::strchr(buffer, '"') != nullptr)) __builtin_trap();
        if (rc == 0 && static_cast<unsigned char>(buffer[n - 1]) <= 32) __builtin_trap();
        if (rc == 0) check_printable(buffer);
        float degrees = 0;
        if (signup_parse_decimal(buffer, &degrees) && !(degrees > -3e9f && degrees < 3e9f)) __builtin_trap();
        long number = 0;
        if (signup_parse_integer(buffer, -2000, 65535, &number) && (number < -2000 || number > 65535))
            __builtin_trap();
        (void)signup_email_valid(buffer);
        std::string host;
        int port = 0;
        if (signup_split_host(buffer, &host, &port) && (port < 1 || port > 65535 || host.empty())) __builtin_trap();
    }
    signup_set_streams(nullptr, nullptr);
    std::fclose(in);
    return 0;
}
