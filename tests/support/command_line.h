// A command line for the configuration store: the strings stay alive for
// as long as this object, which must outlive every lookup made through it.
#pragma once

#include <string>
#include <vector>

#include "foundation/config.h"

namespace testing_support {

class CommandLine {
public:
    // Installs `args` (argv[0] first) as the process's command line.
    void set(std::vector<std::string> args) {
        storage_ = std::move(args);
        ptrs_.clear();
        for (auto& s : storage_) ptrs_.push_back(const_cast<char*>(s.c_str()));
        ptrs_.push_back(nullptr);
        libcommon_impl::ArgsData::instance()->argv = ptrs_.data();
        libcommon_impl::ArgsData::instance()->argc = static_cast<int>(storage_.size());
    }

private:
    std::vector<std::string> storage_;
    std::vector<char*> ptrs_;
};

}  // namespace testing_support
