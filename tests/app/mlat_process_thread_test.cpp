// The program as an MLAT station against stand-ins: a Beast source playing
// a generated fleet, the configuration server naming an MLAT stand-in, and
// (for one station) a GPS receiver. Online stations pass the start-up clock
// wait without its pauses (a test hook), and the stations of the one test
// run side by side. An offline station on a built-in system takes its
// receiver position from the GPS fix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/fleet_source.h"
#include "fakes/fake_gps_receiver.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_mlat_server.h"
#include "service/gps_bytes.h"
#include "support/http_client.h"
#include "support/test_support.h"

using testing_support::Child;
using testing_support::TempDir;

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

// The receiver's fixed port, on a loopback address of each test's own.
constexpr uint16_t kGpsPort = 10685;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
float le_float(const uint8_t* p) {
    const uint32_t bits = le32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Sends a fix and this moment's time about twice a second while it lives.
class GpsFeeder {
public:
    // Listens on the first free one of 127.0.k.`host` (k = 0, 1, ...): the
    // port is fixed, and another run of the same test may hold an address.
    GpsFeeder(int host, double lat, double lon) {
        for (int k = 0; k < 64 && !(receiver_ && receiver_->ok()); ++k) {
            ip_ = "127.0." + std::to_string(k) + "." + std::to_string(host);
            receiver_.reset(new FakeGpsReceiver(ip_.c_str(), kGpsPort));
        }
        move_to(lat, lon);
        thread_ = std::thread([this] { run(); });
    }
    ~GpsFeeder() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return receiver_->ok(); }
    const std::string& ip() const { return ip_; }
    void move_to(double lat, double lon) {
        std::lock_guard<std::mutex> g(mu_);
        gga_ = gga(lat, lon);
    }

private:
    static std::string gga(double lat, double lon) {
        const double alat = std::fabs(lat), alon = std::fabs(lon);
        char b[128];
        std::snprintf(b, sizeof b, "GPGGA,120000.000,%02d%07.4f,%c,%03d%07.4f,%c,1,08,0.9,245.0,M,0.0,M,,",
                      static_cast<int>(alat), (alat - std::floor(alat)) * 60, lat < 0 ? 'S' : 'N',
                      static_cast<int>(alon), (alon - std::floor(alon)) * 60, lon < 0 ? 'W' : 'E');
        return b;
    }
    void run() {
        while (!stop_) {
            std::string sentence;
            {
                std::lock_guard<std::mutex> g(mu_);
                sentence = gga_;
            }
            receiver_->send(gps_bytes::fix_now(sentence));
            // Pacing, as a receiver reports: the program waits for what it
            // reads, not for this.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    std::string ip_;
    std::unique_ptr<FakeGpsReceiver> receiver_;
    std::mutex mu_;
    std::string gga_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- MLAT stations --------------------------------------------------------

constexpr double kFleetLat = 51.5, kFleetLon = 4.5;
constexpr double kGpsLat = 51.25, kGpsLon = 4.75;  // the GPS station's fix

struct station_t {
    const char* legend;
    const char* key;
    bool tcp;
    bool gps;
};
const station_t kStations[] = {
    {"UDP, configured position", "KEYUDP0123456789", false, false},
    {"TCP, configured position", "KEYTCP0123456789", true, false},
    {"UDP, GPS receiver", "KEYGPS0123456789", false, true},
};

// One data-packet entry as sent.
struct entry_t {
    uint32_t word;
    std::vector<uint8_t> frame;
    int64_t ns;  // second of day and nanoseconds, in nanoseconds
};

std::vector<entry_t> entries(const std::vector<fake_svc_msg_t>& packets, std::string* why) {
    std::vector<entry_t> out;
    for (const auto& m : packets) {
        const std::vector<uint8_t>& p = m.payload;
        if (p.size() < 8) {
            *why = "short data packet";
            return {};
        }
        const uint32_t count = le32(&p[0]), base = le32(&p[4]);
        size_t at = 8;
        for (uint32_t i = 0; i < count; ++i) {
            if (at + 12 > p.size()) {
                *why = "data packet shorter than its count";
                return {};
            }
            entry_t e;
            e.word = le32(&p[at]);
            const size_t n = (e.word & 0x80000000u) ? 14 : 7;
            if (at + 4 + n + 1 > p.size()) {
                *why = "entry past the payload";
                return {};
            }
            e.frame.assign(p.begin() + static_cast<long>(at + 4), p.begin() + static_cast<long>(at + 4 + n));
            const uint32_t sod = base + p[at + 4 + n];
            e.ns = static_cast<int64_t>(sod) * 1000000000 + (e.word & 0x3FFFFFFF);
            out.push_back(e);
            at += n == 14 ? 20 : 12;
        }
        if (at != p.size()) {
            *why = "data packet longer than its entries";
            return {};
        }
    }
    return out;
}

// A frame as the receiver driver keeps it: the parity field of the
// address/parity formats holds the address, an all-call's is 0. The data
// packets carry frames in that form.
std::vector<uint8_t> kept_form(const trafficgen::Frame& f) {
    std::vector<uint8_t> b(f.bytes, f.bytes + f.len);
    const int df = b[0] >> 3;
    const size_t n = b.size() - 3;
    if (df == 11) {
        b[4] = b[5] = b[6] = 0;
    } else if (df != 17 && df != 18 && df != 19) {
        const uint32_t parity = trafficgen::modes_parity(b.data(), n);
        for (int i = 0; i < 3; ++i) b[n + i] ^= static_cast<uint8_t>(parity >> (16 - 8 * i));
    }
    return b;
}

uint32_t address_of(const std::vector<uint8_t>& kept) {
    const int df = kept[0] >> 3;
    const size_t at = (df == 11 || df == 17 || df == 18) ? 1 : kept.size() - 3;
    return static_cast<uint32_t>(kept[at]) << 16 | static_cast<uint32_t>(kept[at + 1]) << 8 | kept[at + 2];
}

bool airborne_position(const trafficgen::Frame& f) {
    const int tc = f.bytes[4] >> 3;
    return (f.bytes[0] >> 3) == 17 && tc >= 9 && tc <= 18;
}

constexpr int64_t kDayNs = 86400LL * 1000000000;
// Receiver nanoseconds of a 12-MHz count.
int64_t tick_ns(uint64_t ticks) { return static_cast<int64_t>(ticks * 250 / 3); }
int64_t day_diff(int64_t a, int64_t b) {
    int64_t d = (a - b) % kDayNs;
    if (d > kDayNs / 2) d -= kDayNs;
    if (d < -kDayNs / 2) d += kDayNs;
    return d;
}

// Whether the data packets hold exactly the generated frames of the
// requested aircraft (all their frames) and of the time references (their
// airborne positions, marked), each once, at times whose differences are
// those of the receiver's counter.
bool packets_match(const std::vector<entry_t>& sent, const std::vector<trafficgen::Frame>& generated,
                   const std::set<uint32_t>& requested, const std::set<uint32_t>& references, std::string* why) {
    std::multimap<std::vector<uint8_t>, size_t> by_bytes;
    std::vector<uint32_t> addresses(generated.size());
    for (size_t i = 0; i < generated.size(); ++i) {
        const std::vector<uint8_t> kept = kept_form(generated[i]);
        addresses[i] = address_of(kept);
        by_bytes.emplace(kept, i);
    }
    // The offset between the two clocks, from an entry whose frame was
    // generated once only.
    int64_t offset = 0;
    bool anchored = false;
    for (const auto& e : sent) {
        if (by_bytes.count(e.frame) == 1) {
            offset = e.ns - tick_ns(generated[by_bytes.find(e.frame)->second].ticks);
            anchored = true;
            break;
        }
    }
    if (!anchored) {
        *why = "no entry to align the clocks";
        return false;
    }
    std::vector<bool> used(generated.size(), false);
    std::map<uint32_t, std::pair<size_t, size_t>> span;  // first and last frame index per aircraft
    for (const auto& e : sent) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X ", e.word);
        size_t found = generated.size();
        auto range = by_bytes.equal_range(e.frame);
        for (auto it = range.first; it != range.second; ++it)
            if (std::llabs(day_diff(e.ns - offset, tick_ns(generated[it->second].ticks))) <= 2) found = it->second;
        if (found == generated.size()) {
            *why = std::string("entry ") + hex + "matches no generated frame at its time:";
            for (uint8_t b : e.frame) {
                char x[4];
                std::snprintf(x, sizeof x, " %02X", b);
                *why += x;
            }
            return false;
        }
        if (used[found]) {
            *why = std::string("entry ") + hex + "sent twice";
            return false;
        }
        used[found] = true;
        const trafficgen::Frame& f = generated[found];
        const uint32_t address = addresses[found];
        const bool reference = references.count(address) != 0;
        if (!reference && requested.count(address) == 0) {
            *why = std::string("entry ") + hex + "of an aircraft neither requested nor a reference";
            return false;
        }
        if (reference && !airborne_position(f)) {
            *why = std::string("entry ") + hex + "of a reference is no airborne position";
            return false;
        }
        const uint32_t want = (f.len == 14 ? 0x80000000u : 0) | (reference ? 0x40000000u : 0);
        if ((e.word & 0xC0000000u) != want) {
            *why = std::string("entry ") + hex + "has the wrong marks";
            return false;
        }
        auto s = span.find(address);
        if (s == span.end())
            span[address] = {found, found};
        else
            s->second.second = found;
    }
    for (uint32_t a : requested) {
        if (span.count(a) == 0) {
            *why = "no frame of a requested aircraft";
            return false;
        }
    }
    for (uint32_t a : references) {
        if (span.count(a) == 0) {
            *why = "no frame of a time reference";
            return false;
        }
    }
    // Between an aircraft's first and last entry no frame of it is missing.
    for (const auto& s : span) {
        const bool reference = references.count(s.first) != 0;
        for (size_t i = s.second.first; i <= s.second.second; ++i) {
            const trafficgen::Frame& f = generated[i];
            if (addresses[i] != s.first || used[i] || (reference && !airborne_position(f))) continue;
            char b[64];
            std::snprintf(b, sizeof b, "frame %zu of %06X not sent", i, s.first);
            *why = b;
            return false;
        }
    }
    return true;
}

// A station: its MLAT stand-in and the program.
struct Station {
    const station_t& def;
    FakeMlatServer mlat;
    TempDir dir;
    std::unique_ptr<Child> child;
    explicit Station(const station_t& d) : def(d) {}
};

class MlatProcess : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::BeastSource::options_t o;
        o.lat = kFleetLat;
        o.lon = kFleetLon;
        o.keep_frames = true;
        source_.reset(new e2e::BeastSource(o));
        ASSERT_NE(source_->port(), 0);
        for (const auto& a : source_->truth()) fleet_.push_back(a.icao);
        ASSERT_GE(fleet_.size(), 10u);
        requested_ = {fleet_[0], fleet_[1], fleet_[2], fleet_[3]};
        references_ = {fleet_[8], fleet_[9]};
        for (const auto& d : kStations) stations_.emplace_back(new Station(d));
        for (auto& s : stations_) {
            ASSERT_TRUE(s->mlat.ok());
            s->mlat.set_requests(std::vector<uint32_t>(requested_.begin(), requested_.end()));
            s->mlat.set_accepted(std::vector<uint32_t>(references_.begin(), references_.end()));
        }
        web_.reset(new FakeHttpServer([this](const std::string& request) { return document(request); }));
        // Set before any child starts; each inherits it.
        setenv("QORVAUTHIP", "127.0.0.1", 1);
        setenv("QORVAUTHPORT", std::to_string(web_->port()).c_str(), 1);
        setenv("KESTRAD_TEST_CLOCK_WAIT", "0", 1);
    }
    void TearDown() override {
        unsetenv("QORVAUTHIP");
        unsetenv("QORVAUTHPORT");
        unsetenv("KESTRAD_TEST_CLOCK_WAIT");
    }

    // The feed configuration of the station whose key asks: its position
    // and its MLAT stand-in (UDP by the document; the TCP station says so
    // on its command line).
    FakeHttpServer::reply_t document(const std::string& request) {
        for (auto& s : stations_) {
            if (request.find(std::string("key=") + s->def.key) == std::string::npos) continue;
            const std::string doc =
                "{\"result\":\"success\",\"feed\":{\"interval\":\"5\",\"server\":\"127.0.0.1\",\"port\":\"1\","
                "\"full_id\":\"4600000746444445\",\"protocol\":\"tcp\",\"skey\":\"S\",\"latitude\":\"51.5\","
                "\"longitude\":\"4.5\",\"altitude\":\"120\"},\"mlat\":{\"enabled\":\"1\",\"server\":\"127.0.0.1\","
                "\"server-port\":\"" +
                std::to_string(s->mlat.port()) + "\",\"mode\":\"udp\",\"alias\":\"E2E-ALIAS\"}}";
            return {FakeHttpServer::ok(doc), true};
        }
        return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true};
    }

    std::vector<std::string> args(const Station& s, const std::string& gps_ip) const {
        std::vector<std::string> a = {KESTRAD_BIN,
                                      "--offline=no",
                                      std::string("--qorvkey=") + s.def.key,
                                      "--mlat=yes",
                                      "--hwaddr=02:4B:45:53:54:52",
                                      "--dns-mode=ping",
                                      "--bs=no",
                                      "--httpd=no",
                                      "--receiver=beast-tcp",
                                      "--host=127.0.0.1:" + std::to_string(source_->port()),
                                      "--config-file=" + s.dir.file("k.ini"),
                                      "--monitor-file=" + s.dir.file("status.txt")};
        if (s.def.tcp) a.push_back("--mlat-mode=tcp");
        if (s.def.gps) {
            a.push_back("--gps-mode=nmea");
            a.push_back("--gps-ip=" + gps_ip);
        } else {
            a.push_back("--mlat-without-gps=yes");
        }
        return a;
    }

    // The station's data packets, all from its session over its transport.
    static std::vector<fake_svc_msg_t> packets(const Station& s, std::string* why) {
        std::vector<fake_svc_msg_t> out;
        for (const auto& m : s.mlat.received()) {
            if (m.udp == s.def.tcp) {
                *why = "a message over the other transport";
                return {};
            }
            if (m.type != 0x47) continue;
            if (m.session != 0x1234ABCD) {
                *why = "a data packet without the session";
                return {};
            }
            out.push_back(m);
        }
        return out;
    }

    std::unique_ptr<e2e::BeastSource> source_;
    std::vector<uint32_t> fleet_;
    std::set<uint32_t> requested_, references_;
    std::vector<std::unique_ptr<Station>> stations_;
    std::unique_ptr<FakeHttpServer> web_;
};

