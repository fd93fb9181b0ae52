// Status store: named status values kept in memory and in the status file.
// Provisional: values and the file only; automatic writes, rates and the
// metrics client come with the status-store work.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "foundation/csync.h"
#include "foundation/singleton.h"

namespace libcommon_impl {

class MonitorImpl {
public:
    MonitorImpl() = default;
    virtual ~MonitorImpl();

    bool open(const std::string& path);
    void close();
    void set(const std::string& key, const char* value);
    void set(const std::string& key, const std::string& value) { set(key, value.c_str()); }
    void set(const std::string& key, int value);
    void set(const std::string& key, long value);
    void set(const std::string& key, unsigned long value);
    void set(const std::string& key, bool value);
    void set(const std::string& key, double value);
    bool write();

    void lock() { lock_.lock(); }
    void unlock() { lock_.unlock(); }
    const std::map<std::string, std::string>& values() const { return values_; }

private:
    bool write_locked();

    FILE* file_ = nullptr;
    csync lock_{""};
    std::map<std::string, std::string> values_;
};

}  // namespace libcommon_impl

class Monitor : public Singleton<Monitor>, public libcommon_impl::MonitorImpl {
public:
    ~Monitor() override = default;
};
