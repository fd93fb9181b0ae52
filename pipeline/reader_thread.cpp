/*
 * Takes a snapshot of the reader's config from the global settings and selection blocks, then runs
 * the reader thread on it with the default hooks.
 */
#include "foundation/util.h"
#include "pipeline/entry.h"
#include "pipeline/reader.h"
#include "pipeline/settings.h"

const char* reader_display_name(int kind, const char* selected_name) {
    switch (kind) {
    case 1: return "SBSX-TCP";
    case 2: return "SBSX-USB";
    // A null selected name falls back to "unknown".
    case 5: return selected_name ? selected_name : "unknown";
    case 6: return "Radarcape";
    case 7: return "Tessal";
    case 8: return "microADSB";
    default: return "unknown";
    }
}

// Read once, when the thread starts; later changes to the blocks do not reach a running reader.
reader_config_t reader_config_from_settings() {
    reader_config_t c;
    c.kind = g_sel.reader_kind;
    c.url = g_sel.receiver_url;
    c.display_name = reader_display_name(c.kind, g_settings.receiver_name);
    c.beast_cfg = g_sel.beast_cfg;
    c.sbs_type = g_sel.sbs_type;
    c.sbs_port = g_sel.sbs_tcp_port;
    c.gt = g_settings.gt;
    c.dedicated = g_sel.builtin_system != 0;
    c.out_raw = g_sel.out_raw != 0;
    c.raw_record = g_sel.out_raw_record != 0;
    c.running = &g_settings.running;
    return c;
}

// Returns only after reader_run does, which happens once the running flag clears.
void* th_reader(void*) {
    util::set_thread_name("th_reader");
    const reader_config_t config = reader_config_from_settings();
    reader_run(config, default_reader_hooks());
    return nullptr;
}
