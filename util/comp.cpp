/*
 * Keeps a doubly linked list of component records, one per registered descriptor, and moves them
 * through their life cycle. COMP_register appends records, and COMP_resolve adds missing
 * dependencies and reorders the list so each record follows the ones it needs. COMP_initAll and
 * COMP_startAll walk the list forwards, while COMP_stopAll and destruct walk it backwards. A
 * record's state rises from REGISTERED to INITIALIZED to STARTED and falls back the same way. The
 * asserts require the order register, resolve, initAll, startAll, stopAll, destruct,
 * unregisterAll, and any LOG_EMERG message aborts the process.
 */
#include "util/comp.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/cfg.h"
#include "util/log.h"

namespace {

const char kMod[] = "COMP";

// Head and tail of the record list; COMP_resolve empties and rebuilds it in dependency order.
comp_info_t* g_first = nullptr;
comp_info_t* g_last = nullptr;
bool g_quiet = false;
// COMP_startAll creates component threads through this; COMP_setThreadCreate can replace it.
comp_thread_create_t g_create = pthread_create;

void info(const char* what, const comp_desc_t* d) {
    if (!g_quiet) LOG_printf(LOG_INFO, kMod, "%s %s", what, d->name);
}

// A null flag pointer counts as on, so descriptors that leave enabled or threadEnabled unset are
// always enabled or started.
bool flag_on(const bool* f) { return !f || *f; }

void append(comp_info_t*& first, comp_info_t*& last, comp_info_t* ci) {
    ci->next = nullptr;
    ci->prev = last;
    if (last)
        last->next = ci;
    else
        first = ci;
    last = ci;
}

void unlink(comp_info_t*& first, comp_info_t*& last, comp_info_t* ci) {
    if (ci->prev)
        ci->prev->next = ci->next;
    else
        first = ci->next;
    if (ci->next)
        ci->next->prev = ci->prev;
    else
        last = ci->prev;
    // Clearing the links lets the record be appended to another list, as COMP_resolve does when it
    // moves records.
    ci->prev = ci->next = nullptr;
}

comp_info_t* find(comp_info_t* first, const comp_desc_t* d) {
    for (comp_info_t* ci = first; ci; ci = ci->next)
        if (ci->desc == d) return ci;
    return nullptr;
}

void destroy(comp_info_t* ci) {
    info("Destruct", ci->desc);
    if (ci->desc->destruct) ci->desc->destruct(ci->desc);
    // Back to REGISTERED so destruct skips it and the assertion in COMP_unregisterAll holds.
    ci->state = COMPONENT_STATE_REGISTERED;
}

}  // namespace

comp_info_t* COMP_first() { return g_first; }
comp_info_t* COMP_last() { return g_last; }

// Passing null restores pthread_create.
void COMP_setThreadCreate(comp_thread_create_t fn) { g_create = fn ? fn : pthread_create; }

void COMP_setQuiet(bool quiet) { g_quiet = quiet; }

void COMP_register(const comp_desc_t* desc) {
    // LOG_EMERG aborts, so a descriptor never gets two records.
    if (find(g_first, desc))
        LOG_printf(LOG_EMERG, kMod, "Component %s is already registered", desc->name);
    comp_info_t* ci = static_cast<comp_info_t*>(calloc(1, sizeof(comp_info_t)));
    if (!ci) LOG_errno(LOG_EMERG, kMod, "malloc failed");
    ci->desc = desc;
    ci->state = COMPONENT_STATE_REGISTERED;
    append(g_first, g_last, ci);
    // Without a section the registered callback still runs, with 1 as its result.
    int r = desc->section ? CFG_registerSection(desc->section) : 1;
    if (desc->registered) desc->registered(r);
}

// Works in two passes. The first registers every missing dependency, transitively. The second
// moves all records to a pending list and rebuilds the list by repeatedly taking the first pending
// record whose dependencies are all already rebuilt, so independent records keep their
// registration order. Example: registered A (needs B), C, B gives C first, then B, then A.
void COMP_resolve() {
    // Records appended here are walked too, so their own needs follow.
    for (comp_info_t* ci = g_first; ci; ci = ci->next) {
        if (!ci->desc->deps) continue;
        for (const comp_desc_t* const* d = ci->desc->deps; *d; ++d)
            if (!find(g_first, *d)) COMP_register(*d);
    }
    comp_info_t* pfirst = g_first;
    comp_info_t* plast = g_last;
    g_first = g_last = nullptr;
    while (pfirst) {
        comp_info_t* ready = nullptr;
        for (comp_info_t* ci = pfirst; ci && !ready; ci = ci->next) {
            bool ok = true;
            if (ci->desc->deps)
                for (const comp_desc_t* const* d = ci->desc->deps; *d && ok; ++d)
                    ok = find(g_first, *d) != nullptr;
            if (ok) ready = ci;
        }
        // With no ready record, the rest depend on each other in a cycle; LOG_EMERG aborts, so
        // unlink never receives null.
        if (!ready) LOG_write(LOG_EMERG, kMod, "Cycle in dependencies detected");
        unlink(pfirst, plast, ready);
        append(g_first, g_last, ready);
    }
}

