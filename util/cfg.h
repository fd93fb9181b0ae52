// Options: typed variables with defaults, grouped in sections that the
// components declare. Several sections may share a name; look-ups treat them
// as one section.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    CFG_VALUE_TYPE_STRING = 0,
    CFG_VALUE_TYPE_INT = 1,
    CFG_VALUE_TYPE_PORT = 2,
    CFG_VALUE_TYPE_BOOL = 3,
    CFG_VALUE_TYPE_DOUBLE = 4,
};

struct cfg_default_t {
    const char* str;  // strings; null gives an empty string
    uint32_t num;     // integers and ports
    bool flag;        // booleans
    double dbl;       // doubles
};

struct cfg_option_t {
    const char* key;
    int type;
    // char[maxLen] for strings, uint32_t for integers and ports, bool, double
    void* storage;
    bool* isSet;  // or null
    size_t maxLen;
    cfg_default_t def;
    bool commentWhenUnset;
};

struct cfg_section_t {
    const char* name;
    int (*check)(cfg_section_t* sect);  // or null; 1 when the values are usable
    size_t count;
    cfg_option_t* options;
};

int CFG_registerSection(cfg_section_t* section);
// Removes every section from the list (the sections themselves are static).
void CFG_unregisterAll();
void CFG_applyDefaults();
// Ends the process when the option does not exist.
cfg_option_t* CFG_findOption(const char* section, const char* key);

void CFG_setBoolean(const char* section, const char* key, bool value);
void CFG_setInteger(const char* section, const char* key, uint32_t value);
void CFG_setPort(const char* section, const char* key, uint32_t value);
void CFG_setString(const char* section, const char* key, const char* value);
void CFG_setDouble(const char* section, const char* key, double value);

// Restores one option's default and clears its is-set flag.
void CFG_resetOption(cfg_option_t* opt);

// The registered sections in registration order: index 0 .. count-1.
size_t CFG_sectionCount();
cfg_section_t* CFG_sectionAt(size_t index);
// The first registered section of that name (case-insensitive), or null.
cfg_section_t* CFG_findSection(const char* name, size_t len);
// Calls every registered section's check; 1 when all accepted.
int CFG_checkAll();

// Reader options.
enum {
    CFG_READ_REPORT_UNKNOWN_SECTIONS = 1,
    CFG_READ_REPORT_UNKNOWN_KEYS = 2,
    CFG_READ_RESET_ON_ERROR = 4,
    CFG_READ_STOP_AT_FAILED_FILE = 8,  // directory reader only
};

// Parses configuration text (the pure part of the file reader). `name` is
// only used in messages. 1 when the text was accepted.
int CFG_parse(const char* name, const char* data, size_t len, unsigned flags);
// Reads one file, then runs the section checks. 1 when accepted.
int CFG_readFile(const char* path, unsigned flags);
// Reads every "<number>...conf" file of a directory in numeric order.
int CFG_readDirectory(const char* path, unsigned flags);
// Writes every section, or only those named `section` when it is not null.
int CFG_writeFile(const char* path);
int CFG_writeSection(const char* path, const char* section);
