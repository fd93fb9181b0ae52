/*
 * Tests the master thread object through the Harness. The areas covered are address confirmation
 * before records are made, the order of the output hooks, DF counters, expiry and squawk ageing,
 * map capacity, SBS-1 packets and keep-alives, batched client output, and the JSON file. Messages
 * enter either through Harness::feed, which calls process directly, or through the ring and
 * run_batch. The Recorder's calls list shows which hooks ran. The MLAT service tests work on
 * g_aircraft_map and g_decoder, which other tests share, so they clear the map under
 * g_aircraft_map_lock when done.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "foundation/monitor.h"
#include "master_fixture.h"
#include "pipeline/df_stats.h"
#include "pipeline/master_services.h"
#include "pipeline/output_servers.h"
#include "pipeline/sbs1_packet.h"
#include "pipeline/settings.h"
#include "pipeline/text_format.h"
#include "pipeline/text_output.h"
#include "support/test_support.h"

using namespace master_test;

namespace {
const uint32_t kAddr = 0x4840D6;

// Writes each byte as two uppercase hex digits, high nibble first: the bytes 0x10 and 0xAD become
// "10AD".
std::string hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}
}  // namespace

// With threshold 0 a DF4 is decoded at once. Otherwise the address is decoded from its second
// DF11, and DF4 replies in between add nothing to the count.
TEST(MasterConfirmation, AddressesNeedDf11Or17Or18First) {
    struct Step {
        const char* what;
        modes_message_t msg;
        bool decoded;  // the record exists and carries the message's data
    };
    struct Case {
        const char* legend;
        int threshold;
        std::vector<Step> steps;
    } cases[] = {
        {"DF4 only, threshold 2", 2, {{"df4", df4(kAddr), false}, {"df4", df4(kAddr), false}, {"df4", df4(kAddr), false}}},
        {"two DF11 then DF4, threshold 2",
         2,
         {{"df11", df11(kAddr), false}, {"df11", df11(kAddr), true}, {"df4", df4(kAddr, 5000), true}}},
        {"threshold 1", 1, {{"df11", df11(kAddr), false}, {"df11", df11(kAddr), true}}},
        {"threshold 0", 0, {{"df4", df4(kAddr), true}}},
        {"DF4 does not count towards confirmation",
         2,
         {{"df11", df11(kAddr), false}, {"df4", df4(kAddr), false}, {"df4", df4(kAddr), false}, {"df11", df11(kAddr), true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        auto cfg = recording_config();
        cfg.confirm_threshold = c.threshold;
        Harness h(cfg);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            rec().calls.clear();
            h.feed(c.steps[i].msg);
            // A step counts as decoded when any output hook ran for it.
            const bool decoded = !rec().calls.empty();
            EXPECT_EQ(decoded, c.steps[i].decoded) << c.steps[i].what;
            // No record exists before the first decoded step; once one has been decoded, the
            // record stays.
            EXPECT_EQ(h.find(kAddr) != nullptr, c.steps[i].decoded || (i > 0 && c.steps[i - 1].decoded));
        }
    }
}

// With a cap of 3, addresses 1 to 3 are entered and 4 and 5 are refused and counted. Two cleanups
// print the refusal warning once.
TEST(MasterConfirmation, SoftCapStopsNewEntries) {
    auto cfg = recording_config();
    cfg.confirm_cap = 3;
    Harness h(cfg);
    for (uint32_t a = 1; a <= 5; ++a) h.feed(df11(a));
    EXPECT_EQ(h.confirm.size(), 3u);
    EXPECT_EQ(h.master.confirm_refused(), 2u);
    testing::internal::CaptureStderr();
    h.master.cleanup(rec().clock);
    h.master.cleanup(rec().clock);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[master][w]Address confirmation map full: 2 new addresses not entered\n");
}

// The hooks run in the order text, MLAT, feed. The probe inside the feed hook finds no BaseStation
// bytes waiting yet, but they reach the client afterwards, and updated is cleared after all
// outputs.
TEST(MasterHooks, OrderTextMlatFeedThenBaseStation) {
    auto cfg = recording_config();
    cfg.confirm_threshold = 0;
    Harness h(cfg);
    int peer = h.add_client();
    rec().probe_fd = peer;
    h.feed(df4(kAddr, 3000));
    EXPECT_EQ(rec().calls, (std::vector<std::string>{"text", "mlat", "feed"}));
    EXPECT_FALSE(rec().bs_data_before_feed);
    EXPECT_FALSE(Harness::drain(peer).empty());
    ASSERT_NE(h.find(kAddr), nullptr);
    EXPECT_EQ(h.find(kAddr)->altitude, 3000);
    EXPECT_EQ(h.find(kAddr)->updated, 0u) << "cleared after the outputs";

    struct Case {
        const char* legend;
        int mode;
        bool mlat, feed_up;
        std::vector<std::string> calls;
    } cases[] = {
        {"CSV mode", 0x10, true, true, {"csv", "mlat", "feed"}},
        {"no text mode", 0x80, false, true, {"feed"}},
        {"feed link down", 0x20, true, false, {"text", "mlat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        auto cf = recording_config();
        cf.confirm_threshold = 0;
        cf.output_mode = c.mode;
        cf.mlat = c.mlat;
        Harness hh(cf);
        // recording_config replaces the whole Recorder, so the link flag is set after it.
        rec().feed_up = c.feed_up;
        hh.feed(df4(kAddr, 3000));
        EXPECT_EQ(rec().calls, c.calls);
    }
}

TEST(MasterHooks, RefusedSquitterStillReachesMlatButNotText) {
    auto cfg = recording_config();
    cfg.confirm_threshold = 0;
    Harness h(cfg);
    // DF18 CF 3 has no address; CF 0 with a surface vehicle's position is
    // refused by the decoder (return 0) after the category is known.
    h.feed(frame("8C4841753AAB238733C8CD4020B1"));
    aircraft_t* a = h.find(0x484175);
    ASSERT_NE(a, nullptr);
    // Marks the record with a surface vehicle's category so the same squitter is refused the
    // second time.
    a->category_byte = 0x10;
    rec().calls.clear();
    h.feed(frame("8C4841753AAB238733C8CD4020B1"));
    // The refused message reaches only the MLAT hook.
    EXPECT_EQ(rec().calls, (std::vector<std::string>{"mlat"}));
}

TEST(MasterCounters, EveryTakenMessageCountsByDf) {
    auto cfg = recording_config();
    Harness h(cfg);
    // g_df_counts is global, so counts are compared with their values before the batch.
    const uint32_t before4 = g_df_counts[4].load(), before11 = g_df_counts[11].load(), before1 = g_df_counts[1].load();
    h.ring.push(df4(kAddr));
    h.ring.push(df11(kAddr));
    modes_message_t junk;
    junk.data[0] = 1 << 3;  // DF1: no address, counted only
    h.ring.push(junk);
    // run_batch returns how many messages it took from the ring: all three, including the DF1 that
    // has no address.
    EXPECT_EQ(h.master.run_batch(), 3);
    EXPECT_EQ(g_df_counts[4].load() - before4, 1u);
    EXPECT_EQ(g_df_counts[11].load() - before11, 1u);
    EXPECT_EQ(g_df_counts[1].load() - before1, 1u);
}

// An aircraft silent 45 s is kept and one silent 46 s is removed; the removal BaseStation record,
// df 255, is sent first. A squawk older than 600 s loses its known bit and value, and its changed
// bit is set so the change is reported.
TEST(MasterCleanup, ExpiryAndSquawkAgeing) {
    struct Case {
        const char* legend;
        int64_t silent, squawk_age;
        bool kept, squawk_kept;
    } cases[] = {
        {"silent 45 s stays", 45, 0, true, true},
        {"silent 46 s goes", 46, 0, false, false},
        {"squawk 600 s stays", 10, 600, true, true},
        {"squawk 601 s dropped", 10, 601, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        auto cfg = recording_config();
        Harness h(cfg);
        const int64_t now = rec().clock;
        aircraft_t* a = h.map.get_or_create(kAddr);
        a->last_seen.tv_sec = now - c.silent;
        a->known = acbit::kSquawk | acbit::kAltitude;
        a->squawk = 0x7700;
        a->squawk_time = static_cast<uint32_t>(now - c.squawk_age);
        a->bs_known = 1;
        h.master.cleanup(now);
        aircraft_t* b = h.find(kAddr);
        ASSERT_EQ(b != nullptr, c.kept);
        if (!c.kept) {
            EXPECT_EQ(rec().bs_df, std::vector<int>{255}) << "removal record first";
            continue;
        }
        EXPECT_EQ((b->known & acbit::kSquawk) != 0, c.squawk_kept);
        EXPECT_EQ(b->squawk, c.squawk_kept ? 0x7700 : 0);
        EXPECT_EQ((b->changed & acbit::kSquawk) != 0, !c.squawk_kept);
    }
}

TEST(MasterCleanup, StatusValuesAndConfirmationPurge) {
    auto cfg = recording_config();
    Harness h(cfg);
    const int64_t now = rec().clock;
    h.map.get_or_create(1);
    // The entry 121 s old is purged and the one 120 s old is kept. This happens on the eighth
    // cleanup only.
    h.confirm[7] = {static_cast<uint32_t>(now - 121), 1};
    h.confirm[8] = {static_cast<uint32_t>(now - 120), 1};
    for (int i = 1; i <= 8; ++i) {
        h.master.cleanup(now);
        EXPECT_EQ(h.confirm.size(), i < 8 ? 2u : 1u) << "purged on the 8th cleanup only";
    }
    Monitor::instance()->lock();
    auto values = Monitor::instance()->values();
    Monitor::instance()->unlock();
    // The map has one record, yet ac_map_size reports 3072, so it reflects capacity rather than
    // content. d11_map_size shows the one confirmation entry left.
    EXPECT_EQ(values["ac_map_size"], "3072");
    EXPECT_EQ(values["d11_map_size"], "1");
}

// Once 3072 records fill the map, two new addresses are refused with a single stderr line and both
// are counted. No hooks run for them.
TEST(MasterMap, FullMapRefusesWithOneLinePerPeriod) {
    auto cfg = recording_config();
    cfg.confirm_threshold = 0;
    Harness h(cfg, 3072);
    for (uint32_t a = 1; a <= 3072; ++a) h.map.get_or_create(a);
    testing::internal::CaptureStderr();
    h.feed(df4(0x123456));
    h.feed(df4(0x123457));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "AC Map is Full (3072), consider increasing map size with --map-size NNNN\n");
    EXPECT_EQ(h.master.map_full_refused(), 2u);
    EXPECT_TRUE(rec().calls.empty());
    // Known addresses are still decoded.
    h.feed(df4(5, 7000));
    // An address already in the full map is still decoded.
    EXPECT_EQ(h.find(5)->altitude, 7000);
}

TEST(MasterSbs1, PacketBytes) {
    auto m = frame("8D4840D6202CC371C32CE0576098", 0, 123456789);
    uint8_t out[512];
    int n = sbs1_data_packet(m, out);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n))),
              "100201000FAD258D4840D6202CC371C32CE057609810035AE5");
    // Short frames are type 7, other long frames type 5; a DLE in the time
    // bytes is doubled.
    auto s = df4(kAddr);
    // At 50 ns per count this time value is 0x10, the DLE byte, so it appears twice in the packet.
    s.ts_nsec = 0x10 * 50;
    n = sbs1_data_packet(s, out);
    // Byte 2 carries the packet type: 7 for the short DF4.
    EXPECT_EQ(out[2], 7);
    EXPECT_EQ(out[4], 0x10);
    EXPECT_EQ(out[5], 0x10);
    auto l = frame("A0001838CA3E51F0A8000047BC64");
    n = sbs1_data_packet(l, out);
    // The other long frame gets type 5.
    EXPECT_EQ(out[2], 5);
}

TEST(MasterSbs1, KeepAliveResendsLastPacketOnly) {
    auto cfg = recording_config();
    Harness h(cfg);
    int peer = h.add_client();
    // An empty batch before any message sends nothing.
    EXPECT_EQ(h.master.run_batch(), 0);
    EXPECT_TRUE(Harness::drain(peer).empty()) << "nothing before the first message";

    auto m = df11(kAddr);
    h.ring.push(m);
    const uint32_t before = g_df_counts[11].load();
    EXPECT_EQ(h.master.run_batch(), 1);
    const std::string first = Harness::drain(peer);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(h.confirm[kAddr].count, 1u);

    EXPECT_EQ(h.master.run_batch(), 0);
    // The next empty batch resends the previous packet's bytes. It is not counted again, does not
    // add to the address's confirmation, and makes no record because one DF11 is below the default
    // threshold.
    EXPECT_EQ(Harness::drain(peer), first) << "same bytes again";
    EXPECT_EQ(g_df_counts[11].load() - before, 1u) << "not counted again";
    EXPECT_EQ(h.confirm[kAddr].count, 1u) << "not confirmed by its own echo";
    EXPECT_EQ(h.find(kAddr), nullptr);

    // Without clients nothing is sent, without mpx neither.
    auto cf = recording_config();
    // With mpx off no packet is sent, neither for the message nor as a keep-alive.
    cf.mpx = false;
    Harness h2(cf);
    int p2 = h2.add_client();
    h2.ring.push(m);
    h2.master.run_batch();
    h2.master.run_batch();
    EXPECT_TRUE(Harness::drain(p2).empty());

    // Of a batch of several, the last message is the one repeated.
    Harness h3(recording_config());
    const int p3 = h3.add_client();
    const auto last = df11(0x3C0001);
    h3.ring.push(m);
    h3.ring.push(last);
    EXPECT_EQ(h3.master.run_batch(), 2);
    Harness::drain(p3);
    EXPECT_EQ(h3.master.run_batch(), 0);
    uint8_t packet[512];
    const int len = sbs1_data_packet(last, packet);
    // After a batch of two, the keep-alive repeats only the packet of the second message.
    EXPECT_EQ(Harness::drain(p3), std::string(reinterpret_cast<const char*>(packet), static_cast<size_t>(len)));
}

// What a batch writes to clients (BaseStation text records, SBS-1 packets,
// removal records) reaches each client in a few large sends at the end of
// the batch, byte for byte what message-by-message processing sends.
// Sequenced-packet pairs keep the sends apart, so the test sees each one.
TEST(MasterOutputs, BatchReachesClientsTogetherAndUnchanged) {
    trafficgen::Simulator sim(trafficgen::make_fleet(20, 7, 52.0, 4.5, 80), 11);
    std::vector<trafficgen::Frame> frames;
    while (frames.size() < 600) sim.step(0.5, frames);
    struct Sent {
        std::string text, sbs1;
        size_t text_sends = 0, sbs1_sends = 0;
    };
    // Reads until the socket would block. Each recv counts as one send, which holds for
    // sequenced-packet sockets, and the buffer of twice kGatherMax takes any single send whole.
    auto take = [](int fd, std::string* all, size_t* sends) {
        std::vector<char> buf(2 * cClientList::kGatherMax);
        ssize_t n;
        while ((n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
            all->append(buf.data(), static_cast<size_t>(n));
            ++*sends;
        }
    };
    // Runs the same frames either message by message or through the ring in batches. It resets
    // settings and BaseStation numbering first so both runs start alike.
    auto run = [&](bool batches) {
        reset_settings();
        reset_basestation_numbers();
        auto cfg = recording_config();
        cfg.confirm_threshold = 0;
        cfg.basestation_text = output_basestation_text;
        if (batches) {
            cfg.text_hold = text_output_hold;
            cfg.text_release = text_output_release;
        }
        Harness h(cfg);
        // Text records go to clients of this list through g_settings.bs_server.clients; SBS-1
        // packets go to the Harness's own list.
        cClientList text("bs", kOutputServerMaxClients, cClientList::report::output_server);
        g_settings.bs_server.clients = &text;
        // A stream pair takes the one-send-per-record reference whole.
        const int type = batches ? SOCK_SEQPACKET : SOCK_STREAM;
        int tsv[2], bsv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, tsv), 0);
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, bsv), 0);
        text.add(tsv[0]);
        h.clients.add(bsv[0]);
        h.peers = {tsv[1], bsv[1]};
        // Read after each step: small sends fill a socket's buffer long
        // before its bytes do.
        Sent out;
        auto collect = [&] {
            take(tsv[1], &out.text, &out.text_sends);
            take(bsv[1], &out.sbs1, &out.sbs1_sends);
        };
        // The reference run feeds each frame and reads after it. The batched run only pushes to
        // the ring here and reads after each run_batch.
        for (const auto& f : frames) {
            const modes_message_t m = generated(f, rec().clock);
            if (batches) {
                h.ring.push(m);
            } else {
                h.feed(m);
                collect();
            }
        }
        // A batch that takes nothing would send the BaseStation keep-alive.
        for (size_t done = 0; batches && done < frames.size(); collect())
            done += static_cast<size_t>(h.master.run_batch());
        // An hour later every aircraft is silent long enough for cleanup to remove it, so removal
        // records are part of both outputs.
        rec().clock += 3600;
        h.master.cleanup(rec().clock);
        collect();
        EXPECT_EQ(h.map.size(), 0u) << "every aircraft removed";
        EXPECT_EQ(text.count(), 1);
        EXPECT_EQ(h.clients.count(), 1);
        text.close_all();
        reset_settings();
        return out;
    };
    const Sent one_by_one = run(false);
    const Sent batched = run(true);
    // Makes sure the reference text holds a known record, so two empty outputs cannot pass as
    // equal.
    ASSERT_NE(one_by_one.text.find("STA,,333,"), std::string::npos);
    // Compared whole; a mismatch would print pages of binary.
    EXPECT_TRUE(batched.text == one_by_one.text) << batched.text.size() << " vs " << one_by_one.text.size() << " bytes";
    EXPECT_TRUE(batched.sbs1 == one_by_one.sbs1) << batched.sbs1.size() << " vs " << one_by_one.sbs1.size() << " bytes";
    // Three batches and the cleanup; a send short of the bound only where
    // the next record would have passed it.
    const size_t full = cClientList::kGatherMax - text_line::kCapacity;
    EXPECT_LE(batched.text_sends, 4 + batched.text.size() / full);
    EXPECT_LE(batched.sbs1_sends, 3 + batched.sbs1.size() / full);
}

TEST(MasterSbs1, FailingClientIsDroppedOthersStillReceive) {
    auto cfg = recording_config();
    Harness h(cfg);
    int a = h.add_client(), b = h.add_client(), c = h.add_client();
    ::close(a);
    // Marks the descriptor as closed so the Harness destructor does not close it again.
    h.peers[0] = -1;
    testing::internal::CaptureStdout();
    h.feed(df11(kAddr));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[basestation][i]Basestation connection terminated: "), std::string::npos);
    EXPECT_EQ(h.clients.count(), 2);
    EXPECT_FALSE(Harness::drain(b).empty());
    EXPECT_FALSE(Harness::drain(c).empty()) << "the client moved into the slot is served in the same pass";
}

TEST(MasterSbs1, SeventeenthClientIsRefused) {
    cBaseStationClients list;
    // Each dup gives a new descriptor, and add returns the client count, 1 to 16. The seventeenth
    // is refused with -1 and never added, and close_all empties the list.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(list.add(::dup(1)), i + 1);
    EXPECT_EQ(list.add(99999), -1);
    list.close_all();
    EXPECT_EQ(list.count(), 0);
}

TEST(MasterJson, FileRewrittenFromTheStartAndTruncated) {
    testing_support::TempDir dir;
    // The "e" mode flag opens the file close-on-exec.
    FILE* f = std::fopen(dir.file("flights.js").c_str(), "w+e");
    ASSERT_NE(f, nullptr);
    auto cfg = recording_config();
    cfg.json = true;
    cfg.json_file = f;
    Harness h(cfg);
    h.master.start();
    struct Step {
        int64_t steady_advance;
        int len;
        bool written;
    } steps[] = {{4, 100, false}, {5, 100, true}, {5, 10, true}, {3, 50, false}, {5, 0, true}};
    std::string expect;
    for (const auto& s : steps) {
        rec().steady += s.steady_advance;
        rec().json_len = s.len;
        h.master.run_batch();
        if (s.written) expect = "qorv_callback({" + std::string(static_cast<size_t>(s.len), 'x') + "});";
        EXPECT_EQ(dir.read("flights.js"), expect);
        EXPECT_EQ(rec().published, expect);
    }
    h.master.finish();
    std::fclose(f);
}

TEST(MasterServices, MarkTimeReferencesClampsTheCount) {
    {
        csync_guard g(g_aircraft_map_lock);
        g_aircraft_map.clear();
        g_aircraft_map.get_or_create(0x111111)->time_reference = 1;
    }
    // Count 5, but the payload holds two addresses and a stray byte.
    uint8_t list[4 + 8 + 1] = {5, 0, 0, 0, 0x22, 0x22, 0x22, 0, 0x33, 0x33, 0x33, 0, 0x44};
    EXPECT_EQ(mark_mlat_time_references(list, sizeof list, 1), 2u);
    {
        csync_guard g(g_aircraft_map_lock);
        // Marking clears the earlier flag on 0x111111 and creates records for the listed
        // addresses, giving three in the map.
        EXPECT_EQ(uint8_t(g_aircraft_map.find(0x111111, false)->time_reference), 0);
        EXPECT_EQ(uint8_t(g_aircraft_map.find(0x222222, false)->time_reference), 1);
        EXPECT_EQ(uint8_t(g_aircraft_map.find(0x333333, false)->time_reference), 1);
        EXPECT_EQ(g_aircraft_map.size(), 3u);
    }
    // A null list returns 0, and so does a 3-byte buffer too short for the count.
    EXPECT_EQ(mark_mlat_time_references(nullptr, 0, 1), 0u);
    EXPECT_EQ(mark_mlat_time_references(list, 3, 0), 0u);
    csync_guard g(g_aircraft_map_lock);
    g_aircraft_map.clear();
}

TEST(MasterServices, TimeReferenceCandidatesRankedAndEncoded) {
    const int64_t now = 1700000000;
    g_decoder.set_position(52.0f, 4.0f, 0);
    {
        csync_guard g(g_aircraft_map_lock);
        g_aircraft_map.clear();
        auto add = [&](uint32_t addr, int alt, uint8_t nic, int64_t age, uint64_t extra) {
            aircraft_t* a = g_aircraft_map.get_or_create(addr);
            a->known = acbit::kPosition | extra;
            a->lat = 52.0;
            a->lon = 4.0;
            a->altitude = alt;
            a->geo_altitude = alt + 250;
            a->geo_diff = 250;
            a->baro_setting = 1013;
            a->nic = nic;
            a->position_time.tv_sec = now - age;
            a->time_reference = 1;
            return a;
        };
        add(0xA00001, 30000, 8, 0, 0);                  // 300 + 100 = 400
        add(0xA00002, 30000, 8, 0, acbit::kGeoAltitude); // 400 + 100
        add(0xA00003, 10000, 8, 0, 0);                  // own address: 100 + 2000 + 100
        add(0xA00004, 40000, 7, 0, 0);                  // NIC below 8: not a candidate
        add(0xA00005, 40000, 8, 11, 0);                 // too old
        aircraft_t* g2 = add(0xA00006, 40000, 8, 0, 0);
        g2->on_ground = 1;
    }
    uint8_t out[32 * 8];
    // A00004 (NIC 7), A00005 (11 s old) and the ground aircraft are left out. The own address
    // scores 2200 and comes first; A00002 at 500 comes ahead of A00001 at 400 for the second of
    // the two places asked for.
    EXPECT_EQ(select_mlat_time_reference_candidates(0xA00003, 2, out, now), 2);
    // Each 32-byte record holds the address as le32 at 0, latitude as a double at 4, baro altitude
    // at 20, geometric altitude at 24, and 16-bit geo difference and baro setting at 28 and 30.
    auto le32 = [&](int off) { return uint32_t(out[off]) | uint32_t(out[off + 1]) << 8 | uint32_t(out[off + 2]) << 16 | uint32_t(out[off + 3]) << 24; };
    EXPECT_EQ(le32(0), 0xA00003u);
    EXPECT_EQ(le32(32), 0xA00002u);
    double lat;
    std::memcpy(&lat, out + 32 + 4, 8);
    EXPECT_EQ(lat, 52.0);
    EXPECT_EQ(le32(32 + 20), 30000u);
    EXPECT_EQ(le32(32 + 24), 30250u);
    EXPECT_EQ(out[32 + 28] | out[32 + 29] << 8, 250);
    EXPECT_EQ(out[32 + 30] | out[32 + 31] << 8, 1013);
    {
        csync_guard g(g_aircraft_map_lock);
        EXPECT_EQ(g_aircraft_map.find(0xA00003, false)->timeref_score, 100 + 2000 + 100);
        // Selection clears the time_reference flag on every record, candidate or not.
        for (g_aircraft_map.rewind(); aircraft_t* a = g_aircraft_map.current(); g_aircraft_map.next(false))
            EXPECT_EQ(uint8_t(a->time_reference), 0);
    }
    // Asking for no candidates returns 0.
    EXPECT_EQ(select_mlat_time_reference_candidates(0, 0, out, now), 0);
    csync_guard g(g_aircraft_map_lock);
    g_aircraft_map.clear();
}

TEST(MasterServices, ReceiverPositionSetters) {
    testing::internal::CaptureStdout();
    set_receiver_position_and_ranges(0, 51.5f, 4.25f, 250.0f, 40.0f, 10.0f);
    // Setting the position and ranges prints both ranges with one decimal.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[feed][c]Max range AIR: 250.0nm\n[feed][c]Max range GND: 40.0nm\n");
    auto p = g_decoder.position();
    EXPECT_TRUE(p.known);
    EXPECT_FLOAT_EQ(p.lat, 51.5f);
    EXPECT_FLOAT_EQ(p.air_range, 250.0f);
    // A position of 0,0 leaves the position unknown but keeps the earlier ranges.
    set_receiver_position_and_ranges(0, 0.0f, 0.0f, 100.0f, 10.0f, 0.0f);
    p = g_decoder.position();
    EXPECT_FALSE(p.known);
    EXPECT_FLOAT_EQ(p.air_range, 250.0f) << "ranges kept";
    set_receiver_position(0.0f, 0.0f, 0.0f);
    EXPECT_FALSE(g_decoder.position().known);
    set_receiver_position(10.0f, 20.0f, 0.0f);
    EXPECT_TRUE(g_decoder.position().known);
    char h[2];
    // byte_to_hex writes two uppercase digits and no terminator.
    byte_to_hex(0xA5, h);
    EXPECT_EQ(std::string(h, 2), "A5");
    // Leaves the shared decoder without a position and with ranges of 350 and 60 nm for later
    // tests.
    g_decoder.clear_position();
    g_decoder.set_ranges(350.0f, 60.0f);
}

// A new callsign candidate makes the same callsign on another aircraft
// harder to take: more so for a nearby address and for an airline callsign.
// With a fleet of callsigns, some of them gone with their aircraft, a new
// candidate still finds exactly the records that hold its callsign.
TEST(MasterCandidates, EveryHolderOfTheCallsignIsFoundInABusySky) {
    auto cfg = recording_config();
    cfg.confirm_threshold = 0;
    Harness h(cfg);
    const int64_t now = rec().clock;
    constexpr int kFleet = 400;
    auto ident = [&](uint32_t icao, int n) {
        trafficgen::Aircraft a;
        a.icao = icao;
        char cs[9];
        std::snprintf(cs, sizeof cs, "XYZ%04d", n);
        a.callsign = cs;
        return generated(trafficgen::df17_identification(a), now);
    };
    // Holders are spread 0x111 apart: holder 2 is 0x100222. Each sends two identifications so its
    // callsign is taken.
    auto holder = [](int i) { return 0x100000u + static_cast<uint32_t>(i) * 0x111u; };
    for (int i = 0; i < kFleet; ++i) {
        h.feed(ident(holder(i), i));
        h.feed(ident(holder(i), i));
    }
    // Every other holder goes silent and is removed.
    for (int i = 1; i < kFleet; i += 2) h.find(holder(i))->last_seen.tv_sec = now - 100;
    // Odd holders, silent 100 s, are removed, leaving 200 records.
    h.master.cleanup(now);
    ASSERT_EQ(h.map.size(), static_cast<uint32_t>(kFleet / 2));
    auto probe = [&](int i, bool held) {
        SCOPED_TRACE(i);
        std::vector<uint32_t> before;
        // Thresholds are snapshotted in map order, and the second walk skips the newcomer so the
        // index k matches the snapshot.
        h.map.for_each([&](aircraft_t& a) { before.push_back(a.candidate_threshold); });
        const uint32_t newcomer = 0xE00000u + static_cast<uint32_t>(i);
        h.feed(ident(newcomer, i));
        size_t k = 0, raised = 0;
        h.map.for_each([&](aircraft_t& a) {
            if (a.address == newcomer) return;
            const uint32_t by = a.candidate_threshold - before[k++];
            if (by == 0) return;
            ++raised;
            EXPECT_EQ(a.address, holder(i));
            // Only the holder of the same callsign is raised: by 2, plus 4 when fewer than 3
            // address bits differ. Newcomer 0xE00000 against holder 0x100000 differs in 0xF00000,
            // 4 bits, so the rise is 2.
            EXPECT_EQ(by, (__builtin_popcount(a.address ^ newcomer) < 3 ? 4u : 0u) + 2u) << "an airline callsign";
        });
        EXPECT_EQ(raised, held ? 1u : 0u);
    };
    // Removed holders are gone, kept ones are found.
    for (int i = 0; i < kFleet; i += 7) probe(i, i % 2 == 0);
    // Callsigns taken after those look-ups are found as well.
    for (int i = kFleet; i < kFleet + 100; ++i) {
        // Holders added after the probes take their callsigns with two identifications each, like
        // the first fleet.
        h.feed(ident(holder(i), i));
        h.feed(ident(holder(i), i));
    }
    for (int i = kFleet; i < kFleet + 100; i += 7) probe(i, true);
}

TEST(MasterCandidates, NewCandidateRaisesTheThresholdOfOthersWithItsCallsign) {
    const std::string ident = "8D4840D6202CC371C32CE0576098";  // 4840D6, "KLM1023"
    auto ident_from = [&](uint32_t addr) {
        modes_message_t m = frame(ident);
        m.data[1] = static_cast<uint8_t>(addr >> 16);
        m.data[2] = static_cast<uint8_t>(addr >> 8);
        m.data[3] = static_cast<uint8_t>(addr);
        return m;
    };
    struct Row {
        const char* legend;
        uint32_t other;
        bool same_callsign;
        uint32_t raised_by;
    };
    // Against 0x4840D6, 0x4840D5 differs in 0x03 (2 bits) and gets 2 + 4. 0x4840D1 differs in 0x07
    // (3 bits) and gets only 2. A different last character means no rise.
    const Row rows[] = {
        {"one bit apart, airline callsign", 0x4840D7, true, 6},
        {"two bits apart", 0x4840D5, true, 6},
        {"three bits apart", 0x4840D1, true, 2},
        {"far apart", 0xA00001, true, 2},
        {"another callsign", 0x4840D7, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        auto cfg = recording_config();
        cfg.confirm_threshold = 0;
        Harness h(cfg);
        // The other aircraft took the callsign from two identifications.
        h.feed(ident_from(row.other));
        h.feed(ident_from(row.other));
        aircraft_t* other = h.find(row.other);
        ASSERT_NE(other, nullptr);
        ASSERT_STREQ(other->callsign, "KLM1023");
        if (!row.same_callsign) other->callsign[6] = '4';
        // Records without any callsign are in the map beside the holder.
        for (uint32_t addr : {0x111111u, 0x222222u}) h.map.get_or_create(addr);  // bystanders
        const uint32_t before = other->candidate_threshold;

        h.feed(ident_from(0x4840D6));
        ASSERT_TRUE(h.find(0x4840D6) != nullptr);
        EXPECT_EQ(other->candidate_threshold - before, row.raised_by);
        // The newcomer's own threshold is 4 after its first identification.
        EXPECT_EQ(h.find(0x4840D6)->candidate_threshold, 4u) << "its own stays at the start value";
    }
}
