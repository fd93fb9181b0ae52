/*
 * Process helpers: switching from root to the "nobody" user and group, blocking until SIGINT
 * arrives, and drawing an evenly distributed random index below n.
 */
#include "util/process.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/log.h"

namespace {
const char kMod[] = "UTIL";
constexpr uid_t kNobody = 65534;
}  // namespace

int UTIL_dropPrivileges() {
    // Returns 0 without change when not running as root, -1 if a switch fails, and 1 on success.
    if (geteuid() != 0) return 0;
    long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    // One buffer serves both lookups; when sysconf gives no hint, a fixed size is used.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    // These defaults are used when the lookup of "nobody" fails or finds no entry.
    uid_t uid = kNobody;
    gid_t gid = kNobody;
    struct passwd pw;
    struct passwd* pwp = nullptr;
    if (getpwnam_r("nobody", &pw, buf.data(), buf.size(), &pwp) == 0 && pwp) uid = pwp->pw_uid;
    struct group gr;
    struct group* grp = nullptr;
    if (getgrnam_r("nobody", &gr, buf.data(), buf.size(), &grp) == 0 && grp) gid = grp->gr_gid;
    if (chdir("/tmp") != 0) LOG_errno(LOG_WARN, kMod, "Could not change to /tmp");
    LOG_printf(LOG_INFO, kMod, "Dropping privileges to uid %u and gid %u\n",
               static_cast<unsigned>(uid), static_cast<unsigned>(gid));
    // Supplementary groups and the gid are dropped before the uid, since they can no longer be
    // changed once the process is not root.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        LOG_errno(LOG_ERROR, kMod, "Could not drop privileges");
        return -1;
    }
    return 1;
}

void UTIL_waitForSignal() {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // SIGINT is blocked so sigwait can take it synchronously; the old mask is restored afterwards.
    if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0)
        LOG_write(LOG_EMERG, kMod, "Could not install signal handler");
    int sig = 0;
    int rc = sigwait(&set, &sig);
    if (rc != 0) LOG_error(LOG_EMERG, rc, kMod, "Could not wait for signal");
    if (sig == SIGINT)
        LOG_write(LOG_INFO, kMod, "Caught SIGINT, cleaning up");
    else
        LOG_printf(LOG_ERROR, kMod, "Caught signal %d (%s), handling it as SIGINT", sig,
                   strsignal(sig));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

unsigned UTIL_randomIndex(unsigned n) {
    // Draws at or above limit are redrawn, so the kept range is a multiple of n. For n = 10, limit
    // is 2147483640, and each index gets 214748364 values.
    const unsigned long limit = 2147483647ul - (2147483647ul % n);
    unsigned long v;
    do {
        v = static_cast<unsigned long>(rand());
    } while (v >= limit);
    return static_cast<unsigned>(v % n);
}
