// Tests of names that only root may change give files away to another user
// and need their own files to be root's alone, from "/" down: they run as
// root (CI does) and skip elsewhere.
#pragma once

#include <unistd.h>

#include <string>

#include "foundation/util.h"

namespace testing_support {

// The user the tests give files away to.
constexpr uid_t kOtherUser = 65534;

// Empty when this process is root and `dir` a name only root can change;
// else why the test cannot run here.
inline std::string not_a_root_place(const std::string& dir) {
    if (::geteuid() != 0) return "needs root, to give files to another user and to own the accepted ones";
    const util::root_name_t r = util::resolve_root_name(dir);
    if (r.outcome != util::root_name::ok)
        return "the temporary directory " + dir + " is not root's alone (" + util::root_name_text(r.outcome) + ": " +
               r.at + ")";
    return std::string();
}

}  // namespace testing_support
