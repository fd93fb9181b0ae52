// The program shell's own entry points beside the shared settings records.
#pragma once

#include "pipeline/settings.h"
