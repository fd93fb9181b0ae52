// The web UI's built-in pages, each sent with its own exact length.
#pragma once

#include <cstddef>

struct web_page_t {
    const char* text;
    size_t length;
};

web_page_t web_status_page();
web_page_t web_settings_page();
web_page_t web_restart_page();
web_page_t web_shutdown_page();
web_page_t web_tracked_page();
web_page_t web_style_sheet();
// The minified jQuery 1.11.1 text, embedded at build time.
web_page_t web_jquery();
