// The feed client thread: it downloads the station's feed configuration
// with the sharing key, applies it across the program (feed settings and
// filters, decoder position and ranges, reference points, MLAT and
// statistics), and runs feed sessions one after another, backing off and
// rotating through the feed servers between them. Repeated short sessions,
// or a login the server refuses for its key, send it back to a fresh
// download.
//
// Every wait of the thread ends within a tenth of a second once the
// program's running flag clears, so a stop or a restart never waits out a
// back-off; its waits on servers (the download, and the session's link)
// end soon after that flag or the feed's own running flag clears.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/json_reader.h"
#include "service/feed.h"

class cServiceLink;
class csync;

// What the thread and its sessions take from the outside world; tests
// replace it.
typedef int (*feed_session_fn)(const char* host, uint16_t port, const char* alias, const char* key, int mode,
                               feed_event_fn callback, void* user, const char* prefix);
struct feed_hooks_t {
    // Waits `ms` milliseconds, ending early once the running flag clears.
    void (*sleep_ms)(unsigned ms);
    feed_session_fn session;
    int http_timeout_s;  // connect and read time-out of the download
    // The session's one-second wait on the upload condition, entered with
    // the upload lock held: true when woken, false when the second passed.
    // The link is the session's, for a stand-in that must let its server
    // answer first.
    bool (*wait_upload)(csync& lock, const cServiceLink& link);
    // Where the HTTP data sink posts.
    const char* sink_host;
    int sink_port;
    // The whole download, connect to the last body byte.
    int download_deadline_ms;
};
feed_hooks_t& feed_hooks();
void reset_feed_hooks();

// The default sleep_ms: 100-ms steps while the running flag is set.
void feed_sleep_ms(unsigned ms);
// The program's or the feed's running flag is clear: what the feed thread
// waits for on the network is to end.
bool feed_stopping();
// The default wait_upload: one csync::wait of a second.
bool feed_wait_upload(csync& lock, const cServiceLink& link);

// The feed servers of one configuration.
struct feed_server_t {
    char host[128];
    uint16_t port;
};
struct feed_server_list_t {
    static constexpr unsigned kMax = 8;
    feed_server_t entries[kMax];
    unsigned count = 0;
    unsigned current = 0;  // index of the server in use
};

// The texts of the download request. The values are the caller's: bytes
// that would break the request line (controls, space, DEL and above) are
// percent-encoded.
std::string feed_request_suffix();
std::string feed_request_path(const char* key, const char* suffix);

// Downloads the configuration: 0 with the document in `doc` (and its "feed"
// object in `*feed` when asked), -1 on failure. Publishes the download's
// status values.
int feed_download_config(const char* key, cjsonnode** feed, cjson* doc, const char* suffix);
// The download's handling of a received body: parse into `doc`, check the
// result, store the feed settings. 0, or -1 with the failure printed and
// published.
int feed_accept_config(const char* body, cjsonnode** feed, cjson* doc);

// Applies an accepted document across the program and fills the server
// list. `first` is set until the thread has run its first session, so that
// only the first configuration can start the statistics uploader.
enum class feed_apply_result { ok, network_disabled };
feed_apply_result feed_apply_config(cjson* doc, bool first, feed_server_list_t* servers);

// Station alias and statistics letter from "full_id"; bytes that are not
// printable ASCII become '?'. Empty alias for 0.
char feed_stats_letter(uint64_t full_id);
std::string feed_make_alias(uint64_t full_id);

// The mobile flag of the feed configuration.
int feed_mobile_flag();

// The MLAT client's share of the feed configuration ("mlat" object, the
// missing node when absent).
void mlat_apply_config(const cjsonnode* mlat);
