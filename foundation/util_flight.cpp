// Flight-number, registration and short text helpers of util.
#include <cstdio>
#include <cstring>

#include "foundation/util.h"

namespace util {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

// A number without its leading zeros; a number of zeros only stays "0".
std::string strip_leading_zeros(const std::string& digits) {
    // The loop stops one short of the end, so "007" becomes "7", "000" keeps its last zero as "0",
    // and an empty string stays empty.
    size_t i = 0;
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    return digits.substr(i);
}

bool three_capitals(const std::string& text) {
    // True only when the text starts with exactly three capitals: "EZY12" passes, while "EZ12" and
    // "EZYA1" fail.
    return text.size() >= 3 && is_capital(text[0]) && is_capital(text[1]) && is_capital(text[2]) &&
           (text.size() == 3 || !is_capital(text[3]));
}

}  // namespace

std::string airline_prefix(const std::string& text) { return three_capitals(text) ? text.substr(0, 3) : std::string(); }

bool has_alpha_suffix(const std::string& text) {
    if (!three_capitals(text)) return false;
    // The scan starts at index 4, and index 3 only has to be a non-capital, so "EZY1A" is true and
    // "EZY123" is false.
    for (size_t i = 4; i < text.size(); ++i)
        if (!is_digit(text[i])) return true;
    return false;
}

bool has_known_prefix(const std::string& text) {
    // Any text starting with "WZZ" counts, whatever follows it; otherwise the three-capital test
    // with a non-digit after index 3 decides.
    if (text.size() >= 3 && text.compare(0, 3, "WZZ") == 0) return true;
    return has_alpha_suffix(text);
}

std::string normalize_flight(const std::string& text) {
    size_t last = std::string::npos;
    // last ends as the index of the final non-digit. For "BAW0012" it is 2, so keep is 3 and the
    // result is "BAW" plus "12".
    for (size_t i = 0; i < text.size(); ++i)
        if (!is_digit(text[i])) last = i;
    if (last == std::string::npos) return text;
    // A designator of a letter and a digit ("U2"): its digit is not part of
    // the number.
    size_t keep = last == 0 ? 2 : last + 1;
    if (last == 0 && text.size() > 1 && text[1] == '0')
        std::printf("[d]normalize_flight - skipping second digit char in '%s'\n", printable_text(text).c_str());
    // Nothing follows the kept prefix, so "U2", "BAW" and a one-character "A" (keep 2) come back
    // unchanged.
    if (keep >= text.size()) return text;
    return text.substr(0, keep) + strip_leading_zeros(text.substr(keep));
}

bool split_flight(const std::string& text, std::string* airline, std::string* number) {
    // The airline is two characters when the third is a digit ("BA123") and three when a capital
    // is followed by a digit ("BAW123"). The first two characters are not checked, and on false
    // the outputs are left untouched.
    if (text.size() < 3) return false;
    size_t at;
    if (is_digit(text[2]))
        at = 2;
    else if (is_capital(text[2]) && text.size() > 3 && is_digit(text[3]))
        at = 3;
    else
        return false;
    *airline = text.substr(0, at);
    *number = text.substr(at);
    return true;
}

std::string sanitize_reg(const std::string& reg, std::string* dash_free, uint32_t address) {
    *dash_free = strip_dashes(reg);
    // dash_free is always written. A registration with anything besides dashes is returned as
    // given, with its dashes kept.
    if (!dash_free->empty()) return reg;
    if (!reg.empty() && address != 0)
        std::printf("[i]util::sanitize_reg() - clearing junk reg '%s' for 0x%06x\n", printable_text(reg).c_str(),
                    static_cast<unsigned>(address));
    return std::string();
}

std::string strip_dashes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '-') out += c;
    return out;
}

std::string trim_spaces(const std::string& text) {
    size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

std::string quote(const std::string& text) { return "'" + text + "'"; }

std::string unquote(const std::string& text) {
    if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::string();
    return text.substr(1, text.size() - 2);
}

std::string from_field(const char* chars, size_t n) { return std::string(chars, ::strnlen(chars, n)); }

std::string mes_or_kno(const std::string& text) { return text == "MES" ? "MES" : "KNO"; }

}  // namespace util
