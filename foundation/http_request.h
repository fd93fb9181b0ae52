// The pure part of the embedded HTTP server: request framing, request-line
// and query parsing, percent decoding and content types. Nothing here owns
// a socket, so it is what the fuzz target drives.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// Sizes of a worker's buffers.
constexpr size_t kHttpRequestMax = 4096;
constexpr size_t kHttpQueryMax = 2048;
constexpr int kHttpMaxParams = 256;

enum class http_frame {
    need_more,        // keep receiving
    complete,         // headers end in CR LF CR LF
    not_implemented,  // "POST ": answered with 501, then the connection ends
    drop,             // not a GET, or no room left: ends without a reply
    bad_request,      // a head its readers could read in different ways: 400
};

// Judges the `got` bytes received so far into a request buffer of
// kHttpRequestMax bytes. A request is complete at its first blank line:
// bytes after it belong to the next request of the connection. A GET whose
// head http_head_refused refuses is a bad request as soon as the bytes
// that make it one have arrived.
http_frame http_frame_check(const char* buf, size_t got);

// The length of a complete request's head, through the CR LF CR LF that
// ends it (past its 10th byte), or 0 when none has arrived.
size_t http_head_length(const char* buf, size_t got);

// One line of a request head. Every reader of its header lines (the check
// below, the body's framing, the header values) cuts them here, so that
// none of them sees a line end where another does not: a line ends at LF,
// and a CR right before that LF belongs to the line end.
struct http_line_t {
    const char* text = nullptr;  // the line without its line end
    size_t len = 0;
    bool ended = false;  // an LF was found; otherwise the line runs to `end`
    bool crlf = false;   // ... with a CR before it
    const char* next = nullptr;  // where the next line begins
};
http_line_t http_head_line(const char* p, const char* end);

// Whether the first `len` bytes of a request head (all of it through its
// blank line, or as much as has arrived) hold what its readers could take
// in different ways, so that it must be refused whole:
// - a NUL, which ends the text for a reader of C strings but no other;
// - a CR not followed by LF (a CR received last is not judged yet);
// - a request line not ended by CR LF;
// - a header line beginning with a blank or tab (a folded line), an empty
//   header name, or a blank or tab before a header's colon;
// - an empty line other than the CR LF behind a line ended by CR LF: an
//   empty line that a bare LF makes would end the head early for a reader
//   that takes a bare LF for a line end, as every reader here does.
// A line without a colon is no header for any reader, and passes.
bool http_head_refused(const char* buf, size_t len);

struct http_request_t {
    const char* path = nullptr;   // without the query
    const char* query = nullptr;  // after "?", or null
    const char* headers = "";     // after the request line, up to the blank line
    std::string host;             // the value of the first Host header line
    bool has_host = false;
    bool last = true;  // no "Connection: keep-alive\r\n": the connection ends after it
};

// Cuts a complete request (`len` bytes in `buf`, with room for a
// terminator after them) in place: the final CR LF CR LF, the request line,
// the path and query; the host is read by http_header_values. False when
// the request line is not a GET or POST with exactly three parts (a bad
// request).
bool http_prepare_request(char* buf, size_t len, http_request_t* out);

// Cuts `line` at its first CR and splits it in place at blanks: exactly
// three parts are needed. `method` becomes 0 for "GET", 1 for "POST" and 2
// for any other (the result is then -1); `path` and `query` are split at
// the first "?". 0 on success, -1 otherwise.
int http_parse_request_line(char* line, int* method, char** path, char** query, char** rest);

// Percent decoding in place: "%" and two hexadecimal digits (either case)
// become one byte. A "%" without two digits after it, or one that would
// give a NUL, is kept as it stands, and the result is false.
bool http_decode_in_place(char* text);

// Copies `query` into `buf` (kHttpQueryMax bytes) turning "&amp;" into
// "%26" and "+" into a blank and splits it at "&". The parts stay encoded:
// http_parse_params decodes each name and value once. `parts` needs
// kHttpMaxParams + 1 entries and ends with null. The number of parts, or -1
// (a bad request) when the query does not fit, has more than
// kHttpMaxParams parts, or holds a "%" that is no escape or one of NUL.
int http_split_query(const char* query, char* buf, char** parts);

// Name to value from the handler's parameters: each part is cut at its
// first "=", then name and value are percent-decoded. The last occurrence
// wins, parts without "=" are skipped. 0, or -1 when a part holds a "%"
// that is no escape or one of NUL (nothing is added from that part on).
int http_parse_params(char** params, int count, std::map<std::string, std::string>& out);

// The values of every header line of `headers` (a request's text after its
// request line, cut into lines by http_head_line) whose name is `name` in
// any letter case, with the blanks around each value removed.
std::vector<std::string> http_header_values(const char* headers, const char* name);

// Content type of a file name by its extension.
const char* http_mime_type(const char* name);

// The header lines (each ended by CR LF) that a reply of this content type
// (or of none, when null) carries besides the usual ones. No reply may be
// taken for another type than its own: another site's <script src> would
// otherwise run a text reply. A page may not be shown in another site's
// frame, where a click on it could be tricked out of its owner.
const char* http_page_guard_lines(const char* content_type);

// Whether a request path names a log file, which the server reads from the
// working directory whatever else it serves: a name ending in ".log".
bool http_log_request(const char* path);

// Whether a request path may be served: it begins with "/" and holds no
// "..", no "//" and no "." segment ("/./a", "/a/.").
bool http_path_allowed(const char* path);
