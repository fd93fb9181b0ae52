// The traffic generator in a child process, playing its fleet as a Beast
// receiver on a loopback port at real-time pace. A test computes the same
// fleet and its tracks again (trafficgen::make_fleet and Simulator with the
// same arguments), timed from the generator's start.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

class GeneratorProcess {
public:
    GeneratorProcess(size_t aircraft, uint32_t seed, double lat, double lon, double radius_nm)
        : child_(arguments(aircraft, seed, lat, lon, radius_nm)), start_(std::chrono::steady_clock::now()) {
        unsigned port = 0;
        if (child_.wait_output("\n") &&
            std::sscanf(child_.output().c_str(), "listening on 127.0.0.1:%u", &port) == 1 && port <= 65535)
            port_ = static_cast<uint16_t>(port);
    }

    // 0 when the generator did not say where it listens.
    uint16_t port() const { return port_; }
    std::string output() { return child_.output(); }
    // Seconds since the generator started.
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    static std::vector<std::string> arguments(size_t aircraft, uint32_t seed, double lat, double lon,
                                              double radius_nm) {
        char center[64];
        std::snprintf(center, sizeof center, "--center=%.2f,%.2f", lat, lon);
        return {KESTRAD_TRAFFICGEN_BIN,
                "--aircraft=" + std::to_string(aircraft),
                "--seed=" + std::to_string(seed),
                center,
                "--radius=" + std::to_string(static_cast<int>(radius_nm)),
                "--format=beast",
                "--listen=0"};
    }

    testing_support::Child child_;
    std::chrono::steady_clock::time_point start_;
    uint16_t port_ = 0;
};
