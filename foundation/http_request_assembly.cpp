#include "foundation/http_request_assembly.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool name_is(const char* name, size_t len, const char* want) {
    return len == std::strlen(want) && strncasecmp(name, want, len) == 0;
}

// A Content-Length value: digits between optional blanks, nothing else.
// Values past kHttpBodyMax are all read as kHttpBodyMax + 1. False when
// the value is not such a number.
bool parse_length(const char* p, const char* end, size_t* out) {
    while (p < end && is_blank(*p)) ++p;
    while (end > p && is_blank(end[-1])) --end;
    if (p == end) return false;
    size_t v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = std::min(v * 10 + static_cast<size_t>(*p - '0'), kHttpBodyMax + 1);
    }
    *out = v;
    return true;
}

}  // namespace

http_body_t http_body_framing(const char* head, size_t len) {
    http_body_t body;
    bool has_length = false;
    bool has_coding = false;
    size_t length = 0;
    const char* end = head + len;
    // Lines are cut as the header reader cuts them: a header it reads is
    // read here too. The request line is no header: start behind it.
    for (const char* p = http_head_line(head, end).next; p < end;) {
        const http_line_t line = http_head_line(p, end);
        p = line.next;
        if (!line.ended) break;
        if (line.len == 0) continue;  // the blank line that ends the head
        const char* t = line.text;
        const char* eol = t + line.len;
        const char* colon = static_cast<const char*>(std::memchr(t, ':', line.len));
        if (colon == nullptr) continue;
        size_t name_len = static_cast<size_t>(colon - t);
        size_t trimmed = name_len;
        while (trimmed > 0 && is_blank(t[trimmed - 1])) --trimmed;
        const bool is_length = name_is(t, trimmed, "content-length");
        const bool is_coding = name_is(t, trimmed, "transfer-encoding");
        // "Content-Length :" is no header name; a client that writes it
        // means something we cannot know, and must not be guessed at.
        if ((is_length || is_coding) && trimmed != name_len) return {http_body_kind::bad, 0};
        if (is_coding) has_coding = true;
        if (is_length) {
            size_t v = 0;
            if (!parse_length(colon + 1, eol, &v) || (has_length && v != length)) return {http_body_kind::bad, 0};
            has_length = true;
            length = v;
        }
    }
    // A coded body ends where its coding says, which we do not read: its
    // bytes could not be told from the next request's.
    if (has_coding) return {http_body_kind::unsupported, 0};
    if (length > kHttpBodyMax) return {http_body_kind::too_large, length};
    if (length > 0) body = {http_body_kind::length, length};
    return body;
}

http_request_assembly::http_request_assembly() : buf_(new char[kHttpRequestMax + 1]) { buf_[0] = '\0'; }

char* http_request_assembly::space(size_t* room) {
    if (state_ != http_intake::need_more) {
        *room = 0;
        return nullptr;
    }
    if (head_ > 0) {
        *room = body_left_;
        return nullptr;
    }
    *room = kHttpRequestMax - got_;
    return buf_.get() + got_;
}

http_intake http_request_assembly::received(size_t n) {
    if (state_ != http_intake::need_more) return state_;
    if (head_ > 0) {
        body_left_ -= std::min(n, body_left_);
        if (body_left_ == 0) state_ = http_intake::ready;
        return state_;
    }
    got_ += std::min(n, kHttpRequestMax - got_);
    state_ = judge();
    return state_;
}

http_intake http_request_assembly::judge() {
    if (got_ == 0) return http_intake::need_more;
    switch (http_frame_check(buf_.get(), got_)) {
        case http_frame::need_more:
            return http_intake::need_more;
        case http_frame::not_implemented:
            return http_intake::not_implemented;
        case http_frame::drop:
            return http_intake::drop;
        case http_frame::bad_request:
            return http_intake::bad_request;
        case http_frame::complete:
            break;
    }
    head_ = http_head_length(buf_.get(), got_);
    const http_body_t body = http_body_framing(buf_.get(), head_);
    switch (body.kind) {
        case http_body_kind::none:
            return http_intake::ready;
        case http_body_kind::bad:
            return http_intake::bad_request;
        case http_body_kind::unsupported:
            return http_intake::not_implemented;
        case http_body_kind::too_large:
            return http_intake::too_large;
        case http_body_kind::length:
            break;
    }
    // The body's first bytes may have come with the head, and the next
    // request behind them: only the body is cut out.
    const size_t behind = got_ - head_;
    if (behind >= body.length) {
        std::memmove(buf_.get() + head_, buf_.get() + head_ + body.length, behind - body.length);
        got_ -= body.length;
        return http_intake::ready;
    }
    body_left_ = body.length - behind;
    got_ = head_;
    return http_intake::need_more;
}

http_intake http_request_assembly::next_request() {
    if (state_ == http_intake::ready) {
        const size_t behind = got_ - head_;
        std::memmove(buf_.get(), buf_.get() + head_, behind);
        got_ = behind;
    } else {
        got_ = 0;
    }
    head_ = 0;
    body_left_ = 0;
    state_ = judge();
    return state_;
}

bool http_request_assembly::prepare(http_request_t* out) {
    if (state_ != http_intake::ready) return false;
    const char keep = buf_[head_];
    const bool ok = http_prepare_request(buf_.get(), head_, out);
    buf_[head_] = keep;
    return ok;
}
