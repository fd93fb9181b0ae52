// Points the serial-number lookup at a MAC address file in a temporary
// directory. The interface "lo" never answers the hardware-address request
// as Ethernet, so the lookup always reads the file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/test_support.h"
#include "util/serial.h"

class FakeMac {
public:
    FakeMac() {
        format_ = dir_.path() + "/%s/address";
        mkdir((dir_.path() + "/lo").c_str(), 0700);
        SERIAL_setSource("lo", format_.c_str());
        SERIAL_forget();
    }
    ~FakeMac() {
        SERIAL_setSource(nullptr, nullptr);
        SERIAL_forget();
    }
    FakeMac(const FakeMac&) = delete;
    FakeMac& operator=(const FakeMac&) = delete;
    void write(const std::string& text) { dir_.write("lo/address", text); }

private:
    testing_support::TempDir dir_;
    std::string format_;
};
