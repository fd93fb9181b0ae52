// Names a browser may send for root to open, resolved against this
// machine's own file system (lstat and readlink only), and the refusal's
// text that names them: a name taken resolves to a clean absolute name
// that resolves again to itself and is no link; a refusal says where; the
// text shown is UTF-8 without a control character (C1 included) whatever
// was sent.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "app/web_guard.h"
#include "foundation/util.h"

namespace {

bool clean_absolute(const std::string& name) {
    if (name.empty() || name[0] != '/') return false;
    if (name == "/") return true;
    if (name.back() == '/' || name.find("//") != std::string::npos) return false;
    return name.find("/./") == std::string::npos && name.find("/../") == std::string::npos &&
           name.compare(name.size() - 2, 2, "/.") != 0 &&
           (name.size() < 3 || name.compare(name.size() - 3, 3, "/..") != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string sent(reinterpret_cast<const char*>(data), size);
    const std::string text = save_refusal_text("path", sent, "why", "");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        if (util::control_sequence(p + i, text.size() - i) != 0) __builtin_trap();
        const size_t n = util::utf8_sequence(p + i, text.size() - i);
        if (n == 0) __builtin_trap();
        i += n;
    }

    const std::string name = sent.substr(0, sent.find('\0'));  // a saved name holds no NUL
    const util::root_name_t r = util::resolve_root_name(name);
    if ((r.outcome == util::root_name::relative) != (name.empty() || name[0] != '/')) __builtin_trap();
    if (r.outcome != util::root_name::ok) {
        if (r.at.empty()) __builtin_trap();
        return 0;
    }
    if (!clean_absolute(r.resolved) || S_ISLNK(r.end.st_mode)) __builtin_trap();
    // Unless the machine changed in between (a process ended), the
    // resolved name leads to the same place.
    const util::root_name_t again = util::resolve_root_name(r.resolved);
    if (again.outcome == util::root_name::ok && again.resolved != r.resolved) __builtin_trap();
    return 0;
}
