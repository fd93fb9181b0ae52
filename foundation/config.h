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
// Replaces the file: the editable keys of `values`, then the maintained
// keys and every other line as the file holds them now. -1, writing
// nothing, when the file cannot be read or written or a value cannot be
// written whole.
int write_config(const std::map<std::string, std::string>& values);
bool check_config_file(bool warn_missing, bool exit_on_failure, bool need_writable);

// Whether write_config can write `value` so that the file reads it back
// whole: no line break, and not both kinds of quote together with a blank,
// a ";" or a leading quote.
bool config_value_writable(const std::string& value);

// The configuration file's path: lc_arg("config-file", expanded default).
std::string config_file_path();

extern bool config_writable;

// NULL-terminated key tables of the saved configuration.
extern const char* const config_editable_keys[];
extern const char* const config_maintained_keys[];
