// The memory limit of one read inside the module: the machine's physical
// memory, as MATLAB's own array-size limit has it.  A file whose pixels and
// "Data" matrix would take more is refused with code 5 before anything is
// allocated, instead of taking the session down.  The gateway's tests put a
// limit of their own in its place.
#include "host_memory.h"

namespace qvt::mex {

uint64_t hostMemoryLimit() { return physicalMemoryBytes(); }

}  // namespace qvt::mex
