// The allocator the fuzz targets read with: the tests' counting allocator (tests/support/counting_host.cpp), which
// counts every allocation and release, tracks live and peak bytes, knows the size of every live block (so a harness can
// tell whether a text ends inside its own memory), records the largest request, and refuses any single request above a
// limit, as a host that runs out of memory would.  The checks (read_checks.h) assert that no request and no peak ever
// exceeds what the input's bytes can fill, derived from the limits in qvt/limits.h, so the cap is only a net under the
// fuzzer's own memory: a request that reaches it is a finding, not a quiet failure.
#ifndef QVT_FUZZ_FUZZ_HOST_H
#define QVT_FUZZ_FUZZ_HOST_H

#include <cstddef>
#include <cstdint>

#include "counting_host.h"
#include "resident_memory.h"

constexpr size_t kFuzzAllocationLimit = size_t{256} << 20;

using FuzzHostCounts = AllocationCounts;

// Starts counting afresh, with the limit, and measuring the pages touched;
// `failAt` > 0 makes the failAt-th allocation from now on return null, as a
// host out of memory would.
inline void resetFuzzHost(uint64_t failAt = 0) {
    resetAllocationCounts(failAt, kFuzzAllocationLimit);
    startResidentMeasure();
}
inline FuzzHostCounts fuzzHostCounts() { return allocationCounts(); }
inline size_t fuzzBlockBytes(const void* pointer) { return allocatedBlockBytes(pointer); }

#endif  // QVT_FUZZ_FUZZ_HOST_H