// Returns 1 when every enabled component initialised, and 0 after the first failure.
int COMP_initAll() {
    for (comp_info_t* ci = g_first; ci; ci = ci->next) {
        // This pass aborts before any init runs if an enabled component depends on a disabled one;
        // a dependency with a null enabled flag counts as enabled.
        if (!flag_on(ci->desc->enabled) || !ci->desc->deps) continue;
        for (const comp_desc_t* const* d = ci->desc->deps; *d; ++d)
            if ((*d)->enabled && !*(*d)->enabled)
                LOG_printf(LOG_EMERG, kMod, "Component %s needs component %s, which is disabled",
                           ci->desc->name, (*d)->name);
    }
    for (comp_info_t* ci = g_first; ci; ci = ci->next) {
        BRONTEL_ASSERT(ci->state == COMPONENT_STATE_REGISTERED);
        if (!flag_on(ci->desc->enabled)) continue;
        info("Initialize", ci->desc);
        if (ci->desc->init && !ci->desc->init()) {
            LOG_printf(LOG_ERROR, kMod, "Failed to initialize %s", ci->desc->name);
            // Rolls back in reverse order. The failing record stays REGISTERED, and disabled
            // records were never initialised.
            for (comp_info_t* p = ci->prev; p; p = p->prev)
                if (p->state == COMPONENT_STATE_INITIALIZED) destroy(p);
            return 0;
        }
        ci->state = COMPONENT_STATE_INITIALIZED;
    }
    return 1;
}

int COMP_startAll() {
    for (comp_info_t* ci = g_first; ci; ci = ci->next) {
        // Disabled records never reach INITIALIZED and are skipped; a record whose threadEnabled
        // is off stays INITIALIZED.
        if (ci->state != COMPONENT_STATE_INITIALIZED || !flag_on(ci->desc->threadEnabled))
            continue;
        info("Start", ci->desc);
        bool ok = true;
        // start takes precedence over threadMain; with neither, the record is simply marked
        // STARTED.
        if (ci->desc->start) {
            ok = ci->desc->start() != 0;
        } else if (ci->desc->threadMain) {
            int rc = g_create(&ci->thread, nullptr, ci->desc->threadMain, nullptr);
            if (rc != 0) {
                LOG_error(LOG_WARN, rc, kMod, "Could not create thread for component %s",
                          ci->desc->name);
                ok = false;
            }
        }
        if (!ok) {
            LOG_printf(LOG_WARN, kMod, "Failed to start %s", ci->desc->name);
            // Stops the already started records in reverse; the failing record is left
            // INITIALIZED.
            if (ci->prev) COMP_stopAll(ci->prev);
            return 0;
        }
        ci->state = COMPONENT_STATE_STARTED;
    }
    return 1;
}

void COMP_stopAll(comp_info_t* from) {
    bool pending = false;
    // The first phase asks each record once. If stop(0) returns 1, the record is done. Any other
    // result, and every cancelled thread, leaves the record STARTED and marks it pending.
    for (comp_info_t* ci = from; ci; ci = ci->prev) {
        if (ci->state != COMPONENT_STATE_STARTED) continue;
        info("Stopping", ci->desc);
        if (ci->desc->stop) {
            if (ci->desc->stop(0) == 1)
                ci->state = COMPONENT_STATE_INITIALIZED;
            else
                pending = true;
        } else if (ci->desc->threadMain) {
            pthread_cancel(ci->thread);
            pending = true;
        } else {
            ci->state = COMPONENT_STATE_INITIALIZED;
        }
    }
    bool progress = true;
    // Later passes call stop(1) and join cancelled threads until nothing is pending or a full pass
    // stops nothing, so a stop that keeps refusing cannot loop forever.
    while (pending && progress) {
        pending = progress = false;
        for (comp_info_t* ci = from; ci; ci = ci->prev) {
            if (ci->state != COMPONENT_STATE_STARTED) continue;
            info("Stopping", ci->desc);
            if (ci->desc->stop) {
                if (ci->desc->stop(1) == 1) {
                    ci->state = COMPONENT_STATE_INITIALIZED;
                    progress = true;
                } else {
                    pending = true;
                }
            } else {
                if (ci->desc->threadMain) pthread_join(ci->thread, nullptr);
                ci->state = COMPONENT_STATE_INITIALIZED;
                progress = true;
            }
        }
    }
    std::string names;
    for (comp_info_t* ci = from; ci; ci = ci->prev) {
        if (ci->state != COMPONENT_STATE_STARTED) continue;
        if (!names.empty()) names += ' ';
        names += ci->desc->name;
    }
    if (!names.empty()) {
        // Caps the list of names so the line stays inside LOG_BUFFER_SIZE.
        if (names.size() > 999) names.resize(999);
        LOG_printf(LOG_ERROR, kMod, "Some components could not be stopped: %s", names.c_str());
    }
}

void destruct() {
    // Walks from the tail so dependents are destroyed before the components they need.
    for (comp_info_t* ci = g_last; ci; ci = ci->prev) {
        BRONTEL_ASSERT(ci->state != COMPONENT_STATE_STARTED);
        if (ci->state == COMPONENT_STATE_INITIALIZED) destroy(ci);
    }
}

void COMP_unregisterAll() {
    while (g_first) {
        comp_info_t* ci = g_first;
        BRONTEL_ASSERT(ci->state == COMPONENT_STATE_REGISTERED);
        unlink(g_first, g_last, ci);
        // The record was calloc'ed by COMP_register.
        free(ci);
    }
}

void COMP_resetStats() {
    // Runs for every record, whatever its state or enabled flag.
    for (comp_info_t* ci = g_first; ci; ci = ci->next)
        if (ci->desc->resetStats) ci->desc->resetStats();
}
