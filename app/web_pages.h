// The web UI's built-in pages, each sent with its own exact length.
#pragma once

#include <cstddef>
#include <string>

struct web_page_t {
    const char* text;
    size_t length;
};

// The pages that save, restart or stop the station carry its token (see
// web_guard.h) where this mark stands; web_page_text puts it in.
constexpr const char kWebTokenMark[] = "@STATION_TOKEN@";

web_page_t web_status_page();
web_page_t web_settings_page();
web_page_t web_restart_page();
web_page_t web_shutdown_page();
web_page_t web_tracked_page();
web_page_t web_style_sheet();
// The minified jQuery 1.11.1 text, embedded at build time.
web_page_t web_jquery();

// The page's text with every token mark replaced by `token`.
std::string web_page_text(web_page_t page, const std::string& token);
