// What the web UI lets a browser do to the station. Saving the settings,
// restarting and stopping are plain GET requests, which any page the
// station's owner opens could send (an <img> is enough): they are taken only
// from this station's own pages, or from no page at all (a script). And a
// save from the browser may not choose the program the station starts nor
// the directory its log goes to; the configuration file and the command
// line still may.
#pragma once

#include <map>
#include <string>

// The header that marks a request as sent by another site's page, or by a
// name that is not this station's (DNS rebinding).
enum class change_refusal { none, fetch_site, origin, host };

// Whether a request with these headers (the request's text after its
// request line) may change the station. `own_name` is this machine's host
// name, or empty. Refused when "Sec-Fetch-Site" is present and neither
// "same-origin" nor "none"; when "Origin" is present and is not
// "http://" and the request's Host; when "Host" is present and names none
// of: an IP literal, "localhost", a name without a dot, `own_name`, or
// `own_name` followed by ".local".
change_refusal station_change_refusal(const char* headers, const std::string& own_name);

// What the browser is told, naming the header.
const char* change_refusal_text(change_refusal why);

// This machine's host name as the Host check knows it; tests replace it.
struct web_guard_hooks_t {
    std::string (*host_name)();
};
web_guard_hooks_t& web_guard_hooks();
void reset_web_guard_hooks();

// Why a save from the browser may not turn the settings `now` (the file as
// it stands) into `after` (the editable values it would hold), or empty
// when it may. The decoder child of the DVB-T receivers must stay the
// program it is, or be an executable file whose name begins like the
// kind's own decoder's ("dump1090"); a new `logpath` must be an existing
// directory.
std::string browser_save_refusal(const std::map<std::string, std::string>& now,
                                 const std::map<std::string, std::string>& after);
