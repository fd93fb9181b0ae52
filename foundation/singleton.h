// Singleton<T>: the process-wide objects (ArgsData, Monitor, OutputFilter).
// Created on first use, thread-safe. At process exit each is handed to its
// release_at_exit, which deletes it unless the class keeps it alive for
// threads that are never joined.
#pragma once

template <typename T>
class Singleton {
public:
    virtual ~Singleton() {}

    static T* instance() {
        static Holder holder;
        return holder.ptr;
    }

protected:
    virtual void release_at_exit() { delete this; }

private:
    struct Holder {
        T* ptr = new T();
        ~Holder() { static_cast<Singleton<T>*>(ptr)->release_at_exit(); }
    };
};
