// Singleton<T>: the process-wide objects (ArgsData, Monitor, OutputFilter).
// Created on first use, thread-safe, deleted at process exit.
#pragma once

template <typename T>
class Singleton {
public:
    virtual ~Singleton() {}

    static T* instance() {
        static Holder holder;
        return holder.ptr;
    }

private:
    struct Holder {
        T* ptr = new T();
        ~Holder() { delete ptr; }
    };
};
