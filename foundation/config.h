// Configuration store: the command line and the configuration file.
// lc_arg(key, default): "--key=value" on the command line wins, then the
// file's value, then the default. Everything is written by the main thread
// before any other thread starts and only read afterwards.
#pragma once

#include <map>
#include <string>

#include "foundation/singleton.h"

namespace libcommon_impl {

class ArgsData : public Singleton<ArgsData> {
public:
    ArgsData() = default;
    ~ArgsData() override = default;

    char** argv = nullptr;
    int argc = 0;
    std::map<std::string, std::string> config;

    // Back to the state at load; tests use it between cases.
    void reset() {
        argv = nullptr;
        argc = 0;
        config.clear();
    }
};

}  // namespace libcommon_impl

const char* lc_arg(const char* key, const char* def = nullptr, bool warn = false,
                   bool config_only = false);
bool lc_isset(const char* key);
bool lc_has_cmdline_arg(const char* key);

bool read_config(std::map<std::string, std::string>& map, const char* path);
int write_config(const std::map<std::string, std::string>& values);
bool check_config_file(bool warn_missing, bool exit_on_failure, bool need_writable);

// The configuration file's path: lc_arg("config-file", expanded default).
std::string config_file_path();

extern bool config_writable;

// NULL-terminated key tables of the saved configuration.
extern const char* const config_editable_keys[];
extern const char* const config_maintained_keys[];
