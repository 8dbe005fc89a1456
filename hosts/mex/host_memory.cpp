// The memory limit of one read inside the module: the machine's physical
// memory, as MATLAB's own array-size limit has it.  A file whose pixels and
// "Data" matrix would take more is refused with code 5 before anything is
// allocated, instead of taking the session down.
#include <qvt/reader.h>

#include "mex_entry.h"

uint64_t hostMemoryLimit() { return qvt::physicalMemoryBytes(); }
