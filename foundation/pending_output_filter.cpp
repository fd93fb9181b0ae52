// Stand-in until log capture is built: the console stays as it is.
#include "foundation/output_filter.h"

int OutputFilter::start(bool, bool, const char*, int) { return 0; }
