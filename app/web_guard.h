// What the web UI lets a browser do to the station. Saving the settings,
// restarting and stopping are plain GET requests, which any page the
// station's owner opens could send (an <img> is enough): they are taken only
// from this station's own pages, or from no page at all (a script). And a
// save from the browser may name a program, device or log directory that
// root opens only where nobody but root can change what the name leads to;
// the configuration file and the command line still may name any.
#pragma once

#include <map>
#include <string>

// The header that marks a request as sent by another site's page, or by a
// name that is not this station's (DNS rebinding).
enum class change_refusal { none, fetch_site, origin, host, token };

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

// Whether every Host header of the request names this station (as above),
// or there is none. A reply that holds the sharing key or the station's
// token is sent only then: a page whose own name was rebound to the
// station's address (DNS rebinding) reaches it under that name.
bool station_host_header(const char* headers, const std::string& own_name);

// Browsers send a request wherever any page tells them to, and do not
// always say which page it came from (no Sec-Fetch-Site or Origin for an
// <img> or a form GET to a plain-http address on the local network). What
// a page cannot do is read another site's pages, nor change the
// User-Agent a browser sends. So this station's own pages carry a proof
// that only they hold: a random token, new at each start, written into
// the pages this server sends. A browser's request (User-Agent beginning
// "Mozilla/") that saves, restarts or stops the station must carry it as
// the query parameter "token"; a script's request need not.
const std::string& station_token();
bool browser_request(const char* headers);
// Whether the query parameters hold the station's token.
bool carries_station_token(char** params, int count);

// Every check a request that changes the station passes: the headers
// above, then, for a browser, the token.
change_refusal station_change_refusal(const char* headers, char** params, int count, const std::string& own_name);

// This machine's host name as the Host check knows it, and where the
// kernel's device classes are seen (a serial line is known by its entry
// there); tests replace them.
struct web_guard_hooks_t {
    std::string (*host_name)();
    const char* sysfs_root;  // "/sys"
};
web_guard_hooks_t& web_guard_hooks();
void reset_web_guard_hooks();

// A refusal of a saved value, naming the key, the value as sent (the bytes
// of a control character as \xNN, a C1 one as UTF-8 encodes it included;
// bytes that are not UTF-8 as U+FFFD) and why:
// 'Not saved: KEY "VALUE" is refused: WHY. RULE' (RULE may be empty).
std::string save_refusal_text(const std::string& key, const std::string& value, const std::string& why,
                              const std::string& rule);

// Why a save from the browser may not turn the settings `now` (the file as
// it stands; `live`, the values in effect) into `after` (the editable
// values it would hold), or empty when it may. A name root opens or runs
// must be one that only root can change (util::resolve_root_name): the
// decoder child of the DVB-T receivers must stay the program it is, or be
// a program by an absolute name whose name begins like the kind's own
// decoder's ("dump1090"), that group and others may not write; for every
// other kind a new `path` must be a serial line as the kind's reader opens
// it (up to the "@" of a speed, or whole for sbs3usb): a character device
// /dev/NAME, links resolved, that the kernel backs with hardware
// (<sysfs>/class/tty/NAME/device exists) and does not write its console
// to; a new `logpath` must be an existing directory outside the system's
// own, writable by others only when sticky, and not end in a backslash; a
// new `logmode` one of "0", "1" and "2". A value equal to the file's or to
// the one in effect is not new.
std::string browser_save_refusal(const std::map<std::string, std::string>& now,
                                 const std::map<std::string, std::string>& live,
                                 const std::map<std::string, std::string>& after);
