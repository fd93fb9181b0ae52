#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/util.h"
#include "support/test_support.h"

using libcommon_impl::ArgsData;

TEST(DistanceNm, StartupSelfTestValue) {
    EXPECT_EQ(static_cast<int>(util::distance_nm(50.06139f, 34.052223f, -138.18f)), 5296);
}

TEST(DistanceNm, IdenticalPositionsGiveZeroNotNan) {
    const float lats[] = {0.0f, 12.345f, 51.4775f, -33.9f, 89.99f, 37.6188f};
    for (float lat : lats) {
        float d = util::distance_nm(lat, lat, 0.0f);
        EXPECT_FALSE(std::isnan(d)) << lat;
        EXPECT_LT(d, 0.1f) << lat;
    }
}

namespace {
class ExpandPath : public ::testing::Test {
protected:
    void SetUp() override {
        const char* h = std::getenv("HOME");
        had_home_ = h != nullptr;
        if (h) home_ = h;
    }
    void TearDown() override {
        if (had_home_)
            setenv("HOME", home_.c_str(), 1);
        else
            unsetenv("HOME");
        ArgsData::instance()->reset();
    }
    void program(const char* p) {
        prog_ = p;
        argv_[0] = const_cast<char*>(prog_.c_str());
        argv_[1] = nullptr;
        ArgsData::instance()->argv = argv_;
        ArgsData::instance()->argc = 1;
    }
    std::string prog_;
    char* argv_[2] = {nullptr, nullptr};
    bool had_home_ = false;
    std::string home_;
};
}  // namespace

TEST_F(ExpandPath, Cases) {
    testing_support::TempDir dir;
    setenv("HOME", "/nonexistent-home", 1);
    program("/usr/bin/prog");
    EXPECT_EQ(util::expand_path("~/x"), "/nonexistent-home/x");
    EXPECT_EQ(util::expand_path("./x"), "/usr/bin/x");
    EXPECT_EQ(util::expand_path("x"), "/usr/bin/x");
    EXPECT_EQ(util::expand_path("/nonexistent/../a"), "/nonexistent/../a");

    setenv("HOME", (dir.path() + "/").c_str(), 1);
    EXPECT_EQ(util::expand_path("~"), dir.path());

    setenv("HOME", "", 1);
    EXPECT_EQ(util::expand_path("~/x"), "");

    program("prog");
    EXPECT_EQ(util::expand_path("x"), "./x");
    // Started through PATH: "./x" is beside the current directory, not "/x".
    EXPECT_EQ(util::expand_path("./x"), "./x");
}

TEST(WritePidFile, WritesDecimalPidWithoutNewline) {
    testing_support::TempDir dir;
    ASSERT_TRUE(util::write_pid_file(dir.file("p").c_str()));
    EXPECT_EQ(dir.read("p"), std::to_string(getpid()));
    EXPECT_FALSE(util::write_pid_file("/nonexistent-dir/p"));
}
