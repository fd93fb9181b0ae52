// Status store: the process-wide table of named status values that the
// threads publish, kept in memory and rewritten into the status file (one
// "key=value" line per value, in key order) by explicit writes and, once a
// write interval is set, by the first set() after the interval has passed.
// Every thread may set values; the table and the file share one lock.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "foundation/csync.h"
#include "foundation/singleton.h"

namespace libcommon_impl {

// The metrics client the store carries. It never sends: it keeps the
// configured destination ("statsd_host", "statsd_port") but opens no socket
// and resolves no name, so a bad host cannot stop the process.
class StatsDImpl {
public:
    StatsDImpl();
    virtual ~StatsDImpl();

protected:
    std::string prefix;
    int sock = -1;
    struct sockaddr_in dest;
};

}  // namespace libcommon_impl

class StatsD : public Singleton<StatsD>, private libcommon_impl::StatsDImpl {
public:
    ~StatsD() override = default;
};

namespace libcommon_impl {

class MonitorImpl {
public:
    using clock_fn = time_t (*)();
    static constexpr const char* kRelativeBase = "/dev/shm/monitor/";

    // relative_base: where relative file names go (with its trailing "/");
    // clock: whole seconds for the automatic writes (time(NULL) when NULL).
    explicit MonitorImpl(std::string relative_base = kRelativeBase, clock_fn clock = nullptr);
    virtual ~MonitorImpl();
    MonitorImpl(const MonitorImpl&) = delete;
    MonitorImpl& operator=(const MonitorImpl&) = delete;

    bool open(const std::string& path);
    void close();

    void set(const std::string& key, const char* value);  // NULL stores ""
    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, int value);
    void set(const std::string& key, long value);
    void set(const std::string& key, long long value);
    void set(const std::string& key, unsigned value);
    void set(const std::string& key, unsigned long value);
    void set(const std::string& key, unsigned long long value);
    void set(const std::string& key, bool value);          // "1" or "0"
    void set(const std::string& key, double value);        // "%g"

    // Adds to the value read as an unsigned decimal (0 when it is not one);
    // keeps the low 32 bits.
    void add(const std::string& key, uint64_t delta);

    // Rewrites the whole file; true when it was written and cut to length.
    bool write();
    // 0: only write() rewrites the file.
    void set_interval(int seconds);

    // Readers of the whole table hold the lock around values().
    void lock() { lock_.lock(); }
    void unlock() { lock_.unlock(); }
    const std::map<std::string, std::string>& values() const { return values_; }

private:
    void store(const std::string& key, std::string text);
    void write_if_due();
    bool write_locked();
    time_t now() const;

    FILE* file_ = nullptr;
    mutable csync lock_{""};
    time_t next_write_ = 0;
    int interval_ = 0;
    std::map<std::string, std::string> values_;
    std::string relative_base_;
    clock_fn clock_;
    StatsD statsd_;
};

}  // namespace libcommon_impl

// A status value as it stands on its line of the status file, or of any
// other listing of the values one per line: a line break inside it would
// start a line of its own (and forge a value), and any other control
// character would act on the terminal of whoever shows the file, so each
// control character (C0, DEL, C1 as UTF-8 encodes it, and a raw byte 0x80
// to 0x9F outside a UTF-8 sequence; see util::byte_control) becomes one
// blank. Other bytes, UTF-8 or not (an owner's Latin-1), stay.
std::string monitor_line_value(const std::string& value);

class Monitor : public Singleton<Monitor>, private libcommon_impl::MonitorImpl {
public:
    ~Monitor() override = default;

    using MonitorImpl::add;
    using MonitorImpl::close;
    using MonitorImpl::lock;
    using MonitorImpl::open;
    using MonitorImpl::set;
    using MonitorImpl::set_interval;
    using MonitorImpl::unlock;
    using MonitorImpl::values;
    using MonitorImpl::write;

protected:
    // Threads that are never joined may still set values while the exit
    // handlers run: the file is closed, the store is kept.
    void release_at_exit() override { close(); }
};
