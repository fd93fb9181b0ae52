// Byte strings glued together for the tests' hand-built frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testing_support {

// Sized up front and filled by copy: GCC 12 at -O3 cannot follow an insert
// at the end of a vector that was list-initialised or pushed to, and reports
// overflows that do not exist.
inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<uint8_t> out(total);
    auto at = out.begin();
    for (const auto& p : parts) at = std::copy(p.begin(), p.end(), at);
    return out;
}

}  // namespace testing_support
