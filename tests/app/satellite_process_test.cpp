// kestrad with a satellite modem: the program opens the stand-in modem's
// pty, and about two minutes after its start (the first report only notes
// its start second) the modem receives the generator's fleet and a status
// line. Nothing is ever written down this pty: the program under test has
// the real command actions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "generator_process.h"
#include "fakes/fake_modem.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

using testing_support::Child;
using testing_support::TempDir;

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

std::vector<std::string> program(const TempDir& dir, uint16_t source, const std::string& device) {
    // No web UI and no "bs" output: their ports are fixed.
    return {KESTRAD_BIN,
            "--offline=yes",
            "--receiver=beast-tcp",
            "--host=127.0.0.1:" + std::to_string(source),
            "--satellite-uart=" + device,
            "--httpd=no",
            "--bs=no",
            "--config-file=" + dir.file("k.ini"),
            "--monitor-file=" + dir.file("status.txt")};
}

constexpr size_t kFleet = 8;
constexpr uint32_t kSeed = 5;
constexpr double kLat = 50.0, kLon = 8.0, kRadiusNm = 60;

TEST(SatelliteProcess, TheModemReceivesTheFleetAndAStatusLine) {
    if (KESTRAD_CROSS) GTEST_SKIP() << "the two-minute report is waited for natively only";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the two-minute report is waited for in the plain native build only";
#endif
    FakeModem modem;
    ASSERT_TRUE(modem.ok());
    TempDir dir;
    GeneratorProcess gen(kFleet, kSeed, kLat, kLon, kRadiusNm);
    ASSERT_NE(gen.port(), 0) << gen.output();

    Child k(program(dir, gen.port(), modem.path()));
    ASSERT_TRUE(k.wait_output("Satellite UART enabled, device " + modem.path() + " opened correctly\n"))
        << k.output();

    const auto fleet = trafficgen::make_fleet(kFleet, kSeed, kLat, kLon, kRadiusNm);
    auto all_reported = [&] {
        if (modem.lines.empty() || modem.lines.back().type() != 2) return false;
        for (const auto& a : fleet)
            if (modem.table.count(a.icao) == 0) return false;
        return true;
    };
    const bool reported = modem.wait_for(all_reported, std::chrono::milliseconds(200000));
    const double elapsed = gen.elapsed();
    EXPECT_TRUE(reported) << modem.lines.size() << " lines\n" << k.output();
    EXPECT_TRUE(modem.faults.empty());

    k.signal(SIGTERM);
    EXPECT_EQ(exit_code(k.wait_exit()), 0) << k.output();
    EXPECT_NE(k.output().find("[main][i]Terminated successfully\n"), std::string::npos) << k.output();
    if (!reported) return;

    // Where the generator's aircraft are now: straight tracks since its
    // start, so a few seconds of slack is a few hundredths of a degree.
    trafficgen::Simulator truth(fleet, kSeed);
    std::vector<trafficgen::Frame> unused;
    for (double t = 0; t + 0.1 <= elapsed; t += 0.1) truth.step(0.1, unused);
    for (const auto& a : truth.fleet()) {
        SCOPED_TRACE(a.callsign);
        const satellite_downlink_entry_t& e = modem.table[a.icao];
        EXPECT_NEAR(e.lat, a.lat, 0.05);
        EXPECT_NEAR(e.lon, a.lon, 0.05);
        EXPECT_NEAR(e.altitude, a.altitude_ft, 12.5);
    }
}

TEST(SatelliteProcess, AMissingDeviceIsReportedAndTheProgramRunsOn) {
    TempDir dir;
    uint16_t refused = 0;
    const int held = testing_support::bind_loopback_tcp(&refused);
    ASSERT_GE(held, 0);
    const std::string device = dir.file("no-modem");
    Child k(program(dir, refused, device));
    EXPECT_TRUE(k.wait_output("Satellite UART enabled, device " + device + " opened ERROR\n")) << k.output();
    // Start-up goes on to the workers.
    EXPECT_TRUE(k.wait_output("[main][i]Reader thread started\n")) << k.output();
    k.signal(SIGTERM);
    EXPECT_EQ(exit_code(k.wait_exit()), 0) << k.output();
    ::close(held);
}

}  // namespace