TEST_F(MlatProcess, StationsRegisterAndSendTheFramesTheServerAskedFor) {
    GpsFeeder gps(41, kGpsLat, kGpsLon);
    ASSERT_TRUE(gps.ok()) << "no loopback address free at port 10685";
    for (auto& s : stations_) {
        s->dir.write("k.ini", "");
        s->child.reset(new Child(args(*s, gps.ip())));
    }

    // Registered, with seen lists of the fleet, then packets from all the
    // requested aircraft and the references.
    for (auto& s : stations_) {
        SCOPED_TRACE(s->def.legend);
        std::string why;
        const bool ok = s->child->wait_until(
            [&] {
                why.clear();
                const auto p = packets(*s, &why);
                if (!why.empty() || p.size() < 3) return false;
                const std::vector<entry_t> sent = entries(p, &why);
                return why.empty() && packets_match(sent, source_->frames(), requested_, references_, &why);
            },
            std::chrono::milliseconds(150000));
        EXPECT_TRUE(ok) << why << "\n" << s->child->output();
    }

    for (auto& s : stations_) {
        SCOPED_TRACE(s->def.legend);
        const auto registrations = s->mlat.received(0x43);
        ASSERT_GE(registrations.size(), 1u);
        const std::vector<uint8_t>& r = registrations[0].payload;
        ASSERT_EQ(r.size(), 72u);
        EXPECT_EQ(registrations[0].subtype, 11);
        const double lat = s->def.gps ? kGpsLat : kFleetLat, lon = s->def.gps ? kGpsLon : kFleetLon;
        EXPECT_NEAR(le_float(&r[0]), lat, 1e-4);
        EXPECT_NEAR(le_float(&r[4]), lon, 1e-4);
        EXPECT_EQ(le32(&r[8]), s->def.gps ? 245u : 120u);
        EXPECT_STREQ(reinterpret_cast<const char*>(&r[16]), "E2E-ALIAS");
        EXPECT_STREQ(reinterpret_cast<const char*>(&r[48]), "02:4B:45:53:54:52");
        EXPECT_EQ(r[68], s->def.gps ? 0 : 1) << "volunteer";
        EXPECT_EQ(r[69], 1);

        // Seen lists name the whole fleet, with recent positions of NIC 8.
        std::set<uint32_t> seen;
        for (const auto& m : s->mlat.received(0x40))
            for (size_t at = 0; at + 4 <= m.payload.size(); at += 4) seen.insert(le32(&m.payload[at]));
        for (uint32_t a : fleet_) EXPECT_EQ(seen.count(a | 0x88000000u), 1u) << std::hex << a;

        const std::string status = s->dir.read("status.txt");
        EXPECT_NE(status.find("mlat-ok=YES\n"), std::string::npos) << status;
        EXPECT_NE(status.find(s->def.tcp ? "mlat-mode=TCP\n" : "mlat-mode=UDP\n"), std::string::npos) << status;
        if (s->def.gps) {
            EXPECT_NE(s->child->output().find("[gps][i]New position: 51.25,4.75,245.0,"), std::string::npos);
        }
    }

    for (auto& s : stations_) s->child->signal(SIGTERM);
    for (auto& s : stations_) {
        SCOPED_TRACE(s->def.legend);
        EXPECT_EQ(exit_code(s->child->wait_exit(std::chrono::milliseconds(30000))), 0) << s->child->output();
        EXPECT_NE(s->child->output().find("[main][i]Terminated successfully\n"), std::string::npos);
    }
}

