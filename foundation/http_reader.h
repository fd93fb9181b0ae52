// HTTP/1.1 client for the program's few exchanges with web servers: one GET
// or POST per reader and per connection ("Connection: close"), no
// redirects, no keep-alive. Only "200 OK" is accepted.
//
// After request() returns 0, get_char, getline and read_body hand out the
// response body with its framing undone: chunked transfer coding, a
// Content-Length, or the stream up to the server's close. read() (from
// cTcpReader) still yields the raw stream.
//
// The reply comes from the network and is trusted in nothing: header and
// chunk-size lines are read into fixed buffers and any overlong rest is
// skipped, sizes that do not fit an int are refused, and a connection that
// closes inside a framed body is an error, never a complete body.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/char_reader.h"

namespace nPP {

class cHTTPReader : public cTcpReader {
public:
    // Extra request headers, sent in ascending byte order of their names.
    using headers_t = std::map<std::string, std::string>;

    static constexpr int kLineSize = 1024;      // request, status and header lines
    static constexpr int kChunkLineSize = 64;   // chunk-size lines

    // Creates an IPv4 TCP socket (fd -1 when that fails).
    cHTTPReader();
    // Over a stream that is already connected, for read_response() alone.
    explicit cHTTPReader(int descriptor);
    ~cHTTPReader() override;

    // Connects to `connect_host` (or `host` when NULL) at `port`, waiting
    // at most `connect_timeout_s` seconds (0: blocking), sends the request
    // for `path` with "Host: <host>", and reads the response head. POST
    // when `post_data` is given (post_length bytes of it), else GET.
    // 0 when "200 OK" and the headers arrived; -1 on failure (the reason on
    // standard error); 1 or 2 when reading the headers timed out or the
    // server closed.
    int request(const char* host, const char* path, const char* connect_host, const char* post_data,
                int post_length, int port, int connect_timeout_s, const headers_t& headers = headers_t());

    // The request head; 1 when sent, 0 on failure.
    int send_request(const char* method, const char* path, const headers_t& headers);
    // The status line, the headers and, for a chunked body, the first
    // chunk size: request() after the request went out.
    int read_response();
    // Reads a chunk-size line into chunk_left: 0, or -1 when it cannot be
    // read or is not a positive size. The exact line "0" is the last chunk.
    int read_chunk_size();

    // Body reads.
    int get_char(char* out) override;
    int getline(char* buffer, int length) override;
    // Up to `length` body bytes, then a terminator (buffer holds length + 1
    // bytes): 0 when all arrived, 2 when the body ended first, 1 or -1 on a
    // time-out or an error. Length 0 only terminates, and gives -1.
    int read_body(char* buffer, int length);

    uint8_t chunked = 0;       // Transfer-Encoding: chunked
    uint8_t length_known = 0;  // a Content-Length header arrived
    int chunk_left = 0;        // bytes left in the current chunk
    int body_left = 0;         // bytes of a Content-Length body not yet read

protected:
    bool body_used_up() const override;

private:
    int next_chunk();
    bool send_all(const char* data, size_t length);

    bool last_chunk_seen_ = false;
};

}  // namespace nPP
