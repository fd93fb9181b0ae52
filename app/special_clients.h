// Special clients: other sources of aircraft and vessel data beside the
// receiver. Nothing in kestrad starts them; each runs on the caller's
// thread until the feed's running flag clears (feed_stop).
//
// FLARM/OGN. FLARM position records arrive over UDP, 32 bytes each, 1 to
// 46 per datagram. An aircraft is sent only when the OGN database knows it
// and the ICAO/FLARM database does not mark it as something other than a
// glider; its synthetic record carries an extension block of kind 16 with
// the registration as callsign and a type text. The parsing of records and
// database texts is pure (and fuzzed); flarm_client owns the socket.
//
// AIS. ais_client polls a vessel data service for an XML document and
// prints the MMSI of each top-level "row"; it feeds nothing.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/special_feed.h"
#include "foundation/socket.h"
#include "foundation/util.h"
#include "service/feed.h"

class cXMLNode;
class cXMLReader;

// ---- FLARM records ----

namespace flarm_layout {
constexpr size_t kRecordSize = 32;
constexpr size_t kDatagramMax = 1500;
// Record bytes the special clients use beyond the hook's own.
constexpr size_t kIgnored = 91;         // 1: never sent
constexpr size_t kExtAddress = 58;      // u32
constexpr size_t kTypeText = 68;        // up to 4 characters and a terminator
constexpr size_t kCallsignCopy = 73;    // 8 characters
constexpr uint16_t kKindSpecial = 16;
constexpr uint16_t kKindLookedUp = 4;
constexpr uint16_t kKindCallsign = 8;
}  // namespace flarm_layout

// One 32-byte record, little-endian.
struct flarm_fix_t {
    uint32_t address = 0;       // bytes 0-2
    uint8_t address_type = 0;   // byte 3, bits 0-1
    int32_t lat_e7 = 0;         // bytes 8-11, 10^-7 degree
    int32_t lon_e7 = 0;         // bytes 12-15
    int16_t altitude_m = 0;     // bytes 16-17
    int16_t climb_dms = 0;      // bytes 18-19, 0.1 m/s
    uint16_t speed_dms = 0;     // bytes 20-21, 0.1 m/s
    uint16_t track = 0;         // bytes 22-23, 65536 to the circle
    uint8_t aircraft_type = 0;  // byte 26
    uint8_t state = 0;          // byte 27: 0 or 1 on the ground
};
flarm_fix_t flarm_read_fix(const uint8_t* record);
// A datagram of whole records that fit the receive buffer.
bool flarm_datagram_ok(size_t length);
// Whether the record is processed: airborne or `ground` on, an address of
// type 1 or 2 whose top byte is neither 0 nor 0xF0.
bool flarm_fix_wanted(const flarm_fix_t& fix, bool ground);
// "TRIN" for 2, "R44" for 3, "GLID" for any other aircraft type.
const char* flarm_type_text(uint8_t aircraft_type);
// Writes last seen, status, position, altitude, speed, track and climb.
void flarm_apply_fix(feed_ac_record& r, const flarm_fix_t& fix, const struct timeval& now);

// ---- the two aircraft databases ----

struct flarm_db_entry_t {
    char type = 0;        // the line's 8th character, "A" to "Y"
    uint8_t trusted = 0;  // the 10th character was "1"
};
struct ogn_entry_t {
    char registration[8] = {};
    char competition[4] = {};
    char model[22] = {};
    char type[5] = {};                 // "TRIN", "R44", "GLID" or empty
    uint8_t no_track_restriction = 0;  // field 6 was not 'Y'
    uint8_t untracked = 0;             // field 5 was not 'Y' (kept, unused)
};
typedef std::map<uint32_t, flarm_db_entry_t> flarm_db_map;
typedef std::map<uint32_t, ogn_entry_t> ogn_db_map;
// Process-wide; loaded by the FLARM client (a reload overwrites entries).
flarm_db_map& flarm_db();
ogn_db_map& ogn_db();

