/*
 * Keeps a table of named text values and rewrites it into one status file. The set() overloads
 * turn a value into text and pass it to store(); add() sums into a 32-bit counter. Both then call
 * write_if_due(), which rewrites the file only when an interval is set and its deadline has
 * passed. open() puts relative names under the base directory and restarts the deadline. One lock
 * covers the table, the file and the deadline, and the clock comes from the constructor.
 */
#include "foundation/monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "foundation/config.h"
#include "foundation/util.h"

namespace libcommon_impl {

StatsDImpl::StatsDImpl() : prefix("kestrad.") {
    std::memset(&dest, 0, sizeof dest);
    dest.sin_family = AF_INET;
    // strtol reads base 10, so a non-numeric port gives 0, and the cast keeps the low 16 bits:
    // "70000" becomes 4464.
    dest.sin_port = htons(static_cast<uint16_t>(std::strtol(lc_arg("statsd_port", "8125"), nullptr, 10)));
    // Only a numeric address is taken: nothing is ever sent, so a name is
    // not worth a resolution that could fail or block at start-up.
    if (inet_pton(AF_INET, lc_arg("statsd_host", "127.0.0.1"), &dest.sin_addr) != 1) dest.sin_addr.s_addr = 0;
}

StatsDImpl::~StatsDImpl() {
    // sock starts at -1, so only a descriptor actually held is closed.
    if (sock >= 0) ::close(sock);
}

namespace {
time_t system_seconds() { return ::time(nullptr); }
}  // namespace

MonitorImpl::MonitorImpl(std::string relative_base, clock_fn clock)
    : relative_base_(std::move(relative_base)), clock_(clock ? clock : system_seconds) {}

MonitorImpl::~MonitorImpl() { close(); }

time_t MonitorImpl::now() const { return clock_(); }

bool MonitorImpl::open(const std::string& path_in) {
    csync_guard g(lock_);
    // Reopening closes the previous file first, so two handles never share the store.
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::string path = path_in;
    // An empty name is not prefixed. "status" with base "/dev/shm/monitor/" becomes
    // "/dev/shm/monitor/status".
    if (!path.empty() && path[0] != '/') {
        path = relative_base_ + path;
        // An existing directory makes mkdir fail without a message; only a directory it creates is
        // reported.
        if (::mkdir(relative_base_.c_str(), 0777) == 0)
            std::printf("[i]%s - created base directory for %s\n",
                        "bool libcommon_impl::MonitorImpl::open(const string&)", path.c_str());
    }
    // Only a regular file of its own: the directory is writable by everyone,
    // and a planted link would make this process truncate another file.
    file_ = util::fopen_regular(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!file_) std::perror(path.c_str());
    // The first automatic write comes one full interval after open, not on the next set().
    if (interval_ != 0) next_write_ = now() + interval_;
    return file_ != nullptr;
}

void MonitorImpl::close() {
    csync_guard g(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void MonitorImpl::store(const std::string& key, std::string text) {
    {
        csync_guard g(lock_);
        values_[key] = std::move(text);
    }
    // Released in between: another thread's values may join this write.
    write_if_due();
}

void MonitorImpl::write_if_due() {
    csync_guard g(lock_);
    // The comparison is strict: with a deadline of 105, a set at 105 does not write, one at 106
    // does.
    if (interval_ != 0 && next_write_ < now()) write_locked();
}

void MonitorImpl::set(const std::string& key, const char* value) { store(key, value ? value : ""); }
void MonitorImpl::set(const std::string& key, const std::string& value) { store(key, value); }
void MonitorImpl::set(const std::string& key, int value) { store(key, std::to_string(value)); }
void MonitorImpl::set(const std::string& key, long value) { store(key, std::to_string(value)); }
void MonitorImpl::set(const std::string& key, long long value) { store(key, std::to_string(value)); }
void MonitorImpl::set(const std::string& key, unsigned value) { store(key, std::to_string(value)); }
void MonitorImpl::set(const std::string& key, unsigned long value) { store(key, std::to_string(value)); }
void MonitorImpl::set(const std::string& key, unsigned long long value) { store(key, std::to_string(value)); }
void MonitorImpl::set(const std::string& key, bool value) { store(key, value ? "1" : "0"); }
void MonitorImpl::set(const std::string& key, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    store(key, buf);
}

void MonitorImpl::add(const std::string& key, uint64_t delta) {
    csync_guard g(lock_);
    // A missing key starts from 0, and a stored text that is not a decimal also reads as 0.
    uint64_t sum = delta;
    auto it = values_.find(key);
    if (it != values_.end()) {
        // Read as a 32-bit unsigned long would be on the board: saturated.
        unsigned long long cur = std::strtoull(it->second.c_str(), nullptr, 10);
        if (cur > 0xffffffffull) cur = 0xffffffffull;
        sum += cur;
    }
    // Only the low 32 bits are kept: 0xffffffff plus 2 is stored as "1".
    values_[key] = std::to_string(static_cast<uint32_t>(sum));
    write_if_due();
}

bool MonitorImpl::write() {
    csync_guard g(lock_);
    return write_locked();
}

void MonitorImpl::set_interval(int seconds) {
    csync_guard g(lock_);
    interval_ = seconds;
}

// The caller holds the lock; with no open file nothing is written and false comes back.
bool MonitorImpl::write_locked() {
    if (!file_) return false;
    std::rewind(file_);
    for (const auto& kv : values_)
        std::fprintf(file_, "%s=%s\n", kv.first.c_str(), monitor_line_value(kv.second).c_str());
    time_t t = now();
    std::fflush(file_);
    off_t len = ::ftello(file_);
    // Cutting the file at the new end removes the tail that a longer earlier table left behind.
    // Success needs both ftello and ftruncate.
    bool ok = len >= 0 && ::ftruncate(::fileno(file_), len) == 0;
    // The deadline moves on even after a failed write, so a failing file is retried once per
    // interval, not on every set().
    if (interval_ != 0) next_write_ = t + interval_;
    return ok;
}

}  // namespace libcommon_impl

std::string monitor_line_value(const std::string& value) { return util::replace_byte_controls(value, ' '); }
