// ping's first line comes from a child process fed with names from the
// network; the parser must stay within the text whatever it holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    volatile in_addr_t a = parse_ping_output(text);
    (void)a;
    volatile bool plain = is_plain_host_name(text.c_str());
    (void)plain;
    return 0;
}
