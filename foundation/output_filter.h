// Log capture: time-stamps what the process writes through its standard
// streams and copies it to rotating log files.
// Provisional: start() captures nothing yet and reports so.
#pragma once

#include "foundation/singleton.h"

class OutputFilter : public Singleton<OutputFilter> {
public:
    ~OutputFilter() override = default;
    // 1 when capture runs, 0 otherwise.
    int start(bool show_ms, bool echo, const char* base, int mode);
};
