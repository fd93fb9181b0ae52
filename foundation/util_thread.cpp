// Thread-name registry of util.
#include <pthread.h>
#include <sys/prctl.h>

#include <ctime>

#include <map>
#include <mutex>

#include "foundation/util.h"

namespace util {

namespace {

struct registry_t {
    std::mutex mutex;
    std::map<pthread_t, std::string> names;
};

// Never destroyed: threads that are not joined may still name themselves
// while the exit handlers run.
registry_t& registry() {
    static registry_t* r = new registry_t;
    return *r;
}

}  // namespace

void set_thread_name(const char* name) {
    std::string n = name ? name : "";
    if (n.size() > 15) n.resize(15);
    registry_t& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.names[pthread_self()] = n;
    ::prctl(PR_SET_NAME, n.c_str(), 0, 0, 0);
}

std::string get_thread_name() {
    registry_t& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.names.find(pthread_self());
    return it == r.names.end() ? std::string("???") : it->second;
}

bool join_within(pthread_t thread, int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

}  // namespace util
