#include "foundation/monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace libcommon_impl {

MonitorImpl::~MonitorImpl() { close(); }

bool MonitorImpl::open(const std::string& path_in) {
    csync_guard g(lock_);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::string path = path_in;
    if (!path.empty() && path[0] != '/') {
        path = "/dev/shm/monitor/" + path;
        if (::mkdir("/dev/shm/monitor/", 0777) == 0)
            std::printf("[i]%s - created base directory for %s\n",
                        "bool libcommon_impl::MonitorImpl::open(const string&)", path.c_str());
    }
    file_ = std::fopen(path.c_str(), "w+e");
    if (!file_) std::perror(path.c_str());
    return file_ != nullptr;
}

void MonitorImpl::close() {
    csync_guard g(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void MonitorImpl::set(const std::string& key, const char* value) {
    csync_guard g(lock_);
    values_[key] = value ? value : "";
}

void MonitorImpl::set(const std::string& key, int value) { set(key, std::to_string(value)); }
void MonitorImpl::set(const std::string& key, long value) { set(key, std::to_string(value)); }
void MonitorImpl::set(const std::string& key, unsigned long value) { set(key, std::to_string(value)); }
void MonitorImpl::set(const std::string& key, bool value) { set(key, value ? "1" : "0"); }
void MonitorImpl::set(const std::string& key, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    set(key, buf);
}

bool MonitorImpl::write() {
    csync_guard g(lock_);
    return write_locked();
}

bool MonitorImpl::write_locked() {
    if (!file_) return false;
    std::rewind(file_);
    for (const auto& kv : values_) std::fprintf(file_, "%s=%s\n", kv.first.c_str(), kv.second.c_str());
    std::fflush(file_);
    long len = std::ftell(file_);
    return len >= 0 && ::ftruncate(fileno(file_), len) == 0;
}

}  // namespace libcommon_impl
