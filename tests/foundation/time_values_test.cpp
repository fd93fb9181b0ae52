/*
 * Tests the timeval helpers: addition and subtraction with microsecond carry, conversion from
 * double, ordering and centisecond difference, adding unsigned microseconds, and text for a signed
 * offset. tv builds a timeval from any seconds and microseconds, negative or out of range, so the
 * tests can feed values that are not normalised.
 */
#include "foundation/time_values.h"

#include <gtest/gtest.h>

namespace {
struct timeval tv(int64_t s, long us) {
    struct timeval t;
    t.tv_sec = static_cast<time_t>(s);
    t.tv_usec = us;
    return t;
}
}  // namespace

TEST(TimeValues, AddAndSubtract) {
    struct Case {
        const char* legend;
        struct timeval a, b, sum, diff;
    };
    // A carry happens only when the microsecond total reaches a whole second. For carry up, 600000
    // + 600000 us gives one more second and 200000 us. For carry down, -600000 - 600000 gives -1 s
    // and -200000 us. Parts of opposite sign are kept, so 5.1 - 3.6 gives 2 s and -500000 us. The
    // large case needs a time_t wider than 32 bits to hold 3594197112.
    const Case cases[] = {
        {"carry up", tv(1, 600000), tv(0, 600000), tv(2, 200000), tv(1, 0)},
        {"mixed signs kept", tv(5, 100000), tv(3, 600000), tv(8, 700000), tv(2, -500000)},
        {"carry down", tv(0, -600000), tv(0, 600000), tv(0, 0), tv(-1, -200000)},
        {"exactly a second stays", tv(0, 999999), tv(0, 1), tv(1, 0), tv(0, 999998)},
        {"zero", tv(0, 0), tv(0, 0), tv(0, 0), tv(0, 0)},
        {"large seconds", tv(1797098556, 0), tv(-1797098556, 0), tv(0, 0), tv(3594197112, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        struct timeval r;
        EXPECT_EQ(tv_add(&r, &c.a, &c.b), &r);
        EXPECT_EQ(r.tv_sec, c.sum.tv_sec);
        EXPECT_EQ(r.tv_usec, c.sum.tv_usec);
        EXPECT_EQ(tv_sub(&r, &c.a, &c.b), &r);
        EXPECT_EQ(r.tv_sec, c.diff.tv_sec);
        EXPECT_EQ(r.tv_usec, c.diff.tv_usec);
    }
    struct timeval a = tv(1, 600000);
    tv_add(&a, &a, &a);  // the output may be an input
    EXPECT_EQ(a.tv_sec, 3);
    EXPECT_EQ(a.tv_usec, 200000);
}

// Both parts take the sign of the value and are truncated toward zero: -0.25 gives 0 s and -250000
// us, and -1.5 gives -1 s and -500000 us. 1e-7 gives 0 us. The tolerance of 1 us allows for binary
// rounding, as in 123.456789.
TEST(TimeValues, FromDouble) {
    struct Case {
        double d;
        long s, us;
    };
    const Case cases[] = {{-0.25, 0, -250000}, {2.75, 2, 750000}, {0.0, 0, 0},        {-1.5, -1, -500000},
                          {3.0, 3, 0},         {-7.0, -7, 0},     {1e-7, 0, 0},       {123.456789, 123, 456789}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d);
        struct timeval r;
        tv_from_double(&r, c.d);
        EXPECT_EQ(r.tv_sec, c.s);
        EXPECT_NEAR(r.tv_usec, c.us, 1);
    }
}

TEST(TimeValues, Compare) {
    struct Case {
        struct timeval a, b;
        bool less, greater;
        uint32_t cs;
    };
    const Case cases[] = {
        {tv(3, 5), tv(3, 5), false, false, 0},
        {tv(3, 4), tv(3, 5), true, false, 0},
        {tv(1, 900000), tv(2, 100000), true, false, 20},
        {tv(2, 100000), tv(1, 900000), false, true, 20},
        {tv(0, 0), tv(10, 0), true, false, 1000},
        {tv(5, 999999), tv(5, 0), false, true, 99},
        {tv(-1, 0), tv(1, 0), true, false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a.tv_sec) + "." + std::to_string(c.a.tv_usec) + " vs " +
                     std::to_string(c.b.tv_sec) + "." + std::to_string(c.b.tv_usec));
        EXPECT_EQ(tv_less(&c.a, &c.b), c.less);
        EXPECT_EQ(tv_greater(&c.a, &c.b), c.greater);
        EXPECT_EQ(tv_diff_cs(&c.a, &c.b), c.cs);
        EXPECT_EQ(tv_diff_cs(&c.b, &c.a), c.cs);
    }
}

// The microseconds carry into seconds. For example, 999999 + 4294967295 us is 4295967294 us, which
// is 4295 s and 967294 us. A negative start is not made positive: -300000 + 100000 stays -200000
// us.
TEST(TimeValues, AddMicroseconds) {
    struct Case {
        struct timeval a;
        uint32_t n;
        struct timeval r;
    };
    const Case cases[] = {{tv(1, 500000), 600000, tv(2, 100000)},
                          {tv(0, 0), 2500000, tv(2, 500000)},
                          {tv(0, -300000), 100000, tv(0, -200000)},
                          {tv(7, 0), 0, tv(7, 0)},
                          {tv(0, 999999), 4294967295u, tv(4295, 967294)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        struct timeval r;
        tv_add_us(&r, &c.a, c.n);
        EXPECT_EQ(r.tv_sec, c.r.tv_sec);
        EXPECT_EQ(r.tv_usec, c.r.tv_usec);
    }
}

// The text has a sign, whole seconds and four decimals, truncated, so 99 us shows as +0.0000 and
// -1000 us as -0.0010. The sign comes from the whole value: 2 s - 500000 us prints +1.5000, and -3
// s - 999999 us prints -3.9999 rather than rounding up.
TEST(TimeValues, FormatOffset) {
    struct Case {
        struct timeval t;
        const char* text;
    };
    const Case cases[] = {
        {tv(1, 500000), "+1.5000"},   {tv(0, -250000), "-0.2500"}, {tv(0, 0), "+0.0000"},
        {tv(2, -500000), "+1.5000"},  {tv(0, -1000), "-0.0010"},   {tv(0, 99), "+0.0000"},
        {tv(-3, -999999), "-3.9999"}, {tv(12345, 678900), "+12345.6789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_offset(c.t), c.text);
    }
}
