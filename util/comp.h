// Components: static descriptors with life-cycle functions, an optional
// thread, an option section and dependencies. The framework orders them so
// that every component follows those it needs, and initialises and starts
// them in that order (stop and destruction in reverse).
#pragma once

#include <pthread.h>

struct cfg_section_t;

struct comp_desc_t {
    const char* name;
    void (*registered)(int sectionResult);
    int (*init)(void);                         // 1 ok, 0 failed
    void (*destruct)(const comp_desc_t* desc);
    void* (*threadMain)(void* unused);
    int (*start)(void);                        // used instead of a thread
    int (*stop)(int phase);                    // 1 stopped; instead of cancelling
    void (*resetStats)(void);
    const bool* enabled;                       // null: always enabled
    const bool* threadEnabled;                 // null: always started
    cfg_section_t* section;
    const comp_desc_t* const* deps;            // null-terminated, or null
};

enum {
    COMPONENT_STATE_REGISTERED = 0,
    COMPONENT_STATE_INITIALIZED = 1,
    COMPONENT_STATE_STARTED = 2,
};

struct comp_info_t {
    const comp_desc_t* desc;
    int state;
    pthread_t thread;
    comp_info_t* prev;
    comp_info_t* next;
};

void COMP_register(const comp_desc_t* desc);
void COMP_resolve();
int COMP_initAll();
int COMP_startAll();
// Stops from `from` back to the first record.
void COMP_stopAll(comp_info_t* from);
void COMP_setQuiet(bool quiet);
// Destroys every initialised component, last first.
void destruct();
void COMP_unregisterAll();
void COMP_resetStats();

comp_info_t* COMP_first();
comp_info_t* COMP_last();

// Test seam: the thread-creation call (pthread_create by default).
using comp_thread_create_t = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void COMP_setThreadCreate(comp_thread_create_t fn);
