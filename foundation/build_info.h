// Build information reported at start-up, in the web UI and to the service.
#pragma once

const char* get_version();
const char* get_build_arch();
const char* get_build_revision();
const char* get_build_flavour();
const char* get_build_os();
const char* get_build_timestamp();
