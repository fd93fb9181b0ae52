// A stand-in for the service's MLAT server, scripted on FakeServiceServer
// (TCP and UDP on one loopback port). It answers
//   a registration (0x43) with a status and a session (5), or as scripted;
//   a seen list (0x40) with a request list (0x40), then the queued notice
//     (a timestamp error 0x48 or a temporary server 0x4B) or a filler
//     message of a type the station drops, so the station's short wait for
//     a notice ends at once;
//   a time-reference list (0x4A) with an accepted list (sub-type 3), or
//     nothing;
//   a ping (0x23) with the next scripted reply: counters (0x21), a refusing
//     status, or silence.
// Everything received is kept for the test.
//
// A server made to stop reading registers a station over TCP as usual and
// answers its first seen list with a supply of request lists (the station
// reads one or more per exchange, so it keeps sending frames for minutes);
// then it reads nothing more from that connection. Its listener is narrow,
// so the station's sends soon find no room.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_service_server.h"
#include "support/byte_join.h"

class FakeMlatServer {
public:
    enum class registration_reply { accept, refuse, silence, status_only, short_session, wrong_second };
    enum class ping_reply { counters, refuse, silence };

    enum class after_registration { keep_reading, stop_reading };

    static constexpr uint8_t kFillerType = 0x50;

    explicit FakeMlatServer(after_registration after = after_registration::keep_reading)
        : stop_reading_(after == after_registration::stop_reading),
          server_([this](const fake_svc_msg_t& m) { return on_message(m); }, FakeServiceServer::greeter_t(), 0,
                  stop_reading_) {}

    bool ok() const { return server_.ok(); }
    const std::string& host() const { return server_.host(); }
    uint16_t port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    int stalled() const { return server_.stalled(); }
    size_t most_unread() const { return server_.most_unread(); }
    std::vector<fake_svc_msg_t> received() const { return server_.received(); }
    std::vector<fake_svc_msg_t> received(uint8_t type) const {
        std::vector<fake_svc_msg_t> out;
        for (const auto& m : server_.received())
            if (m.type == type) out.push_back(m);
        return out;
    }

    void set_registration(registration_reply r, uint32_t session = 0x1234ABCD, uint8_t flags = 1) {
        std::lock_guard<std::mutex> g(mutex_);
        registration_ = r;
        session_ = session;
        flags_ = flags;
    }
    void set_requests(const std::vector<uint32_t>& addresses) {
        std::lock_guard<std::mutex> g(mutex_);
        requests_ = addresses;
    }
    // Sent once, after the request list that answers the next seen list.
    void queue_notice(const std::vector<uint8_t>& framed) {
        std::lock_guard<std::mutex> g(mutex_);
        notices_.push_back(framed);
    }
    // The answer to time-reference lists; `reply` false: none.
    void set_accepted(const std::vector<uint32_t>& addresses, bool reply = true) {
        std::lock_guard<std::mutex> g(mutex_);
        accepted_ = addresses;
        accept_reply_ = reply;
    }
    // Answers for the next pings; once used up, counters.
    void queue_pings(const std::vector<ping_reply>& replies) {
        std::lock_guard<std::mutex> g(mutex_);
        pings_.insert(pings_.end(), replies.begin(), replies.end());
    }

    // A framed message as the server sends it.
    static std::vector<uint8_t> frame(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload) {
        const std::vector<uint8_t> head = {0x0A, 0x0B, 0, 0, 0, 0, 0, 0, type, subtype,
                                           static_cast<uint8_t>(payload.size()),
                                           static_cast<uint8_t>(payload.size() >> 8)};
        return testing_support::join({head, payload});
    }
    static void put_le32(std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    }
    static std::vector<uint8_t> words(const std::vector<uint32_t>& w) {
        std::vector<uint8_t> v;
        for (uint32_t x : w) put_le32(v, x);
        return v;
    }
    // A temporary-server notice.
    static std::vector<uint8_t> temp_server(const char* host, uint16_t port, bool tcp, uint32_t validity) {
        std::vector<uint8_t> p(136, 0);
        for (size_t i = 0; host[i] && i < 128; ++i) p[i] = static_cast<uint8_t>(host[i]);
        p[128] = static_cast<uint8_t>(port);
        p[129] = static_cast<uint8_t>(port >> 8);
        p[130] = tcp ? 1 : 0;
        p[131] = 0xEE;
        for (int i = 0; i < 4; ++i) p[132 + i] = static_cast<uint8_t>(validity >> (8 * i));
        return frame(0x4B, 0, p);
    }

private:
    static fake_svc_out_t out(const std::vector<uint8_t>& bytes) { return fake_svc_out_t{bytes, false, false}; }

    fake_svc_replies_t on_message(const fake_svc_msg_t& m) {
        std::lock_guard<std::mutex> g(mutex_);
        switch (m.type) {
        case 0x43:
            return registration_answer();
        case 0x40: {
            if (stop_reading_ && !m.udp) {
                fake_svc_replies_t r;
                for (int i = 0; i < kStalledRequestLists; ++i) r.push_back(out(frame(0x40, 0, words(requests_))));
                r.back().stall = true;
                return r;
            }
            fake_svc_replies_t r{out(frame(0x40, 0, words(requests_)))};
            if (!notices_.empty()) {
                r.push_back(out(notices_.front()));
                notices_.pop_front();
            } else {
                r.push_back(out(frame(kFillerType, 0, {})));
            }
            return r;
        }
        case 0x4A: {
            if (!accept_reply_) return {};
            return {out(frame(0x4A, 3, testing_support::join({words({static_cast<uint32_t>(accepted_.size())}),
                                                              words(accepted_)})))};
        }
        case 0x23: {
            ping_reply p = ping_reply::counters;
            if (!pings_.empty()) {
                p = pings_.front();
                pings_.pop_front();
            }
            if (p == ping_reply::silence) return {};
            if (p == ping_reply::refuse) return {out(frame(0, 0, words({0xFFFFFFFFu})))};
            return {out(frame(0x21, 0, words({7, 9})))};
        }
        default:
            return {};
        }
    }

    fake_svc_replies_t registration_answer() const {
        const auto status_ok = out(frame(0, 0, words({0})));
        const auto session = out(frame(5, flags_, words({session_})));
        switch (registration_) {
        case registration_reply::accept:
            return {status_ok, session};
        case registration_reply::refuse:
            return {out(frame(0, 0, words({0xFFFFFFFFu})))};
        case registration_reply::silence:
            return {};
        case registration_reply::status_only:
            return {status_ok};
        case registration_reply::short_session:
            return {status_ok, out(frame(5, flags_, {1, 2, 3}))};
        case registration_reply::wrong_second:
            return {status_ok, out(frame(0x21, 0, words({1, 2})))};
        }
        return {};
    }

    // At most four are read per 5-s exchange: 120 last two minutes at least.
    static constexpr int kStalledRequestLists = 120;

    const bool stop_reading_;
    std::mutex mutex_;
    registration_reply registration_ = registration_reply::accept;
    uint32_t session_ = 0x1234ABCD;
    uint8_t flags_ = 1;
    std::vector<uint32_t> requests_;
    std::deque<std::vector<uint8_t>> notices_;
    std::vector<uint32_t> accepted_;
    bool accept_reply_ = true;
    std::deque<ping_reply> pings_;
    // Last: its thread calls on_message, which uses the members above.
    FakeServiceServer server_;
};
