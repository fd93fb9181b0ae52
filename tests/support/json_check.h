// Strict JSON syntax check (RFC 8259) for output the program writes. The
// program's own reader is lenient on purpose (repeated commas, single
// quotes), so it cannot tell a writer's missing or doubled comma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

class JsonCheck {
public:
    // True when `text` is exactly one JSON value, white space around it,
    // in UTF-8 (which a JSON text exchanged between systems must be).
    static bool valid(const std::string& text) {
        // UTF-8 is checked first over the whole text, so string() can pass any byte of 0x80 or
        // above as an ordinary character.
        if (!utf8(text)) return false;
        JsonCheck c(text);
        c.blanks();
        if (!c.value(0)) return false;
        c.blanks();
        // Anything after the value fails the check. For "1 2", at_ stops at the 2 while the size
        // is 3.
        return c.at_ == text.size();
    }

    // Every character whole and in its shortest form, no surrogate, none
    // past U+10FFFF: decoded to its code point, then checked.
    static bool utf8(const std::string& text) {
        // Indexed by the number of continuation bytes, each entry is the smallest code point that
        // needs that many bytes. The overlong C0 80 decodes to 0, which is below 0x80, so it is
        // rejected.
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        for (size_t i = 0; i < text.size();) {
            const unsigned char lead = static_cast<unsigned char>(text[i]);
            size_t follow;
            uint32_t cp;
            if (lead < 0x80) {
                follow = 0;
                cp = lead;
            } else if ((lead & 0xE0) == 0xC0) {
                follow = 1;
                cp = lead & 0x1Fu;
            } else if ((lead & 0xF0) == 0xE0) {
                follow = 2;
                cp = lead & 0x0Fu;
            } else if ((lead & 0xF8) == 0xF0) {
                follow = 3;
                cp = lead & 0x07u;
            } else {
                return false;
            }
            // The lead byte needs `follow` more bytes after it. If only that many bytes or fewer
            // remain counting the lead, the character is cut off.
            if (text.size() - i <= follow) return false;
            for (size_t k = 1; k <= follow; ++k) {
                const unsigned char b = static_cast<unsigned char>(text[i + k]);
                if ((b & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (b & 0x3Fu);
            }
            // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 decodes past 0x10FFFF, so
            // both are rejected.
            if (cp < kLeast[follow] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            i += follow + 1;
        }
        return true;
    }

private:
    explicit JsonCheck(const std::string& t) : t_(t) {}

    bool more() const { return at_ < t_.size(); }
    char peek() const { return more() ? t_[at_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    void blanks() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }
    bool digits() {
        size_t from = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > from;
    }
    bool word(const char* w) {
        for (; *w; ++w)
            if (!eat(*w)) return false;
        return true;
    }
    bool number() {
        eat('-');
        // A lone zero may not be followed by digits, so "01" fails. A "-" with nothing after it
        // fails in digits().
        if (eat('0')) {
            if (peek() >= '0' && peek() <= '9') return false;
        } else if (!digits()) {
            return false;
        }
        // A fraction needs at least one digit, so "1." and "1.e5" fail.
        if (eat('.') && !digits()) return false;
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            // The exponent sign is optional and may be either '+' or '-'.
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        if (!eat('"')) return false;
        while (more()) {
            unsigned char c = static_cast<unsigned char>(t_[at_++]);
            if (c == '"') return true;
            // Control characters below 0x20 must appear escaped, so a raw newline inside a string
            // fails.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!more()) return false;
                char e = t_[at_++];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        char h = peek();
                        bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
                        if (!hex) return false;
                        ++at_;
                    }
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                    return false;
                }
            }
        }
        // The text ended before a closing quote appeared.
        return false;
    }
    bool sequence(char close, int depth, bool members) {
        blanks();
        // The close is accepted right away only when nothing is inside. After a comma a value is
        // required, so "[1,]" and "{\"a\":1,}" both fail.
        if (eat(close)) return true;
        for (;;) {
            blanks();
            if (members) {
                if (!string()) return false;
                blanks();
                if (!eat(':')) return false;
                blanks();
            }
            if (!value(depth + 1)) return false;
            blanks();
            if (eat(close)) return true;
            if (!eat(',')) return false;
        }
    }
    bool value(int depth) {
        // Nesting is capped at 512 levels, so deeply nested input fails instead of exhausting the
        // stack through recursion.
        if (depth > 512) return false;
        switch (peek()) {
        case '{': ++at_; return sequence('}', depth, true);
        case '[': ++at_; return sequence(']', depth, false);
        case '"': return string();
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        // Every other character, including '\0' past the end, falls to number(), which rejects
        // anything that does not begin with '-' or a digit.
        default: return number();
        }
    }

    // This is a reference to the caller's text. The checker only ever lives inside valid().
    const std::string& t_;
    size_t at_ = 0;
};

}  // namespace testing_support
