// End to end: the reader runs the DVB-T decoder as its child process on a
// real radio recording and the decoded frames reach the message ring.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "pipeline/modes_crc.h"
#include "pipeline/reader.h"
#include "support/test_support.h"

namespace {

const char* const kDecoder = "/usr/bin/dump1090-mutability";

// The recording is sampled at 2 MS/s; this decoder build expects 2.4 MS/s.
// Linear interpolation of the I/Q pairs, made at test time.
bool resample(const std::string& in_path, const std::string& out_path) {
    const std::string in = testing_support::read_file(in_path);
    const size_t n = in.size() / 2;
    if (n < 2) return false;
    std::string out;
    out.reserve(n * 12 / 10 * 2 + 4);
    for (size_t k = 0;; ++k) {
        const double t = static_cast<double>(k) / 1.2;
        const size_t i = static_cast<size_t>(t);
        if (i + 1 >= n) break;
        const double f = t - static_cast<double>(i);
        for (int c = 0; c < 2; ++c) {
            const double a = static_cast<uint8_t>(in[2 * i + c]), b = static_cast<uint8_t>(in[2 * i + 2 + c]);
            out.push_back(static_cast<char>(static_cast<int>(a * (1 - f) + b * f + 0.5)));
        }
    }
    std::ofstream o(out_path, std::ios::binary);
    o << out;
    return static_cast<bool>(o);
}

std::atomic<uint8_t> g_running{1};
std::vector<int32_t> g_classes;

}  // namespace

TEST(DecoderChild, RecordingReachesTheRing) {
    if (access(kDecoder, X_OK) != 0) GTEST_SKIP() << kDecoder << " is not installed";
    const std::string data = testing_support::data_dir();
    const std::string iq = data + "/iq/modes1.bin";
    if (data.empty() || access(iq.c_str(), R_OK) != 0) GTEST_SKIP() << "recording iq/modes1.bin not found";
    testing_support::TempDir dir;
    ASSERT_TRUE(resample(iq, dir.file("modes1-2m4.bin")));

    libcommon_impl::ArgsData::instance()->reset();
    reader_reset_requests();
    message_ring_t ring(true, "e2e");
    reader_config_t cfg;
    cfg.kind = 5;
    cfg.display_name = "DVB-T";
    cfg.beast_cfg = "";
    cfg.url = std::string("exe://") + kDecoder + " --ifile " + dir.file("modes1-2m4.bin") + " --raw --mlat";
    cfg.running = &g_running;
    cfg.ring = &ring;
    reader_hooks_t h = default_reader_hooks();
    // One pass over the recording: when the child's output ends, stop.
    h.sleep_s = [](unsigned) { g_running = 0; };
    h.set_receiver_timestamp_class = [](int32_t c) { g_classes.push_back(c); };
    g_running = 1;
    g_classes.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader_run(cfg, h), 0);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    EXPECT_NE(out.find("[reader][i]Configured, processing messages\n"), std::string::npos) << out;
    EXPECT_EQ(g_classes, std::vector<int32_t>{5}) << "a decoder child's counter";
    modes_message_t m;
    int messages = 0, ours = 0;
    while (ring.get(&m, 0)) {
        ++messages;
        EXPECT_EQ(m.ts_type, TS_TYPE_CHILD_12MHZ);
        const int df = m.modes_df();
        if (df == 17) {
            EXPECT_TRUE(modes_long_parity_ok(m.data));
        }
        if (m.modes_address() == 0x4D2023) ++ours;
    }
    // An independent scan finds 214 clean frames of this aircraft and 88
    // address/parity replies; the decoder corrects errors and finds more.
    EXPECT_GT(messages, 200);
    EXPECT_GT(ours, messages * 9 / 10);
}