// Copies at most n - 1 of the characters of `src` that are letters, digits,
// "_", "-" or blanks, and terminates `dst` (n > 0). Returns the length.
size_t filter_copy(char* dst, const char* src, size_t n);
// The ICAO/FLARM text into `db`: lines up to LF, stopping at the first line
// shorter than 10 characters.
void flarm_db_parse(const char* text, size_t length, flarm_db_map* db);
// One OGN line (changed in place): true with the address and entry when it
// makes an entry.
bool ogn_parse_line(char* line, uint32_t* address, ogn_entry_t* entry);

// Where the ICAO/FLARM database comes from by default.
std::string flarm_db_default_url();
// Fetches and parses the ICAO/FLARM database; the number of entries held.
unsigned flarm_db_load(const char* url, int port = 80, const util::http_get_options& options = {});
// The lines of an OGN file into ogn_db(). Lines longer than 511 bytes are
// skipped whole.
void ogn_db_read(FILE* f);
// 0, or -1 when the file cannot be opened.
int ogn_db_load(const char* path);

// Runs once per new master record: 1 when the aircraft is to be ignored.
int flarm_lookup(feed_ac_record& r, uint32_t address, uint8_t aircraft_type, uint8_t address_type);

// ---- the FLARM client ----

struct flarm_options_t {
    const char* bind_address = nullptr;  // dotted IPv4; null: all addresses
    // No new master record while the master map holds this many: datagrams
    // from any host with ever new addresses would grow it without bound
    // while no feed session expires records.
    size_t master_limit = 3072;
    int receive_wait_ms = 1000;  // longest wait for a datagram
    int db_port = 80;
    util::http_get_options db_fetch = special_fetch_options(16u << 20);
};

// The state one client keeps across datagrams.
struct flarm_context_t {
    feed_ac_record template_record;  // each new master record starts as a copy
    size_t master_limit = 3072;
    feed_event_fn callback = nullptr;
    void* user = nullptr;
};
// Processes the records of one datagram under the feed lock, then swaps.
void flarm_process_datagram(flarm_context_t& ctx, const uint8_t* data, size_t length);

// Whether a datagram from `from` is one that the client's socket, bound at
// `bound`, sent itself: a forward to an address of this host comes back to
// it, from whichever local address the system chose. Such a datagram
// carries the socket's port and an address it sends from: the bound one,
// or, when bound on all addresses, any address of this host
// (`host_addresses` lists them, asked only then). No other socket of this
// host can send from that port, and no other host has this host's
// addresses, so a datagram from another program never matches.
bool flarm_own_datagram(const struct sockaddr_in& from, const struct sockaddr_in& bound,
                        std::vector<in_addr_t> (*host_addresses)() = local_ipv4_addresses);

// 0 after the running flag cleared; -1 when the socket cannot be created or
// bound.
int flarm_client(uint16_t port, const char* ogn_path, feed_event_fn callback, void* user,
                 const flarm_options_t& options = flarm_options_t());

// ---- AIS ----

struct ais_options_t {
    const char* host = nullptr;  // null: kVesselDataHost
    int port = 80;
    int connect_timeout_s = 10;
    int read_wait_ms = 1000;      // one read wait, then the running flag is checked
    int idle_limit_ms = 45000;    // a reply silent this long is given up
    size_t max_bytes = 32u << 20;  // a longer reply is cut off
    unsigned first_pause_ms = 5000;  // after a failure or a document without rows
    unsigned max_pause_ms = 300000;
};

// "/api/exportvessels/<key>/protocol:xml/timespan:60", the key
// percent-encoded.
std::string ais_request_path(const char* key);
// The XML reader's callback: prints the "MMSI" of every "row" element
// starting at depth 1; counts rows into *(unsigned*)user when given.
int ais_row_callback(int event, cXMLNode* node, cXMLReader* reader, void* user);
int ais_client(const char* key, const ais_options_t& options = ais_options_t());
