/*
 * Tests the serial-number lookup, which reads a MAC address text, derives the number, and caches
 * it once a number is known. A fake MAC file supplies the text, and since the loopback interface
 * never yields an Ethernet address, every lookup first logs the socket API failure and then reads
 * the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "fake_mac.h"
#include "log_capture.h"
#include "support/test_support.h"
#include "util/serial.h"

namespace {

// The interface "lo" answers the hardware-address request with a
// non-Ethernet type, so the lookup always falls back to the file.
class Serial : public ::testing::Test {
protected:
    void mac_file(const std::string& text) { mac_.write(text); }
    FakeMac mac_;
};

TEST_F(Serial, NumbersFromMacTexts) {
    struct Case {
        const char* legend;
        const char* text;
        int result;
        uint32_t serial;
    };
    // The expected serials are bytes two to five read big-endian with the top bit cleared:
    // 2b:3c:4d:5e gives 725372254, all ff gives 2147483647, and 80:00:00:01 gives 1.
    const Case cases[] = {
        {"ordinary", "00:1a:2b:3c:4d:5e\n", SERIAL_KNOWN, 725372254u},
        {"top bit cleared", "ff:ff:ff:ff:ff:ff\n", SERIAL_KNOWN, 2147483647u},
        {"upper case, no newline", "00:11:80:00:00:01", SERIAL_KNOWN, 0x00000001u},
        {"five fields", "00:1a:2b:3c:4d\n", SERIAL_NO_MAC, 0},
        {"not hex", "zz:1a:2b:3c:4d:5e\n", SERIAL_NO_MAC, 0},
        {"empty", "", SERIAL_NO_MAC, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // Clears the cached result so that each case reads its own file.
        SERIAL_forget();
        mac_file(c.text);
        LogCapture cap;
        uint32_t serial = 0;
        EXPECT_EQ(SERIAL_get(&serial), c.result);
        EXPECT_NE(cap.out().find("[WARN] [SERIAL] Could not get MAC by Socket API\n"), std::string::npos);
        if (c.result == SERIAL_KNOWN) {
            EXPECT_EQ(serial, c.serial);
            EXPECT_NE(cap.out().find("-> Serial number: " + std::to_string(c.serial) + "\n"),
                      std::string::npos);
        } else {
            // Input with too few fields, non-hex digits or nothing at all yields no number and
            // adds the sysfs warning.
            EXPECT_NE(cap.out().find("[WARN] [SERIAL] Could not get MAC by Sysfs\n"), std::string::npos);
        }
    }
}

TEST_F(Serial, LogLineAndCache) {
    mac_file("00:1a:2b:3c:4d:5e\n");
    {
        LogCapture cap;
        // A null output pointer still performs and logs the lookup.
        ASSERT_EQ(SERIAL_get(nullptr), SERIAL_KNOWN);
        EXPECT_EQ(cap.out(),
                  "[WARN] [SERIAL] Could not get MAC by Socket API\n"
                  "[INFO] [SERIAL] MAC address: 00:1a:2b:3c:4d:5e -> Serial number: 725372254\n");
    }
    mac_file("ff:ff:ff:ff:ff:ff\n");
    LogCapture cap;
    uint32_t serial = 0;
    // Once known, the serial is served from the cache: the changed file is not read and nothing is
    // logged.
    EXPECT_EQ(SERIAL_get(&serial), SERIAL_KNOWN);
    EXPECT_EQ(serial, 725372254u);
    EXPECT_EQ(cap.all(), "");
}

TEST_F(Serial, FailureIsNotRemembered) {
    LogCapture cap;
    // Without a file the lookup fails; because failure is not cached, the next call reads the new
    // file and gets 0x2a = 42.
    EXPECT_EQ(SERIAL_get(nullptr), SERIAL_NO_MAC);
    mac_file("00:00:00:00:00:2a\n");
    uint32_t serial = 0;
    EXPECT_EQ(SERIAL_get(&serial), SERIAL_KNOWN);
    EXPECT_EQ(serial, 42u);
}

// Bytes zero and one are ignored; 0x2b3c4d5e = 725372254.
TEST(SerialFromMac, BytesTwoToFiveBigEndian) {
    const unsigned char mac[6] = {0xaa, 0xbb, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(SERIAL_fromMac(mac), 725372254u);
}

}  // namespace
