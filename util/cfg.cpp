/*
 * Keeps registered sections in a singly linked list of malloc'd nodes, appended at the tail so
 * index order is registration order. The sections and their option storage belong to the callers.
 * Name look-ups are case-insensitive and walk the whole list, so several sections sharing a name
 * act as one. Setters find an option, check its declared type and write straight into its storage;
 * defaults go through CFG_resetOption.
 */
#include "util/cfg.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/log.h"

namespace {

struct node_t {
    cfg_section_t* sect;
    node_t* next;
};

node_t* g_first = nullptr;
node_t* g_last = nullptr;

// Indexed by the CFG_VALUE_TYPE_ value, so entries must stay in enum order; the chosen text names
// the failed type check.
const char* const kTypeExpr[] = {
    "opt->type == CFG_VALUE_TYPE_STRING", "opt->type == CFG_VALUE_TYPE_INT",
    "opt->type == CFG_VALUE_TYPE_PORT", "opt->type == CFG_VALUE_TYPE_BOOL",
    "opt->type == CFG_VALUE_TYPE_DOUBLE"};

cfg_option_t* typed_option(const char* section, const char* key, int type) {
    cfg_option_t* opt = CFG_findOption(section, key);
    // Reports an assertion failure when the option's type differs from the one the setter expects.
    if (opt->type != type) LOG_assertFailed(kTypeExpr[type], __FILE__, __LINE__);
    return opt;
}

// Copies at most size-1 bytes and always terminates.
void copy_string(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    // A null source or a size of 1 yields an empty string.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

int CFG_registerSection(cfg_section_t* section) {
    node_t* n = static_cast<node_t*>(malloc(sizeof(node_t)));
    if (!n) LOG_errno(LOG_EMERG, "CFG", "malloc failed");
    n->sect = section;
    n->next = nullptr;
    if (g_last)
        g_last->next = n;
    else
        g_first = n;
    // The tail pointer makes each append constant-time and keeps registration order.
    g_last = n;
    return 1;
}

void CFG_unregisterAll() {
    while (g_first) {
        node_t* n = g_first;
        g_first = n->next;
        // Frees only the nodes; sections and their storage stay untouched.
        free(n);
    }
    g_last = nullptr;
}

void CFG_resetOption(cfg_option_t* opt) {
    switch (opt->type) {
    case CFG_VALUE_TYPE_STRING:
        copy_string(static_cast<char*>(opt->storage), opt->maxLen, opt->def.str);
        break;
    case CFG_VALUE_TYPE_INT:
    case CFG_VALUE_TYPE_PORT:
        *static_cast<uint32_t*>(opt->storage) = opt->def.num;
        break;
    case CFG_VALUE_TYPE_BOOL:
        *static_cast<bool*>(opt->storage) = opt->def.flag;
        break;
    case CFG_VALUE_TYPE_DOUBLE:
        *static_cast<double*>(opt->storage) = opt->def.dbl;
        break;
    }
    // Clearing isSet lets the writer tell a default from a value that was read in.
    if (opt->isSet) *opt->isSet = false;
}

void CFG_applyDefaults() {
    for (node_t* n = g_first; n; n = n->next)
        for (size_t i = 0; i < n->sect->count; ++i) CFG_resetOption(&n->sect->options[i]);
}

cfg_option_t* CFG_findOption(const char* section, const char* key) {
    for (node_t* n = g_first; n; n = n->next) {
        // A section that has the name but lacks the key does not end the search; later sections of
        // that name are tried.
        if (strcasecmp(n->sect->name, section) != 0) continue;
        for (size_t i = 0; i < n->sect->count; ++i)
            if (strcasecmp(n->sect->options[i].key, key) == 0) return &n->sect->options[i];
    }
    LOG_printf(LOG_EMERG, "CFG", "Could not find option %s.%s\n", section, key);
    return nullptr;  // not reached
}

void CFG_setBoolean(const char* section, const char* key, bool value) {
    *static_cast<bool*>(typed_option(section, key, CFG_VALUE_TYPE_BOOL)->storage) = value;
}

void CFG_setInteger(const char* section, const char* key, uint32_t value) {
    *static_cast<uint32_t*>(typed_option(section, key, CFG_VALUE_TYPE_INT)->storage) = value;
}

void CFG_setPort(const char* section, const char* key, uint32_t value) {
    *static_cast<uint32_t*>(typed_option(section, key, CFG_VALUE_TYPE_PORT)->storage) = value;
}

void CFG_setString(const char* section, const char* key, const char* value) {
    cfg_option_t* opt = typed_option(section, key, CFG_VALUE_TYPE_STRING);
    copy_string(static_cast<char*>(opt->storage), opt->maxLen, value);
}

void CFG_setDouble(const char* section, const char* key, double value) {
    *static_cast<double*>(typed_option(section, key, CFG_VALUE_TYPE_DOUBLE)->storage) = value;
}

size_t CFG_sectionCount() {
    size_t k = 0;
    for (node_t* n = g_first; n; n = n->next) ++k;
    return k;
}

cfg_section_t* CFG_sectionAt(size_t index) {
    node_t* n = g_first;
    while (n && index--) n = n->next;
    // An index at or past the count gives null.
    return n ? n->sect : nullptr;
}

cfg_section_t* CFG_findSection(const char* name, size_t len) {
    for (node_t* n = g_first; n; n = n->next)
        if (strlen(n->sect->name) == len && strncasecmp(n->sect->name, name, len) == 0)
            return n->sect;
    return nullptr;
}

int CFG_checkAll() {
    int ok = 1;
    for (node_t* n = g_first; n; n = n->next)
        if (n->sect->check && !n->sect->check(n->sect)) ok = 0;
    return ok;
}
