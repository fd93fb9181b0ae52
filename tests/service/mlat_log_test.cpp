// The summing of repeated lines: what a run of lines prints, step by step.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/mlat_log.h"

namespace {

// One step of a run, at second `now`: a line printed, or with a null `line` the end of the run;
// `printed` is all that this step alone must write, empty when the line is only counted.
struct step_t {
    int64_t now;
    const char* line;  // null: the run ends
    const char* printed;
};

// Captures each step's output on its own, so an expectation sees only what this print or end wrote
// and not what an earlier step held back.
std::string run(cRepeatedLine& r, const step_t& s) {
    testing::internal::CaptureStdout();
    if (s.line)
        r.print(s.now, "%s\n", s.line);
    else
        r.end(s.now);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(RepeatedLine, FirstLineThenOneCountAMinute) {
    struct row_t {
        const char* legend;
        std::vector<step_t> steps;
    };
    // In the first row the line at 0 prints whole, and those at 1, 59 and 60 make three held,
    // printed at 60 as a count over 60 s; those at 61, 119 and 120 are the next three.
    for (const row_t& r : std::vector<row_t>{
             {"identical lines within a minute are counted",
              {{0, "a", "a\n"}, {1, "a", ""}, {59, "a", ""}, {60, "a", "a: 3 more in the last 60 s\n"},
               {61, "a", ""}, {119, "a", ""}, {120, "a", "a: 3 more in the last 60 s\n"}}},
             {"another line prints the count held first",
              {{0, "errno: 111", "errno: 111\n"}, {1, "errno: 111", ""}, {2, "errno: 113",
                                                                          "errno: 111: 1 more in the last 2 s\n"
                                                                          "errno: 113\n"},
               {3, "errno: 111", "errno: 111\n"}}},
             {"the end of a run prints the count held, and the line comes again whole",
              {{0, "a", "a\n"}, {5, "a", ""}, {7, nullptr, "a: 1 more in the last 7 s\n"}, {8, "a", "a\n"},
               {9, nullptr, ""}, {10, "a", "a\n"}}},
             {"a run ended with nothing held prints nothing", {{0, nullptr, ""}, {1, "a", "a\n"}}},
         }) {
        SCOPED_TRACE(r.legend);
        // A fresh object for each row, so no count or held line from one row reaches the next.
        cRepeatedLine line;
        for (const step_t& s : r.steps) {
            SCOPED_TRACE(s.now);
            EXPECT_EQ(run(line, s), s.printed);
        }
    }
}
