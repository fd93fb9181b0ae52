// Readers for the decoded-message golden files of the recordings directory:
// a flat JSON object of hex frames, each mapped to an object of scalar
// fields, and the CSV lists of frames. Test-only; tolerant of what these
// files hold and nothing more.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

namespace golden {

struct entry {
    std::string hex;
    std::vector<uint8_t> bytes;
    std::map<std::string, std::string> fields;  // numbers as text, strings unquoted
    bool has(const std::string& k) const { return fields.count(k) != 0; }
    double num(const std::string& k) const { return std::stod(fields.at(k)); }
    const std::string& str(const std::string& k) const { return fields.at(k); }
};


// The hex column of a CSV file: the first field of 14 or 28 hex digits
// (quotes, a byte-order mark and CR removed). Rows are kept with the whole
// line's fields in `cols`.
struct csv_row {
    std::vector<std::string> cols;
    std::string hex;
};



inline std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return v;
}

namespace detail {

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void skip_ws(const std::string& s, size_t& i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
}

inline std::string read_string(const std::string& s, size_t& i) {
    std::string out;
    ++i;  // opening quote
    while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i++];
    }
    ++i;
    return out;
}

inline std::string read_scalar(const std::string& s, size_t& i) {
    if (s[i] == '"') return read_string(s, i);
    size_t b = i;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(b, i - b);
}

}  // namespace detail

// Entries of a golden JSON file, in file order; empty when unreadable.
inline std::vector<entry> read_json(const std::string& path) {
    std::vector<entry> out;
    const std::string s = detail::slurp(path);
    size_t i = s.find('{');
    if (i == std::string::npos) return out;
    ++i;
    for (;;) {
        detail::skip_ws(s, i);
        if (i >= s.size() || s[i] != '"') break;
        entry e;
        e.hex = detail::read_string(s, i);
        e.bytes = from_hex(e.hex);
        detail::skip_ws(s, i);
        ++i;  // ':'
        detail::skip_ws(s, i);
        ++i;  // '{'
        for (;;) {
            detail::skip_ws(s, i);
            if (s[i] == '}') {
                ++i;
                break;
            }
            std::string k = detail::read_string(s, i);
            detail::skip_ws(s, i);
            ++i;  // ':'
            detail::skip_ws(s, i);
            e.fields[k] = detail::read_scalar(s, i);
            detail::skip_ws(s, i);
            if (s[i] == ',') ++i;
        }
        out.push_back(std::move(e));
        detail::skip_ws(s, i);
        if (i < s.size() && s[i] == ',') ++i;
    }
    return out;
}

inline std::vector<csv_row> read_csv(const std::string& path) {
    std::vector<csv_row> out;
    std::string s = detail::slurp(path);
    if (s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) {
        csv_row r;
        std::string col;
        std::istringstream ls(line);
        while (std::getline(ls, col, ',')) {
            std::string c;
            for (char ch : col)
                if (ch != '"' && ch != '\r') c += ch;
            r.cols.push_back(c);
            bool hex = (c.size() == 14 || c.size() == 28);
            for (char ch : c) hex = hex && std::isxdigit(static_cast<unsigned char>(ch));
            if (hex && r.hex.empty()) r.hex = c;
        }
        if (!r.hex.empty()) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace golden
