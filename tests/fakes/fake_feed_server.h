// A stand-in feed server on top of FakeServiceServer. It greets and logs
// stations in over TCP; a UDP login it declines at once (a status where the
// acknowledgement belongs, so the station goes on over TCP without waiting)
// or accepts. It offers the move to UDP (a status carrying its own port),
// denies it, or closes the connection. Pings it answers with counters (the
// batches it received, unless the script fixes the first count), an
// accepting or refusing status, nothing, or a header whose payload never
// comes. Filter requests it answers with the script's identities. Batches
// it decodes from the wire layout. A server whose script stalls after the
// login reads nothing more from a connection once it has logged it in.
//
// The script can be changed while a station is connected; whether logins
// stall is fixed when the server is made (its listener is made narrow for
// it).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_service_server.h"
#include "fakes/feed_wire.h"
#include "service/wire_hex.h"

struct fake_feed_script_t {
    enum class udp_login { decline, accept };
    enum class upgrade { offer, deny, close };
    enum class ping { counters, accept, refuse, none, stall };

    bool close_before_greeting = false;
    udp_login udp = udp_login::decline;
    int32_t login_status = 0;            // below 0: the login is refused
    std::string login_text;              // sent with a refusal when not empty
    uint32_t session_id = 0x00F33D01;
    bool stall_after_login = false;      // TCP: read nothing after an accepted login
    upgrade upgrade_reply = upgrade::deny;
    ping ping_reply = ping::counters;
    int64_t counters_first = -1;         // -1: the batches received
    uint32_t counters_second = 0;
    bool answer_filter = true;
    std::vector<uint32_t> filter_reply;  // identities to hold back
};

class FakeFeedServer {
public:
    explicit FakeFeedServer(fake_feed_script_t script = fake_feed_script_t(), uint16_t port = 0)
        : script_(std::move(script)),
          server_([this](const fake_svc_msg_t& m) { return on_message(m); }, [this] { return greet(); }, port,
                  script_.stall_after_login) {}

    bool ok() const { return server_.ok(); }
    const std::string& host() const { return server_.host(); }
    uint16_t port() const { return server_.port(); }
    uint64_t handled_bytes() const { return server_.handled_bytes(); }
    int stalled() const { return server_.stalled(); }
    size_t most_unread() const { return server_.most_unread(); }
    std::vector<fake_svc_msg_t> received() const { return server_.received(); }

    template <class Fn>
    void change(Fn fn) {
        std::lock_guard<std::mutex> g(mu_);
        fn(script_);
    }

    // Login texts, TCP and UDP.
    std::vector<std::string> logins() const {
        std::vector<std::string> out;
        for (const auto& m : received())
            if (m.type == 2 || m.type == 7 || m.type == 10) out.emplace_back(m.payload.begin(), m.payload.end());
        return out;
    }
    std::vector<fake_svc_msg_t> of_type(uint8_t type) const {
        std::vector<fake_svc_msg_t> out;
        for (const auto& m : received())
            if (m.type == type) out.push_back(m);
        return out;
    }
    std::vector<feed_wire::batch> batches() const {
        std::vector<feed_wire::batch> out;
        for (const auto& m : received()) {
            feed_wire::batch b;
            if (!feed_wire::decode_batch(m.type, m.subtype, m.payload, &b)) continue;
            b.udp = m.udp;
            b.session = m.session;
            out.push_back(b);
        }
        return out;
    }
    size_t pings() const { return of_type(35).size(); }

private:
    static fake_svc_out_t out(const std::vector<uint8_t>& bytes) { return fake_svc_out_t{bytes, false, false}; }
    static std::vector<uint8_t> status(int32_t s, const std::string& text = std::string()) {
        return wire_hex::frame(0, 0, wire_hex::status_payload(s, text.empty() ? nullptr : text.c_str()));
    }

    fake_svc_replies_t greet() {
        std::lock_guard<std::mutex> g(mu_);
        if (script_.close_before_greeting) return {fake_svc_out_t{{}, false, true}};
        return {out(wire_hex::frame(1, 1, wire_hex::le32(1700000000)))};
    }

    fake_svc_replies_t login_reply(bool udp) const {
        if (script_.login_status < 0) return {out(status(script_.login_status, script_.login_text))};
        fake_svc_replies_t r = {out(status(0)), out(wire_hex::frame(5, 0, wire_hex::le32(script_.session_id)))};
        if (!udp && script_.stall_after_login) r.back().stall = true;
        return r;
    }

    fake_svc_replies_t ping_reply() const {
        using p = fake_feed_script_t::ping;
        switch (script_.ping_reply) {
        case p::counters: {
            const uint32_t first =
                script_.counters_first >= 0 ? static_cast<uint32_t>(script_.counters_first) : batches_;
            return {out(wire_hex::frame(33, 0,
                                        testing_support::join({wire_hex::le32(first),
                                                               wire_hex::le32(script_.counters_second)})))};
        }
        case p::accept:
            return {out(status(0))};
        case p::refuse:
            return {out(status(-1))};
        case p::stall: {
            std::vector<uint8_t> head = wire_hex::frame(33, 0, std::vector<uint8_t>(8, 0));
            head.resize(12);
            return {out(head)};
        }
        case p::none:
            break;
        }
        return {};
    }

    fake_svc_replies_t on_message(const fake_svc_msg_t& m) {
        std::lock_guard<std::mutex> g(mu_);
        switch (m.type) {
        case 10:  // UDP login
            if (script_.udp == fake_feed_script_t::udp_login::decline) return {out(status(-1))};
            {
                fake_svc_replies_t r = login_reply(true);
                r.insert(r.begin(), out(wire_hex::frame(11, 0, {})));
                return r;
            }
        case 2:
        case 7:
            return login_reply(m.udp);
        case 6:  // move to UDP
            switch (script_.upgrade_reply) {
            case fake_feed_script_t::upgrade::offer:
                return {out(status(static_cast<int32_t>(port_of_server())))};
            case fake_feed_script_t::upgrade::deny:
                return {out(status(-1))};
            case fake_feed_script_t::upgrade::close:
                return {fake_svc_out_t{{}, false, true}};
            }
            return {};
        case 35:
            return ping_reply();
        case 41:
            if (!script_.answer_filter) return {};
            return {out(wire_hex::frame(41, 0, words(script_.filter_reply)))};
        case 32:
        case 38:
            ++batches_;
            return {};
        default:
            return {};
        }
    }

    static std::vector<uint8_t> words(const std::vector<uint32_t>& ids) {
        std::vector<uint8_t> v(4 * ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
            for (size_t b = 0; b < 4; ++b) v[4 * i + b] = static_cast<uint8_t>(ids[i] >> (8 * b));
        return v;
    }

    uint16_t port_of_server() const { return server_.port(); }

    mutable std::mutex mu_;
    fake_feed_script_t script_;
    uint32_t batches_ = 0;
    FakeServiceServer server_;  // last: its thread starts once the script is set
};
