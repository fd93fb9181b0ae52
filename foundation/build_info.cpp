/*
 * Returns fixed string literals with static storage, so callers may keep the pointers and never
 * free them.
 */
#include "foundation/build_info.h"

const char* get_version() { return "1.0.18-9"; }
const char* get_build_arch() { return "static_arm"; }
const char* get_build_revision() { return "T201704131127"; }
const char* get_build_flavour() { return "generic"; }
const char* get_build_os() { return "Linux"; }
const char* get_build_timestamp() { return "Apr 13 2017 11:27:26"; }