// ---- the GPS-only thread ----------------------------------------------------

// A status value of the file as a number; NaN while it is not there.
double status_number(const std::string& text, const std::string& key) {
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return NAN;
    return std::strtod(text.c_str() + at + key.size() + 2, nullptr);
}

TEST(GpsOnlyProcess, TheOfflineReceiverPositionFollowsTheGpsFix) {
    const testing_support::ProgramPorts ports;
    ASSERT_TRUE(ports.ok());
    const uint16_t bs = ports.bs.port();
    // Set before any thread of this test starts; the child inherits it.
    setenv("KESTRAD_TEST_PORTS", ports.value().c_str(), 1);

    // The fleet plays once the fix is applied: until then the decoder has
    // no position to judge ranges from.
    e2e::BeastSource::options_t o;
    o.lat = kFleetLat;
    o.lon = kFleetLon;
    o.paused = true;
    e2e::BeastSource source(o);
    ASSERT_NE(source.port(), 0);
    // 500 nm north of the fleet, whose aircraft fly within 80 nm of its
    // centre: beyond the decoder's 350-nm range.
    const double far_lat = kFleetLat + 500.0 / 60;
    GpsFeeder gps(42, far_lat, kFleetLon);
    ASSERT_TRUE(gps.ok()) << "no loopback address free at port 10685";
    TempDir dir;
    dir.write("k.ini", "");
    Child k({KESTRAD_BIN, "--offline=yes", "--system=rcd", "--43=tcp://127.0.0.1:" + std::to_string(source.port()),
             "--gps-mode=nmea", "--gps-ip=" + gps.ip(), "--bs=yes", "--httpd=no", "--bind-interface=127.0.0.1",
             "--config-file=" + dir.file("k.ini"), "--monitor-file=" + dir.file("status.txt")});

    std::string status;
    ASSERT_TRUE(k.wait_until(
        [&] {
            status = dir.read("status.txt");
            return std::fabs(status_number(status, "gps-latitude") - far_lat) < 1e-4;
        },
        std::chrono::milliseconds(30000)))
        << status << k.output();
    EXPECT_NEAR(status_number(status, "gps-longitude"), kFleetLon, 1e-4);
    EXPECT_NEAR(status_number(status, "gps-altitude"), 245.0, 1e-6);
    EXPECT_GT(status_number(status, "gps-last-update"), 0);
    EXPECT_NE(status.find("\nmlat-started=NO\n"), std::string::npos) << status;
    EXPECT_NE(k.output().find("[gps][i]New position: 59.83,4.50,245.0,"), std::string::npos) << k.output();

    int fd = -1;
    ASSERT_TRUE(k.wait_until([&] { return (fd = testing_support::http_connect(bs)) >= 0; }));
    source.play();
    std::map<std::string, e2e::Seen> seen;
    // Far away: every aircraft is heard, and after 10 s of traffic (some
    // twenty position reports each) none has a position.
    EXPECT_TRUE(e2e::read_basestation_until(
        fd, &seen,
        [&] {
            if (source.played() < 10) return false;
            for (const auto& a : source.truth())
                if (seen[e2e::hex6(a.icao)].altitude < 0) return false;
            return true;
        },
        std::chrono::milliseconds(60000)));
    for (const auto& s : seen) EXPECT_TRUE(std::isnan(s.second.lat)) << s.first << " at " << s.second.lat;

    // At the fleet's centre the positions appear, where the aircraft fly.
    gps.move_to(kFleetLat, kFleetLon);
    std::string why;
    EXPECT_TRUE(e2e::read_basestation_until(
        fd, &seen,
        [&] {
            for (const auto& a : source.truth()) {
                const auto& s = seen[e2e::hex6(a.icao)];
                if (!(e2e::offset_nm(s, a.lat, a.lon) < 3.0)) {
                    why = e2e::hex6(a.icao) + " not where it flies";
                    return false;
                }
            }
            return true;
        },
        std::chrono::milliseconds(60000)))
        << why;
    ::close(fd);

    k.signal(SIGTERM);
    EXPECT_EQ(exit_code(k.wait_exit(std::chrono::milliseconds(30000))), 0) << k.output();
    unsetenv("KESTRAD_TEST_PORTS");
}

}  // namespace
