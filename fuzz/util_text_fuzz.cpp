// Network text reaches the fast decimal parsers and the finite number check,
// the splitters, the UTF-8 check, the printable form, the log writer's guard,
// the status file's blanks and the other text helpers, and a zlib stream the
// inflater: none may read or write out of bounds or overflow (UBSan watches
// the arithmetic).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/output_filter.h"
#include "foundation/util.h"
#include "tests/fakes/string_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // First byte: delimiter and maximum part count; the rest is the text.
    char delim = static_cast<char>(data[0]);
    int max = data[0] % 70;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');

    volatile float f = util::atof_fast(text.data());
    volatile double d = util::atod_fast(text.data());
    (void)f;
    (void)d;
    // A number taken from a reply is finite, and without an exponent it is
    // the fast reader's float to the bit.
    float taken = 0;
    if (util::finite_float(text.data(), &taken)) {
        if (!std::isfinite(taken)) __builtin_trap();
        const float fast = util::atof_fast(text.data());
        if (std::strpbrk(text.data(), "eE") == nullptr && std::memcmp(&taken, &fast, sizeof taken) != 0)
            __builtin_trap();
    }

    std::vector<char> copy = text;
    std::vector<char*> parts(static_cast<size_t>(max) + 1);
    int n = util::split(copy.data(), parts.data(), delim, max);
    if (n < 0 || n > max) __builtin_trap();
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += std::strlen(parts[static_cast<size_t>(i)]) + 1;
    if (n > 0 && parts[static_cast<size_t>(n)] != nullptr) __builtin_trap();
    if (n > 0 && total != std::strlen(text.data()) + 1) __builtin_trap();

    // A saved decoder command line: words are never empty, hold no blank,
    // and together hold every other character in order.
    std::string joined;
    for (const std::string& w : util::split_words(text.data())) {
        if (w.empty() || w.find_first_of(" \t") != std::string::npos) __builtin_trap();
        joined += w;
    }
    std::string kept;
    for (const char* p = text.data(); *p; ++p)
        if (*p != ' ' && *p != '\t') kept += *p;
    if (joined != kept) __builtin_trap();

    std::string raw(reinterpret_cast<const char*>(data), size);
    if (util::base64_encode(raw).size() != (size + 2) / 3 * 4) __builtin_trap();

    // Hexadecimal text, flight numbers, registrations and times may come
    // from files or peers.
    try {
        if (util::hex_to_bin(raw).size() != size / 2) __builtin_trap();
    } catch (const char*) {
    }
    std::string airline, number, dash_free;
    util::normalize_flight(raw);
    util::split_flight(raw, &airline, &number);
    util::has_known_prefix(raw);
    util::sanitize_reg(raw, &dash_free, 0);
    util::unquote(raw);
    util::trim_spaces(raw);
    util::parse_time(text.data(), "%Y-%m-%d %H:%M:%S", std::strlen(text.data()));

    // Text from a file or a server on its way into a JSON reply: what comes
    // out is UTF-8 through and through, stays as it is when checked again,
    // and is the input itself when that was UTF-8 already.
    const std::string utf8 = util::utf8_text(raw);
    const unsigned char* u = reinterpret_cast<const unsigned char*>(utf8.data());
    bool was_utf8 = true;
    for (size_t i = 0; i < raw.size();) {
        const size_t n = util::utf8_sequence(data + i, raw.size() - i);
        if (n > raw.size() - i || n > 4) __builtin_trap();
        was_utf8 = was_utf8 && n != 0;
        i += n == 0 ? 1 : n;
    }
    for (size_t i = 0; i < utf8.size();) {
        const size_t n = util::utf8_sequence(u + i, utf8.size() - i);
        if (n == 0) __builtin_trap();
        i += n;
    }
    if (util::utf8_text(utf8) != utf8 || (was_utf8 && utf8 != raw)) __builtin_trap();

    // A peer's text on its way into the log: no control character (C0,
    // DEL, C1 as UTF-8) is left, what is left is UTF-8, never longer than
    // what came, stays as it is when made printable again, and is the input
    // itself when that was UTF-8 without controls.
    const std::string shown = util::printable_text(raw);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(shown.data());
    if (shown.size() > raw.size()) __builtin_trap();
    for (size_t i = 0; i < shown.size();) {
        if (util::control_sequence(s + i, shown.size() - i) != 0) __builtin_trap();
        if (s[i] < 0x20 || s[i] == 0x7F || (s[i] == 0xC2 && i + 1 < shown.size() && s[i + 1] < 0xA0)) __builtin_trap();
        const size_t n = util::utf8_sequence(s + i, shown.size() - i);
        if (n == 0) __builtin_trap();
        i += n;
    }
    if (util::printable_text(shown) != shown) __builtin_trap();
    bool has_control = false;
    for (size_t i = 0; i < raw.size(); ++i)
        has_control = has_control || util::control_sequence(data + i, raw.size() - i) != 0;
    if (was_utf8 && !has_control && shown != raw) __builtin_trap();

    // A captured chunk on its way into the log and onto the console: UTF-8
    // throughout, with no control but TAB before the line's own end.
    const std::string logged = output_filter_detail::log_text(text.data());
    const unsigned char* g = reinterpret_cast<const unsigned char*>(logged.data());
    size_t body = logged.size();
    if (body > 0 && g[body - 1] == '\n') --body;
    if (body > 0 && body < logged.size() && g[body - 1] == '\r') --body;
    for (size_t i = 0; i < logged.size();) {
        const size_t n = util::utf8_sequence(g + i, logged.size() - i);
        if (n == 0) __builtin_trap();
        if (i < body && g[i] != '\t' && util::control_sequence(g + i, n) != 0) __builtin_trap();
        i += n;
    }

    // A value on its way into the status file: no control is left, not
    // even a raw byte 0x80 to 0x9F outside a UTF-8 sequence; a value
    // without one stays as it is.
    const std::string blanked = util::replace_byte_controls(raw, ' ');
    const unsigned char* b = reinterpret_cast<const unsigned char*>(blanked.data());
    if (blanked.size() > raw.size()) __builtin_trap();
    for (size_t i = 0; i < blanked.size();) {
        if (util::byte_control(blanked, i) != 0 || util::control_sequence(b + i, blanked.size() - i) != 0)
            __builtin_trap();
        const size_t n = util::utf8_sequence(b + i, blanked.size() - i);
        if (n == 0 && b[i] >= 0x80 && b[i] <= 0x9F) __builtin_trap();
        i += n == 0 ? 1 : n;
    }
    bool has_byte_control = false;
    for (size_t i = 0; i < raw.size() && !has_byte_control; ++i) has_byte_control = util::byte_control(raw, i) != 0;
    if (!has_byte_control && blanked != raw) __builtin_trap();

    // The end of a piece of text that a cut would split a character at:
    // at most the three bytes of a sequence begun but not whole.
    const size_t unfinished = util::utf8_unfinished(data, size);
    if (unfinished > 3 || unfinished > size) __builtin_trap();
    if (unfinished > 0 && util::utf8_sequence(data + size - unfinished, unfinished) != 0) __builtin_trap();

    // A zlib stream through a reader: never more than the buffer holds.
    testing_support::StringReader in(raw);
    std::vector<unsigned char> out(4096);
    size_t length = out.size();
    util::inflate_stream(&in, out.data(), &length);
    if (length > out.size()) __builtin_trap();
    return 0;
}
