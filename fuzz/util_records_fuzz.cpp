// Stored records, hexadecimal text, flight numbers and zlib streams may come
// from files or peers: none of the helpers may read or write out of bounds,
// and what a record read accepts must write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/compact_record.h"
#include "foundation/util.h"
#include "tests/fakes/string_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    util::compact_record_t r = {};
    uint16_t mask = 0;
    int used = util::record_read(&r, data, &mask, size);
    if (used >= 0) {
        if (static_cast<size_t>(used) > size || used > static_cast<int>(util::kRecordMaxSize)) __builtin_trap();
        uint8_t back[util::kRecordMaxSize];
        size_t n = util::record_write(r, back, mask, sizeof back);
        if (n != static_cast<size_t>(used) || std::memcmp(back, data, n) != 0) __builtin_trap();
        util::record_json(r, mask);
        util::compact_record_t target = {};
        util::record_merge(&target, r);
        util::sanitize_fields(&r);
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        if (util::hex_to_bin(text).size() != size / 2) __builtin_trap();
    } catch (const char*) {
    }
    std::string airline, number, dash_free;
    util::normalize_flight(text);
    util::split_flight(text, &airline, &number);
    util::validate_numeric_match(text, text.substr(size / 2));
    util::has_known_prefix(text);
    util::sanitize_reg(text, &dash_free, 0);
    util::unquote(text);
    util::trim_spaces(text);
    const std::string cstr = text.c_str();  // the text helpers below take C strings
    util::parse_time(cstr.c_str(), "%Y-%m-%d %H:%M:%S", cstr.size());

    testing_support::StringReader in(text);
    std::vector<unsigned char> out(4096);
    size_t length = out.size();
    int z = util::inflate_stream(&in, out.data(), &length);
    if (length > out.size() || (z == 0 && length > 4096)) __builtin_trap();
    return 0;
}
