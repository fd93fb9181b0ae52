// Configuration text of any shape must be read without reading past the
// input, without crashing and with every string terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "core/relay.h"
#include "radarcape/lib/filter.h"
#include "util/cfg.h"
#include "util/comp.h"
#include "util/log.h"

namespace {

// The string option's target holds six bytes, and the check after parsing requires a terminator
// within them.
char g_text[6];
uint32_t g_num;
uint32_t g_port;
bool g_flag;
double g_dbl;
bool g_isSet;
cfg_option_t kOptions[] = {
    {"S", CFG_VALUE_TYPE_STRING, g_text, &g_isSet, sizeof g_text, {"d", 0, false, 0}, true},
    {"I", CFG_VALUE_TYPE_INT, &g_num, nullptr, 0, {nullptr, 1, false, 0}, false},
    {"P", CFG_VALUE_TYPE_PORT, &g_port, nullptr, 0, {nullptr, 2, false, 0}, false},
    {"B", CFG_VALUE_TYPE_BOOL, &g_flag, nullptr, 0, {nullptr, 0, true, 0}, false},
    {"D", CFG_VALUE_TYPE_DOUBLE, &g_dbl, nullptr, 0, {nullptr, 0, false, 1.5}, false},
};
// The count of 5 matches the five entries of kOptions.
cfg_section_t kSection = {"T", nullptr, 5, kOptions};

bool setup() {
    // Log output goes to a static stream, so it outlives setup and stays off the fuzzer's own
    // output.
    static std::ostringstream sink;
    LOG_setStreams(sink, sink);
    COMP_register(&TB_comp);
    COMP_register(&RELAY_comp);
    COMP_register(&FILTER_comp);
    COMP_resolve();
    CFG_registerSection(&kSection);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialization runs setup once, so registration happens on the first input only.
    static bool ready = setup();
    (void)ready;
    // Applying defaults before each parse keeps one input's values from carrying into the next.
    CFG_applyDefaults();
    CFG_parse("fuzz", reinterpret_cast<const char*>(data), size,
              CFG_READ_REPORT_UNKNOWN_SECTIONS | CFG_READ_REPORT_UNKNOWN_KEYS | CFG_READ_RESET_ON_ERROR);
    if (strnlen(g_text, sizeof g_text) == sizeof g_text) __builtin_trap();
    if (g_port > 65535) __builtin_trap();
    return 0;
}
