// A stand-in `ping` put first on PATH: it records its arguments, one call
// per line, and prints a canned text. Name resolution in tests goes through
// it (and a fake host table), so no query ever leaves the machine.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

class FakePing {
public:
    FakePing() {
        const char* p = std::getenv("PATH");
        had_path_ = p != nullptr;
        if (p) old_path_ = p;
        dir_.write("reply", "");
        dir_.write("calls", "");
        dir_.write("ping", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir_.file("calls") + "'\ncat '" +
                               dir_.file("reply") + "'\n");
        chmod(dir_.file("ping").c_str(), 0755);
        setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
    }
    ~FakePing() {
        if (had_path_)
            setenv("PATH", old_path_.c_str(), 1);
        else
            unsetenv("PATH");
    }
    FakePing(const FakePing&) = delete;
    FakePing& operator=(const FakePing&) = delete;

    // What the next runs print.
    void reply(const std::string& text) { dir_.write("reply", text); }
    // Every run so far, one line of arguments each.
    std::string calls() const { return dir_.read("calls"); }
    // The usual first line for `name` resolving to `address`.
    static std::string line_for(const std::string& name, const std::string& address) {
        return "PING " + name + " (" + address + ") 56(84) bytes of data.\n64 bytes from " + address +
               ": icmp_seq=1 ttl=57 time=11.2 ms\n";
    }

private:
    testing_support::TempDir dir_;
    bool had_path_ = false;
    std::string old_path_;
};
