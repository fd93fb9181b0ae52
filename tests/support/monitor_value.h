// One value of the process-wide status store, read under its lock;
// "<unset>" when the key has none.
#pragma once

#include <string>

#include "foundation/monitor.h"

namespace testing_support {

inline std::string monitor_value(const char* key) {
    Monitor* m = Monitor::instance();
    m->lock();
    auto it = m->values().find(key);
    std::string v = it == m->values().end() ? "<unset>" : it->second;
    m->unlock();
    return v;
}

}  // namespace testing_support
