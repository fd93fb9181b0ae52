// Assembling one request from the bytes of a connection, with no I/O: the
// head up to its blank line, then the body that its Content-Length
// announces, which is counted off and thrown away. The server answers GET
// requests only, so a body carries nothing it needs; but it must be read
// all the same, or its bytes would be taken for the connection's next
// request. Bytes that arrive behind a request are kept for the next one.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/http_request.h"

// The largest body that is read and thrown away; a larger one is refused.
constexpr size_t kHttpBodyMax = 65536;

enum class http_body_kind {
    none,         // no Content-Length, or 0
    length,       // a body of `length` bytes
    too_large,    // more than kHttpBodyMax: answered with 413
    unsupported,  // a Transfer-Encoding, whose end we cannot find: 501
    bad,          // a Content-Length that is not one plain number: 400
};

struct http_body_t {
    http_body_kind kind = http_body_kind::none;
    size_t length = 0;
};

// How the body of the request whose head is `head` (`len` bytes, through
// its blank line) is framed. Its lines are cut by http_head_line, as the
// header values are read. Header names are matched in any letter case, as
// every HTTP client may write them; several Content-Length headers must
// agree.
http_body_t http_body_framing(const char* head, size_t len);

// Where a request being assembled stands.
enum class http_intake {
    need_more,        // receive more, at space()
    ready,            // a whole request: head() bytes of head, then what came behind it
    bad_request,      // answer 400, then end the connection
    not_implemented,  // answer 501, then end
    too_large,        // answer 413, then end
    drop,             // end without a reply
};

class http_request_assembly {
public:
    http_request_assembly();

    // Where the next received bytes go, and at most how many (`*room`,
    // never 0 while more is needed). Null while a body is being read: up
    // to `*room` bytes are then received anywhere and thrown away, so that
    // none of the next request is taken with them.
    char* space(size_t* room);
    // `n` bytes (n > 0) were received at space(), or thrown away.
    http_intake received(size_t n);
    // Drops the request that was ready and starts the next one with the
    // bytes that came behind it; they may hold it whole.
    http_intake next_request();

    http_intake state() const { return state_; }
    // Once ready: the request's head, its length, and the bytes behind it.
    char* data() { return buf_.get(); }
    size_t head() const { return head_; }
    size_t buffered() const { return got_; }
    // Cuts the ready head for the handler (http_prepare_request), keeping
    // the first byte behind it, which the cut's terminator overwrites.
    bool prepare(http_request_t* out);

private:
    http_intake judge();

    std::unique_ptr<char[]> buf_;  // kHttpRequestMax bytes and a terminator
    size_t got_ = 0;
    size_t head_ = 0;       // length of the head once complete, else 0
    size_t body_left_ = 0;  // body bytes still to be thrown away
    http_intake state_ = http_intake::need_more;
};
